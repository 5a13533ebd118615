#include "platform/sandbox/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "foundation/standard/structured_error.h"
#include "testkit/env_restore.h"
#include "testkit/temp_dir.h"

namespace oru::platform::sandbox {
namespace {

namespace fs = std::filesystem;
namespace standard = foundation::standard;

std::string Code(const base::Result<void>& r) {
  if (r) return "";
  const auto* se = standard::AsStructured(r.error());
  return se ? se->code : r.error().Message();
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.Path());
    fs::create_directories(root_ / "ws");
    ManagerOptions o;
    o.logger = foundation::log::BaseLogger();
    o.unavailable_reason = "no backend in this test";
    m_ = NewSandboxManager(std::move(o));
    auto& p = managed_.permission_profile;
    p.id = standard::kPermissionProfileWorkspace;
    p.enforcement = standard::kSandboxEnforcementManaged;
    p.filesystem.read_roots = {(root_ / "ws").string(), "/usr", "/etc"};
    p.filesystem.write_roots = {(root_ / "ws").string()};
    managed_.approval_policy = standard::kApprovalPolicyNever;
    full_.permission_profile.id = standard::kPermissionProfileDangerFullAccess;
    full_.permission_profile.enforcement = standard::kSandboxEnforcementDisabled;
    full_.permission_profile.filesystem.unrestricted = true;
  }
  ExecRequest Sh(std::string line) {
    ExecRequest r;
    r.Command = "/bin/sh";
    r.Args = {"-c", std::move(line)};
    return r;
  }
  testkit::TempDir dir_{"oru-manager-"};
  fs::path root_;
  std::shared_ptr<SandboxManagerImpl> m_;
  ExecutionPolicySnapshot managed_, full_;
};

TEST_F(ManagerTest, RunsUnconfinedAndFiltersTheEnvironment) {
  testkit::EnvRestore env;
  env.Set("ORU_HOME", "/x/oru");
  env.Set("SECRET_TOKEN", "s");
  env.Set("DISPLAY", ":0");
  ExecRequest r = Sh("echo out; echo err >&2; echo \"$ORU_HOME|$SECRET_TOKEN|$DISPLAY|$MINE\"");
  r.Env = {{"MINE", "m"}};
  std::string streamed;
  r.Stdout = [&](std::string_view s) { streamed += s; };
  ExecResult res;
  ASSERT_TRUE(m_->Run(base::Context::Background(), r, full_, res));
  EXPECT_EQ(res.Stdout, "out\n/x/oru|||m\n");
  EXPECT_EQ(streamed, res.Stdout);
  EXPECT_EQ(res.Stderr, "err\n");
  EXPECT_EQ(res.ExitCode, 0);
  EXPECT_EQ(res.Sandbox, standard::kSandboxNone);

  auto fail = m_->Run(base::Context::Background(), Sh("exit 3"), full_, res);
  EXPECT_FALSE(fail);
  EXPECT_EQ(res.ExitCode, 3);
}

TEST_F(ManagerTest, DenyAskAndDegradedViolations) {
  const auto start = base::Now();
  ExecRequest r = Sh("true");
  r.Dir = "/";
  ExecResult res;
  auto denied = m_->Run(base::Context::Background(), r, managed_, res);
  EXPECT_EQ(Code(denied), "security.permission_denied");
  managed_.approval_policy = standard::kApprovalPolicyOnRequest;
  EXPECT_EQ(Code(m_->Run(base::Context::Background(), r, managed_, res)),
            "security.approval_required");
  auto records = m_->Violations().Since(start);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, kViolationSpawn);
  EXPECT_EQ(records[0].command, "/");

  // Without a backend the policy alone applies; the first such command is reported once.
  ExecRequest ok = Sh("echo fine >&2");
  ok.Dir = (root_ / "ws").string();
  ASSERT_TRUE(m_->Run(base::Context::Background(), ok, managed_, res));
  EXPECT_TRUE(
      res.Stderr.starts_with("fine\n\n<sandbox_violations>\ndegraded kernel sandbox: "
                             "no backend in this test"))
      << res.Stderr;
  ASSERT_TRUE(m_->Run(base::Context::Background(), ok, managed_, res));
  EXPECT_EQ(res.Stderr, "fine\n");

  managed_.permission_profile.require_managed_sandbox = true;
  EXPECT_EQ(Code(m_->Run(base::Context::Background(), ok, managed_, res)), "sandbox.unavailable");
  auto t = m_->Type(managed_);
  ASSERT_FALSE(t);
  m_->MarkUnavailable("other");
  EXPECT_EQ(*m_->UnavailableReason(), "no backend in this test");
}

