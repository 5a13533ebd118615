/*
 * Drives MutateGoal, the goal state machine, and the helpers around it: block reasons, drift,
 * scope, round counts, text and JSON. MutateGoal takes a pointer to the current goal, null when
 * there is none, plus a mutation, and yields a result holding a goal or a cleared flag, or else an
 * error with a code and a message. The tests build input with MakeGoal and MutationFor, then
 * override the fields under test. Results are new values: the goal passed in stays as it was, so a
 * later step must pass on the returned goal to build on an earlier one.
 */
#include "foundation/standard/goal.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/standard/structured_error.h"

namespace oru::foundation::standard {
namespace {

using std::chrono::seconds;

// 1700000000 seconds after the Unix epoch is 2023-11-14T22:13:20Z, the text the JSON test at the
// end expects, so the two must change together.
const Time kT0 = base::TimePoint(seconds(1700000000));

Goal MakeGoal(const GoalPhase& phase) {
  Goal g;
  g.id = GoalID("goal_a");
  g.revision = 3;
  g.objective = "ship it";
  g.phase = phase;
  g.scope = GoalScope{{}, {"src/**"}, {}};
  g.max_goal_rounds = 5;
  g.rounds_started = 1;
  g.created_at = kT0;
  g.updated_at = kT0;
  // Just the blocked phase carries a reason, so goals in the other phases format and serialize
  // without one.
  if (phase == kGoalPhaseBlocked) g.blocked_reason = GoalBlockReason{"need-input", "which db?"};
  return g;
}

// Fills in just enough input for each operation to pass its own checks, so that a refusal in the
// transition table comes from the phase and not from missing data. Pause, resume, round, complete
// and clear need no more than the operation and a time; an unknown operation also gets just those.
GoalMutation MutationFor(const GoalOperation& op) {
  GoalMutation m;
  m.operation = op;
  m.now = kT0 + seconds(10);
  if (op == kGoalOpCreate) {
    // The surrounding spaces let the create test check that the objective is trimmed.
    m.objective = "  new objective ";
    m.new_id = GoalID("goal_new");
  } else if (op == kGoalOpEdit) {
    m.objective = "changed";
  } else if (op == kGoalOpScope) {
    m.scope = GoalScope{{}, {"lib/**"}, {}};
  } else if (op == kGoalOpBlock) {
    m.blocked_reason = GoalBlockReason{"need-input", "which db?"};
  } else if (op == kGoalOpDrift) {
    m.drift = {GoalDrift{.path = "docs/x.md"}};
  }
  return m;
}

// Gives a readable placeholder when the error is of another kind, so a comparison fails with clear
// text instead of dereferencing null.
std::string CodeOf(const base::Error& e) {
  const auto* t = AsGoalTransitionError(e);
  return t ? t->code : "<no transition error>";
}

// Every operation from every phase: "ok", "cleared", or the refusal code.
TEST(GoalStateMachineTest, EveryTransition) {
  // The order matches the columns of outcome below. Index 0 stands for having no goal at all,
  // which becomes a null pointer in the call.
  const GoalPhase::Literal* phases[] = {nullptr, &kGoalPhaseActive, &kGoalPhasePaused,
                                        &kGoalPhaseBlocked, &kGoalPhaseComplete};
  const char* IT = "goal.invalid_transition";
  const char* NF = "goal.not_found";
  struct Row {
    // Pointers to the shared constants are kept so that a null after can mean "unchanged".
    const GoalOperation::Literal* op;
    const char* outcome[5];
    const GoalPhase::Literal* after;  // null: phase unchanged
  } rows[] = {
      {&kGoalOpCreate, {"ok", IT, IT, IT, "ok"}, &kGoalPhaseActive},
      {&kGoalOpEdit, {NF, "ok", "ok", "ok", "ok"}, nullptr},
      {&kGoalOpPause, {NF, "ok", IT, IT, IT}, &kGoalPhasePaused},
      {&kGoalOpResume, {NF, "ok", "ok", "ok", IT}, &kGoalPhaseActive},
      {&kGoalOpRound, {NF, "ok", IT, IT, IT}, nullptr},
      {&kGoalOpScope, {NF, "ok", "ok", "ok", "ok"}, nullptr},
      {&kGoalOpBlock, {NF, "ok", IT, IT, IT}, &kGoalPhaseBlocked},
      {&kGoalOpDrift, {NF, "ok", "ok", "ok", "ok"}, nullptr},
      {&kGoalOpComplete, {NF, "ok", "ok", "ok", IT}, &kGoalPhaseComplete},
      {&kGoalOpClear, {NF, "cleared", "cleared", "cleared", "cleared"}, nullptr},
  };
  for (const auto& row : rows) {
    for (int i = 0; i < 5; ++i) {
      const std::string label =
          fmt::format("{} from {}", row.op->String(), phases[i] ? phases[i]->String() : "no goal");
      std::optional<Goal> current;
      if (phases[i]) current = MakeGoal(*phases[i]);
      // A copy taken before the call, used both to show that the input was not modified and to
      // work out the expected revision.
      const Goal before = current.value_or(Goal{});
      auto r = MutateGoal(current ? &*current : nullptr, MutationFor(*row.op));
      if (current) {
        EXPECT_EQ(*current, before) << label << ": current goal modified";
      }
      const std::string expected = row.outcome[i];
      if (expected == "ok") {
        ASSERT_TRUE(r) << label << ": " << r.error().Message();
        ASSERT_TRUE(r->goal.has_value()) << label;
        EXPECT_FALSE(r->cleared) << label;
        // With a null after, the fallback dereferences phases[i], so such a row must not expect
        // "ok" in column 0, where that pointer is null.
        const GoalPhase& want = row.after ? *row.after : *phases[i];
        EXPECT_EQ(r->goal->phase, want) << label;
        // Create starts again at 1, even over a completed goal at revision 3. A round keeps 3, and
        // the other successful operations move 3 to 4.
        uint64_t want_revision = *row.op == kGoalOpCreate  ? 1
                                 : *row.op == kGoalOpRound ? before.revision
                                                           : before.revision + 1;
        EXPECT_EQ(r->goal->revision, want_revision) << label;
      } else if (expected == "cleared") {
        ASSERT_TRUE(r) << label;
        EXPECT_TRUE(r->cleared) << label;
        EXPECT_FALSE(r->goal.has_value()) << label;
      } else {
        ASSERT_FALSE(r) << label;
        EXPECT_EQ(CodeOf(r.error()), expected) << label;
        // An operation that the phase forbids is classed as a conflict, while a missing goal is
        // classed as permanent.
        EXPECT_EQ(CanonicalClass(expected),
                  expected == std::string(IT) ? kErrorClassConflict : kErrorClassPermanent);
      }
    }
  }
}

// Pins the exact wording, which isn't uniform: a refused round says "admit a round for", and
// clearing nothing has its own message, different from the one for other operations without a
// goal.
TEST(GoalStateMachineTest, RefusalMessages) {
  struct Case {
    const char* name;
    // An absent phase means no current goal, so MutateGoal receives null.
    std::optional<GoalPhase> phase;
    GoalOperation op;
    const char* message;
  } cases[] = {
      {"create over active", kGoalPhaseActive, kGoalOpCreate, "a goal is already active"},
      {"pause paused", kGoalPhasePaused, kGoalOpPause, "cannot pause a goal that is paused"},
      {"resume complete", kGoalPhaseComplete, kGoalOpResume,
       "cannot resume a goal that is complete"},
      {"round blocked", kGoalPhaseBlocked, kGoalOpRound,
       "cannot admit a round for a goal that is blocked"},
      {"block paused", kGoalPhasePaused, kGoalOpBlock, "cannot block a goal that is paused"},
      {"complete complete", kGoalPhaseComplete, kGoalOpComplete,
       "cannot complete a goal that is complete"},
      {"clear nothing", std::nullopt, kGoalOpClear, "no goal to clear"},
      {"edit nothing", std::nullopt, kGoalOpEdit, "no current goal"},
      {"unknown", kGoalPhaseActive, GoalOperation("explode"), "unknown goal operation: explode"},
  };
  for (const auto& c : cases) {
    std::optional<Goal> current;
    if (c.phase) current = MakeGoal(*c.phase);
    GoalMutation m = MutationFor(c.op);
    auto r = MutateGoal(current ? &*current : nullptr, m);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.message) << c.name;
  }
}

TEST(GoalCreateTest, Rules) {
  GoalMutation m = MutationFor(kGoalOpCreate);
  // Zero means no cap was given, and the default of 256 applies. A negative cap is an error
  // instead, as the first case below shows.
  m.max_goal_rounds = 0;
  auto r = MutateGoal(nullptr, m);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->goal->max_goal_rounds, 256);
  EXPECT_EQ(r->goal->objective, "new objective");
  EXPECT_EQ(r->goal->rounds_started, 0);
  EXPECT_EQ(r->goal->created_at, m.now);
  EXPECT_EQ(r->goal->updated_at, m.now);

  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. Each one breaks a
    // single field of an otherwise valid create, so the refusal has one cause.
    void (*mutate)(GoalMutation&);
    const char* code;
    const char* message;
  } cases[] = {
      {"negative cap", [](GoalMutation& g) { g.max_goal_rounds = -1; }, "goal.invalid_max_rounds",
       "max_goal_rounds must be a positive integer"},
      {"blank objective", [](GoalMutation& g) { g.objective = " \t "; }, "goal.invalid_objective",
       "goal objective must not be empty"},
      {"no id", [](GoalMutation& g) { g.new_id = GoalID(); }, "standard.invalid_contract",
       "a created goal needs an id"},
  };
  for (const auto& c : cases) {
    GoalMutation bad = MutationFor(kGoalOpCreate);
    c.mutate(bad);
    auto refused = MutateGoal(nullptr, bad);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(CodeOf(refused.error()), c.code) << c.name;
    EXPECT_EQ(refused.error().Message(), c.message) << c.name;
  }
  // Checks that the missing id can also be recognised through Is, not just by its code string.
  GoalMutation no_id = MutationFor(kGoalOpCreate);
  no_id.new_id = GoalID();
  EXPECT_TRUE(MutateGoal(nullptr, no_id).error().Is(ErrInvalidContract()));

  Goal done = MakeGoal(kGoalPhaseComplete);
  auto replaced = MutateGoal(&done, MutationFor(kGoalOpCreate));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->goal->id, GoalID("goal_new"));
  EXPECT_EQ(replaced->goal->revision, 1u);
  EXPECT_FALSE(replaced->goal->scope.has_value());
}

