#include "store/database/datadir_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "base/ascii.h"
#include "foundation/fsstore/fsstore.h"

namespace oru::store::database {

namespace log = foundation::log;

namespace {

// recordLockOwner: failures leave the lock held all the same.
void recordLockOwner(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string line = "pid=" + std::to_string(::getpid()) + "\n";
  ssize_t n = ::pwrite(fd, line.data(), line.size(), 0);
  if (n == static_cast<ssize_t>(line.size())) (void)::ftruncate(fd, n);
  ::close(fd);
}

// The release acts once and keeps its result for later calls.
struct HeldLock {
  std::unique_ptr<foundation::fsstore::FileLock> lock;
  std::once_flag once;
  base::Result<void> result;

  base::Result<void> Release() {
    std::call_once(once, [this] { result = lock->Unlock(); });
    return result;
  }
};

struct PlatformLock {
  ReleaseFunc release;
  bool acquired = false;
};

// The file store's open-file-description lock on byte 0: a second holder in this process is
// refused like one in another, and the lock ends with its holder.
base::Result<PlatformLock> platformLockFile(const std::string& path) {
  auto lock = foundation::fsstore::TryLock(path);
  if (!lock) return lock.error();
  if (!*lock) return PlatformLock{};
  recordLockOwner(path);
  auto held = std::make_shared<HeldLock>();
  held->lock = std::move(*lock);
  return PlatformLock{[held] { return held->Release(); }, true};
}

}  // namespace

const base::Error& ErrDataDirLocked() {
  static const base::Error err =
      base::Error::Sentinel("database: data directory is locked by another process");
  return err;
}

namespace internal {

std::optional<int64_t> recordedHolderPID(const std::string& lock_path) {
  std::ifstream in(lock_path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buf;
  buf << in.rdbuf();
  std::string content = buf.str();
  size_t start = 0;
  while (start <= content.size()) {
    size_t nl = content.find('\n', start);
    std::string line(base::ascii::TrimSpace(std::string_view(content).substr(
        start, nl == std::string::npos ? std::string::npos : nl - start)));
    if (line.starts_with("pid=")) {
      std::string rest = line.substr(4);
      if (rest.empty()) return std::nullopt;
      size_t i = (rest[0] == '-' || rest[0] == '+') ? 1 : 0;
      if (i == rest.size()) return std::nullopt;
      for (size_t k = i; k < rest.size(); ++k) {
        if (rest[k] < '0' || rest[k] > '9') return std::nullopt;
      }
      errno = 0;
      long long v = std::strtoll(rest.c_str(), nullptr, 10);
      if (errno == ERANGE) return std::nullopt;
      return static_cast<int64_t>(v);
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return std::nullopt;
}

base::Result<ReleaseFunc> acquireDataDirLock(std::string_view data_dir,
                                             const log::BaseLogger& logger) {
  if (data_dir.empty()) return ReleaseFunc([] { return base::Ok(); });
  std::string dir(data_dir);
  if (auto r = foundation::fsstore::MkdirAll(dir, 0700); !r) {
    return base::Errorf("database: create data dir {}: {}", dir, r.error());
  }
  std::string lock_path = dir + "/oru.lock";
  auto lock = platformLockFile(lock_path);
  if (!lock) return base::Errorf("database: lock data dir {}: {}", dir, lock.error());
  if (lock->acquired) {
    logger.Info("data_dir_lock_acquired", log::String("component", "database"),
                log::String("data_dir", dir), log::String("lock_path", lock_path),
                log::Int("pid", ::getpid()));
    return std::move(lock->release);
  }
  std::vector<log::Attr> attrs = {log::String("component", "database"),
                                  log::String("data_dir", dir),
                                  log::String("lock_path", lock_path)};
  if (auto pid = recordedHolderPID(lock_path)) attrs.push_back(log::Int("holder_pid", *pid));
  logger.LogAttrs(base::Context::Background(), log::Level::kWarn, "data_dir_locked",
                  std::move(attrs));
  return base::Errorf("{}: {}", ErrDataDirLocked(), lock_path);
}

}  // namespace internal

base::Result<ReleaseFunc> AcquireDataDirLock(std::string_view data_dir) {
  return internal::acquireDataDirLock(data_dir, log::Default());
}

base::Result<Database::ReleaseFunc> Database::LockDataDir(std::string_view data_dir) {
  return internal::acquireDataDirLock(data_dir, logger_.Empty() ? log::Default() : logger_);
}

}  // namespace oru::store::database
