#include "platform/watch/watch.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/ascii.h"
#include "platform/watch/inotify.h"

namespace oru::platform::watch {
namespace {

namespace fs = std::filesystem;
namespace lg = foundation::log;

// A write counts when its file is closed: the database in the data folder keeps its files open
// and writes them on every append, which must not wake the watcher.
constexpr uint32_t kMask = IN_CREATE | IN_CLOSE_WRITE | IN_DELETE | IN_DELETE_SELF | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_MOVE_SELF | IN_ATTRIB | IN_ONLYDIR;

std::string CleanPath(const std::string& p) {
  if (p.empty()) return p;
  std::string s = fs::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string Dir(const std::string& p) {
  std::string d = fs::path(p).parent_path().string();
  return d.empty() ? "." : d;
}

std::string Base(const std::string& p) { return fs::path(p).filename().string(); }

std::string Ext(const std::string& p) {
  std::string name = Base(p);
  auto dot = name.rfind('.');
  return dot == std::string::npos ? "" : name.substr(dot);
}

bool IsDir(const std::string& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool Exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool Within(const std::string& root, const std::string& path) {
  std::string rel = fs::path(path).lexically_relative(root).string();
  return !rel.empty() && !rel.starts_with("..");
}

bool Skipped(const std::string& name) { return name.starts_with(".") || name == "node_modules"; }

std::vector<std::string> SubDirs(const std::string& dir, bool& ok) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  ok = !ec;
  if (ec) return out;
  for (const auto& entry : it) {
    std::error_code e2;
    if (entry.is_directory(e2)) out.push_back(CleanPath(entry.path().string()));
  }
  return out;
}

bool HasSkill(const std::string& dir) { return Exists(dir + "/SKILL.md"); }

// The non-empty paths, cleaned.
std::vector<std::string> CleanList(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    if (!p.empty()) out.push_back(CleanPath(p));
  }
  return out;
}

void AppendUnique(std::vector<std::string>& list, const std::string& v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

}  // namespace

std::string ToString(TargetKind kind) {
  switch (kind) {
    case TargetKind::kConfig: return "config";
    case TargetKind::kMCP: return "mcp";
    case TargetKind::kSkill: return "skill";
    case TargetKind::kCustomModel: return "custom_model";
    case TargetKind::kPrompt: return "prompt";
    case TargetKind::kWorkspaceConfig: return "workspace_config";
  }
  return fmt::format("target({})", static_cast<int>(kind));
}

bool isAtomicTempFor(const std::string& path, const std::string& target) {
  if (Dir(path) != Dir(target)) return false;
  std::string name = base::ascii::Lower(Base(path));
  std::string want = base::ascii::Lower(Base(target));
  if (name == want) return true;
  if (name.starts_with(".")) name.erase(0, 1);
  return name.starts_with(want) || name.ends_with(want);
}

Debouncer::Debouncer(base::Clock& clock, base::Duration delay,
                     std::function<void(const Event&)> dispatch)
    : clock_(clock), delay_(delay), dispatch_(std::move(dispatch)) {}

Debouncer::~Debouncer() { Stop(); }

void Debouncer::Add(const std::string& key, Event event) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  pending_[key] = std::move(event);
  if (auto it = timers_.find(key); it != timers_.end()) it->second->Stop();
  timers_[key] = clock_.AfterFunc(delay_, [this, key] {
    std::optional<Event> ev;
    std::unique_ptr<base::Timer> done;
    {
      std::lock_guard l(mu_);
      if (closed_) return;
      if (auto p = pending_.find(key); p != pending_.end()) {
        ev = std::move(p->second);
        pending_.erase(p);
      }
      if (auto t = timers_.find(key); t != timers_.end()) {
        done = std::move(t->second);
        timers_.erase(t);
      }
    }
    if (ev) dispatch_(*ev);
  });
}

void Debouncer::Stop() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  for (auto& [key, t] : timers_) t->Stop();
  timers_.clear();
  pending_.clear();
}

