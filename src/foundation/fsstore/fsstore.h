// Files that are never seen half-written, lock files that exclude threads and processes alike,
// and checks that a path stays inside a root folder, by its text and through symbolic links.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace oru::foundation::fsstore {

// "fsstore: path escapes root boundary"
const base::Error& ErrPathEscapesRoot();
// "fsstore: symlinks prohibited by policy"
const base::Error& ErrSymlinksProhibited();

inline constexpr std::string_view kModeAllow = "allow";
inline constexpr std::string_view kModeDenyEscape = "deny_escape";
inline constexpr std::string_view kModeDenyAll = "deny_all";

// An open temporary file beside its target; closed (not removed) when destroyed.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  TempFile(TempFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
    other.fd_ = -1;
  }
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();
  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }
  base::Result<void> Close();

 private:
  int fd_;
  std::string path_;
};

// Creates the target's folder (0755) and a new file ".<name>.tmp.<16 hex>" in it with perm.
base::Result<TempFile> CreateTempInDir(std::string_view target, mode_t perm);
// Temporary file beside path, written, flushed and renamed over path; the folder is flushed too
// so the replacement survives a crash. On failure the destination is untouched.
base::Result<void> WriteFileAtomic(std::string_view path, std::string_view data, mode_t perm);
// Like WriteFileAtomic, but an existing file keeps its permission bits; perm is for a new file.
base::Result<void> WriteFileAtomicPreservingMode(std::string_view path, std::string_view data,
                                                 mode_t perm);
// Renames source over destination and flushes the destination's folder.
base::Result<void> PlatformAtomicReplace(std::string_view source, std::string_view destination);
// Creates path and its missing parents with mode; an existing folder is fine.
base::Result<void> MkdirAll(std::string_view path, mode_t mode);

// A regular file (links followed) with no write bit.
bool IsReadOnlyFile(std::string_view path);
// The permission bits as "%04o", or "unknown".
std::string FileModeString(std::string_view path);
// An empty regular file without write bits (not through a link) becomes 0600; true when it did.
bool ClearEmptyReadOnlyFile(std::string_view path);

// A held lock file. Unlock and Close both release it; a second call does nothing. Destroying a
// held lock releases it.
class FileLock {
 public:
  virtual ~FileLock() = default;
  virtual base::Result<void> Unlock() = 0;
  virtual base::Result<void> Close() = 0;
};

// Waits until it holds the exclusive lock on byte 0 of path (10 ms, doubling to 200 ms between
// attempts) or ctx ends. A second holder in the same process is refused like one in another
// process. Errors other than "held elsewhere" end the wait at once.
base::Result<std::unique_ptr<FileLock>> AcquireLock(const base::Context& ctx,
                                                    std::string_view path);

// Shared locks of one byte exclude only its exclusive lock; exclusive ones exclude both.
enum class LockMode { kExclusive, kShared };
// AcquireLock of one byte of path (each byte is an independent lock) in the given mode.
base::Result<std::unique_ptr<FileLock>> AcquireLock(const base::Context& ctx, std::string_view path,
                                                    LockMode mode, off_t byte);
// One attempt that never waits: an empty pointer when a holder elsewhere conflicts.
base::Result<std::unique_ptr<FileLock>> TryLock(std::string_view path,
                                                LockMode mode = LockMode::kExclusive,
                                                off_t byte = 0);

// Whether a holder elsewhere has a lock on byte of path that would refuse this mode; the probe
// takes no lock, so it never makes another's attempt fail.
base::Result<bool> IsLockHeld(std::string_view path, LockMode mode = LockMode::kExclusive,
                              off_t byte = 0);

// Whether target lies inside root by their text alone (no links consulted); an error means
// outside.
base::Result<bool> IsLexicallyWithin(std::string_view root, std::string_view target);
// The clean absolute target when it lies inside root under mode ("allow", "deny_escape" (also
// for ""), "deny_all"); errors wrap ErrPathEscapesRoot or ErrSymlinksProhibited.
base::Result<std::string> CheckPathConfinement(std::string_view root, std::string_view target,
                                               std::string_view mode);
// The absolute clean path with the links of its longest existing prefix resolved and the rest
// appended; the input unchanged when it cannot be made absolute.
std::string ResolveExisting(std::string_view path);

namespace internal {
// One non-blocking attempt to lock byte 0 of fd: 0 on success, else an errno value.
using TryLockFn = int (*)(int fd);
base::Result<std::unique_ptr<FileLock>> acquireLockWith(const base::Context& ctx,
                                                        std::string_view path, TryLockFn try_lock);
}  // namespace internal

}  // namespace oru::foundation::fsstore
