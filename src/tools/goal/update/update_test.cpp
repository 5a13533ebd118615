#include "tools/goal/update/update.h"

#include <gtest/gtest.h>

#include "tools/goal/read/read.h"

namespace oru::tools::goal::update {
namespace {

// A goal kept in memory, moved by the shared state machine.
class MemoryGoal : public GoalPort {
 public:
  base::Result<std::optional<sd::Goal>> CurrentGoal(const base::Context&,
                                                    const sd::SessionID&) override {
    // The switch affects reads alone. That is enough to fail an update too, because Writer::Update
    // reads the current goal before it mutates.
    if (fail) return base::Error::New("session store is closed");
    return goal;
  }
  base::Result<std::optional<sd::Goal>> MutateGoal(const base::Context&, const sd::SessionID&,
                                                   const sd::GoalMutation& m) override {
    // A refused mutation returns from this line, before the goal or the counter changes, so
    // mutations counts accepted changes.
    auto next = ORU_TRY(sd::MutateGoal(goal ? &*goal : nullptr, m));
    goal = next.goal;
    ++mutations;
    return goal;
  }
  std::optional<sd::Goal> goal;
  bool fail = false;
  int mutations = 0;
};

struct Fixture {
  // Member initialisers run before the constructor body, so port already exists here although it
  // is declared further down.
  Fixture() { tctx.goal = port; }
  sd::ToolResult Run(std::shared_ptr<sd::Tool> tool, std::string args) {
    sd::ToolRequest r;
    r.session_id = sd::SessionID("s");
    r.turn_id = sd::TurnID("t");
    r.arguments = base::RawJson::Unchecked(std::move(args));
    // Refusals are expected as a ToolResult with is_error set, not as a failed Result, so the
    // result is unwrapped directly.
    return *tool->Execute(base::Context::Background(), r);
  }
  // Each call builds a new tool, which proves that state carries over through the port and not
  // through the tool.
  sd::ToolResult Update(std::string args) { return Run(New(tctx), std::move(args)); }
  sd::ToolResult Read() { return Run(read::New(tctx), "{}"); }
  std::shared_ptr<MemoryGoal> port = std::make_shared<MemoryGoal>();
  ToolContext tctx;
};

std::string Text(const sd::ToolResult& r) { return r.content.at(0).text->text; }

TEST(GoalTools, SetCreatesThenEditsAndReadShowsTheGoal) {
  Fixture f;
  EXPECT_EQ(Text(f.Read()),
            "No goal is set for this session. A human sets one with /goal <objective>.");
  auto created = f.Update(R"({"content":" ship the parser "})");
  ASSERT_FALSE(created.is_error) << Text(created);
  EXPECT_EQ(Text(created),
            "Goal is now active at revision 1.\nObjective: ship the parser\nRounds: 0/256 used");
  // Kept to show at the end that setting after completion makes a goal with another identity.
  auto first_id = f.port->goal->id;
  EXPECT_EQ(Text(f.Read()), sd::FormatGoal(&*f.port->goal));

  auto blocked = f.Update(R"({"action":"blocked","content":"needs a key"})");
  EXPECT_EQ(Text(blocked),
            "Goal is now blocked at revision 2.\nObjective: ship the parser\nRounds: 0/256 used\n"
            "Blocker: model-reported: needs a key");
  // Set on a blocked goal edits the objective; the goal stays blocked.
  EXPECT_TRUE(Text(f.Update(R"({"action":"set","content":"ship it"})"))
                  .starts_with("Goal is now blocked at revision 3.\nObjective: ship it\n"));

  auto scoped = f.Update(R"({"action":"scope","content":"{\"write\":[\"src/**\"]}"})");
  EXPECT_EQ(Text(scoped),
            "Goal is now blocked at revision 4.\nObjective: ship it\nRounds: 0/256 used\n"
            "Blocker: model-reported: needs a key\n"
            "Scope: write src/**; create nothing declared; read nothing declared");

  // Padding and capitals in the action are accepted, and content has no effect on completion.
  EXPECT_TRUE(Text(f.Update(R"({"action":" Complete ","content":"ignored"})"))
                  .starts_with("Goal is now complete at revision 5.\n"));
  // A complete goal is replaced by a new one.
  EXPECT_TRUE(Text(f.Update(R"({"content":"next"})")).starts_with("Goal is now active at revision 1."));
  EXPECT_NE(f.port->goal->id, first_id);
}

// The table follows a request inwards: argument checks in Execute, then the missing goal found by
// Writer::Update, then a refusal by the state machine itself. Expected texts are prefixes, since
// the JSON error continues with the parser's own words.
TEST(GoalTools, RefusalsChangeNothing) {
  Fixture f;
  struct Case {
    std::string args, want;
  } before_goal[] = {
      {"[]", "Tool error: invalid arguments JSON: "},
      {R"({"path":"x","content":"y"})", "Tool error: path is not an argument of this tool"},
      {R"({"action":"pause"})", "Tool error: action must be set, complete, blocked, or scope"},
      {R"({"action":"clear"})", "Tool error: action must be set, complete, blocked, or scope"},
      {R"({"action":"blocked","content":"   "})", "Tool error: content is required"},
      {R"({"content":""})", "Tool error: content is required"},
      {R"({"action":"scope","content":"{}"})",
       "Tool error: there is no goal to declare a scope for; set the objective first"},
      {R"({"action":"complete"})", "Tool error: no current goal"},
  };
  for (const auto& c : before_goal) {
    auto r = f.Update(c.args);
    EXPECT_TRUE(r.is_error) << c.args;
    EXPECT_TRUE(Text(r).starts_with(c.want)) << c.args << "\n -> " << Text(r);
  }
  // The last case does reach MutateGoal, but its refusal must not count as a mutation.
  EXPECT_EQ(f.port->mutations, 0);

  ASSERT_FALSE(f.Update(R"({"content":"goal"})").is_error);
  auto bad_scope = f.Update(R"({"action":"scope","content":"{\"write\":[],\"delete\":[]}"})");
  EXPECT_EQ(Text(bad_scope),
            "Tool error: UpdateGoal scope expects JSON like {\"read\": [...], \"write\": [...], "
            "\"create\": [...]}: unknown field \"delete\"");
  // Creation gave revision 1. The bad scope failed while being parsed, before the port was asked
  // to change anything.
  EXPECT_EQ(f.port->goal->revision, 1u);

  f.port->fail = true;
  EXPECT_EQ(Text(f.Update(R"({"content":"x"})")), "Tool error: session store is closed");
  EXPECT_EQ(Text(f.Read()), "Tool error: session store is closed");
}

TEST(GoalTools, WithoutAPort) {
  // A default context has no goal port. Tools can still be built from it; the failure appears when
  // they run.
  ToolContext none;
  Fixture f;
  EXPECT_EQ(Text(f.Run(New(none), R"({"content":"x"})")),
            "Tool error: the goal is unavailable: this session cannot own one");
  EXPECT_EQ(Text(f.Run(read::New(none), "{}")),
            "Tool error: resource not found: the goal state is unavailable");
  // ReadGoal keeps the port it was built with; UpdateGoal follows the bound context.
  auto reader = read::New(f.tctx);
  EXPECT_FALSE(f.Run(reader->Rebind(none), "{}").is_error);
  EXPECT_TRUE(f.Run(New(f.tctx)->Rebind(none), R"({"content":"x"})").is_error);
}

TEST(GoalTools, Definitions) {
  ToolContext t;
  // An arbitrary value that must reappear in ReadGoal's output limit. UpdateGoal is built from the
  // same context yet reports 0, because its definition does not read the context.
  t.artifact_inline_limit = 1234;
  auto r = read::New(t)->Definition();
  EXPECT_EQ(r.name, "ReadGoal");
  EXPECT_TRUE(r.defer);
  EXPECT_EQ(r.effect, sd::kToolEffectReadOnly);
  EXPECT_EQ(r.concurrency, sd::kConcurrencyParallel);
  EXPECT_EQ(r.output.inline_limit, 1234);
  EXPECT_EQ(r.parameters.Bytes(), R"({"properties":{},"type":"object"})");
  auto u = New(t)->Definition();
  EXPECT_EQ(u.name, "UpdateGoal");
  EXPECT_TRUE(u.defer);
  EXPECT_EQ(u.effect, sd::kToolEffectIdempotentWrite);
  EXPECT_EQ(u.concurrency, sd::kConcurrencyResourceLocked);
  EXPECT_EQ(u.output.inline_limit, 0);
  // The schema is compared as exact text, so changing a description, the allowed values or the
  // field order in Args::Fields means changing this string. Only action is listed as required,
  // since content is marked optional there.
  EXPECT_EQ(u.parameters.Bytes(),
            R"x({"properties":{"action":{"description":"set, complete, blocked, or scope",)x"
            R"x("enum":["set","complete","blocked","scope"],"type":"string"},"content":)x"
            R"x({"description":"Objective (set), blocker (blocked), or scope JSON (scope)",)x"
            R"x("type":"string"}},"required":["action"],"type":"object"})x");
}

}  // namespace
}  // namespace oru::tools::goal::update
