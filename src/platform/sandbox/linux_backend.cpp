#include "platform/sandbox/linux_backend.h"

#include "platform/sandbox/egress_pool.h"
#include "platform/sandbox/ledger.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <thread>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/gofmt.h"
#include "base/process.h"
#include "foundation/orupath/path.h"
#include "foundation/standard/structured_error.h"
#include "platform/security/denials.h"
#include "platform/security/policy.h"

namespace oru::platform::sandbox {

namespace fs = std::filesystem;
namespace standard = foundation::standard;
namespace orupath = foundation::orupath;
namespace log = foundation::log;

namespace {

constexpr const char* kRelayInside = "/run/oru/relay";
constexpr const char* kEgressInside = "/run/oru/egress";
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

base::Error SetupFailed(std::string message) {
  return standard::NewStructuredError(standard::kErrorClassPermanent, "sandbox.setup_failed",
                                      std::move(message), standard::kRecoveryPauseUser)
      .ToError();
}

std::string ErrnoText(std::string_view what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

bool IsDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A program as installed now: a changed one gets another text.
std::string FileIdentity(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return "";
  return fmt::format("{} {}:{} {} {}.{}", p, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec);
}

int LandlockABI() {
  return static_cast<int>(
      ::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U /* LANDLOCK_CREATE_RULESET_VERSION */));
}

bool Within(const std::string& root, const std::string& path) {
  if (root == "/") return true;
  return path == root || (path.starts_with(root) && path[root.size()] == '/');
}

std::string Canonical(const std::string& p) {
  auto c = security::internal::canonicalPath(p);
  return c ? *c : orupath::Clean(p);
}

// Folders named by contract, whatever exists on disk yet.
bool FolderShaped(const std::string& name) {
  static const char* kNames[] = {"skills",    ".ssh",   ".aws",   ".gnupg",   "keychains",
                                 ".vscode",   ".idea",  "hooks",  "commands", "agents",
                                 "prompts",   "custom", "egress", "sandbox",  "fish",
                                 "autostart", "user"};
  std::string lower = base::ascii::Lower(name);
  return std::any_of(std::begin(kNames), std::end(kNames),
                     [&](const char* n) { return lower == n; });
}

struct Pipe {
  int r = -1, w = -1;
  bool Open() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    r = p[0];
    w = p[1];
    return true;
  }
};

// A small file of the kernel's (proc, cgroup), read whole; empty when it cannot be read.
std::string ReadSmallFile(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);) {
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// A pids cgroup per command: the delegated v2 hierarchy of this process, else the v1
// controller; none when neither can be written.
class PidsCgroup {
 public:
  static std::optional<PidsCgroup> Create(int max) {
    static std::atomic<uint64_t> seq{0};
    std::string name = fmt::format("oru-{}-{}", ::getpid(), seq.fetch_add(1));
    const std::string limit = std::to_string(max);
    // The groups this process was in when last looked at; looked at again should all of them
    // have gone (the process moved meanwhile).
    for (bool fresh : {false, true}) {
      const std::vector<std::string> parents = KnownParents(fresh);
      bool gone = !parents.empty();
      for (const std::string& base : parents) {
        std::string dir = base + "/" + name;
        if (::mkdir(dir.c_str(), 0700) != 0) {
          gone = gone && errno == ENOENT;
          continue;
        }
        int fd = ::open((dir + "/pids.max").c_str(), O_WRONLY | O_CLOEXEC);
        const bool limited = fd >= 0 && ::write(fd, limit.data(), limit.size()) ==
                                            static_cast<ssize_t>(limit.size());
        if (fd >= 0 && ::close(fd) != 0) fd = -1;
        if (!limited || fd < 0) {
          ::rmdir(dir.c_str());
          gone = false;
          continue;
        }
        return PidsCgroup(dir);
      }
      if (!gone) break;
    }
    return std::nullopt;
  }
  // The file through which a process enters the group by itself (base::ChildSpec::cgroup_fd):
  // the v1 thread list, the only one where that needs no process-wide lock, else the v2
  // process list.
  int OpenJoin() const {
    int fd = ::open((dir_ + "/tasks").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) fd = ::open((dir_ + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    return fd;
  }
  // Everything still in the group, however it detached itself (a new session), is killed.
  void KillAll() const {
    Retry(std::chrono::milliseconds(40), [&] {
      const std::string procs = ReadSmallFile(dir_ + "/cgroup.procs");
      bool any = false;
      for (const char* at = procs.c_str(); *at != '\0';) {
        char* end = nullptr;
        const long pid = std::strtol(at, &end, 10);
        if (end == at) break;
        if (pid > 0) {
          any = true;
          ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
        at = end;
      }
      return !any;
    });
  }
  void Remove() const {
    KillAll();
    // The last processes may still be on their way out.
    Retry(std::chrono::milliseconds(100),
          [&] { return ::rmdir(dir_.c_str()) == 0 || errno != EBUSY; });
  }
  bool Empty() const { return dir_.empty(); }

 private:
  explicit PidsCgroup(std::string dir) : dir_(std::move(dir)) {}
  // Tries until done or the time is up, at short intervals first: killed processes are
  // usually gone within a fraction of a millisecond.
  template <typename F>
  static void Retry(std::chrono::milliseconds limit, F done) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (useconds_t pause = 50; !done() && std::chrono::steady_clock::now() < until;
         pause = std::min<useconds_t>(pause * 2, 2000)) {
      ::usleep(pause);
    }
  }
  static std::vector<std::string> KnownParents(bool fresh) {
    static std::mutex mu;
    static std::optional<std::vector<std::string>> known;
    std::lock_guard lock(mu);
    if (fresh || !known) known = Parents();
    return *known;
  }
  static std::vector<std::string> Parents() {
    std::vector<std::string> out;
    const std::string self = ReadSmallFile("/proc/self/cgroup");
    for (size_t at = 0; at < self.size();) {
      size_t nl = self.find('\n', at);
      if (nl == std::string::npos) nl = self.size();
      const std::string line = self.substr(at, nl - at);
      at = nl + 1;
      // "0::/path" (v2) or "N:pids:/path" (v1)
      size_t a = line.find(':'), b = line.find(':', a + 1);
      if (a == std::string::npos || b == std::string::npos) continue;
      std::string controllers = line.substr(a + 1, b - a - 1);
      std::string path = line.substr(b + 1);
      if (path == "/") path.clear();
      if (controllers.empty()) {
        std::string dir = "/sys/fs/cgroup" + path;
        std::string c = ReadSmallFile(dir + "/cgroup.controllers");
        c = c.substr(0, c.find('\n'));
        if (c.find("pids") != std::string::npos) out.push_back(dir);
      } else if (controllers == "pids") {
        out.push_back("/sys/fs/cgroup/pids" + path);
      }
    }
    return out;
  }
  std::string dir_;
};

}  // namespace

namespace internal {
PlaceholderId PlaceholderId::Of(const struct stat& st) {
  return {st.st_dev, st.st_ino, int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec};
}

bool PlaceholderId::Is(const struct stat& st) const {
  const PlaceholderId now = Of(st);
  return now.dev == dev && now.ino == ino && now.ctime_ns == ctime_ns;
}

// Removes a placeholder that is still one (the file or folder made, empty or unfilled) and that no
// command, of this process or another, holds a lock on. A path that names something else now
// (the placeholder removed and the path made again, say by a command outside the sandbox that
// is about to write to it) is left alone and the placeholder counts as gone.
bool removePlaceholder(const std::string& path, const PlaceholderId& made) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  struct stat st;
  bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &st) == 0;
  if (ok && !made.Is(st)) {
    ::close(fd);
    return true;
  }
  if (ok && S_ISREG(st.st_mode)) {
    ok = st.st_size == 0 && ::unlink(path.c_str()) == 0;
  } else if (ok) {
    ok = S_ISDIR(st.st_mode) && ::rmdir(path.c_str()) == 0;
  }
  ::close(fd);
  return ok;
}
}  // namespace internal

