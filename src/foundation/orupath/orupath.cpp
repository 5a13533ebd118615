#include "foundation/orupath/orupath.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/ascii.h"

namespace oru::foundation::orupath {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool ExistsNotDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string Cwd() {
  auto abs = Abs(".");
  return abs ? *abs : std::string();
}

std::string resolveUserHome(const std::string& env_home) {
  if (!env_home.empty()) return Clean(env_home);
  std::string cwd = Cwd();
  if (!cwd.empty()) return Clean(cwd);
  return ".";
}

std::string ExecutablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return "";
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::string portableOruHome() {
  std::string exe = ExecutablePath();
  if (exe.empty()) return "";
  char* resolved = ::realpath(exe.c_str(), nullptr);
  if (resolved != nullptr) {
    exe = resolved;
    std::free(resolved);
  }
  return internal::portableOruHomeFor(exe);
}

std::string resolveOruHome(const std::string& user_home, const std::string& env_oru_home) {
  if (!env_oru_home.empty()) return Clean(env_oru_home);
  if (std::string p = portableOruHome(); !p.empty()) return p;
  return Join(user_home, ".oru");
}

struct PathCache {
  std::string envOruHome;
  std::string envHome;
  std::string envUserProfile;
  GlobalPaths paths;
};

std::atomic<const PathCache*> g_cache{nullptr};
std::mutex g_mu;
// Every published record is kept, so references handed out by getPaths never dangle.
std::vector<std::unique_ptr<PathCache>>& Retained() {
  static auto* all = new std::vector<std::unique_ptr<PathCache>>();
  return *all;
}

bool Matches(const PathCache* c, const std::string& oru, const std::string& home,
             const std::string& profile) {
  return c != nullptr && c->envOruHome == oru && c->envHome == home && c->envUserProfile == profile;
}

GlobalPaths Compute(const std::string& env_oru_home, const std::string& env_home) {
  GlobalPaths p;
  p.UserHome = resolveUserHome(env_home);
  p.OruHome = resolveOruHome(p.UserHome, env_oru_home);
  p.SkillsDir = Join(p.OruHome, "skills");
  p.MemoriesDir = Join(p.OruHome, "memories");
  p.LogsDir = Join(p.OruHome, "logs");
  p.ArtifactsDir = Join(p.OruHome, "artifacts");
  p.PromptsDir = Join(p.OruHome, "prompts");
  p.BrowserDir = Join(p.OruHome, "browser");
  p.BinDir = Join(p.OruHome, "bin");
  p.SessionsDir = Join(p.OruHome, "sessions");
  p.ConfigFile = Join(p.OruHome, "config.yaml");
  p.MCPConfigFile = Join(p.OruHome, "mcp.json");
  p.DatabaseFile = Join(p.OruHome, "oru.db");
  p.LogFile = Join(p.LogsDir, "oru.log");
  p.PairingSecretFile = Join(p.BrowserDir, "pairing.secret");
  p.RelayFile = Join(p.BrowserDir, "relay.json");
  return p;
}

// Linux paths are case-sensitive, so equality is exact after cleaning.
bool equalPaths(std::string_view a, std::string_view b) { return Clean(a) == Clean(b); }

bool isSubpath(std::string_view base, std::string_view target) {
  auto rel = Rel(Clean(base), Clean(target));
  return rel && !rel->starts_with("..") && *rel != ".";
}

std::string AccountHome() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr ||
      result->pw_dir == nullptr) {
    return "";
  }
  return result->pw_dir;
}

bool isUserHome(std::string_view dir) {
  const GlobalPaths& p = getPaths();
  if (equalPaths(dir, p.UserHome) || equalPaths(dir, Dir(p.OruHome))) return true;
  if (std::string real = Env("_ORU_TEST_REAL_HOME"); !real.empty() && equalPaths(dir, real)) {
    return true;
  }
  std::string account = AccountHome();
  return !account.empty() && equalPaths(dir, account);
}

std::string DirIn(std::string_view data_dir, const std::string& cached, std::string_view name) {
  if (data_dir.empty() || data_dir == getPaths().OruHome) return cached;
  return Join(data_dir, name);
}

bool HasTildePrefix(std::string_view path) {
  return path.size() >= 2 && path[0] == '~' && (path[1] == '/' || path[1] == '\\');
}

// The rest after "~/" with both separator forms turned into ours.
std::string NormalizedRest(std::string_view path) {
  std::string rest(path.substr(2));
  for (char& c : rest) {
    if (c == '\\' || c == '/') c = kSeparator;
  }
  return rest;
}

}  // namespace

const GlobalPaths& getPaths() {
  const std::string oru = Env("ORU_HOME");
  const std::string home = Env("HOME");
  const std::string profile = Env("USERPROFILE");
  const PathCache* c = g_cache.load(std::memory_order_acquire);
  if (Matches(c, oru, home, profile)) return c->paths;
  std::lock_guard lock(g_mu);
  c = g_cache.load(std::memory_order_acquire);
  if (Matches(c, oru, home, profile)) return c->paths;
  auto fresh = std::make_unique<PathCache>(PathCache{oru, home, profile, Compute(oru, home)});
  const PathCache* published = fresh.get();
  Retained().push_back(std::move(fresh));
  g_cache.store(published, std::memory_order_release);
  return published->paths;
}

