// The built-in walker: depth-first in name order, skipped folder names, .gitignore and .ignore
// frames, a file budget.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <re2/re2.h>
#include <set>

#include "foundation/orupath/path.h"
#include "tools/fssearch/internal/engine.h"

namespace oru::tools::fssearch::internal {

namespace orupath = foundation::orupath;

namespace {

constexpr size_t kMaxIgnoreLine = 1 << 20;

const std::set<std::string, std::less<>>& SkippedSet() {
  static const std::set<std::string, std::less<>> kSet(skippedDirectoryNames().begin(),
                                                       skippedDirectoryNames().end());
  return kSet;
}

std::string JoinName(const std::string& dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// The part of path below dir, which holds it.
std::string_view Below(std::string_view dir, std::string_view path) {
  if (path.size() <= dir.size()) return {};
  size_t cut = dir.size();
  if (!dir.empty() && dir.back() != '/') ++cut;
  return path.substr(cut);
}

bool ReadWhole(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

const std::vector<std::string>& skippedDirectoryNames() {
  static const std::vector<std::string> kNames = {
      ".bzr",   ".cache",       ".git",  ".gradle", ".hg",         ".idea",  ".mypy_cache",
      ".next",  ".pytest_cache", ".ruff_cache", ".svn", ".tox", ".turbo", ".venv",
      ".vscode", "__pycache__",  "bin",   "build",   "dist",        "node_modules",
      "obj",    "out",          "target", "vendor", "venv"};
  return kNames;
}

std::string ignoreGlobExpression(std::string_view glob) {
  std::string out;
  for (size_t i = 0; i < glob.size();) {
    char c = glob[i];
    if (c == '*') {
      if (i + 1 < glob.size() && glob[i + 1] == '*') {
        if (i + 2 < glob.size() && glob[i + 2] == '/') {
          out += "(?:.*/)?";
          i += 3;
        } else {
          out += ".*";
          i += 2;
        }
        continue;
      }
      out += "[^/]*";
      ++i;
      continue;
    }
    if (c == '?') {
      out += "[^/]";
      ++i;
      continue;
    }
    if (c == '[') {
      size_t close = glob.find(']', i + 1);
      if (close != std::string_view::npos) {
        std::string_view cls = glob.substr(i, close - i + 1);
        // gitignore negates a class with "!", the expression syntax with "^".
        if (cls.size() > 2 && cls[1] == '!') {
          out += "[^";
          out += cls.substr(2);
        } else {
          out += cls;
        }
        i = close + 1;
        continue;
      }
      out += "\\[";
      ++i;
      continue;
    }
    out += RE2::QuoteMeta(std::string_view(&glob[i], 1));
    ++i;
  }
  return out;
}

std::optional<IgnoreRule> compileIgnoreRule(std::string_view line, std::string_view base_dir) {
  IgnoreRule rule;
  rule.original = std::string(line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  if (line.empty() || line.front() == '#') return std::nullopt;
  if (line.front() == '!') {
    rule.negated = true;
    line.remove_prefix(1);
  }
  if (!line.empty() && line.front() == '\\') line.remove_prefix(1);
  if (line.empty()) return std::nullopt;
  if (line.back() == '/') {
    rule.dir_only = true;
    line.remove_suffix(1);
  }
  bool anchored = false;
  if (!line.empty() && line.front() == '/') {
    anchored = true;
    line.remove_prefix(1);
  }
  std::string expr = ignoreGlobExpression(line);
  if (!anchored && line.find('/') == std::string_view::npos) expr = "(^|.*/)" + expr;
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>("^" + expr + "($|/.*)", options);
  if (!re->ok()) return std::nullopt;
  rule.pattern = std::move(re);
  rule.base_dir = std::string(base_dir);
  return rule;
}

IgnoreMatcher::IgnoreMatcher(std::string root) : root_(std::move(root)) {}

void IgnoreMatcher::enter(const std::string& dir, int dir_fd) {
  frames_.push_back({dir, rules_.size()});
  if (dir_fd >= 0) {
    load("", dir, dir_fd, ".gitignore");
    load("", dir, dir_fd, ".ignore");
  } else {
    load(orupath::Join(dir, ".gitignore"), dir);
    load(orupath::Join(dir, ".ignore"), dir);
  }
}

void IgnoreMatcher::leave() {
  if (frames_.empty()) return;
  rules_.resize(frames_.back().mark);
  frames_.pop_back();
}

void IgnoreMatcher::load(const std::string& file, const std::string& base_dir, int dir_fd,
                         const char* name) {
  int fd = dir_fd >= 0 ? ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY)
                       : ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return;
  std::string text;
  bool ok = ReadWhole(fd, text);
  ::close(fd);
  if (!ok) return;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxIgnoreLine) return;  // a longer line ends the file
    if (auto rule = compileIgnoreRule(line, base_dir)) rules_.push_back(std::move(*rule));
  }
}

bool IgnoreMatcher::ignored(std::string_view path, bool is_dir) const {
  if (rules_.empty()) return false;
  std::string_view rel;
  if (path.starts_with(root_) && (path.size() > root_.size()) &&
      (root_.back() == '/' || path[root_.size()] == '/')) {
    rel = Below(root_, path);
  } else {
    return false;
  }
  bool verdict = false;
  for (const auto& rule : rules_) {
    if (rule.dir_only && !is_dir) continue;
    std::string_view subject = rel;
    if (rule.base_dir != root_) {
      const std::string& b = rule.base_dir;
      if (!(path.size() > b.size() && path.starts_with(b) && path[b.size()] == '/')) continue;
      subject = Below(b, path);
    }
    if (RE2::PartialMatch(subject, *rule.pattern)) verdict = !rule.negated;
  }
  return verdict;
}

namespace {

struct Walker {
  IgnoreMatcher matcher;
  int64_t budget;
  const std::function<bool(const std::string&)>& visit;
  int64_t visited = 0;
  bool stopped = false;

