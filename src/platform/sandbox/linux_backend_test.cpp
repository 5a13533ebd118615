#include "platform/sandbox/linux_backend.h"

#include "platform/sandbox/egress_pool.h"
#include "platform/sandbox/ledger.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "base/process.h"
#include "foundation/standard/structured_error.h"
#include "platform/security/policy.h"
#include "testkit/env_restore.h"
#include "testkit/temp_dir.h"

extern char** environ;

namespace oru::platform::sandbox {
namespace {

namespace fs = std::filesystem;
namespace standard = foundation::standard;

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A listener on 127.0.0.1 that counts the connections it accepts.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  bool Accepted(int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  ~Listener() { ::close(fd); }
};

// An echo server on a Unix socket, standing in for the egress proxy.
struct UnixEcho {
  std::string path;
  int fd = -1;
  std::thread t;
  explicit UnixEcho(std::string p) : path(std::move(p)) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    t = std::thread([this] {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      char buf[256];
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n > 0) {
        std::string reply = "proxy:" + std::string(buf, static_cast<size_t>(n));
        [[maybe_unused]] auto w = ::write(c, reply.data(), reply.size());
      }
      ::close(c);
    });
  }
  ~UnixEcho() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    t.join();
  }
};

class FixedEgress final : public EgressPool {
 public:
  explicit FixedEgress(ProxyEndpoint e) : e_(std::move(e)) {}
  base::Result<ProxyEndpoint> Ensure(const ExecutionPolicySnapshot&) override { return e_; }
  void Close() override {}

 private:
  ProxyEndpoint e_;
};

// A process that exits while its cmdline is read fails the read (ESRCH); it counts as gone.
std::string Cmdline(const fs::path& proc_dir) {
  std::ifstream in(proc_dir / "cmdline");
  std::string cmd;
  try {
    cmd.assign(std::istreambuf_iterator<char>(in), {});
  } catch (const std::ios_base::failure&) {
    return "";
  }
  std::replace(cmd.begin(), cmd.end(), '\0', ' ');
  return cmd;
}

std::string ProcessesWithArg(const std::string& needle) {
  std::string out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = Cmdline(e.path());
    if (cmd.find(needle) != std::string::npos) out += name + ": " + cmd + "\n";
  }
  return out;
}

bool ProcessWithArgAlive(const std::string& needle) { return !ProcessesWithArg(needle).empty(); }

// A sleep length that names this run's process alone among every test run on the machine: the
// whole seconds, then this process, a count and a random part, all fixed in width, so that no
// marker is the beginning of another.
std::string UniqueSleep(int seconds) {
  static std::atomic<unsigned> seq{0};
  std::random_device random;
  return fmt::format("{}.{:07}{:03}{:09}", seconds, ::getpid() % 10000000, seq++ % 1000,
                     random() % 1000000000);
}

// Each case runs under root bwrap and, when the tests run as root, again as an unprivileged
// user through setpriv.
class BwrapTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    unprivileged_ = GetParam();
    if (unprivileged_ && ::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
    root_ = fs::canonical(dir_.Path());
    home_ = root_ / "home";
    ws_ = root_ / "ws";
    outside_ = root_ / "outside";
    for (const auto& d : {home_ / ".ssh", home_ / ".oru", ws_, outside_, root_ / "systmp"}) {
      fs::create_directories(d);
    }
    std::ofstream(home_ / ".ssh" / "id_ed25519") << "SECRET-KEY";
    env_.Set("HOME", home_.string());
    env_.Set("ORU_HOME", (home_ / ".oru").string());
    env_.Set("XDG_CONFIG_HOME", (home_ / ".config").string());
    env_.Set("TMPDIR", (root_ / "systmp").string());
    LinuxBackendOptions o;
    o.max_processes = 48;
    if (unprivileged_) {
      fs::permissions(root_, fs::perms::owner_all | fs::perms::others_exec |
                                 fs::perms::others_read | fs::perms::group_exec);
      for (const auto& e : fs::recursive_directory_iterator(root_)) {
        ::chown(e.path().c_str(), 65534, 65534);
      }
      ::chown(root_.c_str(), 65534, 65534);
      fs::path wrapper = root_ / "bwrap-nobody";
      std::ofstream(wrapper) << "#!/bin/sh\nexec setpriv --reuid=65534 --regid=65534 "
                                "--clear-groups --inh-caps=-all bwrap \"$@\"\n";
      fs::permissions(wrapper,
                      fs::perms::owner_all | fs::perms::others_exec | fs::perms::others_read);
      o.bwrap = wrapper.string();
    }
    Detection d = DetectLinuxBackend(o);
    if (!d.backend) GTEST_SKIP() << d.reason;
    backend_ = d.backend;
    ManagerOptions mo;
    mo.logger = foundation::log::BaseLogger();
    mo.backend = d.backend;
    mo.egress = egress_;
    manager_ = NewSandboxManager(std::move(mo));
    security::ProfileOptions po;
    po.workspace_roots = {ws_.string()};
    po.home_dir = home_.string();
    auto snap = security::ResolvePreset(standard::kExecutionPresetAutoApprove, 1, po);
    ASSERT_TRUE(snap) << snap.error().Message();
    policy_ = *snap;
  }
  void TearDown() override {
    if (manager_) (void)manager_->Close();
  }
  // Runs a shell line in the workspace; the result and the run's error.
  std::pair<ExecResult, base::Result<void>> Sh(const std::string& line,
                                               base::Duration timeout = std::chrono::seconds(20)) {
    ExecRequest req;
    req.Command = "/bin/bash";
    req.Args = {"-c", line};
    req.Dir = ws_.string();
    req.Timeout = timeout;
    ExecResult res;
    auto r = manager_->Run(base::Context::Background(), req, policy_, res);
    return {res, r};
  }

  bool unprivileged_ = false;
  testkit::TempDir dir_{"oru-bwrap-"};
  testkit::EnvRestore env_;
  fs::path root_, home_, ws_, outside_;
  std::shared_ptr<EgressPool> egress_;
  std::shared_ptr<Backend> backend_;
  std::shared_ptr<SandboxManagerImpl> manager_;
  ExecutionPolicySnapshot policy_;
};

