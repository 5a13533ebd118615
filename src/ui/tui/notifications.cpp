// Notifications while the terminal window is in the background: a turn ended, a subagent
// settled, a background job finished, a tool call waits for approval.
#include <fmt/format.h>

#include "base/utf8.h"
#include "ui/tui/model.h"
#include "ui/tui/view.h"

namespace oru::ui::tui {

namespace tu = platform::termui;

namespace {

constexpr std::string_view kNotifyTitle = "Oru";

// Text from agents and tools must not reach the terminal as control sequences.
std::string Printable(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t w = 1;
    char32_t r = base::DecodeRune(s, i, &w);
    if (r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F) || r == ';') {
      out += ' ';
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  return out;
}

}  // namespace

std::string TurnFinishedBody(std::string_view type, std::string_view session,
                             std::optional<std::pair<int, int>> hour_minute) {
  std::string body = type == "turn_failed"    ? "Turn failed"
                     : type == "turn_aborted" ? "Turn cancelled"
                                              : "Turn completed";
  if (!session.empty()) body += " · " + std::string(session);
  if (hour_minute) body += fmt::format(" · {:02}:{:02}", hour_minute->first, hour_minute->second);
  return body;
}

std::string SubagentSettledBody(std::string_view child, std::string_view last_line,
                                std::string_view title) {
  std::string_view line = base::utf8::TrimSpace(last_line);
  std::string body = "Subagent finished: " + std::string(line.empty() ? child : line);
  std::string_view t = base::utf8::TrimSpace(title);
  if (!t.empty()) body += " · " + std::string(t);
  return body;
}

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

std::string UIModel::NotificationBytes(std::string_view title, std::string_view body) const {
  std::string mode = config.notifications.empty() ? "auto" : config.notifications;
  // Only a terminal that reports focus can say the window is in the background.
  if (mode == "disabled" || !window_blurred) return {};
  if (mode == "bell") return "\a";
  return fmt::format("\x1b]777;notify;{};{}\x07", Printable(title), Printable(body));
}

Cmd UIModel::SendNotification(std::string_view title, std::string_view body) {
  std::string bytes = NotificationBytes(title, body);
  if (bytes.empty()) return nullptr;
  return tu::RawWrite(std::move(bytes));
}

Cmd UIModel::NotifyTurnFinished(std::string_view type, st::Time at) {
  if (type == "turn_completed" && !status.active) return nullptr;
  std::optional<std::pair<int, int>> hm;
  if (!base::IsZeroTime(at)) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm local{};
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
