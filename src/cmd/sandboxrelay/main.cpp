// Runs inside the command sandbox as the command's parent: masks the denied paths, caps the
// number of processes, forwards 127.0.0.1:<port> of the sandbox's own network to the egress
// proxy's Unix socket (so the proxy variables hold inside a namespace that has only loopback),
// starts the command and exits with its status.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "oru-sandbox-relay: %s: %s\n", what, std::strerror(errno));
  std::_Exit(126);
}

void Pump(int from, int to) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;
      off += w;
    }
  }
  ::shutdown(to, SHUT_WR);
}

void Serve(int client, std::string socket_path) {
  int up = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  if (up < 0 || ::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (up >= 0) ::close(up);
    ::close(client);
    return;
  }
  std::thread back(Pump, up, client);
  Pump(client, up);
  back.join();
  ::close(up);
  ::close(client);
}

// Landlock beyond what this system's headers know.
struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};
struct NetPortAttr {
  uint64_t allowed_access;
  uint64_t port;
};
constexpr uint64_t kFsTruncate = 1ULL << 14;        // ABI 3
constexpr uint64_t kFsIoctlDev = 1ULL << 15;        // ABI 5
constexpr uint64_t kNetBindTcp = 1ULL << 0;         // ABI 4
constexpr uint64_t kNetConnectTcp = 1ULL << 1;      // ABI 4
constexpr uint64_t kScopeAbstractUnix = 1ULL << 0;  // ABI 6
constexpr uint64_t kScopeSignal = 1ULL << 1;        // ABI 6
constexpr int kRuleNetPort = 2;

struct Confinement {
  std::vector<std::string> read, write;
  bool restrict_net = false;
  int net_port = 0;
};

// Runs in the command's process before exec: file access only below the given roots (writes
// only below the write roots), TCP connections only to the proxy port, no signals or abstract
// sockets outside, as far as this kernel's Landlock goes.
void ApplyLandlock(const Confinement& c) {
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) Die("landlock");
  uint64_t read_access =
      LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
  uint64_t write_access = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                          LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                          LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                          LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                          LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) write_access |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) write_access |= kFsTruncate;
  if (abi >= 5) write_access |= kFsIoctlDev;
  RulesetAttr attr{read_access | write_access, 0, 0};
  size_t size = sizeof(uint64_t);
  if (abi >= 4 && c.restrict_net) {
    attr.handled_access_net = kNetBindTcp | kNetConnectTcp;
    size = 2 * sizeof(uint64_t);
  }
  if (abi >= 6) {
    attr.scoped = kScopeAbstractUnix | kScopeSignal;
    size = sizeof attr;
  }
  int fd = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0));
  if (fd < 0) Die("landlock ruleset");
  auto add = [&](const std::string& path, uint64_t access) {
    int dir = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (dir < 0) return;  // a root that does not exist grants nothing
    struct stat st;
    if (::fstat(dir, &st) == 0 && !S_ISDIR(st.st_mode)) {
      access &= LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE |
                LANDLOCK_ACCESS_FS_WRITE_FILE | kFsTruncate | kFsIoctlDev;
    }
    landlock_path_beneath_attr rule{access & attr.handled_access_fs, dir};
    ::syscall(SYS_landlock_add_rule, fd, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
    ::close(dir);
  };
  for (const auto& r : c.read) add(r, read_access);
  for (const auto& w : c.write) add(w, read_access | write_access);
  add("/dev/null", LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE);
  if (attr.handled_access_net != 0 && c.net_port > 0) {
    NetPortAttr rule{kNetConnectTcp, static_cast<uint64_t>(c.net_port)};
    ::syscall(SYS_landlock_add_rule, fd, kRuleNetPort, &rule, 0);
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) Die("no_new_privs");
  if (::syscall(SYS_landlock_restrict_self, fd, 0) != 0) Die("landlock restrict");
  ::close(fd);
}

void LoadSeccomp(int fd) {
  std::string prog;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) prog.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (prog.empty() || prog.size() % sizeof(sock_filter) != 0) Die("seccomp program");
  sock_fprog fprog{static_cast<unsigned short>(prog.size() / sizeof(sock_filter)),
                   reinterpret_cast<sock_filter*>(prog.data())};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) Die("no_new_privs");
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0) Die("seccomp");
}