base::Result<std::unique_ptr<Watcher>> Watcher::New(lg::BaseLogger logger, base::Duration delay,
                                                    base::Clock* clock) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return base::Errorf("watch: create file system watcher: {}", std::strerror(errno));
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    ::close(fd);
    return base::Errorf("watch: create file system watcher: {}", std::strerror(errno));
  }
  if (logger.Empty()) logger = lg::Default();
  if (delay <= base::Duration::zero()) delay = std::chrono::milliseconds(200);
  return std::unique_ptr<Watcher>(
      new Watcher(std::move(logger), delay, clock ? *clock : base::RealClock(), fd, wake));
}

Watcher::Watcher(lg::BaseLogger logger, base::Duration delay, base::Clock& clock, int fd, int wake)
    : logger_(std::move(logger)),
      fd_(fd),
      wake_(wake),
      debouncer_(clock, delay, [this](const Event& ev) { dispatchEvent(ev); }) {}

Watcher::~Watcher() {
  Stop();
  CloseInotify(fd_);
  ::close(wake_);
}

void Watcher::RegisterHandler(TargetKind kind, EventHandler handler) {
  std::unique_lock lock(mu_);
  handlers_[kind] = std::move(handler);
}

bool Watcher::addDir(const std::string& dir) {
  std::unique_lock lock(mu_);
  return addDirLocked(dir);
}

bool Watcher::addDirLocked(const std::string& raw) {
  const std::string dir = CleanPath(raw);
  if (dir.empty() || watched_dirs_.contains(dir) || closed_) return true;
  if (!IsDir(dir)) {
    pending_dirs_.insert(dir);
    const std::string parent = Dir(dir);
    if (parent != dir) addDirLocked(parent);
    return true;
  }
  int wd = ::inotify_add_watch(fd_, dir.c_str(), kMask);
  if (wd < 0) {
    logger_.Debug("watch: add directory failed", lg::String("dir", dir),
                  lg::String("error", std::strerror(errno)));
    return false;
  }
  wd_dirs_[wd] = dir;
  watched_dirs_.insert(dir);
  pending_dirs_.erase(dir);
  return true;
}

void Watcher::AddConfig(const std::string& path) {
  if (path.empty()) return;
  std::unique_lock lock(mu_);
  config_path_ = CleanPath(path);
  addDirLocked(Dir(config_path_));
}

void Watcher::SetWorkspaceConfigs(const std::vector<std::string>& paths) {
  std::unique_lock lock(mu_);
  workspace_config_paths_ = CleanList(paths);
  for (const auto& p : workspace_config_paths_) addDirLocked(Dir(p));
}

void Watcher::AddWorkspaceConfig(const std::string& path) {
  if (path.empty()) return;
  std::unique_lock lock(mu_);
  const std::string p = CleanPath(path);
  AppendUnique(workspace_config_paths_, p);
  addDirLocked(Dir(p));
}

void Watcher::SetMCP(const std::vector<std::string>& paths) {
  std::unique_lock lock(mu_);
  mcp_paths_ = CleanList(paths);
  for (const auto& p : mcp_paths_) addDirLocked(Dir(p));
}

void Watcher::SetSkills(const std::vector<std::string>& roots) {
  std::vector<std::string> copy;
  {
    std::unique_lock lock(mu_);
    skill_roots_ = CleanList(roots);
    copy = skill_roots_;
  }
  for (const auto& r : copy) addSkillRoot(r);
}

void Watcher::AddSkillRoot(const std::string& root) {
  if (root.empty()) return;
  const std::string r = CleanPath(root);
  {
    std::unique_lock lock(mu_);
    AppendUnique(skill_roots_, r);
  }
  addSkillRoot(r);
}

void Watcher::addSkillRoot(const std::string& raw) {
  const std::string root = CleanPath(raw);
  if (!addDir(root)) return;
  bool ok;
  auto entries = SubDirs(root, ok);
  if (!ok) return;
  for (const auto& dir : entries) {
    if (Skipped(Base(dir))) continue;
    addDir(dir);
    if (HasSkill(dir)) continue;
    bool listed;
    for (const auto& sub : SubDirs(dir, listed)) {
      if (!Skipped(Base(sub))) addDir(sub);
    }
  }
}