namespace {

// Placeholders this process made for missing deny paths, with the number of running commands
// that rely on each. A placeholder no command uses lingers a moment for the next command (a
// turn runs its commands back to back), then goes, so nothing is left in a workspace or home for
// other tools (Glob, git) to find. Removal runs on a thread of its own: unlinking a mount point
// the kernel has not yet let go of waits for an RCU grace period.
class Placeholders {
 public:
  static constexpr auto kLinger = std::chrono::milliseconds(800);

  struct Entry {
    int users = 0;
    std::vector<std::string> made;  // the path, then the folders made above it, deepest first
    int attempts = 0;               // removals refused while another process held it
    internal::PlaceholderId id;     // the placeholder as made, told from what replaced it
    uint64_t gen = 0;               // which making of the path the users count belongs to
    std::chrono::steady_clock::time_point unused_since;
  };

  static Placeholders& Get() {
    static Placeholders* p = new Placeholders();  // its thread outlives static destruction
    return *p;
  }

  std::mutex mu;
  std::map<std::string, Entry> entries;  // in use
  std::map<std::string, Entry> idle;     // no longer in use, waiting for removal
  std::set<std::string> removing;        // taken from idle, being removed now
  // Placeholders of this process that the ledger names; once none is left, its record goes.
  std::set<std::string> recorded;

  // Whether d is a placeholder of ours, kept for commands, that still stands as made.
  bool Ours(const std::string& d) const {
    const Entry* e = Find(d);
    return e != nullptr && StillMade(d, *e);
  }
  bool Holds(const std::string& d) const { return removing.contains(d) || Ours(d); }
  // Ours, for a path whose lstat the caller has (null: the path does not exist).
  bool OursAsSeen(const std::string& d, const struct stat* st) const {
    const Entry* e = Find(d);
    return e != nullptr && st != nullptr && e->id.Is(*st);
  }

  // A use of a placeholder of ours, taken back from removal if need be; 0 when d is not ours or
  // no longer the file or folder made (removed or replaced by someone), else the use's making.
  uint64_t Reuse(const std::string& d) {
    if (auto e = entries.find(d); e != entries.end()) {
      if (!StillMade(d, e->second)) return 0;
      ++e->second.users;
      return e->second.gen;
    }
    auto n = idle.extract(d);
    if (n.empty()) return 0;
    if (!StillMade(d, n.mapped())) {  // someone else's now: forgotten, never removed
      Forget(d);
      return 0;
    }
    n.mapped().users = 1;
    const uint64_t gen = n.mapped().gen;
    entries.insert(std::move(n));
    return gen;
  }

  // Records a placeholder just made for one command; returns its making.
  uint64_t Made(const std::string& d, std::vector<std::string> made) {
    struct stat st {};
    (void)::lstat(d.c_str(), &st);
    idle.erase(d);
    Entry& e = entries[d];  // one made over a replaced one takes its place
    e = Entry{1, std::move(made), 0, internal::PlaceholderId::Of(st), ++gen_, {}};
    return e.gen;
  }

  void Unuse(const std::string& d, uint64_t gen) {
    auto e = entries.find(d);
    if (e == entries.end() || e->second.gen != gen || --e->second.users > 0) return;
    e->second.unused_since = std::chrono::steady_clock::now();
    idle.insert(entries.extract(e));
    wake_.notify_one();
    if (!worker_.joinable()) worker_ = std::thread([this] { Work(); });
  }

  // Removes every placeholder no command uses now, without lingering (the manager closing).
  // The ledger is written before this returns: the process may be about to exit.
  void Flush() {
    std::unique_lock lock(mu);
    auto batch = std::move(idle);
    idle.clear();
    Remove(lock, std::move(batch));
    std::shared_ptr<GrantLedger> ledger = std::move(reclaimed_);
    lock.unlock();
    if (ledger) ledger->Flush();
  }

 private:
  Placeholders() = default;

  const Entry* Find(const std::string& d) const {
    if (auto e = entries.find(d); e != entries.end()) return &e->second;
    if (auto e = idle.find(d); e != idle.end()) return &e->second;
    return nullptr;
  }

  static bool StillMade(const std::string& d, const Entry& e) {
    struct stat st;
    return ::lstat(d.c_str(), &st) == 0 && e.id.Is(st);
  }