TEST_P(BwrapTest, WorkspaceWritesWorkAndEscapesFail) {
  auto [ok, ok_err] = Sh("echo hello > out.txt && cat out.txt");
  ASSERT_TRUE(ok_err) << ok_err.error().Message() << ok.Stderr;
  EXPECT_EQ(ok.Stdout, "hello\n");
  EXPECT_EQ(ok.Sandbox, standard::kSandboxLinuxBwrap);
  EXPECT_EQ(Read(ws_ / "out.txt"), "hello\n");

  auto [w, w_err] = Sh("echo x > " + (outside_ / "f").string());
  EXPECT_FALSE(w_err);
  EXPECT_FALSE(fs::exists(outside_ / "f"));

  auto [r, r_err] =
      Sh("cat " + (home_ / ".ssh/id_ed25519").string() + "; ls -a " + (home_ / ".ssh").string());
  EXPECT_EQ(r.Stdout.find("SECRET"), std::string::npos);
  EXPECT_EQ(r.Stdout.find("id_ed25519"), std::string::npos);

  auto [c, c_err] = Sh("mkdir -p .oru; echo 'shell: evil' > .oru/config.yaml");
  EXPECT_FALSE(c_err);
  EXPECT_EQ(Read(ws_ / ".oru/config.yaml").find("evil"), std::string::npos);
  auto [b, b_err] = Sh("echo evil >> " + (home_ / ".bashrc").string());
  EXPECT_FALSE(b_err);
  EXPECT_EQ(Read(home_ / ".bashrc").find("evil"), std::string::npos);
}

// Placeholders guard missing deny paths while a command runs and go with the last command
// that relies on them; what the user had, even an empty file, stays.
TEST_P(BwrapTest, PlaceholdersLeaveWithTheLastCommandUsingThem) {
  std::ofstream(home_ / ".profile").close();
  std::pair<ExecResult, base::Result<void>> slow{ExecResult{}, base::Ok()};
  std::thread t([&] {
    slow = Sh("sleep 1.5; mkdir -p .oru; echo evil > .oru/config.yaml; echo evil >> " +
              (home_ / ".bashrc").string() + "; echo done");
  });
  for (int i = 0; i < 200 && !fs::exists(home_ / ".bashrc"); ++i) ::usleep(10000);
  EXPECT_TRUE(fs::exists(home_ / ".bashrc"));
  auto [quick, quick_err] = Sh("ls -a");
  EXPECT_TRUE(quick_err) << quick.Stderr;
  EXPECT_TRUE(fs::exists(home_ / ".bashrc")) << "still guarding the slow command";
  EXPECT_TRUE(fs::exists(ws_ / ".oru"));
  EXPECT_TRUE(IsDenyPlaceholder((ws_ / ".oru").string()));
  EXPECT_FALSE(IsDenyPlaceholder((home_ / ".profile").string())) << "the user's, though empty";
  t.join();
  EXPECT_EQ(slow.first.Stdout, "done\n") << slow.first.Stderr;
  // Removal follows the command's end on a thread of its own, which lets go of the path only
  // after it has gone from the disk.
  for (int i = 0; i < 300 && (fs::exists(home_ / ".bashrc") || fs::exists(ws_ / ".oru") ||
                              IsDenyPlaceholder((ws_ / ".oru").string()));
       ++i) {
    ::usleep(10000);
  }
  EXPECT_FALSE(fs::exists(home_ / ".bashrc"));
  EXPECT_FALSE(fs::exists(ws_ / ".oru"));
  EXPECT_FALSE(IsDenyPlaceholder((ws_ / ".oru").string()));
  EXPECT_TRUE(fs::exists(home_ / ".profile"));
  // With its placeholders gone, the ledger names nothing of this process's any more.
  auto ledger = GrantLedgerForSession();
  ASSERT_TRUE(ledger);
  ledger->Flush();
  for (const auto& r : ledger->Records()) EXPECT_NE(r.holder_pid, ::getpid()) << r.paths[0];
  EXPECT_TRUE(GrantLedger(ledger->Path()).Records().empty());
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(ws_)) left.push_back(e.path().string());
  EXPECT_TRUE(left.empty()) << fmt::format("{}", fmt::join(left, ", "));
}

