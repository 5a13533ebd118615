#include "agent/context/context_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "base/utf8.h"

namespace oru::agent::context {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> CleanAbsolute(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(path), ec);
  if (ec) return std::nullopt;
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

std::optional<std::string> ReadContextFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  // The bytes past the limit tell whether the last character is whole.
  std::string data(kContextFileReadLimit + 3, '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  data.resize(got);
  if (data.size() > kContextFileReadLimit) {
    data.resize(base::CutUtf8(data, kContextFileReadLimit).size());
  }
  return data;
}

std::optional<FoundContextFile> LoadContextFileFromDirectory(const std::string& folder) {
  for (const char* name :
       {"AGENTS.override.md", "AGENTS.md", "AGENTS.MD", "CLAUDE.md", "CLAUDE.MD"}) {
    std::string path = (fs::path(folder) / name).string();
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) continue;
    auto content = ReadContextFile(path);
    if (!content) continue;
    auto abs = CleanAbsolute(path);
    if (!abs) continue;
    return FoundContextFile{*abs, std::move(*content)};
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> FolderAndParents(const std::string& folder) {
  auto abs = CleanAbsolute(folder);
  if (!abs) return std::nullopt;
  std::vector<std::string> out;
  fs::path p(*abs);
  while (true) {
    out.push_back(p.string());
    fs::path parent = p.parent_path();
    if (parent == p || parent.empty()) break;
    p = parent;
  }
  return out;
}

std::vector<sd::ProjectInstruction> LoadProjectContextFiles(const std::string& workspace,
                                                            const std::string& home) {
  std::vector<sd::ProjectInstruction> out;
  std::set<std::string> seen;
  // An unset home folder must not stand for the process's current folder.
  if (auto f = home.empty() ? std::nullopt : LoadContextFileFromDirectory(home)) {
    seen.insert(f->path);
    out.push_back(sd::ProjectInstruction{f->path, std::move(f->content)});
  }
  auto folders = FolderAndParents(workspace);
  if (!folders) return out;
  for (auto it = folders->rbegin(); it != folders->rend(); ++it) {
    auto f = LoadContextFileFromDirectory(*it);
    if (!f || !seen.insert(f->path).second) continue;
    out.push_back(sd::ProjectInstruction{f->path, std::move(f->content)});
  }
  return out;
}

}  // namespace oru::agent::context