  void Work() {
    std::unique_lock lock(mu);
    for (;;) {
      wake_.wait(lock, [&] { return !idle.empty(); });
      // The ones whose linger is over; the others are waited for.
      const auto now = std::chrono::steady_clock::now();
      auto next = now + kLinger;
      std::map<std::string, Entry> batch;
      for (auto it = idle.begin(); it != idle.end();) {
        if (it->second.unused_since + kLinger <= now) {
          batch.insert(idle.extract(it++));
        } else {
          next = std::min(next, it->second.unused_since + kLinger);
          ++it;
        }
      }
      if (batch.empty()) {
        wake_.wait_until(lock, next);
        continue;
      }
      if (Remove(lock, std::move(batch))) wake_.wait_for(lock, std::chrono::seconds(1));
    }
  }

  // Removes a batch taken from idle, the lock held on entry and exit; those another process
  // still holds go back to idle. Returns whether any did.
  bool Remove(std::unique_lock<std::mutex>& lock, std::map<std::string, Entry> batch) {
    for (const auto& [path, e] : batch) removing.insert(path);
    lock.unlock();
    std::vector<std::pair<std::string, Entry>> kept;
    std::vector<std::string> gone;
    for (auto& [path, e] : batch) {
      if (internal::removePlaceholder(path, e.id)) {
        folders_.insert(e.made.begin() + 1, e.made.end());
        gone.push_back(path);
      } else if (::access(path.c_str(), F_OK) != 0) {
        gone.push_back(path);
      } else if (++e.attempts < 600) {
        kept.emplace_back(path, std::move(e));  // another process holds it: try later
      }
    }
    lock.lock();
    for (const auto& [path, e] : batch) removing.erase(path);
    for (const auto& path : gone) Forget(path);
    // Deepest first; under the lock, so no command is making a placeholder inside one.
    for (auto it = folders_.rbegin(); it != folders_.rend();) {
      bool gone = ::rmdir(it->c_str()) == 0 || errno == ENOENT;
      it = gone ? std::make_reverse_iterator(folders_.erase(std::next(it).base())) : std::next(it);
    }
    for (auto& [path, e] : kept) {
      if (!entries.contains(path)) idle.emplace(path, std::move(e));
    }
    return !kept.empty();
  }

  // A placeholder no longer ours; the ledger's record of this process goes with the last one.
  void Forget(const std::string& d) {
    if (recorded.erase(d) == 0 || !recorded.empty()) return;
    reclaimed_ = GrantLedgerForSession();
    if (reclaimed_) reclaimed_->Reclaim(::getpid());
  }

  std::condition_variable wake_;
  std::thread worker_;
  uint64_t gen_ = 0;
  std::shared_ptr<GrantLedger> reclaimed_;  // the ledger last told that none is left
  std::set<std::string> folders_;  // made above placeholders, removed once empty
};

// A shared lock on a deny path as it is now: another oru process removes its placeholder only
// when nobody holds one, since removing a mount point elsewhere would undo that mount.
int LockDenyPath(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat held, now;
  if (::flock(fd, LOCK_SH) == 0 && ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &now) == 0 &&
      held.st_ino == now.st_ino && held.st_dev == now.st_dev) {
    return fd;
  }
  ::close(fd);  // removed while we waited
  return -1;
}

// The deny paths one command relies on, released when it ends.
class DenyHold {
 public:
  ~DenyHold() { Release(); }
  // Whether the path was locked as it is now.
  bool Lock(const std::string& path) {
    int fd = LockDenyPath(path);
    if (fd >= 0) fds_.push_back(fd);
    return fd >= 0;
  }
  void Use(const std::string& path, uint64_t gen) { used_.emplace_back(path, gen); }
  void Release() {
    auto& table = Placeholders::Get();
    std::lock_guard lock(table.mu);
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    for (const auto& [d, gen] : used_) table.Unuse(d, gen);
    used_.clear();
  }

 private:
  std::vector<int> fds_;
  std::vector<std::pair<std::string, uint64_t>> used_;
};

// The pids of a started command, shared by its steps.
struct Launch {
  // lifeline: only oru holds the write end; its end (oru killed outright) ends the sandbox.
  Pipe block, info, lifeline;
  int seccomp = -1;
  int pidfd = -1;
  int init_pid = 0;
  std::optional<PidsCgroup> cgroup;
  int cgroup_join = -1;
  std::unique_ptr<DenyHold> deny;

  // The group the command starts in; none when no pids cgroup can be made here.
  base::Result<void> EnterCgroup(int max, PreparedCommand& p) {
    cgroup = PidsCgroup::Create(max);
    if (!cgroup) return {};
    cgroup_join = cgroup->OpenJoin();
    if (cgroup_join < 0) {
      const std::string err = ErrnoText("pids cgroup");
      cgroup->Remove();
      cgroup.reset();
      return SetupFailed(err);
    }
    p.cgroup_fd = cgroup_join;
    return {};
  }