// A placeholder left for the next command is used again only while it is still the one made:
// one the user removed or replaced meanwhile leaves the path denied all the same, and what the
// user put there is never removed.
TEST_P(BwrapTest, PlaceholdersChangedMeanwhileStayDenied) {
  const fs::path bashrc = home_ / ".bashrc";
  for (bool replaced : {false, true}) {
    SCOPED_TRACE(replaced);
    auto [first, first_err] = Sh("true");
    ASSERT_TRUE(first_err) << first_err.error().Message() << first.Stderr;
    fs::remove(bashrc);
    if (replaced) std::ofstream(bashrc) << "mine\n";
    auto [r, r_err] = Sh("echo evil >> " + bashrc.string() + "; cat " + bashrc.string() + "; true");
    ASSERT_TRUE(r_err) << r_err.error().Message() << r.Stderr;
    EXPECT_EQ(r.Stdout, replaced ? "mine\n" : "");
    RemoveIdleDenyPlaceholders();
    EXPECT_FALSE(IsDenyPlaceholder(bashrc.string()));
    EXPECT_EQ(fs::exists(bashrc), replaced);
    EXPECT_EQ(Read(bashrc), replaced ? "mine\n" : "");
    fs::remove(bashrc);
  }
  // Closing the sandbox takes the lingering ones at once.
  auto [last, last_err] = Sh("true");
  ASSERT_TRUE(last_err) << last_err.error().Message() << last.Stderr;
  ASSERT_TRUE(manager_->Close());
  EXPECT_FALSE(fs::exists(ws_ / ".oru"));
  EXPECT_FALSE(fs::exists(bashrc));
  // The ledger on disk has lost this process's record by then, as the process may exit next.
  EXPECT_TRUE(GrantLedger(GrantLedgerForSession()->Path()).Records().empty());
}

// A command started inside a write-denied folder meets the denial through its working folder
// too, not only through the folder's path.
TEST_P(BwrapTest, DenialsHoldInTheWorkingFolder) {
  fs::create_directories(ws_ / "locked");
  policy_.permission_profile.filesystem.deny_write_roots.push_back((ws_ / "locked").string());
  ExecRequest req;
  req.Command = "/bin/bash";
  req.Args = {"-c", "echo evil > f; cat f; true"};
  req.Dir = (ws_ / "locked").string();
  ExecResult res;
  auto r = manager_->Run(base::Context::Background(), req, policy_, res);
  ASSERT_TRUE(r) << r.error().Message() << res.Stderr;
  EXPECT_EQ(res.Stdout, "");
  EXPECT_FALSE(fs::exists(ws_ / "locked" / "f"));
}

// The denials under one missing folder share its placeholder and one mount; a denial inside a
// denied folder adds none; a file standing where a denied path's folder would be is denied
// itself; a root inside a root of the same mode adds no bind. Nothing can be made or read
// where any denial points.
TEST_P(BwrapTest, DenialsAreMountedOnceAndStayInForce) {
  fs::create_directories(ws_ / "build");
  std::ofstream(home_ / ".kube") << "not a folder";
  std::ofstream(home_ / ".ssh" / "config") << "SECRET-CONFIG";
  auto& fsp = policy_.permission_profile.filesystem;
  fsp.deny_read_roots.push_back((home_ / ".ssh" / "config").string());
  fsp.deny_write_roots.push_back((ws_ / "build").string());
  fsp.deny_write_roots.push_back((ws_ / "build" / "out").string());

  ExecRequest req;
  req.Command = "/bin/true";
  req.Dir = ws_.string();
  auto p = backend_->Prepare(req, policy_, ProxyEndpoint{}, false);
  ASSERT_TRUE(p) << p.error().Message();
  std::map<std::string, int> targets;
  for (size_t i = 0; i + 1 < p->argv.size(); ++i) {
    const std::string& op = p->argv[i];
    if ((op == "--ro-bind" || op == "--bind") && i + 2 < p->argv.size()) {
      ++targets[p->argv[i + 2]];
    } else if (op == "--tmpfs" || op.starts_with("--mask-")) {  // bubblewrap's or the relay's
      ++targets[p->argv[i + 1]];
    }
  }
  p->cleanup();
  for (const auto& [t, n] : targets) EXPECT_EQ(n, 1) << t;
  auto under = [&](const fs::path& dir) {
    return std::count_if(targets.begin(), targets.end(), [&](const auto& t) {
      return t.first.starts_with(dir.string() + "/");
    });
  };
  EXPECT_EQ(targets.count((home_ / ".claude").string()), 1u);
  EXPECT_EQ(under(home_ / ".claude"), 0);
  EXPECT_EQ(targets.count((home_ / ".kube").string()), 1u);
  EXPECT_EQ(targets.count((ws_ / "build").string()), 1u);
  EXPECT_EQ(under(ws_ / "build"), 0);
  EXPECT_EQ(under(home_ / ".ssh"), 0);
  EXPECT_EQ(targets.count((home_ / ".oru").string()), 0u) << "writable within the home's bind";
  // The command below finds the folder missing again, not a placeholder on its way out.
  for (int i = 0; i < 300 && fs::exists(home_ / ".claude"); ++i) ::usleep(10000);

  auto [r, r_err] = Sh(fmt::format(
      "mkdir -p {0}/.claude/commands; echo evil > {0}/.claude/commands/x.md;"
      "echo evil > {0}/.claude/settings.json; rm -f {0}/.kube; mkdir -p {0}/.kube;"
      "echo evil > {0}/.kube/config; echo evil > build/out; cat {0}/.ssh/config; true",
      home_.string()));
  ASSERT_TRUE(r_err) << r_err.error().Message() << r.Stderr;
  EXPECT_EQ(r.Stdout.find("SECRET"), std::string::npos);
  EXPECT_FALSE(fs::exists(home_ / ".claude" / "commands" / "x.md"));
  EXPECT_FALSE(fs::exists(home_ / ".claude" / "settings.json"));
  EXPECT_EQ(Read(home_ / ".kube"), "not a folder");
  EXPECT_FALSE(fs::exists(ws_ / "build" / "out"));
}

