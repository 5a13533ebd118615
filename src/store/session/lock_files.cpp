#include "store/session/lock_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/gofmt.h"
#include "foundation/fsstore/fsstore.h"

namespace oru::store::session {

namespace {

// Names the other platform reserves for devices; refused everywhere so that an id means the
// same file on every system.
bool ReservedDeviceName(std::string_view element) {
  std::string upper;
  for (char c : element.substr(0, element.find('.'))) {
    upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  while (!upper.empty() && upper.back() == ' ') upper.pop_back();
  static const std::array<std::string_view, 4> plain = {"CON", "PRN", "AUX", "NUL"};
  if (std::find(plain.begin(), plain.end(), upper) != plain.end()) return true;
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
      upper[3] >= '1' && upper[3] <= '9') {
    return true;
  }
  return false;
}

}  // namespace

bool LocalPathElement(std::string_view element) {
  return !element.empty() && element != ".." && element.find('/') == std::string_view::npos &&
         element.find('\\') == std::string_view::npos &&
         element.find(':') == std::string_view::npos &&
         element.find('\0') == std::string_view::npos && !ReservedDeviceName(element);
}

base::Result<void> CheckSessionIDElement(std::string_view id) {
  if (!LocalPathElement(id) || id == ".") {
    return base::Errorf("invalid session id {}", base::Quote(id));
  }
  return base::Ok();
}

base::Result<FileLockAttempt> acquireFileLock(std::string_view data_dir,
                                              std::string_view session_id) {
  if (data_dir.empty() || session_id.empty()) return FileLockAttempt{[] {}, true};
  ORU_TRY(CheckSessionIDElement(session_id));
  std::string dir = std::string(data_dir) + "/locks";
  ORU_TRY(foundation::fsstore::MkdirAll(dir, 0755));
  std::string path = dir + "/" + std::string(session_id) + ".lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Errorf("open {}: {}", path, std::strerror(errno));
  // flock belongs to the open file description: a second open in this process is refused too.
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return FileLockAttempt{};
  }
  auto once = std::make_shared<std::once_flag>();
  return FileLockAttempt{[fd, once] {
                           std::call_once(*once, [fd] {
                             ::flock(fd, LOCK_UN);
                             ::close(fd);
                           });
                         },
                         true};
}

bool isSessionLocked(std::string_view data_dir, std::string_view session_id) {
  auto attempt = acquireFileLock(data_dir, session_id);
  if (!attempt) return false;
  if (!attempt->acquired) return true;
  attempt->release();
  return false;
}

}  // namespace oru::store::session
