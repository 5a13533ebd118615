#include "foundation/fsstore/fsstore.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "foundation/orupath/path.h"

namespace oru::foundation::fsstore {

namespace op = orupath;

namespace {

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// "op path: reason", the shape of a failed system call on a path.
base::Error PathError(std::string_view what, std::string_view path, int err) {
  return base::Error::New(fmt::format("{} {}: {}", what, path, ErrnoText(err)));
}

// A path with an embedded NUL would be cut short by the system call and name another file.
bool HasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

base::Error NulError(std::string_view what, std::string_view path) {
  return PathError(what, path, EINVAL);
}

int CloseFd(int fd) {
  // A close interrupted by a signal has still released the descriptor on Linux.
  int rc = ::close(fd);
  return rc == 0 || errno == EINTR ? 0 : errno;
}

class OfdFileLock : public FileLock {
 public:
  OfdFileLock(int fd, std::string path, off_t byte)
      : fd_(fd), path_(std::move(path)), byte_(byte) {}
  ~OfdFileLock() override { (void)Unlock(); }
  base::Result<void> Unlock() override {
    if (fd_ < 0) return base::Ok();
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte_;
    fl.l_len = 1;
    int unlock_err = ::fcntl(fd_, F_OFD_SETLK, &fl) == 0 ? 0 : errno;
    int close_err = CloseFd(fd_);
    fd_ = -1;
    if (unlock_err != 0) return PathError("unlock", path_, unlock_err);
    if (close_err != 0) return PathError("close", path_, close_err);
    return base::Ok();
  }
  base::Result<void> Close() override { return Unlock(); }

 private:
  int fd_;
  std::string path_;
  off_t byte_;
};

// Open-file-description locks belong to the open file, not the process, so a second open of the
// same path in this process conflicts just like another process would.
int TryOfdLock(int fd, LockMode mode, off_t byte) {
  struct flock fl {};
  fl.l_type = mode == LockMode::kShared ? F_RDLCK : F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 0 : errno;
}

int TryExclusiveByte0(int fd) { return TryOfdLock(fd, LockMode::kExclusive, 0); }

// The lock file opened (created with its folder when missing); -1 and the error otherwise.
base::Result<int> OpenLockFile(const std::string& p) {
  ORU_TRY(MkdirAll(op::Dir(p), 0755));
  int fd = HasNul(p) ? -1 : ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = HasNul(p) ? EINVAL : errno;
    return base::Errorf("failed to open lock file {}: {}", p, PathError("open", p, err));
  }
  return fd;
}

bool HeldElsewhere(int err) { return err == EAGAIN || err == EACCES; }

base::Error LockError(const std::string& p, int err) {
  return base::Errorf("failed to lock file {}: {}", p, PathError("lock", p, err));
}

base::Error ContextError(const base::Context& ctx) {
  return ctx.Err().value_or(base::ErrCanceled());
}

}  // namespace

const base::Error& ErrPathEscapesRoot() {
  static const base::Error e = base::Error::Sentinel("fsstore: path escapes root boundary");
  return e;
}

const base::Error& ErrSymlinksProhibited() {
  static const base::Error e = base::Error::Sentinel("fsstore: symlinks prohibited by policy");
  return e;
}

TempFile::~TempFile() {
  if (fd_ >= 0) CloseFd(fd_);
}

base::Result<void> TempFile::Close() {
  if (fd_ < 0) return base::Ok();
  int err = CloseFd(fd_);
  fd_ = -1;
  if (err != 0) return PathError("close", path_, err);
  return base::Ok();
}

base::Result<void> MkdirAll(std::string_view path, mode_t mode) {
  if (HasNul(path)) return NulError("mkdir", path);
  std::string p(path);
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return PathError("mkdir", p, ENOTDIR);
  }
  std::string parent = op::Dir(p);
  if (parent != p && parent != ".") ORU_TRY(MkdirAll(parent, mode));
  if (::mkdir(p.c_str(), mode) != 0) {
    int err = errno;
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Ok();
    return PathError("mkdir", p, err);
  }
  return base::Ok();
}

base::Result<TempFile> CreateTempInDir(std::string_view target, mode_t perm) {
  const std::string dir = op::Dir(target);
  if (auto r = MkdirAll(dir, 0755); !r)
    return base::Errorf("failed to create parent dir: {}", r.error());
  unsigned char rnd[8];
  size_t got = 0;
  while (got < sizeof rnd) {
    ssize_t n = ::getrandom(rnd + got, sizeof rnd - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::New(fmt::format("getrandom: {}", ErrnoText(errno)));
    }
    got += static_cast<size_t>(n);
  }
  std::string hex;
  for (unsigned char b : rnd) hex += fmt::format("{:02x}", b);
  const std::string tmp = op::Join(dir, fmt::format(".{}.tmp.{}", op::Base(target), hex));
  if (HasNul(tmp)) return base::Errorf("failed to create temp file: {}", NulError("open", tmp));
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, perm);
  if (fd < 0) return base::Errorf("failed to create temp file: {}", PathError("open", tmp, errno));
  return TempFile(fd, tmp);
}

