// Desktop notifications through the notification service on the session bus
// (org.freedesktop.Notifications).
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace oru::platform::desktopnotify {

inline constexpr std::string_view kServiceName = "org.freedesktop.Notifications";

// True when a session bus is known and it has, or can start, the notification service. Never
// starts a bus of its own.
bool Available();

// Shows one notification and gives the id the server assigned it. Servers may read the body as
// markup: the caller escapes it. Fails when no bus or service answers within the limit.
base::Result<uint32_t> Notify(std::string_view app, std::string_view title, std::string_view body,
                          std::chrono::milliseconds limit);

}  // namespace oru::platform::desktopnotify
