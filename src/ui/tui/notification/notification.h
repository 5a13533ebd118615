// Desktop notifications while the user works in another window: terminal escape sequences
// (OSC 99, else OSC 777), the bell, the desktop's notification service, or nothing, and the
// choice between them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/termui/program.h"
#include "ui/tui/capabilities/capabilities.h"

namespace oru::ui::tui::notification {

struct Notification {
  std::string Title;
  std::string Body;
  std::string Icon;  // image bytes; may be empty
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Runs on the UI thread; the command does the rest. Null: nothing to do.
  virtual platform::termui::Cmd Send(const Notification& n) = 0;
};

// The desktop's notification service.
class NativeNotifier {
 public:
  virtual ~NativeNotifier() = default;
  // The service is running or can be started.
  virtual bool Available() const = 0;
  virtual base::Result<void> Notify(std::string_view title, std::string_view body,
                                    std::chrono::milliseconds limit) const = 0;
};

// The session bus's org.freedesktop.Notifications.
std::shared_ptr<const NativeNotifier> DesktopNotifier();

class OscBackend : public Backend {
 public:
  OscBackend(bool supports99, std::string icon = "") : icon_(std::move(icon)), supports99_(supports99) {}
  platform::termui::Cmd Send(const Notification& n) override;
  // The bytes Send writes; counts the notification.
  std::string Sequence(const Notification& n);
  // Counts the notification and builds its chunks.
  std::string osc99Sequence(std::string_view title, std::string_view body, std::string_view icon);
  bool Supports99() const { return supports99_; }

 private:
  std::string icon_;
  bool supports99_;
  uint64_t notifications_ = 0;
};

class BellBackend : public Backend {
 public:
  platform::termui::Cmd Send(const Notification& n) override;
};

class NoopBackend : public Backend {
 public:
  platform::termui::Cmd Send(const Notification&) override { return nullptr; }
};

class NativeBackendImpl : public Backend {
 public:
  explicit NativeBackendImpl(std::shared_ptr<const NativeNotifier> notifier) : notifier_(std::move(notifier)) {}
  platform::termui::Cmd Send(const Notification& n) override;

 private:
  std::shared_ptr<const NativeNotifier> notifier_;
};

// The native back end, or the none back end when the service cannot be reached.
std::unique_ptr<Backend> NativeBackend(std::shared_ptr<const NativeNotifier> notifier);

struct Selection {
  std::unique_ptr<Backend> backend;
  std::string reason;
};

// setting is the tui notifications setting ("auto" when empty); ssh is set in an SSH session.
Selection Select(std::string_view setting, bool ssh, const capabilities::Capabilities& caps);
Selection selectBackend(std::string_view setting, bool ssh, bool native_found,
                        const capabilities::Capabilities& caps,
                        std::shared_ptr<const NativeNotifier> notifier);

// XML character data; characters XML does not allow become U+FFFD.
std::string xmlEscape(std::string_view text);

}  // namespace oru::ui::tui::notification
