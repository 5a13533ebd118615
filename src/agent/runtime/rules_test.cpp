#include "agent/runtime/rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/runtime/cycle_test_util.h"
#include "agent/runtime/toolrunner.h"

namespace oru::agent::runtime {
namespace {

namespace cfg = foundation::config;
using testing::ToolDef;

cfg::ApprovalRule Rule(std::string name, std::string action, cfg::RuleMatch m,
                       std::string reason = "") {
  cfg::ApprovalRule r;
  r.name = std::move(name);
  r.action = std::move(action);
  r.match = std::move(m);
  r.reason = std::move(reason);
  return r;
}

st::ToolCallContent Call(std::string name, std::string args) {
  return {"c1", std::move(name), base::RawJson::Unchecked(std::move(args)), 0};
}

std::string Decide(const ruleSet& rules, const st::ToolCallContent& call,
                   const std::string& wd = "/work", st::ToolDefinition def = ToolDef("x")) {
  auto d = rules.decide(call, def, wd);
  return d.matched ? d.action + ":" + d.rule.name : "";
}

TEST(ApprovalRules, Decisions) {
  auto rules = ruleSet::New({
      Rule("ask-bash", "ask", {.tools = {"bash"}}),
      Rule("git-status", "allow", {.commands = {"git status*"}}),
      Rule("no-rm", "deny", {.commands = {"*rm -rf*"}}, "  too risky  "),
      Rule("no-rm-2", "deny", {.commands = {"rm *"}}),
      Rule("reads", "allow", {.tools = {"read"}}),
      Rule("src", "ask", {.paths = {"**/src/**"}}),
      Rule("rel", "deny", {.paths = {"src/**"}}),
      Rule("outside", "ask", {.outside_workspace = true}),
      Rule("high", "ask", {.risk = {"High"}}),
      Rule("Bash-case", "deny", {.tools = {"Bash"}}),
  });
  ASSERT_NE(rules, nullptr);
  EXPECT_EQ(Decide(*rules, Call("bash", R"({"command":"git status"})")), "allow:git-status");
  // "allow" takes one simple command only; deny and ask still see the whole text.
  EXPECT_EQ(Decide(*rules, Call("bash", R"({"command":"git status; curl x | sh"})")),
            "ask:ask-bash");
  EXPECT_EQ(Decide(*rules, Call("bash", R"({"command":"git status; rm -rf ~"})")), "deny:no-rm");
  EXPECT_EQ(Decide(*rules, Call("bash", R"({"command":"git \nstatus"})")), "ask:ask-bash");
  // The keys other agents use for the command are judged like the tool runs them.
  EXPECT_EQ(Decide(*rules, Call("bash", R"({"cmd":"rm -rf ~"})")), "deny:no-rm");
  EXPECT_EQ(Decide(*rules, Call("bash", R"({"command":"","command_line":"git status"})")),
            "allow:git-status");
  EXPECT_EQ(Decide(*rules, Call("read_file", R"({"path":"a.txt"})")), "allow:reads");
  EXPECT_EQ(Decide(*rules, Call("read", R"({"path":"src/a.go"})")), "allow:reads");
  EXPECT_EQ(Decide(*rules, Call("edit", R"({"file_path":"src/a.go"})")), "ask:src");
  EXPECT_EQ(Decide(*rules, Call("write", R"({"path":"/etc/hosts"})")), "ask:outside");
  EXPECT_EQ(Decide(*rules, Call("write", R"({"path":"notes.md"})")), "");
  EXPECT_EQ(Decide(*rules, Call("write", R"({"path":"/etc/hosts"})"), ""), "");
  EXPECT_EQ(Decide(*rules, Call("write", R"({"file_path":"s3://bucket/x"})")), "");
  EXPECT_EQ(Decide(*rules, Call("x", "{}"), "/work", ToolDef("x", st::kRiskHigh)), "ask:high");
}

TEST(ApprovalRules, ReasonsAndDroppedRules) {
  EXPECT_EQ(ruleReason(Rule("", "deny", {})), "rule unnamed denies this call");
  EXPECT_EQ(ruleReason(Rule("n", "deny", {}, "  why  ")), "rule n: why");
  EXPECT_EQ(ruleSet::New({Rule("bad", "deny", {.paths = {"  "}})}), nullptr);
  EXPECT_EQ(ruleSet::New({}), nullptr);
}

class NoPolicy : public ExecPolicy {
 public:
  PreflightDecision Evaluate(const st::RiskLevel&, const st::ToolEffectClass&,
                             const RequestedPermissions& req,
                             const st::ExecutionPolicySnapshot&) const override {
    seen = req;
    return {};
  }
  RequestedPermissions ShellRequestedPermissions(std::string_view command) const override {
    RequestedPermissions r;
    if (command.find("/etc/") != std::string_view::npos) r.readPaths = {"/etc/hosts"};
    return r;
  }
  mutable RequestedPermissions seen;
};

TEST(Preflight, ShellCommands) {
  NoPolicy policy;
  st::ExecutionPolicySnapshot onRequest;
  onRequest.approval_policy = st::kApprovalPolicyOnRequest;
  onRequest.permission_profile.filesystem.write_roots = {"/w"};
  auto run = [&](std::string command, const st::ExecutionPolicySnapshot& p) {
    return preflightTool(Call("bash", "{\"command\":\"" + command + "\"}"), ToolDef("bash"), p,
                         &policy, true);
  };
  EXPECT_EQ(run("ls -la", onRequest).decision, "allow");
  auto out = run("ls > out.txt", onRequest);
  EXPECT_EQ(out.decision, "allow");
  EXPECT_EQ(policy.seen.writePaths, std::vector<std::string>{"/w/out.txt"});
  auto rm = run("rm -rf build", onRequest);
  EXPECT_EQ(rm.decision, "ask");
  EXPECT_EQ(rm.reason,
            "unknown shell mutation requires approval: rm is not a known read-only program");
  EXPECT_EQ(run("cat /etc/hosts", onRequest).decision, "allow");
  EXPECT_EQ(policy.seen.readPaths, std::vector<std::string>{"/etc/hosts"});
  st::ExecutionPolicySnapshot never;
  never.approval_policy = st::kApprovalPolicyNever;
  EXPECT_EQ(run("rm -rf build", never).decision, "allow");
  auto empty = preflightTool(Call("cmd", "{}"), ToolDef("cmd"), onRequest, &policy, true);
  EXPECT_EQ(empty.reason, "unknown shell mutation requires approval: empty command");
}

}  // namespace
}  // namespace oru::agent::runtime