// Create over an active goal is refused anyway with goal.invalid_transition, so getting
// goal.stale_revision here proves that the reference is compared before the phase rules apply. The
// goal is at revision 3 and the mutation expects 4.
TEST(GoalMutateTest, StaleReferenceRefusedFirst) {
  Goal g = MakeGoal(kGoalPhaseActive);
  for (const auto* op : {&kGoalOpClear, &kGoalOpCreate, &kGoalOpPause}) {
    GoalMutation m = MutationFor(*op);
    m.expected = GoalRef{g.id, g.revision + 1};
    auto r = MutateGoal(&g, m);
    ASSERT_FALSE(r) << op->String();
    EXPECT_EQ(CodeOf(r.error()), "goal.stale_revision");
    EXPECT_EQ(r.error().Message(), "the goal changed since it was read");
  }
  // Without a reference this create would succeed. Expecting a goal when none exists counts as
  // stale too.
  GoalMutation m = MutationFor(kGoalOpCreate);
  m.expected = GoalRef{GoalID("goal_a"), 3};
  EXPECT_EQ(CodeOf(MutateGoal(nullptr, m).error()), "goal.stale_revision");
  m = MutationFor(kGoalOpPause);
  m.expected = g.Ref();
  EXPECT_TRUE(MutateGoal(&g, m));
}

