// Notifications while the terminal window is in the background: a turn ended, a subagent
// settled, a background job finished, a tool call waits for approval.
#include <fmt/format.h>

#include <cstdlib>

#include "base/utf8.h"
#include "ui/tui/model.h"
#include "ui/tui/notification/notification.h"
#include "ui/tui/view.h"

namespace oru::ui::tui {

namespace tu = platform::termui;

namespace {

// Shared by the four Notify methods as the title; what differs between them is the body.
constexpr std::string_view kNotifyTitle = "Oru";

// An SSH session: the desktop that would show a native notification is not this one.
bool SshSession() {
  // One variable that is set and not empty is enough. A variable that is set to an empty string
  // counts as absent.
  for (const char* key : {"SSH_TTY", "SSH_CONNECTION"}) {
    const char* v = std::getenv(key);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

}  // namespace

// Every type other than "turn_failed" and "turn_aborted" reads as completed. An empty session or a
// missing time drops out together with its separator, so no dangling " · " is left; the clock is
// padded, {7, 3} giving "07:03".
std::string TurnFinishedBody(std::string_view type, std::string_view session,
                             std::optional<std::pair<int, int>> hour_minute) {
  std::string body = type == "turn_failed"    ? "Turn failed"
                     : type == "turn_aborted" ? "Turn cancelled"
                                              : "Turn completed";
  if (!session.empty()) body += " · " + std::string(session);
  if (hour_minute) body += fmt::format(" · {:02}:{:02}", hour_minute->first, hour_minute->second);
  return body;
}

// The child's last line is preferred and its name is the fallback. Both tests run on trimmed text,
// so a last line of blanks still falls back to the child and a blank title adds nothing.
std::string SubagentSettledBody(std::string_view child, std::string_view last_line,
                                std::string_view title) {
  std::string_view line = base::utf8::TrimSpace(last_line);
  std::string body = "Subagent finished: " + std::string(line.empty() ? child : line);
  std::string_view t = base::utf8::TrimSpace(title);
  if (!t.empty()) body += " · " + std::string(t);
  return body;
}

// The command is squeezed to one line with a limit of 80, and a blank command is replaced by the
// job's id. An exit code of 0 and a missing exit code both add nothing, so the suffix appears for
// a known failure alone.
std::string BackgroundJobBody(const st::ProcessState& p) {
  std::string_view cmd = base::utf8::TrimSpace(p.command);
  std::string body = "Job finished: " + OneLine(cmd.empty() ? p.id : cmd, 80);
  if (p.exit_code && *p.exit_code != 0) body += fmt::format(" (exit {})", *p.exit_code);
  return body;
}

std::string ApprovalRequestedBody(const st::ApprovalRequest& r) {
  std::string body = "Approval needed";
  if (!r.tool_name.empty()) body += ": " + r.tool_name;
  if (!r.description.empty()) body += " · " + r.description;
  return body;
}

// A null command means nothing is sent. Where the desktop's notifier could be used, the command
// returned only asks whether it is there and hands the text back in a NativeNotifierMsg;
// SendNotificationWith then picks the backend with that answer. Otherwise the backend is picked
// right here.
Cmd UIModel::SendNotification(std::string_view title, std::string_view body) {
  std::string mode = config.notifications.empty() ? "auto" : config.notifications;
  // Only a terminal that reports focus can say the window is in the background.
  if (mode == "disabled" || !caps.ReportFocusEvents || !window_blurred) return nullptr;
  NativeNotifierMsg n{.title = std::string(title), .body = std::string(body)};
  // "native" asks the desktop even over SSH, while "osc" and "bell" have no use for the answer.
  // Other modes ask only outside SSH: "auto" with SSH_TTY set goes straight to
  // SendNotificationWith.
  const bool native_counts = mode == "native" || (mode != "osc" && mode != "bell" && !SshSession());
  if (!native_counts) return SendNotificationWith(n);
  // Asking the session bus can hang: it is done in a command, never on the UI thread.
  return [n = std::move(n)]() mutable -> Msg {
    // The lambda is mutable because it fills in its own captured message and then moves it out, so
    // the command is good for a single run.
    n.found = notification::DesktopNotifier()->Available();
    return std::move(n);
  };
}

namespace {

// The desktop notifier with the answer its command already got.
class KnownNotifier final : public notification::NativeNotifier {
 public:
  KnownNotifier(std::shared_ptr<const NativeNotifier> inner, bool found)
      : inner_(std::move(inner)), found_(found) {}
  // Replies from the stored answer, so asking again while the backend is chosen does not go back
  // to the session bus.
  bool Available() const override { return found_; }
  base::Result<void> Notify(std::string_view title, std::string_view body,
                            std::chrono::milliseconds limit) const override {
    // Delivery still goes to the real notifier; the availability answer is the one thing replaced.
    return inner_->Notify(title, body, limit);
  }

 private:
  std::shared_ptr<const NativeNotifier> inner_;
  bool found_;
};

}  // namespace

// Reads the mode from the configuration again, since it can change between the probe's start and
// its answer. The backend chosen here sends the text through the command that is returned.
Cmd UIModel::SendNotificationWith(const NativeNotifierMsg& n) {
  std::string mode = config.notifications.empty() ? "auto" : config.notifications;
  auto notifier = std::make_shared<KnownNotifier>(notification::DesktopNotifier(), n.found);
  auto choice = notification::selectBackend(mode, SshSession(), n.found, caps, std::move(notifier));
  // Updated only when a backend is chosen. A notification that SendNotification drops leaves the
  // earlier reason in place.
  notification_reason = choice.reason;
  return choice.backend->Send({n.title, n.body, ""});
}

// A completed turn is announced only while the run status is still active, so this has to be
// called before that status is cleared. Failed and cancelled turns skip the test.
Cmd UIModel::NotifyTurnFinished(std::string_view type, st::Time at) {
  if (type == "turn_completed" && !status.active) return nullptr;
  std::optional<std::pair<int, int>> hm;
  // A zero time leaves the pair unset, and the body then has no clock.
  if (!base::IsZeroTime(at)) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm local{};
    // The reentrant form fills the caller's struct instead of a static buffer shared with other
    // threads. The result is in the local time zone.
    localtime_r(&t, &local);
    hm = std::pair{local.tm_hour, local.tm_min};
  }
  return SendNotification(kNotifyTitle, TurnFinishedBody(type, projection.session_id.String(), hm));
}

Cmd UIModel::NotifySubagentSettled(std::string_view child, std::string_view last_line,
                                   std::string_view title, st::Time /*at*/) {
  return SendNotification(kNotifyTitle, SubagentSettledBody(child, last_line, title));
}

Cmd UIModel::NotifyBackgroundJob(const st::ProcessState& p) {
  return SendNotification(kNotifyTitle, BackgroundJobBody(p));
}

Cmd UIModel::NotifyApprovalRequested(const st::ApprovalRequest& r) {
  return SendNotification(kNotifyTitle, ApprovalRequestedBody(r));
}

}  // namespace oru::ui::tui