TEST_F(ManagerTest, TimeoutCancelAndStartErrors) {
  ExecRequest slow = Sh("sleep 5");
  slow.Timeout = std::chrono::milliseconds(100);
  ExecResult res;
  auto timed = m_->Run(base::Context::Background(), slow, full_, res);
  EXPECT_EQ(Code(timed), "process.timeout");

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread stop([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c();
  });
  slow.Timeout = base::Duration(0);
  EXPECT_EQ(Code(m_->Run(ctx, slow, full_, res)), "process.cancelled");
  stop.join();

  ExecRequest missing_dir = Sh("true");
  missing_dir.Dir = (root_ / "nope").string();
  EXPECT_EQ(Code(m_->Run(base::Context::Background(), missing_dir, full_, res)),
            "process.working_directory");
  ExecRequest empty;
  EXPECT_FALSE(m_->Run(base::Context::Background(), empty, full_, res));
  EXPECT_TRUE(m_->Close());
}

// Collects the messages of a logger.
class Messages final : public foundation::log::Handler {
 public:
  bool Enabled(const base::Context&, foundation::log::Level) const override { return true; }
  base::Result<void> Handle(const base::Context&, foundation::log::Record r) override {
    std::lock_guard l(mu);
    messages.push_back(r.message);
    return {};
  }
  std::shared_ptr<Handler> WithAttrs(std::vector<foundation::log::Attr>) override {
    return shared_from_this();
  }
  std::shared_ptr<Handler> WithGroup(std::string_view) override { return shared_from_this(); }
  bool Has(const std::string& m) {
    std::lock_guard l(mu);
    return std::find(messages.begin(), messages.end(), m) != messages.end();
  }
  std::mutex mu;
  std::vector<std::string> messages;
};

// A backend that runs commands unconfined, failing whenever told to.
class FlakyBackend final : public Backend {
 public:
  bool fail = false;
  bool netns = false;
  std::string fingerprint;
  SandboxType Type() const override { return standard::kSandboxLinuxBwrap; }
  std::string Fingerprint() const override { return fingerprint; }
  base::Result<PreparedCommand> Prepare(const ExecRequest& req, const ExecutionPolicySnapshot&,
                                        const ProxyEndpoint&, bool) override {
    if (fail) {
      return standard::NewStructuredError(standard::kErrorClassPermanent, "sandbox.setup_failed",
                                          "no pipes left", standard::kRecoveryPauseUser)
          .ToError();
    }
    PreparedCommand p;
    p.type = standard::kSandboxLinuxBwrap;
    p.argv = {req.Command};
    p.argv.insert(p.argv.end(), req.Args.begin(), req.Args.end());
    p.network_namespace = netns;
    return p;
  }
};

class BrokenPool final : public EgressPool {
 public:
  base::Result<ProxyEndpoint> Ensure(const ExecutionPolicySnapshot&) override {
    return base::Error::New("egress proxy: no port");
  }
  void Close() override {}
};

TEST_F(ManagerTest, SetupFailureFailsOneCommandOnly) {
  auto backend = std::make_shared<FlakyBackend>();
  auto messages = std::make_shared<Messages>();
  ManagerOptions o;
  o.logger = foundation::log::BaseLogger(messages);
  o.backend = backend;
  o.egress = std::make_shared<BrokenPool>();
  auto m = NewSandboxManager(std::move(o));
  ExecRequest ok = Sh("true");
  ok.Dir = (root_ / "ws").string();
  ExecResult res;
  backend->fail = true;
  EXPECT_EQ(Code(m->Run(base::Context::Background(), ok, managed_, res)), "sandbox.setup_failed");
  EXPECT_FALSE(m->UnavailableReason());
  backend->fail = false;
  ASSERT_TRUE(m->Run(base::Context::Background(), ok, managed_, res));
  EXPECT_EQ(res.Sandbox, standard::kSandboxLinuxBwrap);
  // Without a network namespace the command is not network-denied, and the log says so.
  EXPECT_TRUE(messages->Has("egress proxy unavailable; the command's network is not confined"));
  EXPECT_FALSE(messages->Has("egress proxy unavailable; the sandbox stays fully network-denied"));
  backend->netns = true;
  ASSERT_TRUE(m->Run(base::Context::Background(), ok, managed_, res));
  EXPECT_TRUE(messages->Has("egress proxy unavailable; the sandbox stays fully network-denied"));
}