// Follows one goal through the cap: with 3 of 3 rounds used, both a round and a resume are
// refused, and an edit that raises the cap to 5 opens the way for both.
TEST(GoalMutateTest, RoundCapAndRaise) {
  Goal g = MakeGoal(kGoalPhaseActive);
  g.max_goal_rounds = 3;
  g.rounds_started = 3;
  auto round = MutateGoal(&g, MutationFor(kGoalOpRound));
  ASSERT_FALSE(round);
  EXPECT_EQ(round.error().Message(), "the goal used all 3 rounds");
  auto resume = MutateGoal(&g, MutationFor(kGoalOpResume));
  ASSERT_FALSE(resume);
  EXPECT_EQ(resume.error().Message(),
            "the goal used all 3 rounds; raise max_goal_rounds before resuming");

  // The objective is left empty, which an edit takes as "keep the current one".
  GoalMutation edit{.operation = kGoalOpEdit, .max_goal_rounds = 5, .now = kT0 + seconds(5)};
  auto raised = MutateGoal(&g, edit);
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->goal->max_goal_rounds, 5);
  auto admitted = MutateGoal(&*raised->goal, MutationFor(kGoalOpRound));
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->goal->rounds_started, 4);
  // Admitting a round leaves the revision alone, so references read earlier still match. The edit
  // ran at kT0 plus 5 seconds and the round at plus 10, so equal times show that updated_at is not
  // touched either.
  EXPECT_EQ(admitted->goal->revision, raised->goal->revision);
  EXPECT_EQ(admitted->goal->updated_at, raised->goal->updated_at);
  EXPECT_TRUE(MutateGoal(&*raised->goal, MutationFor(kGoalOpResume)));
}