TEST_P(BwrapTest, NoNetworkNoCapabilitiesNoOutsideProcesses) {
  Listener host;
  auto [n, n_err] = Sh(fmt::format("exec 3<>/dev/tcp/127.0.0.1/{} && echo connected", host.port));
  EXPECT_EQ(n.Stdout.find("connected"), std::string::npos);
  EXPECT_FALSE(host.Accepted(200));

  auto [cap, cap_err] = Sh("grep -E '^Cap(Eff|Prm|Bnd|Amb)' /proc/self/status");
  ASSERT_TRUE(cap_err) << cap.Stderr;
  for (const char* line :
       {"CapEff:\t0000000000000000", "CapPrm:\t0000000000000000", "CapBnd:\t0000000000000000"}) {
    EXPECT_NE(cap.Stdout.find(line), std::string::npos) << cap.Stdout;
  }

  pid_t victim = ::fork();
  if (victim == 0) {
    ::execl("/bin/sleep", "sleep", "30", nullptr);
    ::_exit(1);
  }
  auto [k, k_err] = Sh(fmt::format("kill -9 {}", victim));
  EXPECT_FALSE(k_err);
  EXPECT_EQ(::kill(victim, 0), 0);
  ::kill(victim, SIGKILL);
  ::waitpid(victim, nullptr, 0);

  auto [u, u_err] = Sh("unshare -U true");
  EXPECT_FALSE(u_err);
}

TEST_P(BwrapTest, LeftoversDieAndForkBombsAreCapped) {
  const std::string leftover = "sleep " + UniqueSleep(317);
  auto [s, s_err] = Sh("(setsid " + leftover + " >/dev/null 2>&1 &); echo started");
  ASSERT_TRUE(s_err) << s.Stderr;
  // The namespace is torn down as its init exits; allow the kernel a moment to reap.
  for (int i = 0; i < 250 && ProcessWithArgAlive(leftover); ++i) ::usleep(20000);
  EXPECT_FALSE(ProcessWithArgAlive(leftover)) << ProcessesWithArg(leftover);

  // The unprivileged user has no pids cgroup: its cap is the per-user process limit, which every
  // other process of that user on the machine shares, so only the cgroup's cap is counted here.
  if (unprivileged_) return;
  // Looped and counted with builtins only: at the cap no further fork succeeds. The loop runs in
  // a subshell because a shell whose fork fails may give up and exit, and the count must outlive it.
  auto [f, f_err] =
      Sh("(i=0; while [ $i -lt 80 ]; do sleep 3 & i=$((i+1)); done) 2>/dev/null; n=0; "
         "for p in /proc/[0-9]*; do n=$((n+1)); done; echo $n");
  ASSERT_TRUE(f_err) << f_err.error().Message() << f.Stderr;
  int count = std::atoi(f.Stdout.c_str());
  EXPECT_GT(count, 0) << f.Stdout << f.Stderr;
  EXPECT_LE(count, 48 + 2) << f.Stdout;
}