  void CloseChildEnds() {
    for (int* fd : {&block.r, &info.w, &seccomp, &lifeline.r, &cgroup_join}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }
  ~Launch() {
    CloseChildEnds();
    for (int fd : {block.w, info.r, pidfd, lifeline.w}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// Reads bwrap's "child-pid" from the info descriptor.
base::Result<int> ReadChildPid(int fd) {
  std::string text;
  char buf[512];
  for (int waited = 0; waited < 10000;) {
    if (auto pos = text.find("\"child-pid\""); pos != std::string::npos) {
      size_t colon = text.find(':', pos);
      if (colon != std::string::npos) {
        size_t i = colon + 1;
        while (i < text.size() && text[i] == ' ') ++i;
        size_t j = i;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
        if (j > i && j < text.size()) return std::stoi(text.substr(i, j - i));
      }
    }
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r == 0) {
      waited += 100;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return base::Error::New("bubblewrap did not report the sandbox's process");
}

struct Bind {
  std::string path;
  bool writable;
};

// A denied path over the view: read-only, or emptied (a folder or a file).
struct Mask {
  enum Kind { kReadOnly, kEmptyFolder, kEmptyFile } kind;
  std::string path;
};

class BwrapBackend final : public Backend {
 public:
  // relay_masks: the relay masks the denied paths itself, with capabilities bubblewrap keeps
  // for it alone; bubblewrap reads the whole mount table again for each path it mounts.
  BwrapBackend(std::string bwrap, std::string relay, int max_processes, bool relay_masks)
      : bwrap_(std::move(bwrap)),
        relay_(std::move(relay)),
        max_processes_(max_processes),
        relay_masks_(relay_masks) {}

  SandboxType Type() const override { return standard::kSandboxLinuxBwrap; }
  std::string Fingerprint() const override {
    std::string bwrap = FileIdentity(bwrap_), relay = FileIdentity(relay_);
    if (bwrap.empty() || relay.empty()) return "";
    return fmt::format("bwrap {}\nrelay {}\nmasks {}", bwrap, relay, relay_masks_);
  }

  base::Result<PreparedCommand> Prepare(const ExecRequest& req,
                                        const ExecutionPolicySnapshot& policy,
                                        const ProxyEndpoint& proxy, bool dry) override;

 private:
  std::string bwrap_, relay_;
  int max_processes_;
  bool relay_masks_;
};

void AddSystemRoots(std::vector<std::string>& a) {
  for (const char* top : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
    struct stat st;
    if (::lstat(top, &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char target[256];
      ssize_t n = ::readlink(top, target, sizeof target - 1);
      if (n <= 0) continue;
      a.insert(a.end(), {"--symlink", std::string(target, static_cast<size_t>(n)), top});
    } else {
      a.insert(a.end(), {"--ro-bind", top, top});
    }
  }
}

base::Result<PreparedCommand> BwrapBackend::Prepare(const ExecRequest& req,
                                                    const ExecutionPolicySnapshot& policy,
                                                    const ProxyEndpoint& proxy, bool dry) {
  security::internal::CanonicalMemo memo;
  const auto& profile = policy.permission_profile;
  const auto& fsp = profile.filesystem;
  const bool host_network = profile.network.access == standard::kNetworkAccessUnrestricted ||
                            policy.temporary_grant.network;
  PreparedCommand p;
  p.type = standard::kSandboxLinuxBwrap;
  p.network_namespace = !host_network;
  std::vector<std::string>& a = p.argv;
  a = {bwrap_,          "--unshare-user", "--unshare-pid",
       "--unshare-ipc", "--unshare-uts",  "--unshare-cgroup-try"};
  if (!host_network) a.push_back("--unshare-net");
  a.insert(a.end(), {"--die-with-parent", "--new-session", "--cap-drop", "ALL", "--dev", "/dev",
                     "--proc", "/proc"});
  AddSystemRoots(a);

  // The view: read roots read-only, write roots (with the private temporary folder) writable,
  // parents before children so a nested root keeps its own mode.
  std::map<std::string, bool> binds;
  auto add = [&](const std::string& root, bool writable) {
    std::string c = Canonical(root);
    if (!Exists(c)) return;
    auto [it, fresh] = binds.emplace(c, writable);
    if (!fresh && writable) it->second = true;
  };
  if (!fsp.unrestricted) {
    for (const auto& r : fsp.read_roots) add(r, false);
    for (const auto& r : policy.temporary_grant.read_roots) add(r, false);
    for (const auto& w : fsp.write_roots) add(w, true);
    for (const auto& w : policy.temporary_grant.write_roots) add(w, true);
  } else {
    binds.emplace("/", true);
  }
  for (const char* sys : {"/usr", "/etc"}) binds.emplace(sys, false);
  std::vector<Bind> ordered;
  for (auto& [path, w] : binds) ordered.push_back({path, w});
  std::stable_sort(ordered.begin(), ordered.end(), [](const Bind& x, const Bind& y) {
    return std::count(x.path.begin(), x.path.end(), '/') <
           std::count(y.path.begin(), y.path.end(), '/');
  });
  // The innermost bind holding a path, if any.
  auto holder = [&](const std::string& path, const Bind* self = nullptr) {
    const Bind* best = nullptr;
    for (const auto& b : ordered) {
      if (&b != self && Within(b.path, path) && (!best || b.path.size() > best->path.size())) {
        best = &b;
      }
    }
    return best;
  };
  for (const auto& b : ordered) {
    if (b.path == "/" || b.path == "/proc" || b.path == "/dev") {
      if (b.path == "/") a.insert(a.end(), {b.writable ? "--bind" : "--ro-bind", "/", "/"});
      continue;
    }
    // A folder inside a bind of the same mode is in the view already (binds are recursive).
    const Bind* outer = holder(b.path, &b);
    if (outer != nullptr && outer->path != "/proc" && outer->path != "/dev" &&
        outer->writable == b.writable) {
      continue;
    }
    a.insert(a.end(), {b.writable ? "--bind" : "--ro-bind", b.path, b.path});
  }
  auto visible = [&](const std::string& path) { return holder(path) != nullptr; };
  auto writable = [&](const std::string& path) {
    const Bind* best = holder(path);
    return best != nullptr && best->writable;
  };

  // Deny roots over the binds: write denials read-only, read denials emptied. Patterns are
  // left to the policy; a missing root the command could create is held by a placeholder.
  std::unique_ptr<DenyHold> deny_hold;
  std::vector<Mask> masks;
  const size_t masks_at = a.size();
  if (!fsp.unrestricted) {
    // Each path once, true when reading it is denied too (the program home reached two ways).
    std::map<std::string, bool> denied;
    for (const auto& d : fsp.deny_write_roots) {
      if (!security::internal::IsGlobPattern(d)) denied.emplace(Canonical(d), false);
    }
    for (const auto& d : fsp.deny_read_roots) {
      if (!security::internal::IsGlobPattern(d)) denied[Canonical(d)] = true;
    }
    std::vector<std::string> deny_set;
    for (const auto& [d, read] : denied) deny_set.push_back(d);
    std::vector<std::string> held;
    auto& table = Placeholders::Get();
    std::unique_lock table_lock(table.mu, std::defer_lock);
    if (!dry) {
      deny_hold = std::make_unique<DenyHold>();
      table_lock.lock();
    }
    auto hold = [&](const std::string& d) {
      if (dry) return Exists(d);
      // The placeholder may go (another process removing its own) while we look: go round.
      for (int attempt = 0; attempt < 3; ++attempt) {
        if (uint64_t gen = table.Reuse(d)) {
          deny_hold->Use(d, gen);
        } else if (!Exists(d)) {
          if (!writable(orupath::Dir(d))) return false;
          std::vector<std::string> made;
          bool ok = internal::holdDenyPath(d, deny_set, &made);
          if (!made.empty() && made.front() == d) {
            deny_hold->Use(d, table.Made(d, std::move(made)));
            if (table.recorded.insert(d).second) held.push_back(d);
          }
          if (!ok) return false;
        }
        if (deny_hold->Lock(d)) return true;
      }
      return Exists(d);
    };
    // A write denial matters only where the view lets the command write.
    auto writes_reach = [&](const std::string& d) {
      return writable(d) || std::any_of(ordered.begin(), ordered.end(), [&](const Bind& b) {
               return b.writable && b.path != d && Within(d, b.path);
             });
    };
    // The denials share their folders: each path is looked at once while the targets are
    // chosen, as nothing is made until they are.
    std::unordered_map<std::string, std::optional<struct stat>> seen;
    auto look = [&](const std::string& path) -> const struct stat* {
      auto [it, fresh] = seen.try_emplace(path);
      if (fresh) {
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0) it->second = st;
      }
      return it->second ? &*it->second : nullptr;
    };
    auto there = [&](const std::string& path) { return look(path) != nullptr; };
    auto ours_there = [&](const std::string& path) {
      return !dry && table.OursAsSeen(path, look(path));
    };
    // What is mounted for each denial: the path itself when it exists, else its highest missing
    // folder (one placeholder and one mount for all the denials below it, as nothing there can
    // be created), or the file that stands where a folder above it would be.
    std::map<std::string, bool> targets;
    for (const auto& [d, read] : denied) {
      if (!visible(d)) continue;
      std::string t = d;
      if (!there(d) && !ours_there(d)) {
        for (;;) {
          std::string parent = orupath::Dir(t);
          if (parent == t) break;
          if (there(parent) && !ours_there(parent)) {
            // A mount cannot cover a link: one leading nowhere leaves the path unheld.
            const struct stat* st = look(parent);
            if (!S_ISDIR(st->st_mode) && !S_ISLNK(st->st_mode)) t = parent;
            break;
          }
          t = parent;
        }
        if (!there(t) && !ours_there(t) && !writable(orupath::Dir(t))) continue;  // cannot be made
      } else if (!read && !writes_reach(d)) {
        continue;
      }
      targets[t] = targets[t] || read;
    }
    // Parents first: a later mount inside one stays, an earlier one would be hidden. A path
    // inside an emptied folder, or a write denial inside a read-only one, needs nothing more.
    std::vector<std::pair<std::string, bool>> order(targets.begin(), targets.end());
    std::stable_sort(order.begin(), order.end(), [](const auto& x, const auto& y) {
      return std::count(x.first.begin(), x.first.end(), '/') <
             std::count(y.first.begin(), y.first.end(), '/');
    });
    std::vector<std::pair<std::string, bool>> mounted;
    for (const auto& [t, read] : order) {
      bool covered = std::any_of(mounted.begin(), mounted.end(), [&](const auto& m) {
        return Within(m.first, t) && (m.second || !read);
      });
      if (covered || !hold(t)) continue;
      mounted.emplace_back(t, read);
      masks.push_back({!read ? Mask::kReadOnly : IsDir(t) ? Mask::kEmptyFolder : Mask::kEmptyFile,
                       t});
    }
    // Placeholders go when the last command using them ends; should this process end first,
    // the ledger says whose they may be (each path once, not at every command).
    if (!held.empty()) {
      if (auto ledger = GrantLedgerForSession()) ledger->Record("deny", held, ::getpid());
    }
  }
  // No way to the desktop: the X11 socket folder and the session's runtime folder are hidden.
  // These and the relay's own mounts come after the masks.
  std::vector<std::string> later;
  std::vector<std::string> hidden = {"/tmp/.X11-unix"};
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt != nullptr && *rt == '/') {
    hidden.push_back(rt);
  }
  for (const auto& h : hidden) {
    std::string c = Canonical(h);
    if (IsDir(c) && visible(c)) {
      a.insert(a.end(), {"--tmpfs", c});
      later.push_back(c);
    }
  }
  if (!proxy.trust_bundle.empty() && Exists(kSystemBundle)) {
    a.insert(a.end(), {"--ro-bind", proxy.trust_bundle, kSystemBundle});
    later.push_back(kSystemBundle);
  }
  a.insert(a.end(), {"--ro-bind", relay_, kRelayInside});
  later.push_back(kRelayInside);
  const bool forward = !host_network && proxy.port > 0 && !proxy.unix_socket.empty();
  if (forward) {
    a.insert(a.end(), {"--bind", orupath::Dir(proxy.unix_socket), kEgressInside});
    later.push_back(kEgressInside);
  }
  if (!req.Dir.empty()) a.insert(a.end(), {"--chdir", req.Dir});
  // The relay masks after bubblewrap's last mount, so a mask that meets one of those is left
  // to bubblewrap, in its place in the order.
  const bool relay_masks =
      relay_masks_ && !masks.empty() &&
      std::none_of(masks.begin(), masks.end(), [&](const Mask& m) {
        return std::any_of(later.begin(), later.end(), [&](const std::string& l) {
          return Within(m.path, l) || Within(l, m.path);
        });
      });
  std::vector<std::string> relay_args;
  if (relay_masks) {
    a.insert(a.end(), {"--cap-add", "CAP_SYS_ADMIN", "--cap-add", "CAP_SETPCAP"});
    for (const auto& m : masks) {
      relay_args.insert(relay_args.end(), {m.kind == Mask::kReadOnly      ? "--mask-read-only"
                                           : m.kind == Mask::kEmptyFolder ? "--mask-empty-folder"
                                                                          : "--mask-empty-file",
                                           m.path});
    }
  } else {
    std::vector<std::string> mounts;
    for (const auto& m : masks) {
      if (m.kind == Mask::kReadOnly) {
        mounts.insert(mounts.end(), {"--ro-bind", m.path, m.path});
      } else if (m.kind == Mask::kEmptyFolder) {
        mounts.insert(mounts.end(), {"--tmpfs", m.path, "--remount-ro", m.path});
      } else {
        mounts.insert(mounts.end(), {"--ro-bind", "/dev/null", m.path});
      }
    }
    a.insert(a.begin() + static_cast<std::ptrdiff_t>(masks_at), mounts.begin(), mounts.end());
  }

  if (dry) {
    a.insert(a.end(), {"--", kRelayInside});
    a.insert(a.end(), relay_args.begin(), relay_args.end());
    a.insert(a.end(), {"--", req.Command});
    return p;
  }
  auto launch = std::make_shared<Launch>();
  launch->deny = std::move(deny_hold);
  if (!launch->block.Open() || !launch->info.Open() || !launch->lifeline.Open()) {
    return SetupFailed(ErrnoText("pipe"));
  }
  launch->seccomp = ORU_TRY(internal::seccompProgram());
  p.keep_fds = {launch->block.r, launch->info.w, launch->seccomp, launch->lifeline.r};
  a.insert(a.end(), {"--block-fd", std::to_string(launch->block.r), "--info-fd",
                     std::to_string(launch->info.w), "--seccomp", std::to_string(launch->seccomp),
                     "--", kRelayInside, "--pid-namespace", "--nproc",
                     std::to_string(max_processes_), "--lifeline",
                     std::to_string(launch->lifeline.r)});
  a.insert(a.end(), relay_args.begin(), relay_args.end());
  if (forward) {
    a.insert(a.end(), {"--forward", std::to_string(proxy.port),
                       std::string(kEgressInside) + "/" + orupath::Base(proxy.unix_socket)});
  }
  a.push_back("--");
  a.push_back(req.Command);
  a.insert(a.end(), req.Args.begin(), req.Args.end());

  // bubblewrap enters the group itself, before anything of the command exists; its own outer
  // process, which only waits, takes one place beside the command's.
  ORU_TRY(launch->EnterCgroup(max_processes_ + 1, p));
  p.after_start = [launch](int) -> base::Result<void> {
    launch->CloseChildEnds();
    auto pid = ReadChildPid(launch->info.r);
    if (!pid) return SetupFailed(pid.error().Message());
    launch->init_pid = *pid;
    launch->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
    char go = 1;
    if (::write(launch->block.w, &go, 1) != 1) return SetupFailed(ErrnoText("release sandbox"));
    ::close(launch->block.w);
    launch->block.w = -1;
    return {};
  };
  p.terminate = [launch](int) -> base::Result<void> {
    // The namespace's init takes everything inside with it.
    if (launch->pidfd >= 0 &&
        ::syscall(SYS_pidfd_send_signal, launch->pidfd, SIGKILL, nullptr, 0) != 0 &&
        errno != ESRCH) {
      return base::Error::New(ErrnoText("kill sandbox init"));
    }
    return {};
  };
  p.cleanup = [launch] {
    // The placeholders go once the namespace holding their mounts has: with its init, which
    // takes everything inside with it, so the group is mostly empty by the time it is removed.
    if (launch->pidfd >= 0) {
      ::syscall(SYS_pidfd_send_signal, launch->pidfd, SIGKILL, nullptr, 0);
      pollfd exited{launch->pidfd, POLLIN, 0};
      while (::poll(&exited, 1, 2000) < 0 && errno == EINTR) {
      }
    }
    if (launch->cgroup) launch->cgroup->Remove();
    if (launch->deny) launch->deny->Release();
  };
  return p;
}

// A root as Landlock rules that leave its denied paths out: the root itself when nothing
// denied lies inside it, else its entries, expanded again where a denied path lies deeper.
void RulesExcluding(const std::string& root, const std::vector<std::string>& deny,
                    std::vector<std::string>& out, int depth = 0) {
  bool inside = std::any_of(deny.begin(), deny.end(),
                            [&](const std::string& d) { return d != root && Within(root, d); });
  if (!inside || depth > 8 || !IsDir(root)) {
    out.push_back(root);
    return;
  }
  std::error_code ec;
  for (const auto& e :
       fs::directory_iterator(root, fs::directory_options::skip_permission_denied, ec)) {
    std::string path = e.path().string();
    if (std::find(deny.begin(), deny.end(), path) != deny.end()) continue;
    RulesExcluding(path, deny, out, depth + 1);
  }
}

// Without bubblewrap: the relay confines the command itself with Landlock (paths, and TCP
// connections from ABI 4), seccomp and a session of its own. Landlock only grants, so a root
// with denied paths inside is granted entry by entry around them. A denied path that does not
// exist yet is left to the policy, and so is a new file beside a carved-out one.
class LandlockBackend final : public Backend {
 public:
  LandlockBackend(std::string relay, int max_processes)
      : relay_(std::move(relay)), max_processes_(max_processes) {}
  SandboxType Type() const override { return standard::kSandboxLinuxLandlock; }
  std::string Fingerprint() const override {
    std::string relay = FileIdentity(relay_);
    return relay.empty() ? "" : fmt::format("landlock {}\nrelay {}", LandlockABI(), relay);
  }

  base::Result<PreparedCommand> Prepare(const ExecRequest& req,
                                        const ExecutionPolicySnapshot& policy,
                                        const ProxyEndpoint& proxy, bool dry) override {
    security::internal::CanonicalMemo memo;
    const auto& fsp = policy.permission_profile.filesystem;
    const bool host_network =
        policy.permission_profile.network.access == standard::kNetworkAccessUnrestricted ||
        policy.temporary_grant.network;
    PreparedCommand p;
    p.type = standard::kSandboxLinuxLandlock;
    auto& a = p.argv;
    a = {relay_, "--landlock"};
    std::vector<std::string> deny_read, deny_write;
    // Only denied paths that exist shape the rules: carving around a missing one would take
    // its whole parent (a workspace's top level) away from the command.
    for (const auto& d : fsp.deny_read_roots) {
      if (!security::internal::IsGlobPattern(d) && Exists(Canonical(d))) {
        deny_read.push_back(Canonical(d));
      }
    }
    deny_write = deny_read;
    for (const auto& d : fsp.deny_write_roots) {
      if (!security::internal::IsGlobPattern(d) && Exists(Canonical(d))) {
        deny_write.push_back(Canonical(d));
      }
    }
    std::vector<std::string> reads = {"/usr", "/etc",   "/bin",  "/sbin",
                                      "/lib", "/lib64", "/proc", "/dev"};
    if (fsp.unrestricted) reads = {"/"};
    for (const auto& r : fsp.read_roots) RulesExcluding(Canonical(r), deny_read, reads);
    reads.insert(reads.end(), policy.temporary_grant.read_roots.begin(),
                 policy.temporary_grant.read_roots.end());
    for (const auto& r : reads) a.insert(a.end(), {"--read", r});
    std::vector<std::string> writes;
    if (fsp.unrestricted) writes = {"/"};
    for (const auto& w : fsp.write_roots) RulesExcluding(Canonical(w), deny_write, writes);
    writes.insert(writes.end(), policy.temporary_grant.write_roots.begin(),
                  policy.temporary_grant.write_roots.end());
    for (const auto& w : writes) a.insert(a.end(), {"--write", w});
    if (!host_network) a.insert(a.end(), {"--net-port", std::to_string(proxy.port)});
    if (dry) {
      a.insert(a.end(), {"--", req.Command});
      return p;
    }
    auto launch = std::make_shared<Launch>();
    if (!launch->block.Open() || !launch->lifeline.Open()) return SetupFailed(ErrnoText("pipe"));
    launch->seccomp = ORU_TRY(internal::seccompProgram());
    p.keep_fds = {launch->block.r, launch->seccomp, launch->lifeline.r};
    a.insert(a.end(),
             {"--seccomp-fd", std::to_string(launch->seccomp), "--block-fd",
              std::to_string(launch->block.r), "--lifeline", std::to_string(launch->lifeline.r)});
    ORU_TRY(launch->EnterCgroup(max_processes_, p));
    if (!launch->cgroup) {
      // Without a cgroup the per-user limit is all there is, counted over all the user's
      // processes: leave room for them.
      a.insert(a.end(), {"--nproc", std::to_string(max_processes_ + 4096)});
    }
    a.push_back("--");
    a.push_back(req.Command);
    a.insert(a.end(), req.Args.begin(), req.Args.end());
    p.after_start = [launch](int pid) -> base::Result<void> {
      launch->CloseChildEnds();
      launch->init_pid = pid;
      launch->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      char go = 1;
      if (::write(launch->block.w, &go, 1) != 1) return SetupFailed(ErrnoText("release sandbox"));
      ::close(launch->block.w);
      launch->block.w = -1;
      return {};
    };
    p.terminate = [launch](int) -> base::Result<void> {
      // The relay kills the command's session when its lifeline ends.
      if (launch->lifeline.w >= 0) ::close(launch->lifeline.w);
      launch->lifeline.w = -1;
      return {};
    };
    p.cleanup = [launch] {
      if (launch->lifeline.w >= 0) ::close(launch->lifeline.w);
      launch->lifeline.w = -1;
      if (launch->cgroup) launch->cgroup->Remove();
    };
    return p;
  }

 private:
  std::string relay_;
  int max_processes_;
};

std::string FindRelay(const std::string& given) {
  if (!given.empty()) return given;
  if (const char* env = std::getenv("ORU_SANDBOX_RELAY"); env != nullptr && *env == '/') return env;
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return (exe.parent_path() / "oru-sandbox-relay").string();
}

}  // namespace

bool IsDenyPlaceholder(const std::string& path) {
  auto& table = Placeholders::Get();
  const std::string c = Canonical(path);
  std::lock_guard lock(table.mu);
  return table.Holds(c);
}

void RemoveIdleDenyPlaceholders() { Placeholders::Get().Flush(); }

namespace internal {

bool denyPlaceholderIsDirectory(const std::string& path, const std::vector<std::string>& deny_set) {
  if (FolderShaped(orupath::Base(orupath::Clean(path)))) return true;
  return std::any_of(deny_set.begin(), deny_set.end(),
                     [&](const std::string& d) { return d != path && Within(path, d); });
}

bool holdDenyPath(const std::string& path, const std::vector<std::string>& deny_set,
                  std::vector<std::string>* made) {
  if (Exists(path)) return true;
  std::vector<std::string> missing;
  for (std::string t = path; !Exists(t);) {
    missing.push_back(t);
    std::string parent = orupath::Dir(t);
    if (parent == t) return false;
    t = parent;
  }
  std::vector<std::string> created;
  auto note = [&] {
    if (made != nullptr) *made = std::vector<std::string>(created.rbegin(), created.rend());
  };
  // Folders above the path, since something lives below them by contract.
  for (size_t i = missing.size(); i-- > 1;) {
    if (::mkdir(missing[i].c_str(), 0755) != 0) {
      if (errno != EEXIST) {
        note();
        return false;
      }
    } else {
      created.push_back(missing[i]);
    }
  }
  bool ok = false;
  if (denyPlaceholderIsDirectory(path, deny_set)) {
    ok = ::mkdir(path.c_str(), 0755) == 0;
    if (ok) created.push_back(path);
    ok = ok || errno == EEXIST;
  } else if (int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0444); fd < 0) {
    ok = errno == EEXIST;
  } else {
    ::close(fd);
    created.push_back(path);
    // oru itself writes its control files; only the command's view holds them read-only.
    if (security::IsHostManagedControlFile(path)) ::chmod(path.c_str(), 0600);
    ok = true;
  }
  note();
  return ok;
}

namespace {

base::Result<int> buildSeccompProgram() {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) return SetupFailed("seccomp: cannot create a filter");
  const uint32_t eperm = SCMP_ACT_ERRNO(EPERM);
  int rc = 0;
  auto rule = [&](int nr) { rc = rc ? rc : seccomp_rule_add(ctx, eperm, nr, 0); };
  for (const char* name :
       {"add_key", "request_key", "keyctl", "bpf", "perf_event_open", "userfaultfd", "kexec_load",
        "kexec_file_load", "init_module", "finit_module", "delete_module", "io_uring_setup",
        "io_uring_enter", "io_uring_register"}) {
    int nr = seccomp_syscall_resolve_name(name);
    if (nr != __NR_SCMP_ERROR) rule(nr);
  }
  for (unsigned long req :
       {static_cast<unsigned long>(TIOCSTI), static_cast<unsigned long>(TIOCLINUX)}) {
    if (!rc) {
      rc = seccomp_rule_add(ctx, eperm, SCMP_SYS(ioctl), 1,
                            SCMP_A1(SCMP_CMP_MASKED_EQ, 0xffffffffUL, req));
    }
  }
  if (!rc) {
    rc = seccomp_rule_add(ctx, eperm, SCMP_SYS(unshare), 1,
                          SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_NEWUSER, CLONE_NEWUSER));
  }
  if (!rc) {
    rc = seccomp_rule_add(ctx, eperm, SCMP_SYS(clone), 1,
                          SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_NEWUSER, CLONE_NEWUSER));
  }
  // clone3 hides its flags in memory; without it the C library falls back to clone.
  if (!rc) rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
  int fd = -1;
  if (!rc) {
    fd = ::memfd_create("oru-seccomp", MFD_CLOEXEC);
    if (fd < 0) rc = -errno;
  }
  if (!rc) rc = seccomp_export_bpf(ctx, fd);
  seccomp_release(ctx);
  if (rc) {
    if (fd >= 0) ::close(fd);
    return SetupFailed(fmt::format("seccomp: {}", std::strerror(-rc)));
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

}  // namespace

base::Result<int> seccompProgram() {
  // The filter is the same for every command: built once, copied into a fresh file each time.
  static const base::Result<std::string> kProgram = []() -> base::Result<std::string> {
    int fd = ORU_TRY(buildSeccompProgram());
    std::string bytes;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
      bytes.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return bytes;
  }();
  if (!kProgram) return kProgram.error();
  int fd = ::memfd_create("oru-seccomp", MFD_CLOEXEC);
  if (fd < 0 ||
      ::write(fd, kProgram->data(), kProgram->size()) != static_cast<ssize_t>(kProgram->size())) {
    if (fd >= 0) ::close(fd);
    return SetupFailed(ErrnoText("seccomp program"));
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

}  // namespace internal

namespace {

// What a bubblewrap test's verdict depends on: the programs as installed, the kernel, the user
// and the switches that turn user namespaces off.
std::string DetectionKey(const std::string& bwrap, const std::string& relay, bool relay_masks) {
  std::string text = fmt::format("bwrap detection\n{}\n{}\nmasks {}\nuser {}\n",
                                 FileIdentity(bwrap), FileIdentity(relay), relay_masks,
                                 ::geteuid());
  utsname u{};
  ::uname(&u);
  text += fmt::format("kernel {} {}\n", u.release, u.version);
  for (const char* knob : {"/proc/sys/kernel/unprivileged_userns_clone",
                           "/proc/sys/user/max_user_namespaces",
                           "/proc/sys/kernel/apparmor_restrict_unprivileged_userns"}) {
    std::ifstream in(knob);
    std::string value;
    std::getline(in, value);
    text += fmt::format("{} {}\n", knob, value);
  }
  return "detect:" + base::Sha256Hex(text);
}

}  // namespace

Detection DetectLinuxBackend(LinuxBackendOptions options) {
  std::string bwrap = options.bwrap;
  std::string bwrap_reason;
  if (bwrap.empty()) {
    auto found = base::LookPath("bwrap");
    if (found) {
      bwrap = *found;
    } else {
      bwrap_reason = "bubblewrap (bwrap) is not installed";
    }
  }
  std::string relay = FindRelay(options.relay);
  struct stat st;
  if (relay.empty() || ::stat(relay.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return {nullptr, "the sandbox relay program is missing: " + relay};
  }
  if (!options.force_landlock && !bwrap.empty()) {
    auto check = [&](bool relay_masks) {
      base::ProcessSpec spec;
      spec.argv = {bwrap,       "--unshare-user", "--unshare-pid", "--unshare-net",
                   "--die-with-parent", "--cap-drop", "ALL", "--ro-bind", "/", "/"};
      if (relay_masks) {
        spec.argv.insert(spec.argv.end(), {"--cap-add", "CAP_SYS_ADMIN", "--cap-add",
                                           "CAP_SETPCAP", "--dev", "/dev", relay,
                                           "--mask-read-only", "/etc", "--"});
      }
      spec.argv.push_back("true");
      spec.timeout = std::chrono::seconds(10);
      return base::RunProcess(options.ctx, spec);
    };
    auto remembered = [&](bool relay_masks) {
      return options.remember &&
             internal::passedRecently(DetectionKey(bwrap, relay, relay_masks));
    };
    auto remember = [&](bool relay_masks) {
      if (options.remember && !options.ctx.Done()) {
        internal::rememberPassed(DetectionKey(bwrap, relay, relay_masks));
      }
    };
    // Masks need capabilities over the sandbox's mounts, which bubblewrap keeps from everyone
    // but root (it nests a second user namespace), and a kernel with the new mount API.
    if (::geteuid() == 0) {
      bool passed = remembered(true);
      if (!passed) {
        auto r = check(true);
        passed = r && r->Success();
        if (passed) remember(true);
      }
      if (passed) {
        return {std::make_shared<BwrapBackend>(bwrap, relay, options.max_processes, true), ""};
      }
    }
    if (remembered(false)) {
      return {std::make_shared<BwrapBackend>(bwrap, relay, options.max_processes, false), ""};
    }
    auto r = check(false);
    if (r && r->Success()) {
      remember(false);
      return {std::make_shared<BwrapBackend>(bwrap, relay, options.max_processes, false), ""};
    }
    bwrap_reason = !r ? "bubblewrap cannot start: " + r.error().Message()
                      : "bubblewrap cannot create a user namespace here: " +
                            std::string(base::ascii::TrimSpace(r->err));
  }
  if (LandlockABI() >= 1) {
    return {std::make_shared<LandlockBackend>(relay, options.max_processes), ""};
  }
  return {nullptr, bwrap_reason.empty() ? "Landlock is not available"
                                        : bwrap_reason + "; Landlock is not available"};
}

std::shared_ptr<SandboxManagerImpl> NewDefaultSandboxManager(foundation::log::BaseLogger logger,
                                                             std::shared_ptr<EgressPool> egress) {
  Detection d = DetectLinuxBackend();
  ManagerOptions o;
  o.logger = std::move(logger);
  o.backend = d.backend;
  o.unavailable_reason = d.reason;
  std::shared_ptr<DefaultEgressPool> pool;
  if (!egress) {
    pool = std::make_shared<DefaultEgressPool>(EgressPoolOptions{});
    egress = pool;
  }
  o.egress = std::move(egress);
  auto m = NewSandboxManager(std::move(o));
  if (pool) pool->SetViolations(&m->Violations());
  return m;
}

}  // namespace oru::platform::sandbox