// An edit tells an empty objective, which means not given, from a blank one, which is given but
// invalid.
TEST(GoalMutateTest, EditRules) {
  Goal g = MakeGoal(kGoalPhasePaused);
  GoalMutation m{.operation = kGoalOpEdit, .now = kT0 + seconds(1)};
  auto r = MutateGoal(&g, m);
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), "goal.invalid_edit");
  EXPECT_EQ(r.error().Message(), "a goal edit needs an objective, a round cap, or both");

  m.objective = "   ";
  EXPECT_EQ(CodeOf(MutateGoal(&g, m).error()), "goal.invalid_objective");

  m.objective.clear();
  // A negative cap counts as given, so the edit is accepted, but the cap stays at 5. Only the
  // revision moves, from 3 to 4. Create refuses the same kind of value.
  m.max_goal_rounds = -4;
  auto only_revision = MutateGoal(&g, m);
  ASSERT_TRUE(only_revision);
  EXPECT_EQ(only_revision->goal->max_goal_rounds, 5);
  EXPECT_EQ(only_revision->goal->objective, g.objective);
  EXPECT_EQ(only_revision->goal->revision, g.revision + 1);
}

TEST(GoalMutateTest, Times) {
  Goal g = MakeGoal(kGoalPhaseActive);
  GoalMutation earlier = MutationFor(kGoalOpPause);
  // The mutation's time is 100 seconds before the goal's last update. updated_at stays at kT0, so
  // it doesn't run backwards when clocks disagree.
  earlier.now = kT0 - seconds(100);
  auto r = MutateGoal(&g, earlier);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->goal->updated_at, kT0);

  GoalMutation zero = MutationFor(kGoalOpPause);
  // A zero time asks MutateGoal to use the current time. The clock is read before the call to give
  // a lower bound, since the exact value can't be known.
  zero.now = base::ZeroTime();
  const Time before = base::Now();
  r = MutateGoal(&g, zero);
  ASSERT_TRUE(r);
  EXPECT_GE(r->goal->updated_at, before);
}

