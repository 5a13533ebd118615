#include "tools/file/read/fileio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace oru::tools::file::read {

namespace {
struct Errno {
  int value = 0;
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};
}  // namespace

base::Error PathError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return base::Error::New(fmt::format("{} {}: {}", op, path, reason)).WithPayload(Errno{err});
}

int ErrnoOf(const base::Error& err) {
  const auto* e = err.As<Errno>();
  return e ? e->value : 0;
}

base::Result<FileData> ReadRegularFile(std::string_view path, int64_t limit) {
  std::string p(path);
  if (p.find('\0') != std::string::npos) return PathError("open", path, EINVAL);
  Fd f{open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (f.fd < 0) return PathError("open", path, errno);
  FileData out;
  if (fstat(f.fd, &out.st) != 0) return PathError("stat", path, errno);
  if (S_ISDIR(out.st.st_mode)) return PathError("read", path, EISDIR);
  // A device or pipe has no size to bound the read by; only regular files are read.
  if (!S_ISREG(out.st.st_mode)) return PathError("read", path, EINVAL);
  if (out.st.st_size > limit) return PathError("read", path, EFBIG);
  out.bytes.resize(static_cast<size_t>(out.st.st_size) + 1);
  size_t got = 0;
  while (true) {
    if (got == out.bytes.size()) {
      if (static_cast<int64_t>(got) > limit) return PathError("read", path, EFBIG);
      out.bytes.resize(std::min<size_t>(out.bytes.size() * 2, static_cast<size_t>(limit) + 1));
    }
    ssize_t n = ::read(f.fd, out.bytes.data() + got, out.bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (static_cast<int64_t>(got) > limit) return PathError("read", path, EFBIG);
  out.bytes.resize(got);
  return out;
}

}  // namespace oru::tools::file::read
