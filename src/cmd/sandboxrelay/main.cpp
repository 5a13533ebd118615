// Runs inside the command sandbox as the command's parent: caps the number of processes,
// forwards 127.0.0.1:<port> of the sandbox's own network to the egress proxy's Unix socket
// (so the proxy variables hold inside a namespace that has only loopback), starts the command
// and exits with its status.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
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
  int nproc = 0, port = 0, lifeline = -1;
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
  if (port > 0) {
    int listener = Listen(port);
    std::thread([listener, socket_path] {
      for (;;) {
        int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          return;
        }
        std::thread(Serve, c, socket_path).detach();
      }
    }).detach();
  }
  if (lifeline >= 0) {
    ::fcntl(lifeline, F_SETFD, FD_CLOEXEC);
    // oru holds the other end; when it goes, however it died, everything in here goes too.
    std::thread([lifeline] {
      pollfd p{lifeline, POLLIN, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      ::kill(-1, SIGKILL);
      std::_Exit(137);
    }).detach();
  }
  if (nproc > 0) {
    rlimit lim{static_cast<rlim_t>(nproc), static_cast<rlim_t>(nproc)};
    if (::setrlimit(RLIMIT_NPROC, &lim) != 0) Die("setrlimit");
  }
  pid_t child = ::fork();
  if (child < 0) Die("fork");
  if (child == 0) {
    ::execvp(argv[i], argv + i);
    std::fprintf(stderr, "oru-sandbox-relay: %s: %s\n", argv[i], std::strerror(errno));
    std::_Exit(errno == ENOENT ? 127 : 126);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) Die("wait");
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}