// Of four reported paths one survives: " docs/a.md " is trimmed and kept, src/in.go is within
// scope, the second docs/a.md is a duplicate and the blank one is dropped.
TEST(GoalDriftTest, RecordsOnlyNewPathsOutsideScope) {
  Goal g = MakeGoal(kGoalPhaseActive);
  GoalMutation m{.operation = kGoalOpDrift,
                 .drift = {GoalDrift{.path = " docs/a.md "}, GoalDrift{.path = "src/in.go"},
                           GoalDrift{.path = "docs/a.md"}, GoalDrift{.path = "  "}},
                 .now = kT0 + seconds(2)};
  auto r = MutateGoal(&g, m);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->goal->drift.size(), 1u);
  EXPECT_EQ(r->goal->drift[0].path, "docs/a.md");
  EXPECT_EQ(r->goal->drift[0].at, m.now);
  EXPECT_TRUE(g.drift.empty());

  // When filtering leaves nothing, the call is an error rather than a success without effect.
  m.drift = {GoalDrift{.path = "src/x"}};
  auto allowed = MutateGoal(&g, m);
  ASSERT_FALSE(allowed);
  EXPECT_EQ(allowed.error().Message(), "no new drift to record");

  // A resolved entry still holds its path, so reporting the same file again adds nothing.
  Goal resolved = *r->goal;
  resolved.drift[0].resolved = "amended";
  m.drift = {GoalDrift{.path = "docs/a.md"}};
  EXPECT_EQ(MutateGoal(&resolved, m).error().Message(), "no new drift to record");

  Goal unscoped = MakeGoal(kGoalPhaseActive);
  // A scope that is present but empty is treated like none declared, so drift is refused instead
  // of every path counting as outside it.
  unscoped.scope = GoalScope{};
  auto none = MutateGoal(&unscoped, m);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "the goal declares no scope, so there is no drift to record");
  unscoped.scope = GoalScope{{"**"}, {}, {}};  // read patterns never allow a change
  EXPECT_TRUE(MutateGoal(&unscoped, m));
}

// Twenty entries plus one make 21, so the oldest, d/0, falls off the front and d/1 becomes the
// first.
TEST(GoalDriftTest, KeepsNewestTwenty) {
  Goal g = MakeGoal(kGoalPhaseActive);
  for (int i = 0; i < 20; ++i)
    g.drift.push_back(GoalDrift{.path = "d/" + std::to_string(i), .at = kT0});
  GoalMutation m{.operation = kGoalOpDrift, .drift = {GoalDrift{.path = "d/new"}}, .now = kT0};
  auto r = MutateGoal(&g, m);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->goal->drift.size(), 20u);
  EXPECT_EQ(r->goal->drift.front().path, "d/1");
  EXPECT_EQ(r->goal->drift.back().path, "d/new");
}