enum class MaskKind { kReadOnly, kEmptyFolder, kEmptyFile };
struct Mask {
  MaskKind kind;
  std::string path;
};

// The denied paths over the view bubblewrap made, each with a few calls of the new mount API
// where bubblewrap would read the whole mount table for each: read-only (nosuid, nodev, every
// mount below included), or emptied (a read-only tmpfs for a folder, a read-only /dev/null
// without device access for a file). Each lands on the very file or folder looked at, never
// through a link; any failure ends the sandbox before the command starts.
void ApplyMasks(const std::vector<Mask>& masks) {
  mount_attr ro{};
  ro.attr_set = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
  for (const auto& m : masks) {
    const int target = ::open(m.path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (target < 0 || ::fstat(target, &st) != 0) Die(m.path.c_str());
    if (S_ISLNK(st.st_mode)) {
      errno = ELOOP;
      Die(m.path.c_str());
    }
    int mnt = -1;
    if (m.kind == MaskKind::kReadOnly) {
      mnt = static_cast<int>(::open_tree(
          target, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE | AT_EMPTY_PATH));
    } else if (m.kind == MaskKind::kEmptyFile) {
      mnt =
          static_cast<int>(::open_tree(AT_FDCWD, "/dev/null", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
    } else if (int fs = ::fsopen("tmpfs", FSOPEN_CLOEXEC); fs >= 0) {
      if (::fsconfig(fs, FSCONFIG_SET_STRING, "mode", "0755", 0) == 0 &&
          ::fsconfig(fs, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0) {
        mnt = ::fsmount(fs, FSMOUNT_CLOEXEC, 0);
      }
      ::close(fs);
    }
    if (mnt < 0 || ::mount_setattr(mnt, "", AT_EMPTY_PATH | AT_RECURSIVE, &ro, sizeof ro) != 0 ||
        ::move_mount(mnt, "", target, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0) {
      Die(m.path.c_str());
    }
    ::close(mnt);
    ::close(target);
  }
  // The working folder is taken again through the masks, not kept beneath them.
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr || ::chdir(cwd) != 0) Die("working folder");
}

// Gives up the capabilities bubblewrap kept for the masks (and every other), for good: the
// bounding set first, while that is still allowed.
void DropCapabilities() {
  for (int cap = 0; cap < 64; ++cap) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) Die("drop capabilities");
  }
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) Die("drop capabilities");
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capset, &header, data) != 0) Die("drop capabilities");
  if (::prctl(PR_CAPBSET_READ, CAP_SYS_ADMIN, 0, 0, 0) != 0) Die("drop capabilities");
}

