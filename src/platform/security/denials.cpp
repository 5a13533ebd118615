#include "platform/security/denials.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

#include "base/ascii.h"
#include "foundation/orupath/orupath.h"
#include "foundation/orupath/path.h"
#include "platform/security/policy.h"

namespace oru::platform::security {

namespace fs = std::filesystem;
namespace orupath = foundation::orupath;

namespace {

// Start-up files a shell or a desktop session runs by itself, editor and agent folders, and
// credential helpers: writing them runs code outside the sandbox later.
constexpr const char* kDenyFiles[] = {
    ".gitconfig",       ".gitmodules", ".env",     ".bashrc",    ".bash_profile", ".bash_login",
    ".zshrc",           ".zprofile",   ".profile", ".ripgreprc", ".mcp.json",     ".netrc",
    ".git-credentials",
};
const std::vector<std::string>& DenyFolders() {
  static const std::vector<std::string> kFolders = {
      ".vscode",
      ".idea",
      orupath::Join(".claude", "commands"),
      orupath::Join(".claude", "agents"),
      orupath::Join(".agents", "prompts"),
      orupath::Join(".config", "fish"),
      orupath::Join(".config", "autostart"),
      orupath::Join(".config", "systemd", "user"),
  };
  return kFolders;
}
const std::vector<std::string>& ReadDenies() {
  static const std::vector<std::string> kRead = {
      orupath::Join(".oru", "mcp.json"),
      orupath::Join(".docker", "config.json"),
      orupath::Join(".kube", "config"),
      orupath::Join(".config", "gh", "hosts.yml"),
  };
  return kRead;
}
constexpr const char* kOruHomeWrite[] = {"mcp.json", "config.yaml",         "custom", "egress",
                                         "sandbox",  "sandbox-grants.json", "prompts"};
constexpr const char* kOruHomeRead[] = {"mcp.json", "custom", "egress", "sandbox",
                                        "sandbox-grants.json"};

std::string SystemTemp() {
  std::error_code ec;
  auto dir = fs::temp_directory_path(ec);
  return ec ? std::string() : dir.string();
}

std::vector<std::string> Candidates(const std::string& path) {
  std::vector<std::string> out = {orupath::Clean(path)};
  std::error_code ec;
  auto real = fs::canonical(path, ec);
  if (!ec) out.push_back(orupath::Clean(real.string()));
  return out;
}

bool SkipRoot(const std::string& root) {
  return root.empty() || internal::isTransientTempRoot(root);
}

std::optional<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

std::string ResolveRelative(const std::string& dir, std::string_view target) {
  if (target.empty()) return {};
  if (orupath::IsAbs(target)) return orupath::Clean(target);
  return orupath::Join(dir, target);
}

bool IsDir(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

struct Probe {
  std::string git_dir;
  std::string common_dir;
};

// What a ".git" entry at path leads to: the folder itself, or the target of a "gitdir:" file.
std::optional<Probe> ProbeGit(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  Probe p;
  if (S_ISDIR(st.st_mode)) {
    p.git_dir = path;
  } else {
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    auto text = ReadSmallFile(path);
    if (!text) return std::nullopt;
    std::string_view t = base::ascii::TrimSpace(*text);
    if (!t.starts_with("gitdir: ")) return std::nullopt;
    std::string dir = ResolveRelative(orupath::Dir(path), base::ascii::TrimSpace(t.substr(8)));
    if (dir.empty() || !IsDir(dir)) return std::nullopt;
    p.git_dir = dir;
  }
  if (auto common = ReadSmallFile(orupath::Join(p.git_dir, "commondir"))) {
    std::string dir = ResolveRelative(p.git_dir, base::ascii::TrimSpace(*common));
    if (!dir.empty() && IsDir(dir)) p.common_dir = dir;
  }
  return p;
}

// Depth-first over folders in name order, links never entered; visit returns false to prune.
void Walk(const std::string& dir, int depth,
          const std::function<bool(const std::string&, const struct stat&, int)>& visit) {
  std::error_code ec;
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string path = orupath::Join(dir, name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (visit(path, st, depth + 1) && S_ISDIR(st.st_mode)) Walk(path, depth + 1, visit);
  }
}

bool HasPathPrefix(std::string_view path, std::string_view base) {
  return path == base || (path.starts_with(base) && path.size() > base.size() &&
                          (base.ends_with('/') || path[base.size()] == '/'));
}

std::vector<std::string_view> SplitSlash(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
}

// A set starting at p[i] == '['; returns the index after ']' or npos when there is none.
size_t MatchSet(std::string_view p, size_t i, unsigned char c, bool& matched) {
  size_t close = p.find(']', i + 1);
  if (close == std::string_view::npos) return std::string_view::npos;
  std::string_view set = p.substr(i + 1, close - i - 1);
  if (set.empty()) {
    matched = c == '[';
    return close + 1;
  }
  bool negate = set[0] == '!' || set[0] == '^';
  if (negate) set.remove_prefix(1);
  bool in = false;
  for (size_t k = 0; k < set.size(); ++k) {
    if (k + 2 < set.size() && set[k + 1] == '-') {
      if (c >= static_cast<unsigned char>(set[k]) && c <= static_cast<unsigned char>(set[k + 2]))
        in = true;
      k += 2;
    } else if (c == static_cast<unsigned char>(set[k])) {
      in = true;
    }
  }
  matched = in != negate;
  return close + 1;
}

bool MatchSegment(std::string_view p, std::string_view s) {
  size_t pi = 0, si = 0;
  size_t star_p = std::string_view::npos, star_s = 0;
  while (si < s.size()) {
    if (pi < p.size()) {
      char pc = p[pi];
      if (pc == '*') {
        star_p = pi++;
        star_s = si;
        continue;
      }
      if (pc == '?') {
        ++pi;
        ++si;
        continue;
      }
      if (pc == '[') {
        bool matched = false;
        size_t next = MatchSet(p, pi, static_cast<unsigned char>(s[si]), matched);
        if (next == std::string_view::npos) matched = s[si] == '[', next = pi + 1;
        if (matched) {
          pi = next;
          ++si;
          continue;
        }
      } else if (pc == s[si]) {
        ++pi;
        ++si;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    pi = star_p + 1;
    si = ++star_s;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

bool MatchSegments(const std::vector<std::string_view>& p, size_t pi,
                   const std::vector<std::string_view>& s, size_t si) {
  if (pi == p.size()) return si == s.size();
  if (p[pi] == "**") {
    for (size_t k = si; k <= s.size(); ++k) {
      if (MatchSegments(p, pi + 1, s, k)) return true;
    }
    return false;
  }
  if (si == s.size()) return false;
  if (p[pi] != "*" && !MatchSegment(p[pi], s[si])) return false;
  return MatchSegments(p, pi + 1, s, si + 1);
}

}  // namespace

namespace internal {

bool isOruHomeRoot(std::string_view root) {
  const std::string& home = orupath::getPaths().OruHome;
  return !home.empty() && orupath::Clean(home) == orupath::Clean(root);
}

bool isTransientTempRoot(std::string_view root) {
  std::string temp = SystemTemp();
  if (temp.empty()) return false;
  for (const auto& t : Candidates(temp)) {
    for (const auto& r : Candidates(std::string(root))) {
      if (t == r) return true;
    }
  }
  return false;
}

std::vector<std::string> mandatoryGitDenies(std::string_view root) {
  std::string git = orupath::Join(root, ".git");
  struct stat st;
  if (::lstat(git.c_str(), &st) != 0) return {};
  if (S_ISDIR(st.st_mode)) return {orupath::Join(git, "hooks"), orupath::Join(git, "config")};
  return {git};
}

std::vector<std::string> oruControlDenies(std::string_view root) {
  std::vector<std::string> out;
  if (isOruHomeRoot(root)) {
    for (const char* name : kOruHomeWrite) out.push_back(orupath::Join(root, name));
    return out;
  }
  for (const char* name : {"mcp.json", "config.yaml", "RULES.md"}) {
    out.push_back(orupath::Join(root, ".oru", name));
  }
  return out;
}

}  // namespace internal

std::vector<std::string> MandatoryDenyRoots(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  for (const auto& root : roots) {
    if (SkipRoot(root)) continue;
    if (internal::isOruHomeRoot(root)) {
      auto own = internal::oruControlDenies(root);
      out.insert(out.end(), own.begin(), own.end());
      continue;
    }
    for (const char* f : kDenyFiles) out.push_back(orupath::Join(root, f));
    for (const auto& d : DenyFolders()) out.push_back(orupath::Join(root, d));
    for (const auto& g : internal::mandatoryGitDenies(root)) out.push_back(g);
    for (const auto& c : internal::oruControlDenies(root)) out.push_back(c);
  }
  return out;
}

std::vector<std::string> MandatoryDenyReadRoots(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  for (const auto& root : roots) {
    if (SkipRoot(root)) continue;
    if (internal::isOruHomeRoot(root)) {
      for (const char* name : kOruHomeRead) out.push_back(orupath::Join(root, name));
      continue;
    }
    for (const auto& r : ReadDenies()) out.push_back(orupath::Join(root, r));
  }
  return out;
}

GitProtectedRoots ResolveGitProtectedRoots(const std::vector<std::string>& workspace_roots) {
  std::set<std::string> found;
  auto add = [&](const Probe& p) {
    for (const auto& dir : {p.git_dir, p.common_dir}) {
      if (dir.empty()) continue;
      if (auto c = internal::canonicalPath(dir)) found.insert(*c);
    }
  };
  for (const auto& r : workspace_roots) {
    auto abs = orupath::Abs(r);
    if (!abs) continue;
    std::string root = orupath::Clean(*abs);
    for (std::string dir = root;;) {
      if (auto p = ProbeGit(orupath::Join(dir, ".git"))) {
        add(*p);
        break;
      }
      std::string parent = orupath::Dir(dir);
      if (parent == dir) break;
      dir = parent;
    }
    const std::string own = orupath::Join(root, ".git");
    Walk(root, 0, [&](const std::string& path, const struct stat& st, int) {
      if (orupath::Base(path) == ".git") {
        if (path != own && (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))) {
          if (auto p = ProbeGit(path)) add(*p);
        }
        return false;
      }
      return S_ISDIR(st.st_mode);
    });
  }
  return GitProtectedRoots{{found.begin(), found.end()}};
}

bool GlobMatches(std::string_view pattern_in, std::string_view path_in) {
  std::string pattern(pattern_in), path(path_in);
  std::replace(pattern.begin(), pattern.end(), '\\', '/');
  std::replace(path.begin(), path.end(), '\\', '/');
  size_t wild = pattern.find_first_of("*?[");
  if (wild == std::string::npos) return pattern == path;
  struct stat st;
  if (::lstat(pattern.c_str(), &st) == 0 && pattern == path) return true;
  std::string_view p = pattern, s = path;
  size_t slash = p.substr(0, wild).rfind('/');
  if (slash != std::string_view::npos) {
    std::string_view base = p.substr(0, slash);
    if (!base.empty()) {
      if (!HasPathPrefix(s, base)) return false;
      p.remove_prefix(base.size());
      s.remove_prefix(base.size());
    }
  }
  if (p.starts_with('/')) p.remove_prefix(1);
  if (s.starts_with('/')) s.remove_prefix(1);
  return MatchSegments(SplitSlash(p), 0, SplitSlash(s), 0);
}

std::vector<std::string> ExpandGlobDenies(std::string_view pattern,
                                          const std::vector<std::string>& roots, int max_depth) {
  std::vector<std::string> out;
  for (const auto& r : roots) {
    std::string root = orupath::Clean(r);
    Walk(root, 0, [&](const std::string& path, const struct stat&, int depth) {
      if (depth > max_depth) return false;
      if (GlobMatches(pattern, path)) out.push_back(path);
      return true;
    });
  }
  return out;
}

bool IsHostManagedControlFile(std::string_view path) {
  std::string clean = orupath::Clean(path);
  std::string name = orupath::Base(clean);
  if (name == "RULES.md") {
    return base::ascii::Lower(orupath::Base(orupath::Dir(clean))) == ".oru";
  }
  return name == "mcp.json" || name == "config.yaml" || name == "sandbox-grants.json";
}

bool IsOruControlDeny(std::string_view path) {
  std::string clean = orupath::Clean(path);
  return orupath::Base(orupath::Dir(clean)) == ".oru" && IsHostManagedControlFile(clean);
}

std::string TrustFileDeny() {
  auto dir = orupath::UserConfigDir();
  if (!dir) return {};
  return orupath::Join(*dir, "oru", "trust.json");
}

}  // namespace oru::platform::security