// Completing is refused while drift is open, and widening the scope is one way to resolve it.
TEST(GoalDriftTest, ScopeAmendsCoveredDriftAndCompleteNeedsNone) {
  Goal g = MakeGoal(kGoalPhaseActive);
  g.drift = {GoalDrift{.path = "docs/a.md", .at = kT0}, GoalDrift{.path = "lib/b.go", .at = kT0}};
  auto refused = MutateGoal(&g, MutationFor(kGoalOpComplete));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "the goal has 2 open drift entries: amend the scope to cover the changed files, or "
            "restore them, before completing");

  GoalMutation scope{.operation = kGoalOpScope,
                     .scope = GoalScope{{}, {"src/**"}, {"docs/**"}},
                     .now = kT0 + seconds(9)};
  auto amended = MutateGoal(&g, scope);
  ASSERT_TRUE(amended);
  EXPECT_EQ(amended->goal->drift[0].resolved, "amended");
  EXPECT_EQ(amended->goal->drift[0].resolved_at, scope.now);
  EXPECT_EQ(amended->goal->drift[1].resolved, "");
  EXPECT_EQ(OpenGoalDrift(&*amended->goal), 1);

  refused = MutateGoal(&*amended->goal, MutationFor(kGoalOpComplete));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "the goal has 1 open drift entry: amend the scope to cover the changed files, or "
            "restore them, before completing");

  // Odd patterns such as an unclosed bracket or doubled slashes are accepted; a blank one is
  // refused.
  scope.scope = GoalScope{{}, {"["}, {"a//**/"}};
  EXPECT_TRUE(MutateGoal(&g, scope));
  scope.scope = GoalScope{{"  "}, {}, {}};
  auto unusable = MutateGoal(&g, scope);
  ASSERT_FALSE(unusable);
  EXPECT_EQ(CodeOf(unusable.error()), "standard.invalid_contract");
  // rfind with position 0 tests for a prefix, leaving the rest of the message free to vary.
  EXPECT_EQ(unusable.error().Message().rfind("a scope pattern is not usable: ", 0), 0u);
}

// Each dash-separated word must start with a lower-case letter and may contain digits later:
// "v2-retry3" passes, while "2fa" and "a-2" fail.
TEST(GoalBlockReasonTest, Normalize) {
  struct Case {
    const char* code;
    const char* message;
    const char* error;  // empty: accepted
  } cases[] = {
      {" need-user-input ", " which db ", ""},
      {"v2-retry3", "m", ""},
      {"a", "m", ""},
      {"Need-input", "m", "goal block code must be lower-case words joined by dashes"},
      {"2fa", "m", "goal block code must be lower-case words joined by dashes"},
      {"-x", "m", "goal block code must be lower-case words joined by dashes"},
      {"a--b", "m", "goal block code must be lower-case words joined by dashes"},
      {"a-", "m", "goal block code must be lower-case words joined by dashes"},
      {"a-2", "m", "goal block code must be lower-case words joined by dashes"},
      {"", "m", "goal block code must be lower-case words joined by dashes"},
      {"a_b", "m", "goal block code must be lower-case words joined by dashes"},
      {"ok", "   ", "goal block reason must not be empty"},
  };
  for (const auto& c : cases) {
    auto r = NormalizeGoalBlockReason(c.code, c.message);
    // An empty error marks an accepted row. These rows check success alone; the trimmed values are
    // compared after the loop.
    if (*c.error == '\0') {
      ASSERT_TRUE(r) << c.code;
      continue;
    }
    ASSERT_FALSE(r) << c.code;
    EXPECT_EQ(r.error().Message(), c.error) << c.code;
    EXPECT_EQ(CodeOf(r.error()), "goal.invalid_block_reason");
  }
  auto ok = NormalizeGoalBlockReason(" need-user-input ", " which db ");
  EXPECT_EQ(ok->code, "need-user-input");
  EXPECT_EQ(ok->message, "which db");
}

TEST(GoalFormatTest, Text) {
  EXPECT_EQ(FormatGoal(nullptr), "No goal is set for this session.");
  Goal g = MakeGoal(kGoalPhaseActive);
  // Without a scope the text has no Scope line at all.
  g.scope.reset();
  EXPECT_EQ(FormatGoal(&g),
            "Objective: ship it\nStatus: active\nRounds: 1/5 used\nRef: goal_a revision 3");

  g = MakeGoal(kGoalPhaseBlocked);
  g.scope = GoalScope{{"README.md"}, {"src/**", "go.mod"}, {}};
  // Entry b is resolved, so the open count is 2 and just a and c are listed.
  g.drift = {GoalDrift{.path = "a"}, GoalDrift{.path = "b", .resolved = "amended"},
             GoalDrift{.path = "c"}};
  EXPECT_EQ(FormatGoal(&g),
            "Objective: ship it\nStatus: blocked\nBlocker: need-input: which db?\n"
            "Scope: may write src/**, go.mod, may create nothing declared, reads README.md\n"
            "Open drift (2): a, c — amend the scope to cover these, or restore them\n"
            "Rounds: 1/5 used\nRef: goal_a revision 3");
}