  // Returns false when the walk ends.
  bool Dir(const std::string& dir, int fd) {
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      ::close(fd);
      return true;
    }
    struct Entry {
      std::string name;
      unsigned char type;
    };
    std::vector<Entry> entries;
    while (dirent* e = ::readdir(d)) {
      const char* n = e->d_name;
      if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
      entries.push_back({n, e->d_type});
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    int dfd = ::dirfd(d);
    bool go_on = true;
    for (auto& e : entries) {
      unsigned char type = e.type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(dfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (type == DT_DIR) {
        if (SkippedSet().contains(e.name)) continue;
        int child = ::openat(dfd, e.name.c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
        if (child < 0) continue;
        std::string path = JoinName(dir, e.name);
        matcher.enter(path, child);
        if (matcher.ignored(path, true)) {
          matcher.leave();
          ::close(child);
          continue;
        }
        go_on = Dir(path, child);
        matcher.leave();
        if (!go_on) break;
        continue;
      }
      if (type != DT_REG) continue;
      if (budget > 0 && visited >= budget) {
        stopped = true;
        go_on = false;
        break;
      }
      std::string path = JoinName(dir, e.name);
      if (matcher.ignored(path, false)) continue;
      ++visited;
      if (!visit(path)) {
        stopped = true;
        go_on = false;
        break;
      }
    }
    ::closedir(d);
    return go_on;
  }
};

}  // namespace

base::Result<WalkResult> walkFiles(const std::string& root_in, int64_t budget,
                                   const std::function<bool(const std::string&)>& visit) {
  std::string root = orupath::Clean(root_in);
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) return WalkResult{};  // a linked root is followed
  if (S_ISREG(st.st_mode)) {
    WalkResult r;
    r.visited = 1;
    r.stopped = !visit(root);
    return r;
  }
  if (!S_ISDIR(st.st_mode)) return WalkResult{};
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return base::Errorf("open {}: {}", root, std::strerror(errno));
  Walker w{IgnoreMatcher(root), budget, visit};
  w.matcher.enter(root, fd);
  w.Dir(root, fd);
  return WalkResult{w.visited, w.stopped};
}

}  // namespace oru::tools::fssearch::internal