// A passed probe holds in the data folder for a day, for the same policy and backend: a later
// process does not probe again. Another policy, another backend, one that cannot tell what it
// is made with, or a stale pass is probed again.
TEST_F(ManagerTest, PassedProbeIsRememberedPerDataFolder) {
  testkit::EnvRestore env;
  env.Set("ORU_HOME", (root_ / "data").string());
  auto backend = std::make_shared<FlakyBackend>();
  backend->fingerprint = "v1";
  auto probe = [&](const ExecutionPolicySnapshot& policy) {
    ManagerOptions o;
    o.logger = foundation::log::BaseLogger();
    o.backend = backend;
    return NewSandboxManager(std::move(o))->Probe(base::Context::Background(), policy);
  };
  ExecutionPolicySnapshot policy = managed_;
  policy.permission_profile.network.access = standard::kNetworkAccessUnrestricted;
  ASSERT_TRUE(probe(policy));
  backend->fail = true;  // from now on no command can start
  EXPECT_TRUE(probe(policy));

  fs::create_directories(root_ / "ws2");
  ExecutionPolicySnapshot other = policy;
  other.permission_profile.filesystem.write_roots.push_back((root_ / "ws2").string());
  EXPECT_FALSE(probe(other));
  // A folder named with bytes that are not UTF-8 is probed, not remembered, and nothing throws.
  ExecutionPolicySnapshot odd = policy;
  odd.permission_profile.filesystem.write_roots.push_back((root_ / "ws\xff").string());
  backend->fail = false;
  EXPECT_TRUE(probe(odd));
  backend->fail = true;
  EXPECT_FALSE(probe(odd));
  backend->fingerprint = "v2";
  EXPECT_FALSE(probe(policy));
  backend->fingerprint = "";
  EXPECT_FALSE(probe(policy));
  backend->fingerprint = "v1";
  const fs::path stored = root_ / "data" / "sandbox" / "probes.json";
  nlohmann::json passes = nlohmann::json::parse(std::ifstream(stored));
  for (auto& [key, stamp] : passes.items()) {
    stamp = base::FormatRFC3339Nano(base::Now() - std::chrono::hours(25));
  }
  std::ofstream(stored) << passes.dump();
  EXPECT_FALSE(probe(policy));
}

// Detection still running at start-up is asked once, when a command or a question first needs
// its answer; finding nothing marks the sandbox unavailable then.
TEST_F(ManagerTest, DetectionIsTakenWhenFirstNeeded) {
  for (bool found : {true, false}) {
    int asked = 0;
    ManagerOptions o;
    o.logger = foundation::log::BaseLogger();
    o.detect = [&] {
      ++asked;
      return std::make_pair(found ? std::shared_ptr<Backend>(std::make_shared<FlakyBackend>())
                                  : nullptr,
                            std::string("no bwrap here"));
    };
    auto m = NewSandboxManager(std::move(o));
    EXPECT_EQ(asked, 0);
    ASSERT_TRUE(m->Type(full_));  // no managed enforcement: no backend wanted
    EXPECT_EQ(asked, 0);
    auto t = m->Type(managed_);
    ExecRequest ok = Sh("true");
    ok.Dir = (root_ / "ws").string();
    ExecResult res;
    ASSERT_TRUE(m->Run(base::Context::Background(), ok, managed_, res));
    EXPECT_EQ(asked, 1);
    if (found) {
      EXPECT_EQ(*t, standard::kSandboxLinuxBwrap);
      EXPECT_FALSE(m->UnavailableReason());
      EXPECT_EQ(res.Sandbox, standard::kSandboxLinuxBwrap);
      // An answer given before stands no longer once the sandbox is marked unavailable.
      m->MarkUnavailable("gone");
      EXPECT_EQ(m->Type(managed_).value_or(SandboxType()), standard::kSandboxNone);
    } else {
      EXPECT_EQ(*t, standard::kSandboxNone);
      EXPECT_EQ(m->UnavailableReason().value_or(""), "no bwrap here");
    }
  }
}

TEST(Warnings, MaskedWithoutInjectHosts) {
  class Pool final : public EgressPool {
   public:
    base::Result<ProxyEndpoint> Ensure(const ExecutionPolicySnapshot&) override {
      return ProxyEndpoint{};
    }
    void Close() override {}
    std::vector<std::string> MaskedWithoutInjectHosts() const override { return {"API_KEY"}; }
  };
  ManagerOptions o;
  o.logger = foundation::log::BaseLogger();
  o.egress = std::make_shared<Pool>();
  auto m = NewSandboxManager(std::move(o));
  auto w = m->Warnings();
  ASSERT_GE(w.size(), 3u);
  EXPECT_EQ(w[0].check, "backend");
  EXPECT_EQ(w[1].check, "credentials");
  EXPECT_TRUE(w[1].warning.starts_with("API_KEY is masked but no inject_hosts is configured"));
  EXPECT_EQ(w[2].check, "network-fence");
}

TEST(ProxyEnvironment, Variables) {
  auto env = ProxyEnvironmentVariables(8080, "/t/ca.pem", "abc");
  EXPECT_EQ(env["HTTPS_PROXY"], "http://oru:abc@127.0.0.1:8080");
  EXPECT_EQ(env["NO_PROXY"], "localhost,127.0.0.1,::1");
  EXPECT_EQ(env["SSL_CERT_FILE"], "/t/ca.pem");
  auto bare = ProxyEnvironmentVariables(1, "", "");
  EXPECT_EQ(bare["http_proxy"], "http://127.0.0.1:1");
  EXPECT_EQ(bare.count("SSL_CERT_FILE"), 0u);
}

}  // namespace
}  // namespace oru::platform::sandbox
