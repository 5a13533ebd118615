// Closing an inotify descriptor that still holds watches waits for the kernel to retire them, a
// grace period of 10 ms or more on a busy machine. Nobody needs that wait.
#pragma once

namespace oru::platform::watch {

// Closes fd on a thread of its own (at once when no thread can be started).
void CloseInotify(int fd);

}  // namespace oru::platform::watch