base::Result<void> WriteFileAtomic(std::string_view path, std::string_view data, mode_t perm) {
  auto created = CreateTempInDir(path, perm);
  if (!created) {
    return base::Errorf("failed to create temp file for atomic write: {}", created.error());
  }
  TempFile tmp = std::move(*created);
  auto fail = [&](base::Error e) -> base::Result<void> {
    (void)tmp.Close();
    ::unlink(tmp.Path().c_str());
    return e;
  };
  if (::fchmod(tmp.Fd(), perm) != 0) {
    return fail(
        base::Errorf("failed to chmod temp file: {}", PathError("chmod", tmp.Path(), errno)));
  }
  size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(tmp.Fd(), data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(base::Errorf("failed to write data to temp file: {}",
                               PathError("write", tmp.Path(), errno)));
    }
    written += static_cast<size_t>(n);
  }
  if (::fsync(tmp.Fd()) != 0) {
    return fail(base::Errorf("failed to sync temp file: {}", PathError("sync", tmp.Path(), errno)));
  }
  if (auto r = tmp.Close(); !r)
    return fail(base::Errorf("failed to close temp file: {}", r.error()));
  if (auto r = PlatformAtomicReplace(tmp.Path(), path); !r) {
    return fail(base::Errorf("failed to atomically replace destination {}: {}", path, r.error()));
  }
  return base::Ok();
}

base::Result<void> PlatformAtomicReplace(std::string_view source, std::string_view destination) {
  const std::string src(source), dst(destination);
  if (HasNul(src) || HasNul(dst) || ::rename(src.c_str(), dst.c_str()) != 0) {
    int err = HasNul(src) || HasNul(dst) ? EINVAL : errno;
    return base::Error::New(fmt::format("rename {} {}: {}", src, dst, ErrnoText(err)));
  }
  // The rename is durable only once the folder entry itself reaches the disk.
  const std::string dir = op::Dir(dst);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return PathError("open", dir, errno);
  int err = ::fsync(dfd) == 0 ? 0 : errno;
  CloseFd(dfd);
  if (err != 0) return PathError("sync", dir, err);
  return base::Ok();
}

base::Result<void> WriteFileAtomicPreservingMode(std::string_view path, std::string_view data,
                                                 mode_t perm) {
  struct stat st;
  if (!HasNul(path) && ::stat(std::string(path).c_str(), &st) == 0) perm = st.st_mode & 0777;
  return WriteFileAtomic(path, data, perm);
}