void Watcher::AddCustomModels(const std::string& dir) {
  if (dir.empty()) return;
  std::unique_lock lock(mu_);
  const std::string d = CleanPath(dir);
  AppendUnique(custom_dirs_, d);
  addDirLocked(d);
}

void Watcher::AddPrompts(const std::vector<std::string>& dirs) {
  std::unique_lock lock(mu_);
  for (const auto& dir : dirs) {
    if (dir.empty()) continue;
    const std::string d = CleanPath(dir);
    AppendUnique(prompt_dirs_, d);
    addDirLocked(d);
  }
}

void Watcher::Start(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  if (closed_ || started_) return;
  started_ = true;
  const int wake = wake_;
  ctx_reg_ = ctx.OnCancel([wake] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
  });
  loop_ = std::thread([this] { eventLoop(); });
}

void Watcher::Stop() {
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  debouncer_.Stop();
  if (loop_.joinable()) loop_.join();
  ctx_reg_.Stop();
}

std::vector<std::string> Watcher::WatchedDirs() {
  std::shared_lock lock(mu_);
  return {watched_dirs_.begin(), watched_dirs_.end()};
}

void Watcher::eventLoop() {
  alignas(inotify_event) char buf[64 * 1024];
  while (true) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      logger_.Warn("watch: file system notification error",
                   lg::String("error", std::strerror(errno)));
      return;
    }
    if (fds[1].revents & POLLIN) return;
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) continue;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        logger_.Warn("watch: file system notification error",
                     lg::String("error", "event queue overflowed"));
        continue;
      }
      std::string dir;
      {
        std::shared_lock lock(mu_);
        auto it = wd_dirs_.find(ev->wd);
        if (it == wd_dirs_.end()) continue;
        dir = it->second;
      }
      if (ev->mask & IN_IGNORED) {
        std::unique_lock lock(mu_);
        wd_dirs_.erase(ev->wd);
        continue;
      }
      Raw raw;
      raw.path = ev->len > 0 ? dir + "/" + ev->name : dir;
      raw.create = ev->mask & (IN_CREATE | IN_MOVED_TO);
      raw.write = ev->mask & IN_CLOSE_WRITE;
      raw.remove = ev->mask & (IN_DELETE | IN_DELETE_SELF);
      raw.rename = ev->mask & (IN_MOVED_FROM | IN_MOVE_SELF);
      raw.chmod = ev->mask & IN_ATTRIB;
      handleRawEvent(raw);
    }
  }
}

void Watcher::rearmPendingDirs() {
  std::vector<std::string> pending;
  {
    std::shared_lock lock(mu_);
    pending.assign(pending_dirs_.begin(), pending_dirs_.end());
  }
  for (const auto& dir : pending) {
    if (!IsDir(dir)) continue;
    if (!addDir(dir)) continue;
    bool now_watched;
    {
      std::unique_lock lock(mu_);
      now_watched = watched_dirs_.contains(dir);
      if (now_watched) pending_dirs_.erase(dir);
    }
    if (now_watched) dispatchForDirectory(dir);
  }
}

void Watcher::dispatchForDirectory(const std::string& dir) {
  std::string config;
  std::vector<std::string> workspaces, mcps, customs, prompts;
  {
    std::shared_lock lock(mu_);
    config = config_path_;
    workspaces = workspace_config_paths_;
    mcps = mcp_paths_;
    customs = custom_dirs_;
    prompts = prompt_dirs_;
  }
  if (!config.empty() && Dir(config) == dir && Exists(config)) {
    debouncer_.Add("config", {TargetKind::kConfig, config});
  }
  for (const auto& f : workspaces) {
    if (Dir(f) == dir && Exists(f))
      debouncer_.Add("workspace-config:" + f, {TargetKind::kWorkspaceConfig, f});
  }
  for (const auto& f : mcps) {
    if (Dir(f) == dir && Exists(f)) debouncer_.Add("mcp:" + f, {TargetKind::kMCP, f});
  }
  for (const auto& d : customs) {
    if (d == dir) debouncer_.Add("custom-models", {TargetKind::kCustomModel, d});
  }
  for (const auto& d : prompts) {
    if (d == dir) debouncer_.Add("prompts:" + d, {TargetKind::kPrompt, d});
  }
}