int Listen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("bind");
  if (::listen(fd, 128) != 0) Die("listen");
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  int nproc = 0, port = 0, lifeline = -1, seccomp_fd = -1, block_fd = -1;
  bool landlock = false;
  bool pid_namespace = false;
  Confinement confine;
  std::vector<Mask> masks;
  std::string socket_path;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--nproc" && i + 1 < argc) {
      nproc = std::atoi(argv[++i]);
    } else if (a == "--landlock") {
      landlock = true;
    } else if (a == "--pid-namespace") {
      pid_namespace = true;
    } else if (a == "--read" && i + 1 < argc) {
      confine.read.push_back(argv[++i]);
    } else if (a == "--write" && i + 1 < argc) {
      confine.write.push_back(argv[++i]);
    } else if (a == "--mask-read-only" && i + 1 < argc) {
      masks.push_back({MaskKind::kReadOnly, argv[++i]});
    } else if (a == "--mask-empty-folder" && i + 1 < argc) {
      masks.push_back({MaskKind::kEmptyFolder, argv[++i]});
    } else if (a == "--mask-empty-file" && i + 1 < argc) {
      masks.push_back({MaskKind::kEmptyFile, argv[++i]});
    } else if (a == "--net-port" && i + 1 < argc) {
      confine.restrict_net = true;
      confine.net_port = std::atoi(argv[++i]);
    } else if (a == "--seccomp-fd" && i + 1 < argc) {
      seccomp_fd = std::atoi(argv[++i]);
    } else if (a == "--block-fd" && i + 1 < argc) {
      block_fd = std::atoi(argv[++i]);
    } else if (a == "--lifeline" && i + 1 < argc) {
      lifeline = std::atoi(argv[++i]);
    } else if (a == "--forward" && i + 2 < argc) {
      port = std::atoi(argv[++i]);
      socket_path = argv[++i];
    } else {
      std::fprintf(stderr, "oru-sandbox-relay: unknown argument %s\n", a.c_str());
      return 126;
    }
  }
  if (i >= argc) {
    std::fprintf(stderr, "usage: oru-sandbox-relay [--nproc N] [--forward PORT SOCKET] -- CMD\n");
    return 126;
  }
  if (!masks.empty()) {
    ApplyMasks(masks);
    DropCapabilities();
  }
  // The listener exists before the command starts; connections are taken below.
  const int listener = port > 0 ? Listen(port) : -1;
  if (lifeline >= 0) ::fcntl(lifeline, F_SETFD, FD_CLOEXEC);
  // oru holds the lifeline's other end; when it goes, however it died, the command goes: its
  // session, or everything in the sandbox's own pid namespace. Never "everything" outside one.
  auto lifeline_ended = [&](pid_t child) {
    if (child > 0) ::kill(landlock ? -child : pid_namespace ? -1 : child, SIGKILL);
    std::_Exit(137);
  };
  if (nproc > 0) {
    rlimit lim{static_cast<rlim_t>(nproc), static_cast<rlim_t>(nproc)};
    if (::setrlimit(RLIMIT_NPROC, &lim) != 0) Die("setrlimit");
  }
  if (block_fd >= 0) {
    // oru puts this process in its pids cgroup before anything is started from it; without
    // its word nothing is.
    char go = 0;
    for (;;) {
      pollfd fds[2] = {{block_fd, POLLIN, 0}, {lifeline, POLLIN, 0}};
      if (::poll(fds, lifeline >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        Die("poll");
      }
      if (fds[0].revents != 0) break;
      if (fds[1].revents != 0) lifeline_ended(0);
    }
    ssize_t n;
    while ((n = ::read(block_fd, &go, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1) std::_Exit(137);
    ::close(block_fd);
  }
  pid_t child = ::fork();
  if (child < 0) Die("fork");
  if (child == 0) {
    if (landlock) {
      // Without a pid namespace the command leads a session of its own, which is what gets
      // killed.
      ::setsid();
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ApplyLandlock(confine);
    }
    if (seccomp_fd >= 0) LoadSeccomp(seccomp_fd);
    ::execvp(argv[i], argv + i);
    std::fprintf(stderr, "oru-sandbox-relay: %s: %s\n", argv[i], std::strerror(errno));
    std::_Exit(errno == ENOENT ? 127 : 126);
  }
  // One thread waits for the command, the lifeline and new connections, so that nothing is
  // left to wind down when the command ends.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  for (;;) {
    pollfd fds[3];
    nfds_t n = 0;
    if (pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
    if (lifeline >= 0) fds[n++] = {lifeline, POLLIN, 0};
    if (listener >= 0) fds[n++] = {listener, POLLIN, 0};
    if (n == 0) break;
    if (::poll(fds, n, pidfd >= 0 ? -1 : 10) < 0 && errno != EINTR) Die("poll");
    if (pidfd < 0) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == child) {
        break;
      }
    }
    bool ended = false;
    for (nfds_t k = 0; k < n; ++k) {
      if (fds[k].revents == 0) continue;
      if (fds[k].fd == pidfd) {
        ended = true;
      } else if (fds[k].fd == lifeline) {
        lifeline_ended(child);
      } else if (int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); c >= 0) {
        std::thread(Serve, c, socket_path).detach();
      }
    }
    if (ended) break;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) Die("wait");
  }
  // What the command left behind in its session goes with it.
  if (landlock) ::kill(-child, SIGKILL);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}