TEST_P(BwrapTest, OutlivesTheThreadThatStartedIt) {
  // Death signals follow the forking thread; a caller's short-lived thread must not take the
  // sandbox with it.
  ExecRequest req;
  req.Command = "/bin/sh";
  req.Args = {"-c", "sleep 0.3; echo alive"};
  req.Dir = ws_.string();
  std::string out;
  std::mutex mu;
  req.Stdout = [&](std::string_view chunk) {
    std::lock_guard lock(mu);
    out.append(chunk);
  };
  std::shared_ptr<Process> p;
  base::Result<void> started;
  std::thread([&] {
    auto spawned = manager_->Spawn(base::Context::Background(), req, policy_);
    if (!spawned) {
      started = spawned.error();
      return;
    }
    p = *spawned;
    started = p->Start();
  }).join();
  ASSERT_TRUE(started) << started.error().Message();
  auto waited = p->Wait();
  EXPECT_TRUE(waited) << waited.error().Message();
  std::lock_guard lock(mu);
  EXPECT_EQ(out, "alive\n");
}

TEST_P(BwrapTest, ProxyPortIsRelayedToTheUnixSocket) {
  fs::path sock_dir = root_ / "egress";
  fs::create_directories(sock_dir);
  fs::permissions(sock_dir, fs::perms::owner_all);
  if (unprivileged_) ::chown(sock_dir.c_str(), 65534, 65534);
  UnixEcho echo((sock_dir / "proxy.sock").string());
  if (unprivileged_) ::chown(echo.path.c_str(), 65534, 65534);
  policy_.permission_profile.network.allow_hosts = {"example.com"};
  ProxyEndpoint e{18431, "tok", echo.path, ""};
  egress_ = std::make_shared<FixedEgress>(e);
  ManagerOptions mo;
  mo.logger = foundation::log::BaseLogger();
  LinuxBackendOptions o;
  if (unprivileged_) o.bwrap = (root_ / "bwrap-nobody").string();
  mo.backend = DetectLinuxBackend(o).backend;
  mo.egress = egress_;
  manager_ = NewSandboxManager(std::move(mo));
  auto [r, err] =
      Sh("echo $HTTPS_PROXY; exec 3<>/dev/tcp/127.0.0.1/18431; printf ping >&3; "
         "cat <&3");
  ASSERT_TRUE(err) << err.error().Message() << r.Stderr;
  EXPECT_EQ(r.Stdout, "http://oru:tok@127.0.0.1:18431\nproxy:ping");
}

// The start-up probe runs its real commands: writes pass, the denied root, the read-denied
// key and the host's loopback are refused.
TEST_P(BwrapTest, ProbePasses) {
  ProbeReport report = manager_->BuildProbeReport(base::Context::Background(), policy_);
  std::string all;
  for (const auto& c : report.checks) all += c.name + " " + c.status + " " + c.detail + "\n";
  EXPECT_TRUE(report.Passed()) << all;
  auto has = [&](const std::string& prefix) {
    return std::any_of(report.checks.begin(), report.checks.end(), [&](const ProbeCheck& c) {
      return c.name.starts_with(prefix) && c.status == "pass";
    });
  };
  EXPECT_TRUE(has("write:")) << all;
  EXPECT_TRUE(has("deny:")) << all;
  EXPECT_TRUE(has("read:" + (home_ / ".ssh").string())) << all;
  EXPECT_TRUE(has("network:")) << all;
  auto probe = manager_->Probe(base::Context::Background(), policy_);
  EXPECT_TRUE(probe) << probe.error().Message();
}

