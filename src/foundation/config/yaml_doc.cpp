#include "foundation/config/yaml_doc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/gofmt.h"

namespace oru::foundation::config {
namespace {

using base::Error;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Error TooLarge(const std::string& path) {
  return Error::New(fmt::format("{}: larger than {} MiB", path, kMaxConfigFileBytes >> 20));
}

// Walks the document as a reader would, aliases expanded; a cycle shows up as depth.
std::optional<Error> CheckShape(const YAML::Node& n, int depth, size_t& nodes) {
  if (depth > kMaxYAMLDepth) {
    return Error::New(
        fmt::format("yaml: line {}: nesting deeper than {} levels (or an alias "
                    "that contains itself)",
                    n.Mark().line + 1, kMaxYAMLDepth));
  }
  if (++nodes > kMaxYAMLNodes) {
    return Error::New(fmt::format("yaml: line {}: document expands to more than {} nodes",
                                  n.Mark().line + 1, kMaxYAMLNodes));
  }
  if (n.IsMap()) {
    for (auto it = n.begin(); it != n.end(); ++it) {
      if (auto e = CheckShape(it->first, depth + 1, nodes)) return e;
      if (auto e = CheckShape(it->second, depth + 1, nodes)) return e;
    }
  } else if (n.IsSequence()) {
    for (auto it = n.begin(); it != n.end(); ++it) {
      if (auto e = CheckShape(*it, depth + 1, nodes)) return e;
    }
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::optional<std::string>> ReadConfigFileIfExists(const std::string& path) {
  // Non-blocking, so that a FIFO planted in place of the file cannot hold the open.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Error::New(fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return Error::New(fmt::format("read {}: {}", path, std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) return Error::New(fmt::format("{}: not a regular file", path));
  if (static_cast<uint64_t>(st.st_size) > kMaxConfigFileBytes) return TooLarge(path);
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::New(fmt::format("read {}: {}", path, std::strerror(errno)));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // The file may grow after the size check.
    if (data.size() > kMaxConfigFileBytes) return TooLarge(path);
  }
  return std::optional<std::string>(std::move(data));
}

base::Result<YAML::Node> ParseYAML(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
    size_t nodes = 0;
    if (auto e = CheckShape(root, 0, nodes)) return *e;
  } catch (const YAML::Exception& e) {
    return Error::New(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return Error::New(fmt::format("yaml: {}", e.what()));
  }
  return root;
}

}  // namespace oru::foundation::config
