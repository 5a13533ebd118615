#include "store/session/lock_files.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "base/gofmt.h"
#include "foundation/fsstore/fsstore.h"

namespace oru::store::session {

namespace fsstore = foundation::fsstore;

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

namespace {

constexpr off_t kWriterByte = 0;
constexpr off_t kUseByte = 1;

base::Result<std::string> LockPath(std::string_view data_dir, std::string_view session_id) {
  ORU_TRY(CheckSessionIDElement(session_id));
  return std::string(data_dir) + "/locks/" + std::string(session_id) + ".lock";
}

}  // namespace

base::Result<FileLockAttempt> acquireFileLock(std::string_view data_dir,
                                              std::string_view session_id) {
  if (data_dir.empty() || session_id.empty()) return FileLockAttempt{[] {}, true};
  std::string path = ORU_TRY(LockPath(data_dir, session_id));
  auto held = ORU_TRY(fsstore::TryLock(path, fsstore::LockMode::kExclusive, kWriterByte));
  if (!held) return FileLockAttempt{};
  std::shared_ptr<fsstore::FileLock> lock = std::move(held);
  return FileLockAttempt{[lock] {
                           // Closing the descriptor releases the lock even when the unlock call
                           // fails.
                           (void)lock->Unlock();
                         },
                         true};
}

bool isSessionLocked(std::string_view data_dir, std::string_view session_id) {
  if (data_dir.empty() || session_id.empty()) return false;
  auto path = LockPath(data_dir, session_id);
  if (!path) return false;
  // A probe that took the lock, however briefly, would refuse a turn starting at that moment.
  auto held = fsstore::IsLockHeld(*path, fsstore::LockMode::kExclusive, kWriterByte);
  return held && *held;
}

base::Result<std::unique_ptr<fsstore::FileLock>> acquireUseLock(const base::Context& ctx,
                                                                std::string_view data_dir,
                                                                std::string_view session_id) {
  if (data_dir.empty() || session_id.empty()) return std::unique_ptr<fsstore::FileLock>();
  std::string path = ORU_TRY(LockPath(data_dir, session_id));
  return fsstore::AcquireLock(ctx, path, fsstore::LockMode::kShared, kUseByte);
}

std::unique_ptr<fsstore::FileLock> claimUnusedSession(std::string_view data_dir,
                                                      std::string_view session_id) {
  auto path = LockPath(data_dir, session_id);
  if (data_dir.empty() || !path) return nullptr;
  auto claim = fsstore::TryLock(*path, fsstore::LockMode::kExclusive, kUseByte);
  if (!claim || !*claim) return nullptr;
  if (isSessionLocked(data_dir, session_id)) return nullptr;
  return std::move(*claim);
}

}  // namespace oru::store::session
