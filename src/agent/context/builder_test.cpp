#include "agent/context/builder.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "agent/context/test_util.h"
#include "foundation/standard/structured_error.h"

namespace oru::agent::context {
namespace {

using namespace testing;

struct Observed {
  std::vector<std::pair<int64_t, int64_t>> truncations;
  std::vector<std::pair<size_t, int64_t>> skill_drops;
  std::vector<size_t> skill_listed;
};

std::unique_ptr<Compiler> MakeCompiler(Observed& o, BudgetCalculator calc) {
  return NewCompilerWithBudgetCalculator(
      calc,
      {WithTruncationObserver([&o](int64_t u, int64_t t) {
         o.truncations.push_back({u, t});
       }),
       WithSkillCandidateDropObserver([&o](const std::vector<sd::SkillCandidate>& d, int64_t t) {
         o.skill_drops.push_back({d.size(), t});
       }),
       WithSkillCandidateObserver(
           [&o](const sd::SessionID&, const sd::TurnID&, const std::vector<sd::SkillCandidate>& l) {
             o.skill_listed.push_back(l.size());
           })});
}

// A model for which the history budget is exactly 250 with the calculator below.
BuildInput SmallInput(const std::vector<sd::Node>& history, std::string model_id) {
  BuildInput in;
  in.session_id = sd::SessionID("s1");
  in.history = ListNodes(history);
  in.cycle_snapshot.cycle_id = sd::CycleID("cyc-1");
  in.cycle_snapshot.model.context_window = 1000;
  in.cycle_snapshot.model.max_output = 50;
  in.cycle_snapshot.model.ref.model_id = sd::ModelID(model_id);
  return in;
}
BudgetCalculator SmallCalc() { return NewBudgetCalculator(200, 200, 200, 100); }

std::string Tokens100() { return std::string(336, 'a'); }  // 96 + 4 per message

std::vector<std::string> Ids(const sd::ModelRequest& r) {
  std::vector<std::string> out;
  for (const auto& m : r.messages) out.push_back(m.id.String());
  return out;
}

TEST(CompilerTest, DropsOldestUnitsToFitAndReports) {
  std::vector<sd::Node> nodes;
  for (int i = 1; i <= 5; ++i) nodes.push_back(Assistant(std::to_string(i), Tokens100()));
  Observed o;
  auto c = MakeCompiler(o, SmallCalc());
  auto in = SmallInput(nodes, "fit");
  auto req = c->Compile(in);
  ASSERT_TRUE(req) << req.error().Message();
  EXPECT_EQ(Ids(*req), (std::vector<std::string>{"m-4", "m-5"}));
  EXPECT_EQ(o.truncations, (std::vector<std::pair<int64_t, int64_t>>{{3, 300}}));

  std::vector<sd::Node> small;
  for (int i = 0; i < 10; ++i) small.push_back(Assistant(std::to_string(i), "x"));
  Observed none;
  auto req2 = MakeCompiler(none, SmallCalc())->Compile(SmallInput(small, "fit"));
  ASSERT_TRUE(req2);
  EXPECT_EQ(req2->messages.size(), 10u);
  EXPECT_EQ(req2->messages[9].id.String(), "m-9");
  EXPECT_TRUE(none.truncations.empty());
  EXPECT_TRUE(RE2::FullMatch(req->request_id.String(), "req_[0-9a-f]{16}"));
  EXPECT_NE(req->request_id, req2->request_id);
}

TEST(CompilerTest, CurrentInstructionIsShortenedOnlyWhenNothingElseFits) {
  std::vector<sd::Node> nodes = {User("1", std::string(3000, 'q'), "t1")};
  Observed o;
  auto c = MakeCompiler(o, SmallCalc());
  auto in = SmallInput(nodes, "trunc");
  in.turn_snapshot.turn_id = sd::TurnID("t1");
  auto req = c->Compile(in);
  ASSERT_TRUE(req);
  ASSERT_EQ(req->messages.size(), 1u);
  const std::string& text = req->messages[0].content[0].text->text;
  EXPECT_EQ(text,
            std::string((250 - 24) * 35 / 10, 'q') + std::string(kInstructionTruncatedMarker));
  ASSERT_EQ(o.truncations.size(), 1u);
  EXPECT_EQ(o.truncations[0].first, 1);
  EXPECT_EQ(o.truncations[0].second, (2 * 3000 / 7 + 4) - (EstimateStringTokens(text) + 4));

  // A later unit of the turn fits: the instruction is neither sent nor shortened or counted.
  nodes = {Assistant("0", Tokens100(), "t0"), User("1", std::string(3000, 'q'), "t1"),
           Assistant("2", "short answer", "t1")};
  Observed o2;
  auto in2 = SmallInput(nodes, "trunc");
  in2.turn_snapshot.turn_id = sd::TurnID("t1");
  auto req2 = MakeCompiler(o2, SmallCalc())->Compile(in2);
  ASSERT_TRUE(req2);
  EXPECT_EQ(Ids(*req2), (std::vector<std::string>{"m-0", "m-2"}));
  EXPECT_TRUE(o2.truncations.empty());
}

TEST(CompilerTest, PairingRepairDropsUnitsWhoseCallWasDropped) {
  // Batch A's call "x" is answered again inside batch B; B cannot be kept without A.
  std::vector<sd::Node> nodes = {
      Calls("a", {Call("x", "bash", "{\"command\":\"" + std::string(600, 'z') + "\"}")}),
      Tool("ax", "x", "bash", "done"), Calls("b", {Call("y", "bash")}),
      MakeNode("bx", sd::kRoleTool, {Result("x", "bash", "late"), Result("y", "bash", "ok")}),
      User("u", "now", "t1")};
  Observed o;
  auto in = SmallInput(nodes, "pairing");
  in.turn_snapshot.turn_id = sd::TurnID("t1");
  auto req = MakeCompiler(o, SmallCalc())->Compile(in);
  ASSERT_TRUE(req);
  EXPECT_EQ(Ids(*req), (std::vector<std::string>{"m-u"}));
  ASSERT_EQ(o.truncations.size(), 1u);
  EXPECT_EQ(o.truncations[0].first, 2);
}

TEST(CompilerTest, CompactionInForce) {
  std::vector<sd::Node> nodes;
  for (int i = 0; i < 11; ++i) nodes.push_back(User(std::to_string(i), "n" + std::to_string(i)));
  sd::Compaction at9, at5, stray;
  at9.through = sd::NodeID("9");
  at9.keep = {sd::NodeID("2"), sd::NodeID("7")};
  at9.summary = "nine <b>";
  at5.through = sd::NodeID("5");
  at5.summary = "five";
  stray.through = sd::NodeID("zz");
  std::vector<sd::Compaction> compactions = {at9, stray, at5};
  EXPECT_EQ(FindApplicableCompaction(ListNodes(nodes), compactions), &compactions[0]);

  Observed o;
  auto c = MakeCompiler(o, NewDefaultBudgetCalculator());
  BuildInput in;
  in.history = ListNodes(nodes);
  in.compactions = compactions;
  auto req = c->Compile(in);
  ASSERT_TRUE(req);
  EXPECT_EQ(Ids(*req), (std::vector<std::string>{"m-2", "m-7", "m-10"}));
  ASSERT_EQ(req->system.size(), 1u);
  EXPECT_EQ(req->system[0].text->text,
            "<compaction_summary>\nnine &lt;b&gt;\n</compaction_summary>");

  std::string note = "Use SessionSearch to retrieve";
  sd::ToolDefinition search;
  search.name = "SessionSearch";
  in.cycle_snapshot.tools = {search};
  EXPECT_NE(c->Compile(in)->system[0].text->text.find(note), std::string::npos);
  in.cycle_snapshot.tools.clear();
  in.cycle_snapshot.deferred_tool_catalog = {"SessionSearch"};
  EXPECT_NE(c->Compile(in)->system[0].text->text.find(note), std::string::npos);
  in.cycle_snapshot.deferred_tool_catalog = {"Other"};
  EXPECT_EQ(c->Compile(in)->system[0].text->text.find(note), std::string::npos);
}

sd::SystemPromptSection Section(std::string id, int64_t tokens, int64_t priority, bool required,
                                bool tail = false) {
  sd::SystemPromptSection s;
  s.id = std::move(id);
  s.content = std::string(tokens * 7 / 2, 's');
  s.priority = priority;
  s.required = required;
  s.tail = tail;
  return s;
}

TEST(CompilerTest, SectionBudgets) {
  Observed o;
  BuildInput in;
  in.system_sections = {Section("a", 2000, 0, true), Section("b", 1500, 3, true)};
  auto over = MakeCompiler(o, NewBudgetCalculator(3000, 0, 0, 0))->Compile(in);
  ASSERT_FALSE(over);
  const auto* se = sd::AsStructured(over.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->code, "context.overflow");
  EXPECT_EQ(se->error_class, sd::kErrorClassPermanent);
  EXPECT_EQ(se->recovery, sd::kRecoveryFail);
  EXPECT_EQ(se->message, "system prompt use 3500 tokens, exceeding the configured budget of 3000");

  in.system_sections = {Section("a", 3000, 0, true), Section("b", 2000, 3, true)};
  EXPECT_TRUE(MakeCompiler(o, NewBudgetCalculator(4000, 0, 0, 0))->Compile(in));

  // An optional memory section that does not fit is left out; a later smaller one still fits.
  in.system_sections = {Section("memory_context", 7000, 2, false), Section("x", 10, 5, false),
                        Section("late", 10, 1, false, true)};
  auto req = MakeCompiler(o, NewDefaultBudgetCalculator())->Compile(in);
  ASSERT_TRUE(req);
  ASSERT_EQ(req->system.size(), 1u);
  EXPECT_EQ(req->system[0].cache_hint, sd::kCacheHintDynamic);
  ASSERT_EQ(req->messages.size(), 1u);
  EXPECT_EQ(req->messages[0].id.String(), "msg-context-late-");
  EXPECT_TRUE(req->messages[0].transient);
  EXPECT_EQ(req->messages[0].role, sd::kRoleSystem);

  in.system_sections = {Section("memory_summary", 7000, 0, true)};
  auto mem = MakeCompiler(o, NewDefaultBudgetCalculator())->Compile(in);
  ASSERT_FALSE(mem);
  EXPECT_NE(mem.error().Message().find("memory context use 7000 tokens"), std::string::npos);
}

TEST(CompilerTest, FrozenSystemIsUsedAsIs) {
  std::vector<sd::Node> nodes = {User("1", "hi")};
  sd::Goal goal;
  goal.objective = "g";
  Observed o;
  BuildInput in;
  in.history = ListNodes(nodes);
  in.goal = &goal;
  in.system_sections = {Section("base", 10, 0, true)};
  in.frozen_system = {sd::NewTextContent("frozen a"), sd::NewTextContent("frozen b")};
  auto req = MakeCompiler(o, NewDefaultBudgetCalculator())->Compile(in);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->system, in.frozen_system);
  EXPECT_EQ(Ids(*req), (std::vector<std::string>{"m-1"}));  // no goal block
}

class FakeRanker : public sd::ContextRanker, public sd::ContextVisibilityScorer {
 public:
  base::Result<sd::RankedPlaces> RankContext(const base::Context&, std::string_view,
                                             const sd::RankedItems& items) override {
    ranked = items;
    sd::RankedPlaces out;
    for (auto it = items.rbegin(); it != items.rend(); ++it) out.push_back({it->id, true});
    out.push_back({"bogus", true});
    return out;
  }
  base::Result<std::vector<sd::ContextUnitPlace>> RankContextVisibility(
      const base::Context&, std::string_view, const sd::RankedItems& items) override {
    std::vector<sd::ContextUnitPlace> out;
    for (const auto& i : items) out.push_back({i.id, sd::kContextVisibilityHidden});
    return out;
  }
  sd::RankedItems ranked;
};

TEST(CompilerTest, RankerReordersOptionalSectionsAndGradesHistory) {
  std::vector<sd::Node> nodes = {Assistant("0", Tokens100()), Assistant("1", Tokens100()),
                                 Assistant("2", Tokens100()), User("3", "now", "t1")};
  auto ranker = std::make_shared<FakeRanker>();
  Observed o;
  auto c = MakeCompiler(o, SmallCalc());
  c->SetContextRanker(ranker);
  EXPECT_EQ(ContextRankerOf(c.get()), ranker);
  EXPECT_EQ(ContextRankerOf(nullptr), nullptr);
  auto in = SmallInput(nodes, "ranked");
  in.turn_snapshot.turn_id = sd::TurnID("t1");
  in.turn_snapshot.original_request = "do it";
  auto a = Section("opt_a", 5, 5, false), b = Section("opt_b", 5, 5, false);
  a.regenerable = b.regenerable = true;
  a.content = "A";
  b.content = "B";
  in.system_sections = {Section("base", 5, 0, true), a, b};
  auto req = c->Compile(in);
  ASSERT_TRUE(req);
  ASSERT_EQ(ranker->ranked.size(), 2u);
  EXPECT_EQ(ranker->ranked[0].id, "1:opt_a");
  EXPECT_EQ(ranker->ranked[0].text, "opt_a\n\nA");
  ASSERT_EQ(req->system.size(), 3u);
  EXPECT_EQ(req->system[1].text->text, "B");
  EXPECT_EQ(req->system[2].text->text, "A");
  // Every older unit was hidden, so all of them fit now.
  EXPECT_EQ(req->messages.size(), 4u);
  EXPECT_TRUE(req->messages[0].content[0].text->text.starts_with("[Earlier assistant turn hidden"));
  EXPECT_EQ(nodes[0].message->content[0].text->text, Tokens100());
}

TEST(CompilerTest, RecallSkillsAndEstimate) {
  std::vector<sd::Node> nodes = {User("1", "hello")};
  Observed o;
  auto c = MakeCompiler(o, NewDefaultBudgetCalculator());
  BuildInput in;
  in.history = ListNodes(nodes);
  in.cycle_snapshot.cycle_id = sd::CycleID("c9");
  in.memory_recall = {{sd::MemoryID("mem\"1"), "  likes tea "}, {sd::MemoryID("m2"), "  "}};
  sd::SkillCandidate cand;
  cand.skill.id = sd::SkillID("pdf");
  cand.skill.name = "PDF <tools>";
  cand.skill.description = "Reads & writes";
  cand.reasons = {"BM25 3.1", " matches pdf ", "usage 4", ""};
  in.skill_routing.candidates = {cand};
  sd::ToolDefinition tool;
  tool.name = "read";
  in.cycle_snapshot.tools = {tool};
  auto req = c->Compile(in);
  ASSERT_TRUE(req);
  ASSERT_EQ(req->messages.size(), 3u);
  EXPECT_EQ(req->messages[1].id.String(), "msg-memory-recall-c9");
  EXPECT_EQ(req->messages[1].content[0].text->text,
            "<memory_recall>\nLong-term memories ranked relevant to this request. If a memory "
            "helps, read it for its detail:\n- likes tea (MemoryRead({id: \"mem\\\"1\"}))\n"
            "</memory_recall>");
  EXPECT_EQ(req->messages[2].id.String(), "msg-skill-candidates-c9");
  EXPECT_EQ(req->messages[2].role, sd::kRoleUser);
  EXPECT_EQ(req->messages[2].content[0].text->text,
            "<available_skills>\n  <skill id=\"pdf\" name=\"PDF &lt;tools&gt;\" reasons=\"matches "
            "pdf\">Reads &amp; writes</skill>\n</available_skills>\nUse the Skill tool when a "
            "listed skill fits the request.");
  EXPECT_EQ(o.skill_listed, (std::vector<size_t>{1}));
  int64_t want = 0;
  for (const auto& m : req->messages) want += EstimateInlineContents(m.content) + 4;
  EXPECT_EQ(req->estimated_prompt_tokens, want + EstimateStringTokens("read") + 10);
  EXPECT_EQ(req->tools.size(), 1u);

  // No room for even the first candidate: none are listed and all are reported.
  std::vector<sd::Node> full;
  for (int i = 0; i < 2; ++i)
    full.push_back(Assistant(std::to_string(i), std::string(406, 'a')));  // 120 each
  auto small = SmallInput(full, "skills");
  small.skill_routing.candidates = {cand, cand};
  Observed o2;
  auto req2 = MakeCompiler(o2, SmallCalc())->Compile(small);
  ASSERT_TRUE(req2);
  EXPECT_EQ(req2->messages.size(), 2u);
  ASSERT_EQ(o2.skill_drops.size(), 1u);
  EXPECT_EQ(o2.skill_drops[0].first, 2u);
  EXPECT_TRUE(o2.skill_listed.empty());
}

TEST(CompilerTest, SourcesAndCancellation) {
  std::vector<sd::Node> nodes = {User("1", "hello")};
  sd::TaskState task;
  task.goal = "ship";
  auto store = NewRuleStore();
  sd::Rule rule;
  rule.id = sd::RuleID{sd::kRuleScopeGlobal, "default"};
  rule.scope = sd::kRuleScopeGlobal;
  rule.content = "Be careful.";
  store->SetRule(rule);
  Observed o;
  auto c = MakeCompiler(o, NewDefaultBudgetCalculator());
  BuildInput in;
  in.history = ListNodes(nodes);
  in.task = &task;
  in.rule_store = store.get();
  in.sticky_rule_config.enabled = true;
  in.cycle_snapshot.cycle_id = sd::CycleID("c1");
  auto req = c->Compile(in);
  ASSERT_TRUE(req);
  ASSERT_EQ(req->system.size(), 1u);
  EXPECT_NE(req->system[0].text->text.find("- Be careful."), std::string::npos);
  EXPECT_EQ(Ids(*req), (std::vector<std::string>{"m-1", "msg-context-task_state-c1"}));

  auto [cancelled, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_FALSE(c->CompileContext(cancelled, in));
}

}  // namespace
}  // namespace oru::agent::context
