/*
 * Drives the a2a commands by argument list and checks the exit code, the text they print and the
 * calls they make on the A2A service. The service is a fake that answers from plain fields; a test
 * sets those fields, runs a command, then reads one shared call list. The fixture hands the
 * commands the same object the test holds, so a field changed between two runs takes effect in the
 * next one. Calls pile up for the length of a test, so checks look at the last entry, search the
 * list or clear it first. Fields set for an earlier step stay in force until they are overwritten.
 */
#include "cmd/manage/a2a.h"

#include <filesystem>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/gofmt.h"
#include "cmd/manage/internal/command_test_base.h"

namespace oru::cmd::manage {
namespace {

namespace fs = std::filesystem;
namespace config = foundation::config;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The A2A subsystem as canned answers; every call is written to one list.
class FakeA2A : public A2AServices {
 public:
  A2ANodeIdentity identity{"node-7", std::string(32, '\0')};
  // When one of the optional errors is set, it replaces the canned answer of its method. The call
  // is recorded first, so a test can still see that a failing call was made and with what.
  std::optional<base::Error> identity_error;
  A2AStatus status;
  A2ARegistryResult registry;
  // Returned for any target, so the probe tests see this address even when they pass another one.
  std::string endpoint = "http://peer.test:9000";
  std::optional<base::Error> resolve_error;
  A2ACardResult card;
  std::vector<A2ATask> tasks;
  std::vector<std::string> calls;
  // Runs inside StartA2AHost before the host is returned, which lets a test end the context at a
  // known point without a second thread.
  std::function<void()> on_host_start;
  std::optional<base::Error> host_error;

  base::Result<A2ANodeIdentity> Identity(const base::Context&,
                                         const std::optional<config::SecretRef>& key_ref,
                                         const std::vector<std::string>& revoked,
                                         config::SecretResolver&) override {
    // Joins the revoked keys with commas and writes "none" for an absent reference: no reference
    // and no keys give "identity none revoked=", an env reference with k1 and k2 gives "identity
    // env revoked=k1,k2".
    std::string joined;
    for (const auto& k : revoked) joined += (joined.empty() ? "" : ",") + k;
    calls.push_back("identity " + (key_ref ? key_ref->Source.String() : "none") +
                    " revoked=" + joined);
    if (identity_error) return *identity_error;
    return identity;
  }
  A2AStatus StatusFrom(const std::string& home, const std::string& work_dir,
                       const config::A2AConfig&) override {
    calls.push_back("status " + home + " " + work_dir);
    return status;
  }
  A2ARegistryResult Registry(const base::Context& ctx, const std::vector<std::string>& urls,
                             const std::string& token) override {
    // front() needs at least one address, so the command has to deal with an empty list before
    // calling. The " limited" suffix appears only when the context carries a deadline, which is
    // how a test sees that the lookup is bounded in time.
    calls.push_back("registry " + urls.front() + " token=" + token +
                    (ctx.Deadline() ? " limited" : ""));
    return registry;
  }
  base::Result<std::string> ResolveEndpoint(const base::Context&,
                                            const std::vector<std::string>& urls,
                                            const std::string& token,
                                            const std::string& target) override {
    // Records the number of addresses, not their text; an empty token leaves "token= " followed by
    // the target.
    calls.push_back("resolve " + std::to_string(urls.size()) + " token=" + token + " " + target);
    if (resolve_error) return *resolve_error;
    return endpoint;
  }
  A2ACardResult Fetch(const base::Context&, const std::string& at) override {
    calls.push_back("fetch " + at);
    // Works on a copy, so the canned card stays without an address and each answer carries the one
    // it was asked for.
    A2ACardResult r = card;
    r.URL = at;
    return r;
  }
  base::Result<std::vector<A2ATask>> ReadTasks(const std::string& path) override {
    calls.push_back("tasks " + path);
    return tasks;
  }
  base::Result<std::unique_ptr<start::A2AHost>> StartA2AHost(
      const base::Context&, app::App&, const start::A2AHostOptions& o) override {
    calls.push_back(
        fmt::format("host listen={} token={} force={}", o.Listen, o.TokenFile, o.Force));
    // A refused start returns before any host exists, so no shutdown entry can follow it in the
    // list.
    if (host_error) return *host_error;
    struct host : start::A2AHost {
      explicit host(FakeA2A& f) : f(f) {}
      base::Result<void> Shutdown(const base::Context& ctx) override {
        // Tells apart a context that is still live from one that has already ended. A command that
        // passed its own interrupted context on to Shutdown would leave "shutdown (ended context)"
        // and fail the serve test.
        f.calls.push_back(ctx.Done() ? "shutdown (ended context)" : "shutdown");
        return base::Ok();
      }
      // The host refers to the fake without owning it. The fixture's shared pointer keeps the fake
      // alive while the command holds the host.
      FakeA2A& f;
    };
    // The hook comes after the error check, so it runs only for a start that succeeds.
    if (on_host_start) on_host_start();
    return std::make_unique<host>(*this);
  }
};

class A2ACommands : public CommandTest {
 protected:
  // Clearing with_service_ binds a null service in place of the fake; the last test uses this to
  // see the commands without one.
  Services Bound() override { return Services{.A2A = with_service_ ? fake_ : nullptr}; }
  std::string Home() const { return env_->OruHome().string(); }