void Watcher::onDirectoryCreated(const std::string& dir) {
  if (Skipped(Base(dir))) return;
  std::string root;
  {
    std::shared_lock lock(mu_);
    for (const auto& r : skill_roots_) {
      if (r == dir || Within(r, dir)) {
        root = r;
        break;
      }
    }
  }
  if (root.empty()) return;
  addDir(dir);
  const std::string rel = fs::path(dir).lexically_relative(root).string();
  if (rel.find('/') == std::string::npos || HasSkill(dir)) {
    debouncer_.Add("skill:" + root, {TargetKind::kSkill, root});
  }
  bool ok;
  for (const auto& sub : SubDirs(dir, ok)) {
    if (Skipped(Base(sub))) continue;
    addDir(sub);
    if (HasSkill(sub)) debouncer_.Add("skill:" + root, {TargetKind::kSkill, root});
  }
}

void Watcher::handleRawEvent(const Raw& ev) {
  rearmPendingDirs();
  if (!(ev.create || ev.write || ev.remove || ev.rename)) return;
  const std::string path = CleanPath(ev.path);
  if (ev.create && IsDir(path)) {
    onDirectoryCreated(path);
    return;
  }
  std::string config;
  std::vector<std::string> workspaces, mcps, skills, customs, prompts;
  bool was_watched_dir = false;
  {
    std::shared_lock lock(mu_);
    config = config_path_;
    workspaces = workspace_config_paths_;
    mcps = mcp_paths_;
    skills = skill_roots_;
    customs = custom_dirs_;
    prompts = prompt_dirs_;
    was_watched_dir = (ev.remove || ev.rename) && watched_dirs_.contains(path);
  }
  if (was_watched_dir) {
    {
      std::unique_lock lock(mu_);
      watched_dirs_.erase(path);
    }
    for (const auto& root : skills) {
      if (root == path || Within(root, path)) {
        debouncer_.Add("skill:" + root, {TargetKind::kSkill, root});
        break;
      }
    }
    return;
  }
  if (!config.empty() && (path == config || isAtomicTempFor(path, config))) {
    debouncer_.Add("config", {TargetKind::kConfig, config});
    return;
  }
  for (const auto& f : workspaces) {
    if (path == f || isAtomicTempFor(path, f)) {
      debouncer_.Add("workspace-config:" + f, {TargetKind::kWorkspaceConfig, f});
      return;
    }
  }
  for (const auto& f : mcps) {
    if (path == f || isAtomicTempFor(path, f)) {
      debouncer_.Add("mcp:" + f, {TargetKind::kMCP, f});
      return;
    }
  }
  const std::string name = Base(path);
  const std::string ext = base::ascii::Lower(Ext(path));
  const bool hidden_or_backup = name.starts_with(".") || name.ends_with("~");
  for (const auto& d : customs) {
    if (d == Dir(path) && (name == "api.json" || ext == ".yaml" || ext == ".yml") &&
        !hidden_or_backup) {
      debouncer_.Add("custom-models", {TargetKind::kCustomModel, path});
      return;
    }
  }
  for (const auto& d : prompts) {
    if (d == Dir(path) && ext == ".md" && !hidden_or_backup) {
      debouncer_.Add("prompts:" + d, {TargetKind::kPrompt, path});
      return;
    }
  }
  if (base::ascii::Lower(name) == "skill.md" || isAtomicTempFor(path, Dir(path) + "/SKILL.md")) {
    for (const auto& root : skills) {
      if (Within(root, path)) {
        debouncer_.Add("skill:" + root, {TargetKind::kSkill, root});
        return;
      }
    }
  }
}

void Watcher::dispatchEvent(const Event& ev) {
  EventHandler handler;
  {
    std::shared_lock lock(mu_);
    if (auto it = handlers_.find(ev.kind); it != handlers_.end()) handler = it->second;
  }
  if (handler) handler(ev);
}

}  // namespace oru::platform::watch
