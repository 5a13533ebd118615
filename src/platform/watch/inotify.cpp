#include "platform/watch/inotify.h"

#include <unistd.h>

#include <system_error>
#include <thread>

namespace oru::platform::watch {

void CloseInotify(int fd) {
  if (fd < 0) return;
  try {
    std::thread([fd] { ::close(fd); }).detach();
  } catch (const std::system_error&) {
    ::close(fd);
  }
}

}  // namespace oru::platform::watch