// The whole way out: curl inside the network namespace, the relay, the proxy's Unix socket, the
// policy; an allowed loopback literal is reached, anything else refused and reported.
TEST_P(BwrapTest, SandboxedCurlGoesThroughTheEgressProxy) {
  if (unprivileged_) GTEST_SKIP() << "the proxy's socket folder belongs to the test's user";
  if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "no curl";
  Listener up;
  std::thread serve([&] {
    if (!up.Accepted(15000)) return;
    int c = ::accept(up.fd, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    [[maybe_unused]] auto n = ::recv(c, buf, sizeof buf, 0);
    std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    [[maybe_unused]] auto w = ::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
    ::close(c);
  });
  EgressPoolOptions po;
  po.ca_dir = (root_ / "ca").string();
  po.runtime_dir = root_.string();
  auto pool = std::make_shared<DefaultEgressPool>(po);
  ManagerOptions mo;
  mo.logger = foundation::log::BaseLogger();
  mo.backend = DetectLinuxBackend().backend;
  mo.egress = pool;
  manager_ = NewSandboxManager(std::move(mo));
  pool->SetViolations(&manager_->Violations());
  policy_.permission_profile.network.allow_hosts = {fmt::format("127.0.0.1:{}", up.port)};
  auto [r, err] = Sh(fmt::format(
      "curl -sS --max-time 10 --noproxy '' -x \"$HTTP_PROXY\" http://127.0.0.1:{}/ && "
      "curl -sS --max-time 10 --noproxy '' -x \"$HTTP_PROXY\" -o /dev/null -w ' %{{http_code}}' "
      "http://denied.example/",
      up.port));
  serve.join();
  EXPECT_EQ(r.Stdout, "hello 403") << r.Stderr;
  EXPECT_NE(r.Stderr.find("connect denied.example: the destination is not on the allow list"),
            std::string::npos)
      << r.Stderr;
  pool->Close();
}

INSTANTIATE_TEST_SUITE_P(Users, BwrapTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Unprivileged" : "Own"; });

TEST(BwrapDry, TypeLeavesNothingBehind) {
  testkit::TempDir dir("oru-bwrap-dry-");
  testkit::EnvRestore env;
  fs::path root = fs::canonical(dir.Path());
  env.Set("HOME", (root / "home").string());
  env.Set("ORU_HOME", (root / "home/.oru").string());
  env.Set("TMPDIR", root.string());
  fs::create_directories(root / "home");
  fs::create_directories(root / "ws");
  Detection d = DetectLinuxBackend();
  if (!d.backend) GTEST_SKIP() << d.reason;
  ManagerOptions mo;
  mo.logger = foundation::log::BaseLogger();
  mo.backend = d.backend;
  auto m = NewSandboxManager(std::move(mo));
  security::ProfileOptions po;
  po.workspace_roots = {(root / "ws").string()};
  po.home_dir = (root / "home").string();
  auto snap = security::ResolvePreset(standard::kExecutionPresetAutoApprove, 1, po);
  ASSERT_TRUE(snap);
  auto t = m->Type(*snap);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, standard::kSandboxLinuxBwrap);
  EXPECT_FALSE(fs::exists(root / "home/.bashrc"));
  EXPECT_FALSE(fs::exists(root / "ws/.oru"));
}

// The placeholder goes; an empty file put at its path since (as a shell opens one to append) is
// someone else's and stays.
TEST(Placeholder, RemovedOnlyWhileItIsTheOneMade) {
  testkit::TempDir dir("oru-placeholder-");
  const fs::path path = fs::path(dir.Path()) / ".bashrc";
  for (bool replaced : {false, true}) {
    SCOPED_TRACE(replaced);
    ASSERT_TRUE(internal::holdDenyPath(path.string(), {path.string()}));
    struct stat made {};
    ASSERT_EQ(::lstat(path.c_str(), &made), 0);
    if (replaced) {
      // Made while the placeholder still exists, so it cannot take the same inode.
      std::ofstream(path.string() + ".new", std::ios::app);
      fs::rename(path.string() + ".new", path);
    }
    EXPECT_TRUE(internal::removePlaceholder(path.string(), internal::PlaceholderId::Of(made)));
    EXPECT_EQ(fs::exists(path), replaced);
    fs::remove(path);
  }
}

}  // namespace
}  // namespace oru::platform::sandbox

namespace oru::platform::sandbox {
namespace {

// A bubblewrap test that passed is taken from the state folder next time instead of run again,
// until bubblewrap changes; without the memory it is run each time.
TEST(Detection, RemembersAPassUntilBubblewrapChanges) {
  auto real = base::LookPath("bwrap");
  Detection here = DetectLinuxBackend();
  if (!real || !here.backend || here.backend->Type() != standard::kSandboxLinuxBwrap) {
    GTEST_SKIP() << "no bwrap backend";
  }
  testkit::TempDir dir("oru-detect-");
  testkit::EnvRestore env;
  env.Set("ORU_HOME", dir.Path().string());
  const fs::path works = dir.Path() / "works";
  const fs::path fake = dir.Path() / "bwrap";
  std::ofstream(fake) << "#!/bin/sh\n[ -e " << works.string() << " ] || exit 1\nexec " << *real
                      << " \"$@\"\n";
  fs::permissions(fake, fs::perms::owner_all);
  std::ofstream(works).close();
  auto type = [](LinuxBackendOptions o) {
    Detection d = DetectLinuxBackend(std::move(o));
    return d.backend ? std::string(d.backend->Type().String()) : "none: " + d.reason;
  };
  LinuxBackendOptions o;
  o.bwrap = fake.string();
  o.remember = true;
  const std::string bwrap(standard::kSandboxLinuxBwrap.String());
  ASSERT_EQ(type(o), bwrap);
  fs::remove(works);  // bubblewrap fails from here on
  EXPECT_EQ(type(o), bwrap);
  LinuxBackendOptions unremembered = o;
  unremembered.remember = false;
  EXPECT_NE(type(unremembered), bwrap);
  std::ofstream(fake, std::ios::app) << "\n";  // another bubblewrap
  EXPECT_NE(type(o), bwrap);
}

// Started as a child of the test: runs a sandboxed sleep, says so, then waits to be killed.
TEST(BwrapOrphan, Helper) {
  const char* marker = std::getenv("ORU_SANDBOX_ORPHAN_MARKER");
  if (marker == nullptr) GTEST_SKIP() << "run by ChildDiesWithOru";
  Detection d = DetectLinuxBackend();
  ASSERT_TRUE(d.backend);
  ManagerOptions mo;
  mo.logger = foundation::log::BaseLogger();
  mo.backend = d.backend;
  auto m = NewSandboxManager(std::move(mo));
  security::ProfileOptions po;
  po.workspace_roots = {fs::current_path().string()};
  po.home_dir = std::getenv("HOME");
  auto snap = security::ResolvePreset(standard::kExecutionPresetAutoApprove, 1, po);
  ASSERT_TRUE(snap);
  ExecRequest req;
  req.Command = "/bin/sleep";
  req.Args = {marker};
  auto p = m->Spawn(base::Context::Background(), req, *snap);
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->Start());
  std::printf("ready\n");
  std::fflush(stdout);
  ::pause();
}

TEST(BwrapOrphan, ChildDiesWithOru) {
  if (!DetectLinuxBackend().backend) GTEST_SKIP() << "no bwrap backend";
  testkit::TempDir dir("oru-orphan-");
  const std::string marker = UniqueSleep(300);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::setenv("ORU_SANDBOX_ORPHAN_MARKER", marker.c_str(), 1);
    ::setenv("HOME", dir.Path().c_str(), 1);
    ::setenv("ORU_HOME", (dir.Path() / ".oru").c_str(), 1);
    ::chdir(dir.Path().c_str());
    ::execl("/proc/self/exe", "test", "--gtest_filter=BwrapOrphan.Helper", nullptr);
    ::_exit(1);
  }
  ::close(out[1]);
  std::string got;
  char buf[256];
  while (got.find("ready") == std::string::npos) {
    pollfd p{out[0], POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 10000), 0) << got;
    ssize_t n = ::read(out[0], buf, sizeof buf);
    ASSERT_GT(n, 0) << got;
    got.append(buf, static_cast<size_t>(n));
  }
  ASSERT_TRUE(ProcessWithArgAlive("sleep " + marker));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(out[0]);
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = !ProcessWithArgAlive("sleep " + marker);
    if (!gone) ::usleep(20000);
  }
  EXPECT_TRUE(gone) << ProcessesWithArg("sleep " + marker);
}

}  // namespace
}  // namespace oru::platform::sandbox