  std::shared_ptr<FakeA2A> fake_ = std::make_shared<FakeA2A>();
  bool with_service_ = true;
};

TEST_F(A2ACommands, Identity) {
  const std::string zero_key_text =
      "node_id     node-7\nfingerprint 66687aadf862bd77\nkey source  keyring (oru/a2a-identity)\n";
  // With no configuration the key reference is absent, and the key source line names the key-ring
  // entry instead.
  RunSteps({{{"a2a", "identity"}, "", zero_key_text, "", 0}});
  Config(
      "a2a:\n  identity:\n    key_ref: {source: env, key: NODE_KEY}\n    revoked_keys: [k1, k2]\n");
  // The same key gives the same fingerprint whichever source it came from; only the key source
  // line changes. The JSON form splits that line into key_source and key_target and adds the
  // public key in base64.
  RunSteps({
      {{"a2a", "identity"},
       "",
       "node_id     node-7\nfingerprint 66687aadf862bd77\nkey source  env (NODE_KEY)\n",
       "",
       0},
      {{"a2a", "identity", "--format", "json"},
       "",
       "{\n  \"fingerprint\": \"66687aadf862bd77\",\n  \"key_source\": \"env\",\n"
       "  \"key_target\": \"NODE_KEY\",\n  \"node_id\": \"node-7\",\n"
       "  \"public_key\": \"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\"\n}\n",
       "",
       0},
  });
  EXPECT_THAT(fake_->calls, ElementsAre("identity none revoked=", "identity env revoked=k1,k2",
                                        "identity env revoked=k1,k2"));

  // --config stands alone: the user's file plays no part.
  std::ofstream(work_ / "alone.yaml") << "a2a: {identity: {key_ref: {source: file, path: /k}}}\n";
  // The error lets this step check the failure path and the recorded call together: the message
  // goes to the error stream and nothing is printed before it.
  fake_->identity_error = base::Error::New("a2a: resolve identity: denied");
  RunSteps({
      {{"a2a", "identity", "--config", "alone.yaml"},
       "",
       "",
       "error: a2a: resolve identity: denied\n",
       1},
  });
  // A named file that does not exist is an error, not a fall back to the defaults, and the message
  // gives the full path under the working folder.
  auto missing = Run({"a2a", "identity", "--config", "missing.yaml"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_THAT(missing.err, ::testing::StartsWith("error: failed to read config file " +
                                                 (work_ / "missing.yaml").string() + ": "));
  // The last call still belongs to alone.yaml, so the run with the missing file stopped before it
  // reached the service. The empty revoked list shows that k1 and k2 from the user's file were not
  // merged in.
  EXPECT_EQ(fake_->calls.back(), "identity file revoked=");
}

TEST_F(A2ACommands, StatusText) {
  // An untouched status prints "-" for each empty text or list. The tasks, downgrade and pending
  // lines are left out altogether when there is nothing to tell.
  RunSteps({{{"a2a", "status"},
             "",
             "node_id       -\n"
             "client        enabled=false tool_registered=false\n"
             "server        enabled=false running=false stale=false listen=-\n"
             "registry      publish=false discover=false revision=0\n"
             "  discover    -\n"
             "  publish     -\n"
             "identity      - (-) exists=false\n"
             "peers         0\n",
             "",
             0}});
  EXPECT_EQ(fake_->calls.back(), "status " + Home() + " " + work_.string());

  A2AStatus& s = fake_->status;
  s.NodeID = "node-7";
  s.ClientEnabled = s.ServerEnabled = s.ServerRunning = s.Publish = s.IdentityExists = true;
  s.ServerListening = "127.0.0.1:8443";
  s.RegistryRevision = 4;
  s.DiscoverURLs = {"http://r1", "http://r2"};
  s.PublishURLs = {"http://r1"};
  s.IdentitySource = "keyring";
  s.IdentityTarget = "oru/a2a-identity";
  s.Peers = {{.ID = "p1"}, {.ID = "p2"}};
  // The values follow the field order open, completed, failed, canceled. Four different numbers
  // make a swapped pair show up in the tasks line.
  s.Tasks = A2ATaskCounts{1, 2, 3, 4};
  // Each downgrade gets a line of its own, while the pending restarts are joined with commas on a
  // single line.
  s.Downgrades = {"a2a.registry.discover requires urls", "other"};
  s.PendingRestart = {"a2a.server.listen", "a2a.server.tls"};
  // Holds one key on purpose different from the full record: the JSON output must be this value as
  // it stands, not something rebuilt from the fields set above.
  s.JSON = {{"node_id", "node-7"}};
  RunSteps({
      {{"a2a", "status"},
       "",
       "node_id       node-7\n"
       "client        enabled=true tool_registered=false\n"
       "server        enabled=true running=true stale=false listen=127.0.0.1:8443\n"
       "registry      publish=true discover=false revision=4\n"
       "  discover    http://r1,http://r2\n"
       "  publish     http://r1\n"
       "identity      keyring (oru/a2a-identity) exists=true\n"
       "peers         2\n"
       "tasks         open=1 completed=2 failed=3 canceled=4\n"
       "downgrade     a2a.registry.discover requires urls\n"
       "downgrade     other\n"
       "pending       a2a.server.listen,a2a.server.tls\n",
       "",
       0},
      {{"a2a", "status", "--format", "json"}, "", "{\n  \"node_id\": \"node-7\"\n}\n", "", 0},
  });
}

TEST_F(A2ACommands, PeersAndTheRegistry) {
  // An empty peer list prints a notice that inbound peers are denied by default. A registry
  // without addresses is reported as unreachable, yet the command still ends with 0.
  RunSteps({{{"a2a", "peers"},
             "",
             "ACL 为空：默认拒绝所有入站 peer\n"
             "registry      unreachable: no registry url is configured\n",
             "",
             0}});
  {
    auto o = Run({"a2a", "peers", "--format", "json"});
    ASSERT_EQ(o.code, 0) << o.err;
    auto j = nlohmann::json::parse(o.out);
    EXPECT_EQ(j["peers"], nlohmann::json::array());
    EXPECT_EQ(j["registry"]["reachable"], false);
    EXPECT_EQ(j["registry"]["urls"], nlohmann::json::array());
    EXPECT_EQ(j["registry"]["error"], "no registry url is configured");
    // The time of the check changes from run to run, so only its format is tested.
    EXPECT_TRUE(base::ParseRFC3339(j["registry"]["checkedAt"].get<std::string>()));
  }
  // With no address configured the command writes the registry result itself and makes no registry
  // call; the fake's front() relies on that.
  EXPECT_TRUE(std::none_of(fake_->calls.begin(), fake_->calls.end(),
                           [](const std::string& c) { return c.starts_with("registry"); }));

  // The lookup addresses and token win over the shared ones.
  Config(
      "a2a:\n  registry:\n    urls: [http://shared]\n    discover_urls: [http://lookup]\n"
      "    token_ref: {source: env, key: SHARED_TOKEN}\n"
      "    discover_token_ref: {source: env, key: LOOKUP_TOKEN}\n");
  // The blanks and the line break around the secret must be gone by the time the token reaches the
  // registry call below.
  env_->Set("LOOKUP_TOKEN", "  s3cret \n");
  // The second peer has neither trust nor skills, which covers the "-" placeholders beside a fully
  // filled row.
  fake_->status.Peers = {{.ID = "peer-one", .Trust = "trusted", .Skills = {"a", "b"}},
                         {.ID = "peer-two"}};
  fake_->registry.Reachable = true;
  fake_->registry.Agents = nlohmann::json::array({{{"id", "x"}}, {{"id", "y"}}});
  fake_->registry.Generation = 9;
  RunSteps({{{"a2a", "peers"},
             "",
             "peer-one                     trust=trusted   skills=a,b\n"
             "peer-two                     trust=-         skills=-\n"
             "registry      reachable agents=2 generation=9\n",
             "",
             0}});
  // One entry proves three things: discover_urls was used instead of urls, the token came from
  // discover_token_ref and was trimmed, and the context had a deadline.
  EXPECT_EQ(fake_->calls.back(), "registry http://lookup token=s3cret limited");

  fake_->registry = {.URLs = {"http://lookup"}, .Error = "dial tcp: refused"};
  // SHARED_TOKEN is not tried in its place: a lookup token that cannot be resolved ends the
  // command with an error naming the variable, before the peer list is printed.
  env_->Unset("LOOKUP_TOKEN");
  auto unresolved = Run({"a2a", "peers"});
  EXPECT_EQ(unresolved.code, 1);
  EXPECT_THAT(unresolved.err, ::testing::StartsWith("error: "));
  EXPECT_THAT(unresolved.err, HasSubstr("LOOKUP_TOKEN"));
  EXPECT_EQ(unresolved.out, "");
}

TEST_F(A2ACommands, ProbeOwnGatewayAndPeers) {
  fake_->card = {.Reachable = true,
                 .StatusCode = 200,
                 .DurationMs = 12,
                 .Name = "oru/host",
                 .Version = "1.0",
                 .Interfaces = {"http://h/a2a (JSONRPC)", "http://h/rest (HTTP+JSON)"},
                 .Skills = {"chat", "code"}};
  // The state has no running gateway and no listen address, so the message asks the user to start
  // serve and shows "-" for the address.
  const std::string not_running =
      "error: 本机网关未运行：先执行 oru a2a serve（配置的监听地址 -）\n";
  RunSteps({{{"a2a", "probe", "Self"}, "", "", not_running, 1}});

  fake_->status.NodeID = "node-7";
  fake_->status.Gateway = {.Running = true, .Listen = " 127.0.0.1:8443 "};
  const std::string good =
      "endpoint      http://127.0.0.1:8443\n"
      "reachable     true (status=200, 12ms)\n"
      "card          oru/host 1.0\n"
      "interfaces    http://h/a2a (JSONRPC), http://h/rest (HTTP+JSON)\n"
      "skills        chat, code\n";
  // Each of these names means this node: the fixed words, trimmed and in any letter case as "Self"
  // and "LOCAL" show, and the node's own id.
  RunSteps({
      {{"a2a", "probe", " localhost "}, "", good, "", 0},
      {{"a2a", "probe", "本机"}, "", good, "", 0},
      {{"a2a", "probe", "node-7"}, "", good, "", 0},
  });
  // The advertised address wins over the listen address, which is still set from the step before.
  fake_->status.Gateway.AdvertiseURL = "https://me.example";
  RunSteps({{{"a2a", "probe", "LOCAL"},
             "",
             "endpoint      https://me.example\nreachable     true (status=200, 12ms)\n"
             "card          oru/host 1.0\n"
             "interfaces    http://h/a2a (JSONRPC), http://h/rest (HTTP+JSON)\n"
             "skills        chat, code\n",
             "",
             0}});
  // Running without either address is a separate error from not running, since starting serve
  // again would not help; the message points at the state file.
  fake_->status.Gateway = {.Running = true};
  RunSteps({{{"a2a", "probe", "self"},
             "",
             "",
             "error: 本机网关在运行，但状态文件没有记录监听地址；检查 ~/.oru/a2a/serve.json\n",
             1}});
  // The own-node names, including the failing ones, were settled from the status alone.
  EXPECT_TRUE(std::none_of(fake_->calls.begin(), fake_->calls.end(),
                           [](const std::string& c) { return c.starts_with("resolve"); }));

  // Anything else goes through the registry; a node id in other letters is not this node.
  Config("a2a: {registry: {urls: [http://r]}}\n");
  // The card was fetched with status 200, but it has problems. Those alone make the exit code 1,
  // and the empty name and version print as "-".
  fake_->card = {.Reachable = true,
                 .StatusCode = 200,
                 .Problems = {"card has no name", "card declares no JSONRPC interface"}};
  RunSteps({{{"a2a", "probe", "NODE-7"},
             "",
             "endpoint      http://peer.test:9000\nreachable     true (status=200, 0ms)\n"
             "card          - -\nproblem       card has no name\n"
             "problem       card declares no JSONRPC interface\n",
             "",
             1}});
  // No discover_urls are set here, so the single shared address is passed on; without a token
  // reference the token is empty. The target keeps its letters as typed.
  EXPECT_THAT(fake_->calls, ::testing::Contains("resolve 1 token= NODE-7"));
  // A failed fetch still prints the whole report on the output stream, with the cause on its own
  // error line, and ends with 1.
  fake_->card = {.StatusCode = 0, .DurationMs = 5, .Error = "dial tcp: refused"};
  RunSteps({{{"a2a", "probe", "http://x"},
             "",
             "endpoint      http://peer.test:9000\nreachable     false (status=0, 5ms)\n"
             "card          - -\nerror         dial tcp: refused\n",
             "",
             1}});
  // When no endpoint is found there is nothing to report on, so only the error stream gets text.
  fake_->resolve_error = base::Error::New("peer has no JSONRPC endpoint");
  RunSteps({{{"a2a", "probe", "node-9"}, "", "", "error: peer has no JSONRPC endpoint\n", 1}});
}

TEST_F(A2ACommands, TasksKeepTheNewestAndCountThem) {
  // No tasks is a normal state, not a failure. The JSON form keeps its full shape, with zero
  // counts and an empty array.
  RunSteps({{{"a2a", "tasks"}, "", "暂无任务记录（serve 尚未写入 ~/.oru/a2a/tasks.db）\n", "", 0},
            {{"a2a", "tasks", "--format", "json"},
             "",
             "{\n  \"stats\": {\n    \"canceled\": 0,\n    \"completed\": 0,\n    \"failed\": 0,\n"
             "    \"open\": 0\n  },\n  \"tasks\": []\n}\n",
             "",
             0}});
  EXPECT_EQ(fake_->calls.back(), "tasks " + (env_->OruHome() / "a2a/tasks.db").string());

  // The configuration is not read at all.
  Config("a2a: [not a mapping\n");
  // 25 tasks cycle through five states, so each state occurs five times. The last two both count
  // as open.
  const char* states[] = {"completed", "failed", "canceled", "working", "submitted"};
  for (int i = 0; i < 25; ++i) {
    fake_->tasks.push_back({.TaskID = fmt::format("task-{:02}", i),
                            .State = states[i % 5],
                            .PeerID = i == 0 ? "peer" : "",
                            .Error = i == 1 ? "boom" : "",
                            .TraceURL = i == 0 ? "http://trace/0" : "",
                            .JSON = {{"task_id", i}}});
  }
  fake_->tasks[0].Profile = "coder";
  std::ostringstream want;
  // The first two rows cover the optional parts: a trace line, an error line, and "-" for an
  // absent profile or peer.
  want << "task-00                              completed        coder              peer\n"
          "  trace: http://trace/0\n"
          "task-01                              failed           -                  -\n"
          "  error: boom\n";
  // Without --limit only 20 of the 25 are printed, in the order the service gave them.
  for (int i = 2; i < 20; ++i) {
    want << fmt::format("task-{:02}                              {:<16} -                  -\n", i,
                        states[i % 5]);
  }
  // The counts cover the printed tasks only: 20 tasks hold four of each state, and working plus
  // submitted make open=8.
  want << "open=8 completed=4 failed=4 canceled=4\n";
  RunSteps({{{"a2a", "tasks"}, "", want.str(), "", 0}});

  // A limit of 0 means no limit, so all 25 tasks are printed and counted: open is 5 + 5 = 10 and
  // the others are 5 each.
  auto all = Run({"a2a", "tasks", "--limit", "0", "--format", "json"});
  ASSERT_EQ(all.code, 0) << all.err;
  auto j = nlohmann::json::parse(all.out);
  EXPECT_EQ(j["tasks"].size(), 25u);
  // Each array entry is the record's own JSON, not a form built from the other fields.
  EXPECT_EQ(j["tasks"][24], nlohmann::json({{"task_id", 24}}));
  EXPECT_EQ(j["stats"],
            nlohmann::json({{"open", 10}, {"completed", 5}, {"failed", 5}, {"canceled", 5}}));

  // The counter-check: the same broken file stops status, so tasks succeeded because it does not
  // depend on the configuration.
  auto status = Run({"a2a", "status"});
  EXPECT_EQ(status.code, 1);
  EXPECT_THAT(status.err, ::testing::StartsWith("error: "));
}

TEST_F(A2ACommands, ServeRunsTheGatewayUntilInterrupted) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The interrupt arrives while the host is starting, so serve finds its context ended as soon as
  // it holds the host and the test needs no waiting.
  fake_->on_host_start = [cancel = cancel] { cancel(); };
  auto run = [&](std::vector<std::string> args) {
    Outcome o = Run(args, "", ctx);
    return std::pair{o.code, o.err};
  };
  auto served = run({"a2a", "serve", "--listen", "127.0.0.1:9", "--token-file", "/t", "--force"});
  EXPECT_EQ(served, (std::pair{0, std::string()}));
  // An interrupt is a normal end with code 0 and no error text. The host is shut down once, with a
  // context that is still live.
  EXPECT_THAT(fake_->calls, ElementsAre("host listen=127.0.0.1:9 token=/t force=true", "shutdown"));

  fake_->calls.clear();
  // The context has already ended from the first run, yet the command still asks for a host, so
  // the refusal is what it reports. No shutdown follows because no host was handed over.
  fake_->host_error =
      base::Error::New("a2a.server.enabled=false：拒绝启动；如需临时回环调试，使用 --force");
  EXPECT_EQ(
      run({"a2a", "serve"}),
      (std::pair{
          1, std::string(
                 "error: a2a.server.enabled=false：拒绝启动；如需临时回环调试，使用 --force\n")}));
  EXPECT_THAT(fake_->calls, ElementsAre("host listen= token= force=false"));

  // host_error is still set, so the different message shows that the command failed while building
  // the application, before asking for a host.
  auto broken = run({"a2a", "serve", "--config", "missing.yaml"});
  EXPECT_EQ(broken.first, 1);
  EXPECT_THAT(broken.second, ::testing::StartsWith("error: 启动会话运行时失败: "));
}

TEST_F(A2ACommands, WithoutTheServiceEachCommandSaysSo) {
  with_service_ = false;
  // The first list spells out its type because the bare braced lists after it give the compiler
  // nothing to deduce the element type from.
  for (std::vector<std::string> args : {std::vector<std::string>{"a2a", "serve"},
                                        {"a2a", "identity"},
                                        {"a2a", "status"},
                                        {"a2a", "peers"},
                                        {"a2a", "probe", "self"},
                                        {"a2a", "tasks"}}) {
    // Only the first two words name the command in the message; the "self" that probe takes as its
    // target is not part of it.
    const std::string key = args[0] + " " + args[1];
    RunSteps(
        {{args, "", "",
          "error: " + key + ": the A2A networking service is not available in this build\n", 1}});
  }
}

}  // namespace
}  // namespace oru::cmd::manage
