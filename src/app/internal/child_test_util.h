// Tests that need a second process start the test binary itself with one test selected and a
// mode in the environment, and talk to it over its standard streams.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/signal.h"

namespace oru::app::testing {

struct Child {
  pid_t pid = -1;
  int in = -1;   // the child's standard input
  int out = -1;  // its standard output
  int err = -1;  // its standard error
};

// Runs this test binary with only filter selected and env_name set to value.
inline Child StartSelf(const std::string& filter, const std::string& env_name,
                       const std::string& value) {
  int in[2], out[2], err[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  const std::string filter_arg = "--gtest_filter=" + filter;
  Child c;
  c.pid = ::fork();
  if (c.pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::setenv(env_name.c_str(), value.c_str(), 1);
    // The child's signals start as a shell would start them, whatever the test runner ignores.
    base::DefaultSignalsForChild();
    const char* argv[] = {"oru_app_test", filter_arg.c_str(), nullptr};
    ::execv("/proc/self/exe", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  c.in = in[1];
  c.out = out[0];
  c.err = err[0];
  return c;
}

// Reads fd until the text appears, the pipe ends or 20 s pass; returns all that was read.
inline std::string ReadUntil(int fd, const std::string& want) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// The exit code (1000 plus the signal for a killed child), or -1 when it did not end within
// 20 s (it is then killed).
inline int WaitExit(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    }
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

// Blocks until the parent closes the child's standard input.
inline void WaitForParent() {
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

inline void CloseChild(Child& c) {
  for (int* fd : {&c.in, &c.out, &c.err}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

}  // namespace oru::app::testing