// The queries accept null and answer with the value for "nothing to do": no rounds left, none due
// and no match.
TEST(GoalQueriesTest, RoundsAndRefs) {
  Goal g = MakeGoal(kGoalPhaseActive);
  EXPECT_EQ(RoundsLeft(&g), 4);
  EXPECT_TRUE(RoundDue(&g));
  // Seven started against a cap of five gives 0, not -2.
  g.rounds_started = 7;
  EXPECT_EQ(RoundsLeft(&g), 0);
  EXPECT_FALSE(RoundDue(&g));
  EXPECT_EQ(RoundsLeft(nullptr), 0);
  EXPECT_FALSE(RoundDue(nullptr));
  // Four rounds remain, yet none is due because the goal is paused.
  g = MakeGoal(kGoalPhasePaused);
  EXPECT_FALSE(RoundDue(&g));

  GoalRef ref{GoalID("goal_a"), 3};
  EXPECT_TRUE(ref.Matches(&g));
  EXPECT_FALSE(ref.Matches(nullptr));
  EXPECT_FALSE((GoalRef{GoalID("goal_a"), 4}).Matches(&g));

  // A null scope is empty and allows no path. The cast gives the null a type for the call.
  EXPECT_TRUE(ScopeEmpty(static_cast<const GoalScope*>(nullptr)));
  EXPECT_FALSE(AllowsPath(static_cast<const GoalScope*>(nullptr), "x"));
  // Read patterns give no right to change a file, but create patterns do.
  GoalScope s{{"docs/**"}, {}, {"new/*.md"}};
  EXPECT_FALSE(s.AllowsPath("docs/a.md"));
  EXPECT_TRUE(s.AllowsPath("new/a.md"));

  const std::string id = NewGoalID().String();
  EXPECT_EQ(id.rfind("goal_", 0), 0u);
  // Five characters of prefix and 36 more make 41.
  EXPECT_EQ(id.size(), 5u + 36u);
  EXPECT_NE(NewGoalID().String(), id);
  EXPECT_EQ(NormalizeGoalRounds(0).value(), 256);
  EXPECT_EQ(NormalizeGoalRounds(9).value(), 9);
  EXPECT_FALSE(NormalizeGoalRounds(-1));
}

// Absent parts are left out as keys, not written as null, and reading the result back must still
// give an equal value.
TEST(GoalJsonTest, OmitsAbsentParts) {
  Goal g = MakeGoal(kGoalPhaseActive);
  g.scope.reset();
  nlohmann::json j = g;
  EXPECT_FALSE(j.contains("blocked_reason"));
  EXPECT_FALSE(j.contains("scope"));
  EXPECT_FALSE(j.contains("drift"));
  EXPECT_EQ(j.get<Goal>(), g);

  // A cleared change has no goal to carry, so the separate id is what tells which goal was
  // removed.
  GoalChange cleared{kGoalOpClear, std::nullopt, GoalID("goal_a"), kT0};
  j = cleared;
  EXPECT_FALSE(j.contains("goal"));
  EXPECT_EQ(j.get<GoalChange>(), cleared);
  EXPECT_EQ(nlohmann::json(GoalRequest{}).dump(), "{}");
  // The unset resolved fields are omitted. nlohmann::json sorts its keys by default, which puts
  // "at" before "path".
  EXPECT_EQ(nlohmann::json(GoalDrift{.path = "p", .at = kT0}).dump(),
            R"({"at":"2023-11-14T22:13:20Z","path":"p"})");
}

}  // namespace
}  // namespace oru::foundation::standard
