#include "store/session/artifacts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "foundation/fsstore/fsstore.h"

namespace oru::store::session {

namespace standard = foundation::standard;

namespace {

constexpr mode_t kArtifactDirMode = 0700;
constexpr mode_t kArtifactFileMode = 0600;
constexpr int64_t kDefaultReadLimit = 1 << 20;

std::string ExtensionFor(std::string_view media_type) {
  if (media_type == "text/plain" || media_type == "text/markdown" ||
      media_type == "application/json") {
    return ".log";
  }
  return ".bin";
}

// The name without its extension (from the last dot on).
std::string_view WithoutExt(std::string_view name) {
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

base::Error ErrnoError(std::string_view what) {
  return base::Errorf("{}: {}", what, std::strerror(errno));
}

}  // namespace

base::Result<ArtifactStore> NewArtifactStore(std::string_view dir) {
  if (auto made = foundation::fsstore::MkdirAll(dir, kArtifactDirMode); !made) {
    return base::Errorf("failed to create artifact dir {}: {}", dir, made.error());
  }
  return ArtifactStore(std::string(dir));
}

base::Result<standard::ArtifactRef> ArtifactStore::PutArtifact(const base::Context& /*ctx*/,
                                                               std::string_view name,
                                                               std::string_view media_type,
                                                               std::string_view content) const {
  // Without a folder the file would land in the process's current folder.
  if (dir_.empty()) return base::Error::New("artifact store has no folder");
  std::string digest = base::Sha256Hex(content);
  std::string id = "art_" + digest.substr(0, 16);
  std::string path = dir_ + "/" + id + ExtensionFor(media_type);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return base::Errorf("failed to save artifact: {}", ErrnoError("stat " + path));
    }
    if (auto written = foundation::fsstore::WriteFileAtomic(path, content, kArtifactFileMode);
        !written) {
      return base::Errorf("failed to save artifact: {}", written.error());
    }
  }
  return standard::ArtifactRef{
      .id = standard::ArtifactID(id),
      .media_type = std::string(media_type),
      .size = static_cast<int64_t>(content.size()),
      .sha256 = digest,
      .name = std::string(name),
      .path = path,
  };
}

base::Result<std::string> ArtifactStore::ReadArtifact(const base::Context& /*ctx*/,
                                                      std::string_view id, int64_t offset,
                                                      int64_t limit) const {
  if (dir_.empty()) return base::Error::New("artifact store has no folder");
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir_, ec);
  if (ec) return base::Errorf("failed to read artifact dir: {}", ec.message());
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return base::Errorf("failed to read artifact dir: {}", ec.message());
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (name != id && WithoutExt(name) != id) continue;
    std::string path = dir_ + "/" + name;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ErrnoError("open " + path);
    if (offset > 0 && ::lseek(fd, offset, SEEK_SET) < 0) {
      auto err = ErrnoError("seek " + path);
      ::close(fd);
      return err;
    }
    int64_t want = limit > 0 ? limit : kDefaultReadLimit;
    std::string out;
    char buf[64 * 1024];
    while (static_cast<int64_t>(out.size()) < want) {
      size_t chunk = static_cast<size_t>(
          std::min<int64_t>(sizeof(buf), want - static_cast<int64_t>(out.size())));
      ssize_t n = ::read(fd, buf, chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        auto err = ErrnoError("read " + path);
        ::close(fd);
        return err;
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
  }
  return base::Errorf("artifact {} not found", id);
}

}  // namespace oru::store::session
