#include "tools/sessiontools/sessiontools.h"

#include <gtest/gtest.h>

#include "foundation/standard/commands.h"
#include "foundation/standard/structured_error.h"

namespace oru::tools::sessiontools {
namespace {

class Named : public sd::Tool {
 public:
  explicit Named(std::string n) { def.name = std::move(n); }
  sd::ToolDefinition Definition() const override { return def; }
  base::Result<sd::ToolResult> Execute(const base::Context&, const sd::ToolRequest&) override {
    return sd::ToolResult{};
  }
  sd::ToolDefinition def;
};

TEST(SessionTools, RegisterResolveUnregister) {
  Registry reg([](std::string_view n) { return n == "Read"; });
  sd::SessionID a("a"), b("b");
  EXPECT_EQ(reg.Register(sd::SessionID(), std::make_shared<Named>("x")).error().Message(),
            "a session tool needs the session it belongs to");
  EXPECT_EQ(reg.Register(a, nullptr).error().Message(), "a session tool needs an implementation");
  EXPECT_EQ(reg.Register(a, std::make_shared<Named>("")).error().Message(),
            "a session tool needs a name");
  EXPECT_EQ(reg.Register(a, std::make_shared<Named>("Read")).error().Message(),
            "tool \"Read\" is already part of this session's tools");
  auto off = reg.Register(a, std::make_shared<Named>("capture"));
  ASSERT_TRUE(off);
  EXPECT_EQ(reg.Register(a, std::make_shared<Named>("capture")).error().Message(),
            "session a already has a tool named \"capture\"");
  auto other = reg.Register(b, std::make_shared<Named>("capture"));
  ASSERT_TRUE(other);
  ASSERT_TRUE(reg.Register(a, std::make_shared<Named>("alpha")));
  auto defs = reg.Definitions(a);
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0].name, "alpha");
  EXPECT_NE(reg.Resolve(a, "capture"), nullptr);

  (*off)();
  (*off)();
  EXPECT_EQ(reg.Resolve(a, "capture"), nullptr);
  EXPECT_NE(reg.Resolve(b, "capture"), nullptr);
  (*other)();
  EXPECT_TRUE(reg.Definitions(b).empty());
  // A fresh registration of the same name works once the old one went.
  EXPECT_TRUE(reg.Register(a, std::make_shared<Named>("capture")));
}

class Jobs : public AgentJobManager {
 public:
  base::Result<void> TrackAgent(const base::Context&, const sd::ProcessState& s,
                                std::string_view note) override {
    tracked = s;
    last_note = note;
    return base::Ok();
  }
  std::optional<std::string> AgentSession(const sd::SessionID& child) override {
    if (tracked && tracked->agent_session == child && !finished) return tracked->id;
    return std::nullopt;
  }
  void FinishAgent(const base::Context&, std::string_view, std::string_view note) override {
    finished = true;
    last_note = note;
  }
  std::optional<sd::ProcessState> tracked;
  bool finished = false;
  std::string last_note;
};

TEST(AgentJobs, TrackAndFinish) {
  auto ctx = base::Context::Background();
  EXPECT_EQ(AgentJobs(nullptr)
                .TrackAgent(ctx, sd::SessionID("p"), sd::SessionID("c"), "go")
                .error()
                .Message(),
            "the process manager is unavailable");
  auto jobs = std::make_shared<Jobs>();
  AgentJobs agents(jobs);
  auto id = agents.TrackAgent(ctx, sd::SessionID("p"), sd::SessionID("c"), "review");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->front(), 'a');
  EXPECT_EQ(jobs->tracked->status, sd::kProcessStatusRunning);
  EXPECT_EQ(jobs->tracked->session_id, sd::SessionID("p"));
  agents.FinishAgent(ctx, sd::SessionID("other"), "x");
  EXPECT_FALSE(jobs->finished);
  agents.FinishAgent(ctx, sd::SessionID("c"), "done");
  EXPECT_TRUE(jobs->finished);
  EXPECT_EQ(jobs->last_note, "done");
}

class Commands : public CommandExecutor {
 public:
  base::Result<sd::CommandAck> Execute(const base::Context&,
                                       const sd::CommandEnvelope& c) override {
    seen = c;
    return ack;
  }
  sd::CommandEnvelope seen;
  sd::CommandAck ack;
};

TEST(SubagentStopper, AbortAndConflict) {
  auto cmds = std::make_shared<Commands>();
  SubagentStopper stop(cmds);
  auto ctx = base::Context::Background();
  cmds->ack.accepted = true;
  EXPECT_TRUE(stop.StopAgent(ctx, sd::SessionID("c")));
  EXPECT_EQ(cmds->seen.type, sd::kCommandAbort);
  EXPECT_EQ(cmds->seen.session_id, sd::SessionID("c"));
  EXPECT_EQ(cmds->seen.id.String().rfind("cmd-kill-agent-", 0), 0u);
  cmds->ack.accepted = false;
  cmds->ack.error =
      sd::StructuredError{.code = std::string(sd::kCodeCommandConflict), .message = "idle"};
  EXPECT_TRUE(stop.StopAgent(ctx, sd::SessionID("c")));
  cmds->ack.error->code = "command.invalid";
  EXPECT_EQ(stop.StopAgent(ctx, sd::SessionID("c")).error().Message(), "idle");
}

}  // namespace
}  // namespace oru::tools::sessiontools