std::string SkillsDirIn(std::string_view d) { return DirIn(d, getPaths().SkillsDir, "skills"); }
std::string MemoriesDirIn(std::string_view d) {
  return DirIn(d, getPaths().MemoriesDir, "memories");
}
std::string LogsDirIn(std::string_view d) { return DirIn(d, getPaths().LogsDir, "logs"); }
std::string ArtifactsDirIn(std::string_view d) {
  return DirIn(d, getPaths().ArtifactsDir, "artifacts");
}
std::string SessionsDirIn(std::string_view d) {
  return DirIn(d, getPaths().SessionsDir, "sessions");
}
std::string MCPConfigFileIn(std::string_view d) {
  return DirIn(d, getPaths().MCPConfigFile, "mcp.json");
}
std::string SessionArtifactsDir(std::string_view d, std::string_view session_id) {
  return Join(ArtifactsDirIn(d), session_id);
}

std::string ProjectSkillsDir(std::string_view p) { return Join(p, ".oru", "skills"); }
std::string ProjectConfigFile(std::string_view p) { return Join(p, ".oru", "config.yaml"); }
std::string ProjectMCPConfigFile(std::string_view p) { return Join(p, ".oru", "mcp.json"); }
std::string ProjectRulesFile(std::string_view p) { return Join(p, ".oru", "RULES.md"); }

std::vector<std::string> DefaultUserSkillDirs(std::string_view home) {
  return {Join(home, ".oru", "skills"), Join(home, ".pi", "agent", "skills"),
          Join(home, ".agents", "skills"), Join(home, ".agent", "skills")};
}

std::vector<std::string> DefaultWorkspaceSkillDirs(std::string_view ws) {
  return {Join(ws, ".oru", "skills"), Join(ws, ".pi", "skills"), Join(ws, ".agents", "skills"),
          Join(ws, ".agent", "skills")};
}

std::vector<std::string> ResolveSkillDirs(std::string_view base,
                                          const std::vector<std::string>& dirs) {
  std::vector<std::string> out;
  for (const std::string& raw : dirs) {
    std::string entry(base::ascii::TrimSpace(raw));
    if (entry.empty()) continue;
    std::string resolved;
    if (HasTildePrefix(entry)) {
      resolved = Clean(ExpandHome(entry));
    } else if (!IsAbs(entry)) {
      resolved = Join(base, entry);
    } else {
      resolved = Clean(entry);
    }
    bool seen = false;
    for (const std::string& s : out) seen = seen || s == resolved;
    if (!seen) out.push_back(std::move(resolved));
  }
  return out;
}

std::string ExpandHome(std::string_view path) {
  const GlobalPaths& p = getPaths();
  if (path == "~") return p.UserHome;
  if (!HasTildePrefix(path)) return std::string(path);
  std::string rest = NormalizedRest(path);
  if (rest == ".oru") return p.OruHome;
  if (rest.starts_with(".oru") && rest.size() > 4 && rest[4] == kSeparator) {
    return Join(p.OruHome, std::string_view(rest).substr(5));
  }
  return Join(p.UserHome, rest);
}

std::string ShortenPath(std::string_view path) {
  if (path.empty()) return "";
  std::string cleaned = Clean(path);
  const std::string& home = getPaths().UserHome;
  if (home.empty() || home == ".") return cleaned;
  if (equalPaths(cleaned, home)) return "~";
  if (isSubpath(home, cleaned)) {
    auto rel = Rel(home, cleaned);
    if (!rel || rel->starts_with("..")) return cleaned;
    std::string out = "~/" + *rel;
    for (char& c : out) {
      if (c == '\\') c = '/';
    }
    return out;
  }
  return cleaned;
}

std::string FindProjectDir(std::string_view start) {
  if (start.empty()) return "";
  auto abs = Abs(start);
  std::string dir = abs ? *abs : Clean(start);
  const std::string& config_file = getPaths().ConfigFile;
  for (;;) {
    const bool home = isUserHome(dir);
    if (!home) {
      std::string candidate = Join(dir, ".oru", "config.yaml");
      if (!equalPaths(candidate, config_file) && ExistsNotDir(candidate)) return dir;
    }
    std::string parent = Dir(dir);
    if (home || equalPaths(parent, dir)) return Clean(start);
    dir = std::move(parent);
  }
}

std::string TargetConfigOruDir(std::string_view project_dir,
                               const std::vector<std::string>& fallbacks) {
  if (!project_dir.empty() && ExistsNotDir(Join(project_dir, ".oru", "config.yaml"))) {
    return Join(project_dir, ".oru");
  }
  for (const std::string& f : fallbacks) {
    if (!f.empty()) return Clean(f);
  }
  return getPaths().OruHome;
}

base::Result<std::string> ResolveWorkspace(std::string_view dir) {
  if (dir.empty()) dir = ".";
  return Abs(dir);
}

std::string ProcessLogFileName(base::TimePoint t, int pid) {
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return fmt::format("oru-{:04d}-{:02d}-{:02d}-{}.log", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, pid);
}

base::Result<std::string> UserConfigDir() {
  std::string dir = Env("XDG_CONFIG_HOME");
  if (!dir.empty()) {
    if (!IsAbs(dir)) return base::Error::New("orupath: path in $XDG_CONFIG_HOME is relative");
    return Clean(dir);
  }
  std::string home = Env("HOME");
  if (home.empty()) {
    return base::Error::New("orupath: neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
  return Join(home, ".config");
}

namespace internal {

std::string portableOruHomeFor(std::string_view exe_path) {
  std::string dir = Dir(exe_path);
  for (const std::string& candidate : {dir, Dir(dir)}) {
    if (ExistsNotDir(Join(candidate, "portable"))) return Join(candidate, "data");
  }
  return "";
}

}  // namespace internal
}  // namespace oru::foundation::orupath