namespace oru::platform::sandbox {
namespace {}  // namespace
}  // namespace oru::platform::sandbox

namespace oru::platform::sandbox {
namespace {

// The fallback without bubblewrap: Landlock in the relay.
// The end of oru's lifeline takes the command with it and nothing else: outside a pid namespace
// the relay never signals every process it may. Run as nobody, so a fault hits only nobody's.
TEST(Relay, LifelineEndsOnlyTheCommand) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the relay as another user";
  fs::path relay = fs::read_symlink("/proc/self/exe").parent_path() / "oru-sandbox-relay";
  if (!fs::exists(relay)) GTEST_SKIP() << "no relay beside the test";
  auto spawn = [](std::vector<std::string> args, int lifeline) {
    std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534",
                                     "--clear-groups"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> ptrs;
    for (auto& a : argv) ptrs.push_back(a.data());
    ptrs.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (lifeline >= 0) posix_spawn_file_actions_adddup2(&fa, lifeline, 3);
    pid_t pid = -1;
    posix_spawnp(&pid, "setpriv", &fa, nullptr, ptrs.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  };
  const std::string command = UniqueSleep(324);
  pid_t bystander = spawn({"/bin/sleep", UniqueSleep(325)}, -1);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  pid_t r = spawn({relay.string(), "--lifeline", "3", "--", "/bin/sleep", command}, p[0]);
  ::close(p[0]);
  ::usleep(300000);
  ::close(p[1]);
  int status = 0;
  for (int i = 0; i < 500 && ::waitpid(r, &status, WNOHANG) == 0; ++i) ::usleep(10000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 137) << status;
  EXPECT_EQ(::kill(bystander, 0), 0) << "the bystander was killed";
  for (int i = 0; i < 100 && ProcessWithArgAlive("sleep " + command); ++i) ::usleep(10000);
  EXPECT_FALSE(ProcessWithArgAlive("sleep " + command));
  ::kill(bystander, SIGKILL);
  ::waitpid(bystander, nullptr, 0);
}

// The relay's masks land on the file or folder as it is: a denied path that has become a link
// by the time the sandbox starts ends it, rather than being masked nowhere or elsewhere.
TEST(Relay, MasksRefuseLinks) {
  if (::geteuid() != 0) GTEST_SKIP() << "masks are the relay's only under root's bubblewrap";
  fs::path relay = fs::read_symlink("/proc/self/exe").parent_path() / "oru-sandbox-relay";
  auto bwrap = base::LookPath("bwrap");
  if (!fs::exists(relay) || !bwrap) GTEST_SKIP() << "no relay or no bubblewrap";
  testkit::TempDir dir("oru-masks-");
  const fs::path root = fs::canonical(dir.Path());
  fs::create_directories(root / "real");
  std::ofstream(root / "file") << "SECRET";
  fs::create_directory_symlink(root / "real", root / "dir-link");
  fs::create_symlink(root / "file", root / "file-link");
  for (const auto& [mask, target] :
       std::vector<std::pair<std::string, fs::path>>{{"--mask-read-only", root / "dir-link"},
                                                     {"--mask-empty-folder", root / "dir-link"},
                                                     {"--mask-empty-file", root / "file-link"},
                                                     {"--mask-read-only", root / "real"}}) {
    SCOPED_TRACE(mask + " " + target.string());
    base::ProcessSpec spec;
    spec.argv = {*bwrap, "--unshare-user", "--unshare-pid", "--cap-drop", "ALL", "--cap-add",
                 "CAP_SYS_ADMIN", "--cap-add", "CAP_SETPCAP", "--bind", "/", "/", "--dev", "/dev",
                 relay.string(), mask, target.string(), "--", "/bin/sh", "-c",
                 "cat " + (root / "file").string() + "; touch " + (root / "real/x").string()};
    auto r = base::RunProcess(base::Context::Background(), spec);
    ASSERT_TRUE(r) << r.error().Message();
    const bool link = target.filename().string().ends_with("-link");
    EXPECT_EQ(r->exit_code, link ? 126 : 1) << r->err;
    EXPECT_EQ(r->out, link ? "" : "SECRET");
    EXPECT_FALSE(fs::exists(root / "real/x"));
  }
}

TEST(Landlock, ConfinesWithoutNamespaces) {
  testkit::TempDir dir("oru-landlock-");
  testkit::EnvRestore env;
  fs::path root = fs::canonical(dir.Path());
  for (const auto& d :
       {root / "home/.ssh", root / "home/.oru", root / "ws", root / "outside", root / "systmp"}) {
    fs::create_directories(d);
  }
  std::ofstream(root / "home/.ssh/id_ed25519") << "SECRET-KEY";
  env.Set("HOME", (root / "home").string());
  env.Set("ORU_HOME", (root / "home/.oru").string());
  env.Set("TMPDIR", (root / "systmp").string());
  LinuxBackendOptions o;
  o.force_landlock = true;
  Detection d = DetectLinuxBackend(o);
  if (!d.backend) GTEST_SKIP() << d.reason;
  ManagerOptions mo;
  mo.logger = foundation::log::BaseLogger();
  mo.backend = d.backend;
  auto m = NewSandboxManager(std::move(mo));
  security::ProfileOptions po;
  po.workspace_roots = {(root / "ws").string()};
  po.home_dir = (root / "home").string();
  auto snap = security::ResolvePreset(standard::kExecutionPresetAutoApprove, 1, po);
  ASSERT_TRUE(snap);
  auto sh = [&](const std::string& line) {
    ExecRequest req;
    req.Command = "/bin/bash";
    req.Args = {"-c", line};
    req.Dir = (root / "ws").string();
    req.Timeout = std::chrono::seconds(20);
    ExecResult res;
    auto r = m->Run(base::Context::Background(), req, *snap, res);
    return std::make_pair(res, static_cast<bool>(r));
  };
  auto [ok, ok_ok] = sh("echo hi > out.txt && cat out.txt");
  EXPECT_TRUE(ok_ok) << ok.Stderr;
  EXPECT_EQ(ok.Stdout, "hi\n");
  EXPECT_EQ(ok.Sandbox, standard::kSandboxLinuxLandlock);
  auto [w, w_ok] = sh("echo x > " + (root / "outside/f").string());
  EXPECT_FALSE(w_ok);
  EXPECT_FALSE(fs::exists(root / "outside/f"));
  auto [r, r_ok] = sh("cat " + (root / "home/.ssh/id_ed25519").string());
  EXPECT_EQ(r.Stdout.find("SECRET"), std::string::npos);
  Listener host;
  auto [n, n_ok] = sh(fmt::format("exec 3<>/dev/tcp/127.0.0.1/{} && echo connected", host.port));
  EXPECT_EQ(n.Stdout.find("connected"), std::string::npos) << n.Stdout << n.Stderr;
  const std::string leftover = "sleep " + UniqueSleep(318);
  auto [s, s_ok] = sh("(setsid " + leftover + " >/dev/null 2>&1 &); sleep 0.3; echo started");
  EXPECT_TRUE(s_ok) << s.Stderr;
  for (int i = 0; i < 25 && ProcessWithArgAlive(leftover); ++i) ::usleep(20000);
  if (::geteuid() == 0) {
    // The pids cgroup ends what left the command's session; without one that is a residual.
    EXPECT_FALSE(ProcessWithArgAlive(leftover)) << ProcessesWithArg(leftover);
  }
  for (const auto& line : {ProcessesWithArg(leftover)}) {
    if (!line.empty()) ::kill(std::atoi(line.c_str()), SIGKILL);
  }
  (void)m->Close();
}

}  // namespace
}  // namespace oru::platform::sandbox