bool IsReadOnlyFile(std::string_view path) {
  struct stat st;
  if (HasNul(path) || ::stat(std::string(path).c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0;
}

std::string FileModeString(std::string_view path) {
  struct stat st;
  if (HasNul(path) || ::stat(std::string(path).c_str(), &st) != 0) return "unknown";
  return fmt::format("{:04o}", st.st_mode & 0777);
}

bool ClearEmptyReadOnlyFile(std::string_view path) {
  struct stat st;
  const std::string p(path);
  if (HasNul(p) || ::lstat(p.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || st.st_size != 0 || (st.st_mode & 0222) != 0) return false;
  return ::chmod(p.c_str(), 0600) == 0;
}

namespace {

template <typename Try>
base::Result<std::unique_ptr<FileLock>> acquireWaiting(const base::Context& ctx,
                                                       std::string_view path, off_t byte,
                                                       Try try_lock) {
  const std::string p(path);
  int fd = ORU_TRY(OpenLockFile(p));
  auto wait = std::chrono::milliseconds(10);
  for (;;) {
    if (ctx.Done()) {
      CloseFd(fd);
      return ContextError(ctx);
    }
    int err = try_lock(fd);
    if (err == 0) return std::unique_ptr<FileLock>(std::make_unique<OfdFileLock>(fd, p, byte));
    if (err == EINTR) continue;
    if (!HeldElsewhere(err)) {
      // Not a competing holder: waiting would never end.
      CloseFd(fd);
      return LockError(p, err);
    }
    if (ctx.WaitFor(wait)) {
      CloseFd(fd);
      return ContextError(ctx);
    }
    wait = std::min<std::chrono::milliseconds>(wait * 2, std::chrono::milliseconds(200));
  }
}

}  // namespace

base::Result<std::unique_ptr<FileLock>> AcquireLock(const base::Context& ctx,
                                                    std::string_view path) {
  return internal::acquireLockWith(ctx, path, TryExclusiveByte0);
}

base::Result<std::unique_ptr<FileLock>> AcquireLock(const base::Context& ctx, std::string_view path,
                                                    LockMode mode, off_t byte) {
  return acquireWaiting(ctx, path, byte, [&](int fd) { return TryOfdLock(fd, mode, byte); });
}

base::Result<std::unique_ptr<FileLock>> TryLock(std::string_view path, LockMode mode, off_t byte) {
  const std::string p(path);
  int fd = ORU_TRY(OpenLockFile(p));
  int err;
  do {
    err = TryOfdLock(fd, mode, byte);
  } while (err == EINTR);
  if (err == 0) return std::unique_ptr<FileLock>(std::make_unique<OfdFileLock>(fd, p, byte));
  CloseFd(fd);
  if (HeldElsewhere(err)) return std::unique_ptr<FileLock>();
  return LockError(p, err);
}

base::Result<bool> IsLockHeld(std::string_view path, LockMode mode, off_t byte) {
  const std::string p(path);
  int fd = ORU_TRY(OpenLockFile(p));
  struct flock fl {};
  fl.l_type = mode == LockMode::kShared ? F_RDLCK : F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  int err = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 ? 0 : errno;
  CloseFd(fd);
  if (err != 0) return LockError(p, err);
  return fl.l_type != F_UNLCK;
}

namespace internal {

base::Result<std::unique_ptr<FileLock>> acquireLockWith(const base::Context& ctx,
                                                        std::string_view path, TryLockFn try_lock) {
  return acquireWaiting(ctx, path, 0, try_lock);
}

}  // namespace internal

base::Result<bool> IsLexicallyWithin(std::string_view root, std::string_view target) {
  auto abs_root = op::Abs(root);
  if (!abs_root) return base::Errorf("failed to get abs root: {}", abs_root.error());
  auto abs_target = op::Abs(target);
  if (!abs_target) return base::Errorf("failed to get abs target: {}", abs_target.error());
  const std::string r = op::Clean(*abs_root), t = op::Clean(*abs_target);
  if (r == t) return true;
  auto rel = op::Rel(r, t);
  if (!rel) return rel.error();
  if (*rel == ".." || rel->starts_with("../")) return false;
  return true;
}

std::string ResolveExisting(std::string_view path) {
  auto abs = op::Abs(path);
  if (!abs) return std::string(path);
  std::string current = op::Clean(*abs);
  std::vector<std::string> rest;  // missing elements, last first
  for (;;) {
    char* resolved = HasNul(current) ? nullptr : ::realpath(current.c_str(), nullptr);
    if (resolved != nullptr) {
      std::string out = resolved;
      std::free(resolved);
      for (auto it = rest.rbegin(); it != rest.rend(); ++it) out = op::Join(out, *it);
      return op::Clean(out);
    }
    std::string parent = op::Dir(current);
    if (parent == current) return op::Clean(*abs);
    rest.push_back(op::Base(current));
    current = std::move(parent);
  }
}

base::Result<std::string> CheckPathConfinement(std::string_view root, std::string_view target,
                                               std::string_view mode) {
  if (mode.empty()) mode = kModeDenyEscape;
  bool inside = ORU_TRY(IsLexicallyWithin(root, target));
  if (!inside) {
    return base::Errorf("{}: {} is outside root {}", ErrPathEscapesRoot(), target, root);
  }
  const std::string abs_root = op::Clean(ORU_TRY(op::Abs(root)));
  const std::string abs_target = op::Clean(ORU_TRY(op::Abs(target)));
  if (mode == kModeDenyAll) {
    std::string p = abs_target;
    for (;;) {
      struct stat st;
      if (!HasNul(p) && ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return base::Errorf("{}: path element is a symlink: {}", ErrSymlinksProhibited(), p);
      }
      std::string parent = op::Dir(p);
      if (parent == p) break;
      p = std::move(parent);
    }
  } else if (mode == kModeDenyEscape) {
    const std::string real_root = ResolveExisting(abs_root);
    const std::string real_target = ResolveExisting(abs_target);
    auto within = IsLexicallyWithin(real_root, real_target);
    if (!within || !*within) {
      return base::Errorf("{}: symlink target {} escapes real root {}", ErrPathEscapesRoot(),
                          real_target, real_root);
    }
  }
  return abs_target;
}

}  // namespace oru::foundation::fsstore
