#include "platform/gitbranch/gitbranch.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/ascii.h"
#include "platform/watch/inotify.h"

namespace oru::platform::gitbranch {
namespace {

namespace fs = std::filesystem;
namespace lg = foundation::log;
using base::ascii::TrimSpace;

std::optional<std::string> ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

std::string Clean(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string ownGitDir(const fs::path& level) {
  std::error_code ec;
  const fs::path dot = level / ".git";
  if (fs::is_directory(dot, ec)) return Clean(dot);
  if (!fs::is_regular_file(dot, ec)) return "";
  auto content = ReadFile(dot);
  if (!content) return "";
  std::string_view text = TrimSpace(*content);
  if (!text.starts_with("gitdir:")) return "";
  fs::path target(std::string(TrimSpace(text.substr(7))));
  if (target.is_relative()) target = level / target;
  return Clean(target);
}

std::string readBranch(const std::string& git_dir) {
  auto head = ReadFile(fs::path(git_dir) / "HEAD");
  if (!head) return "";
  std::string_view text = TrimSpace(*head);
  constexpr std::string_view kPrefix = "ref: refs/heads/";
  if (text.size() < kPrefix.size() || !text.starts_with(kPrefix)) return "";
  return std::string(TrimSpace(text.substr(kPrefix.size())));
}

bool branchEvent(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  return name == "HEAD" || name == "packed-refs" || path.find("/refs/heads/") != std::string::npos;
}

}  // namespace

namespace internal {

std::string gitDir(const std::string& dir) {
  if (dir.empty()) return "";
  fs::path level = Clean(fs::absolute(dir));
  bool first = true;
  while (true) {
    if (std::string own = ownGitDir(level); !own.empty()) return own;
    std::error_code ec;
    if (first && fs::exists(level / "HEAD", ec)) return level.string();
    first = false;
    fs::path parent = level.parent_path();
    if (parent == level) return "";
    level = parent;
  }
}

std::string packedRef(const std::string& git_dir, const std::string& ref) {
  auto content = ReadFile(fs::path(git_dir) / "packed-refs");
  if (!content) return "";
  std::istringstream lines(*content);
  std::string raw;
  while (std::getline(lines, raw)) {
    std::string_view line = TrimSpace(raw);
    if (line.empty() || line.starts_with("#") || line.starts_with("^")) continue;
    auto blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    if (TrimSpace(line.substr(blank + 1)) == ref)
      return std::string(TrimSpace(line.substr(0, blank)));
  }
  return "";
}

bool isHexObjectName(const std::string& s) {
  if (s.size() < 7 || s.size() > 64) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace internal

std::string BranchName(const std::string& dir) {
  std::string git = internal::gitDir(dir);
  return git.empty() ? "" : readBranch(git);
}

bool IsRepository(const std::string& dir) { return !internal::gitDir(dir).empty(); }

std::string HeadCommit(const std::string& dir) {
  std::string git = internal::gitDir(dir);
  if (git.empty()) return "";
  auto head = ReadFile(fs::path(git) / "HEAD");
  if (!head) return "";
  std::string text(TrimSpace(*head));
  if (text.starts_with("ref: ")) {
    std::string ref = text.substr(5);
    if (auto loose = ReadFile(fs::path(git) / ref)) return std::string(TrimSpace(*loose));
    return internal::packedRef(git, ref);
  }
  return internal::isHexObjectName(text) ? text : "";
}

Watcher::Watcher(std::string git_dir, lg::BaseLogger logger, int fd, int wake)
    : git_dir_(std::move(git_dir)), logger_(std::move(logger)), fd_(fd), wake_(wake) {}

Watcher::~Watcher() {
  Close();
  watch::CloseInotify(fd_);
  ::close(wake_);
}

std::string Watcher::Branch() {
  std::lock_guard lock(mu_);
  return branch_;
}

void Watcher::addDir(const std::string& dir) {
  int wd = ::inotify_add_watch(fd_, dir.c_str(),
                               IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_CLOSE_WRITE | IN_ONLYDIR);
  if (wd < 0) {
    if (!logger_.Empty()) {
      logger_.Debug("git branch watch: directory not watched", lg::String("dir", dir),
                    lg::String("error", std::strerror(errno)));
    }
    return;
  }
  std::lock_guard lock(mu_);
  wd_dirs_[wd] = dir;
}

std::unique_ptr<Watcher> NewWatcher(const std::string& dir, lg::BaseLogger logger) {
  std::string git = internal::gitDir(dir);
  if (git.empty()) return nullptr;
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  int wake = fd < 0 ? -1 : ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0 || wake < 0) {
    if (!logger.Empty())
      logger.Warn("git branch watch unavailable", lg::String("error", std::strerror(errno)));
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  auto w = std::unique_ptr<Watcher>(new Watcher(git, std::move(logger), fd, wake));
  w->branch_ = readBranch(git);
  const fs::path heads = fs::path(git) / "refs" / "heads";
  w->addDir(git);
  w->addDir((fs::path(git) / "refs").string());
  w->addDir(heads.string());
  std::error_code ec;
  for (fs::recursive_directory_iterator
           it(heads, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->is_directory(e2)) w->addDir(it->path().string());
  }
  w->thread_ = std::thread([raw = w.get()] { raw->loop(); });
  return w;
}

void Watcher::loop() {
  alignas(inotify_event) char buf[16 * 1024];
  while (true) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      if (!logger_.Empty())
        logger_.Debug("git branch watch error", lg::String("error", std::strerror(errno)));
      return;
    }
    if (fds[1].revents & POLLIN) return;
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) continue;
    bool changed = false;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      std::string dir;
      {
        std::lock_guard lock(mu_);
        auto it = wd_dirs_.find(ev->wd);
        if (it == wd_dirs_.end()) continue;
        dir = it->second;
      }
      const std::string path = ev->len > 0 ? dir + "/" + ev->name : dir;
      std::error_code ec;
      if ((ev->mask & (IN_CREATE | IN_MOVED_TO)) && fs::is_directory(path, ec)) addDir(path);
      if (branchEvent(path)) changed = true;
    }
    if (changed) refresh();
  }
}

void Watcher::refresh() {
  std::string name = readBranch(git_dir_);
  {
    std::lock_guard lock(mu_);
    if (name == branch_) return;
    branch_ = name;
  }
  // Newest wins: an unread older name makes way.
  (void)updates_.TryReceive();
  (void)updates_.TrySend(std::move(name));
}

void Watcher::Close() {
  std::call_once(close_once_, [this] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    updates_.Close();
  });
}

}  // namespace oru::platform::gitbranch
