/*
 * Turns a notification into a command that writes an escape sequence, rings the bell or calls the
 * desktop's service, and picks which of these to use. Select looks up the native notifier and
 * hands it with the setting, the SSH flag and the terminal's capabilities to selectBackend, which
 * returns a back end and the reason for the choice. Send builds the sequence or copies the text at
 * once, while the output or the service call is left to the returned command. Text is cleaned for
 * its target on the way: SequenceText for escape sequences, xmlEscape for the service's body.
 */
#include "ui/tui/notification/notification.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/utf8.h"
#include "foundation/log/base_logger.h"
#include "platform/desktopnotify/desktopnotify.h"

namespace oru::ui::tui::notification {
namespace {

namespace termui = platform::termui;

// Passed to the notifier as the limit of one call.
constexpr std::chrono::seconds kNativeLimit{10};

// Text inside an escape sequence: a control byte would end the sequence early and let the rest
// drive the terminal, and a ";" would shift the fields. A byte that is not UTF-8 (a lone 0x9C
// ends the sequence in an 8-bit terminal) becomes U+FFFD.
std::string SequenceText(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t w = 1;
    char32_t r = base::DecodeRune(s, i, &w);
    // C0 controls, DEL, C1 controls and ";" each become one blank, whatever their length in bytes:
    // "a;b" gives "a b", and the two bytes C2 9B give a single blank.
    if (r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F) || r == ';') {
      out += ' ';
    } else {
      base::AppendRune(out, r);
    }
    i += w;
  }
  return out;
}

class BusNotifier : public NativeNotifier {
 public:
  bool Available() const override { return platform::desktopnotify::Available(); }
  base::Result<void> Notify(std::string_view title, std::string_view body,
                            std::chrono::milliseconds limit) const override {
    ORU_TRY(platform::desktopnotify::Notify("Oru", title, body, limit));
    return base::Ok();
  }
};

std::string OscSuffix(const capabilities::Capabilities& caps) {
  return caps.OSC99Notifications ? " [osc 99]" : " [osc 777]";
}

// The suffix and the back end read the same capability, so the reason names the sequence that will
// be written.
Selection Osc(std::string reason, const capabilities::Capabilities& caps) {
  return {std::make_unique<OscBackend>(caps.OSC99Notifications), reason + OscSuffix(caps)};
}

}  // namespace

std::shared_ptr<const NativeNotifier> DesktopNotifier() {
  static const auto notifier = std::make_shared<const BusNotifier>();
  return notifier;
}

// The chunks of one notification share an id. Those with d=0 announce that more follows, and the
// closing d=1 completes it, so that chunk must come last. An empty body or icon gets no chunk.
std::string OscBackend::osc99Sequence(std::string_view title, std::string_view body, std::string_view icon) {
  // Incremented before use, so the first id is Oru-1, and each later notification gets its own
  // instead of updating an earlier one.
  std::string id = fmt::format("i=Oru-{}", ++notifications_);
  auto chunk = [&](std::string_view meta, std::string_view payload) {
    return fmt::format("\x1b]99;{}:{}:a=Oru:t=oru-notification;{}\x07", id, meta, payload);
  };
  std::string out = chunk("d=0:p=title", SequenceText(title));
  if (!body.empty()) out += chunk("d=0:p=body", SequenceText(body));
  std::string_view ic = icon.empty() ? std::string_view(icon_) : icon;
  // Image bytes may hold any value, BEL included; as base64 they cannot end the sequence.
  if (!ic.empty()) out += chunk("d=0:p=icon:e=1", base::Base64Encode(ic));
  out += chunk("d=1", "");
  return out;
}

std::string OscBackend::Sequence(const Notification& n) {
  if (supports99_) return osc99Sequence(n.Title, n.Body, n.Icon);
  // This form has a title and a body field and no place for the icon; an empty body still leaves
  // its separator.
  return fmt::format("\x1b]777;notify;{};{}\x07", SequenceText(n.Title), SequenceText(n.Body));
}

termui::Cmd OscBackend::Send(const Notification& n) { return termui::RawWrite(Sequence(n)); }

termui::Cmd BellBackend::Send(const Notification&) { return termui::RawWrite("\a"); }

termui::Cmd NativeBackendImpl::Send(const Notification& n) {
  // The strings are copied into the command, which may run after n is gone. The body is escaped as
  // markup, while the title is plain text and just has its invalid UTF-8 repaired.
  return [notifier = notifier_, title = base::ToValidUtf8(n.Title), body = xmlEscape(n.Body)]() -> termui::Msg {
    if (auto r = notifier->Notify(title, body, kNativeLimit); !r) {
      foundation::log::Default().Debug("native_notification_failed",
                                       foundation::log::String("program", std::string(platform::desktopnotify::kServiceName)),
                                       foundation::log::String("error", r.error().Message()));
    }
    return {};
  };
}

std::unique_ptr<Backend> NativeBackend(std::shared_ptr<const NativeNotifier> notifier) {
  // Availability is asked again here, so a service that vanished after the caller's look-up gives
  // a back end that does nothing.
  if (!notifier || !notifier->Available()) return std::make_unique<NoopBackend>();
  return std::make_unique<NativeBackendImpl>(std::move(notifier));
}

// An explicit setting wins over the environment. Any other value, such as "auto", "" or "OSC" in
// capitals, falls through to the automatic choice: SSH first, then native if focus events are
// reported, else none.
Selection selectBackend(std::string_view setting, bool ssh, bool native_found,
                        const capabilities::Capabilities& caps,
                        std::shared_ptr<const NativeNotifier> notifier) {
  if (setting == "osc") return Osc("terminal notifications (config)", caps);
  if (setting == "bell") return {std::make_unique<BellBackend>(), "terminal bell (config)"};
  if (setting == "native") {
    if (native_found) return {NativeBackend(std::move(notifier)), "native notifications (config)"};
    return Osc("terminal notifications (native notifier unavailable)", caps);
  }
  if (setting == "disabled") return {std::make_unique<NoopBackend>(), "notifications disabled (config)"};
  if (ssh) return Osc("terminal notifications (ssh session)", caps);
  if (native_found && caps.ReportFocusEvents) {
    return {NativeBackend(std::move(notifier)), "native notifications (local session, focus events supported)"};
  }
  return {std::make_unique<NoopBackend>(), "notifications disabled (terminal does not report focus events)"};
}

Selection Select(std::string_view setting, bool ssh, const capabilities::Capabilities& caps) {
  auto notifier = DesktopNotifier();
  return selectBackend(setting, ssh, notifier->Available(), caps, notifier);
}

std::string xmlEscape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t w = 1;
    char32_t r = base::DecodeRune(s, i, &w);
    std::string_view raw = s.substr(i, w);
    i += w;
    // Each continue goes on with the for loop, past the validity checks below; i has already been
    // advanced.
    switch (r) {
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '"': out += "&#34;"; continue;
      case '\'': out += "&#39;"; continue;
      case '\t': out += "&#x9;"; continue;
      case '\n': out += "&#xA;"; continue;
      case '\r': out += "&#xD;"; continue;
      default: break;
    }
    // The decoder also yields U+FFFD for a bad byte, so the raw bytes tell it from a real one.
    // Without this a lone 0xFF would be copied to the output.
    bool valid = r != 0xFFFD || raw == "\xEF\xBF\xBD";
    // Leaves out the remaining control characters, the surrogates, U+FFFE and U+FFFF.
    bool allowed = (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
    out += valid && allowed ? std::string(raw) : std::string("\xEF\xBF\xBD");
  }
  return out;
}

}  // namespace oru::ui::tui::notification
