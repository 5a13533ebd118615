#include "platform/watch/tree.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/watch/inotify.h"

namespace oru::platform::watch {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kMask = IN_CREATE | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

std::string joinRel(const std::string& rel, std::string_view name) {
  return rel.empty() ? std::string(name) : rel + "/" + std::string(name);
}

}  // namespace

base::Result<std::unique_ptr<Tree>> Tree::New(std::string root,
                                              std::function<bool(std::string_view)> skip) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return base::Errorf("watch: inotify: {}", std::strerror(errno));
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return base::Errorf("watch: eventfd: {}", std::strerror(err));
  }
  std::unique_ptr<Tree> t(new Tree(std::move(root), std::move(skip), fd, wake));
  std::lock_guard lock(t->mu_);
  t->addTreeLocked("");
  if (t->dirs_.empty()) return base::Errorf("watch: cannot watch {}", t->root_);
  t->changed_.clear();  // what exists at the start is the owner's to scan
  return t;
}

Tree::Tree(std::string root, std::function<bool(std::string_view)> skip, int fd, int wake)
    : root_(std::move(root)), skip_(std::move(skip)), fd_(fd), wake_(wake) {}

Tree::~Tree() {
  CloseInotify(fd_);
  ::close(wake_);
}

void Tree::addTreeLocked(const std::string& rel) {
  const std::string full = rel.empty() ? root_ : root_ + "/" + rel;
  int wd = ::inotify_add_watch(fd_, full.c_str(), kMask);
  if (wd < 0) return;
  dirs_[wd] = rel;
  std::error_code ec;
  for (fs::directory_iterator it(full, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    std::error_code sec;
    auto status = it->symlink_status(sec);
    if (sec) continue;
    if (fs::is_directory(status)) {
      if (const std::string sub = joinRel(rel, name); !skip_ || !skip_(sub)) addTreeLocked(sub);
    } else {
      // A folder that appears with files already in it (a move, an unpacked archive).
      changed_.insert(joinRel(rel, name));
    }
  }
}

void Tree::readLocked() {
  alignas(inotify_event) char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        overflowed_ = true;
        continue;
      }
      auto it = dirs_.find(ev->wd);
      if (it == dirs_.end()) continue;
      if (ev->mask & IN_IGNORED) {
        dirs_.erase(it);
        continue;
      }
      if (ev->len == 0) continue;
      const std::string path = joinRel(it->second, ev->name);
      if ((ev->mask & IN_ISDIR) && (ev->mask & (IN_CREATE | IN_MOVED_TO))) {
        if (!skip_ || !skip_(path)) addTreeLocked(path);
        continue;
      }
      // A removed folder is reported as its path: the owner drops what lay under it.
      changed_.insert(path);
    }
  }
}

bool Tree::Pending() {
  std::lock_guard lock(mu_);
  readLocked();
  return !changed_.empty() || overflowed_;
}

bool Tree::Wait(const base::Context& ctx, base::Duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ctx.Done()) {
    if (Pending()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Short slices so that an ended context is seen without a wake.
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int r = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 250)));
    if (r < 0 && errno != EINTR) return false;
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] ssize_t n = ::read(wake_, &v, sizeof v);
      return Pending();
    }
  }
  return false;
}

std::vector<std::string> Tree::Take(bool* overflowed) {
  std::lock_guard lock(mu_);
  readLocked();
  if (overflowed != nullptr) *overflowed = overflowed_;
  overflowed_ = false;
  std::vector<std::string> out(changed_.begin(), changed_.end());
  changed_.clear();
  return out;
}

void Tree::Wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
}

}  // namespace oru::platform::watch
