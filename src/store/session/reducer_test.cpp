/*
 * Checks how Reducer folds session events into a SessionState, by feeding it short lists of
 * hand-made events and looking at the state that comes out. E builds an event from a JSON value
 * and Raw from text that may be malformed. Fold applies a list in order to a fresh state and
 * expects every Apply to succeed, so the tests of failing payloads call Apply themselves. The
 * order of events in a list is part of each case, because later events replace, keep or clear what
 * earlier ones set. Some payloads are folded twice, checked and unchecked, and both ways must give
 * the same result.
 */
#include "store/session/reducer.h"

#include <gtest/gtest.h>

#include "store/session/test_util.h"

namespace oru::store::session {
namespace {

namespace standard = foundation::standard;
using nlohmann::json;
using testing::Event;
using testing::Json;

// A null JSON value becomes an empty payload, not the text "null", so a test that needs a literal
// null has to use Raw. The event is durable, and with the default seq of 0 it leaves last_seq of a
// fresh state at 0.
standard::EventEnvelope E(std::string_view type, const json& payload = nullptr, uint64_t seq = 0) {
  base::RawJson raw = payload.is_null() ? base::RawJson() : Json(payload);
  return Event(type, raw, "durable", seq);
}

// Unchecked takes the text without parsing it, which lets broken JSON reach the reducer. There is
// no seq parameter: a test that needs a number sets it on the returned envelope.
standard::EventEnvelope Raw(std::string_view type, std::string_view payload) {
  return Event(type, base::RawJson::Unchecked(std::string(payload)));
}

// A failed Apply is reported but the fold goes on with the next event. EXPECT is needed here
// because the ASSERT macros return void and cannot be used in a function that returns a value. The
// error is only read when the expectation fails, as the streamed message is not evaluated
// otherwise.
standard::SessionState Fold(const std::vector<standard::EventEnvelope>& events) {
  standard::SessionState state;
  Reducer reducer;
  for (const auto& e : events) {
    auto applied = reducer.Apply(state, e);
    EXPECT_TRUE(applied.has_value()) << e.type.String() << ": " << applied.error().Message();
  }
  return state;
}

// Without input_tokens the node has no "usage" member at all, which is not the same as a usage of
// zero: the tests rely on this to see that an earlier usage is kept.
json NodeJson(std::string_view id, std::optional<int64_t> input_tokens = std::nullopt) {
  json j = {{"id", id},
            {"turn_id", "t"},
            {"type", "user_message"},
            {"created_at", "2024-05-01T12:00:00Z"}};
  if (input_tokens) j["usage"] = {{"input_tokens", *input_tokens}};
  return j;
}

// The number follows the highest durable event, not the latest: after 9, a durable 7 leaves it at
// 9, and so does a transient 50. Only the durable 10 at the end raises it.
TEST(ReducerTest, LastSeqRisesOnlyWithDurableNumbers) {
  standard::SessionState state;
  Reducer r;
  ASSERT_TRUE(r.Apply(state, E("turn_started", nullptr, 9)));
  ASSERT_TRUE(r.Apply(state, E("turn_paused", nullptr, 7)));
  EXPECT_EQ(state.last_seq, 9u);
  ASSERT_TRUE(r.Apply(state, Event("model_text_delta", {}, "transient", 50)));
  EXPECT_EQ(state.last_seq, 9u);
  // The copy is patched with the one expected change, so comparing whole states proves that an
  // unknown type moves last_seq to 10 and touches nothing else, while Apply still succeeds.
  standard::SessionState before = state;
  ASSERT_TRUE(r.Apply(state, E("not_a_known_type", json{{"x", 1}}, 10)));
  before.last_seq = 10;
  EXPECT_EQ(state, before);
}

// Covers the three event types whose payloads can make Apply fail. Each is tried with the same
// broken text on a state that already holds something to lose.
TEST(ReducerTest, StrictPayloadsFailAndLeaveTheStateAlone) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"node_created", "failed to unmarshal NodeCreated payload: "},
      {"branch_created", "failed to unmarshal BranchCreated payload: "},
      {"branch_head_moved", "failed to unmarshal BranchMoved payload: "},
  };
  for (const auto& [type, prefix] : cases) {
    // One branch and last_seq 1 are in place first, so a partial change by the failing event would
    // show up in the comparison.
    standard::SessionState state =
        Fold({E("branch_created", {{"id", "main"}, {"name", "main"}}, 1)});
    standard::SessionState before = state;
    auto bad = Raw(type, "{not json");
    // 5 is above the state's 1: if the reducer raised last_seq before decoding the payload, the
    // states would differ.
    bad.seq = 5;
    auto result = Reducer().Apply(state, bad);
    ASSERT_FALSE(result.has_value()) << type;
    // Only the prefix is compared, since what follows it is the detail of the decoding error.
    EXPECT_TRUE(result.error().Message().starts_with(prefix)) << result.error().Message();
    EXPECT_EQ(state, before) << type << ": the failed event must not even move LastSeq";
  }
}

TEST(ReducerTest, NodesAndBranches) {
  // The first branch becomes active; nodes move its head; later branches do not take over.
  auto state = Fold({
      E("branch_created", {{"id", "main"}, {"name", "main"}}),
      E("node_created", NodeJson("n1", 100)),
      E("branch_created", {{"id", "br_2"}, {"name", "alt"}}),
      E("node_created", NodeJson("n2")),
  });
  // "br_2" was created between the two nodes, yet n2 still moves the head of main. Creating a
  // branch is not switching to it.
  EXPECT_EQ(state.active_branch.String(), "main");
  EXPECT_EQ(state.branches.at(standard::BranchID("main")).head.String(), "n2");
  EXPECT_EQ(state.nodes.size(), 2u);
  ASSERT_TRUE(state.usage);
  EXPECT_EQ(state.usage->input_tokens, 100) << "a node without usage keeps the last one";

  // A later, smaller usage replaces it; a repeated id replaces the node.
  auto replaced = NodeJson("n1", 5);
  replaced["stop_reason"] = "again";
  // Usage is neither summed nor kept at its maximum: 100 followed by 5 gives 5. The second n1
  // overwrites the first, which the new stop_reason shows.
  state = Fold({E("node_created", NodeJson("n1", 100)), E("node_created", replaced)});
  EXPECT_EQ(state.usage->input_tokens, 5);
  EXPECT_EQ(state.nodes.at(standard::NodeID("n1")).stop_reason.String(), "again");

  // No active branch, or an active branch that is not in the table: no head moves.
  state = Fold({E("node_created", NodeJson("n1"))});
  EXPECT_TRUE(state.branches.empty());
  // A switch is accepted without looking the branch up, so active_branch can name a branch that
  // has no entry. The node is still stored; only the head move is skipped.
  state = Fold({E("branch_switched", {{"branch_id", "ghost"}}), E("node_created", NodeJson("n1"))});
  EXPECT_EQ(state.active_branch.String(), "ghost");
  EXPECT_EQ(state.nodes.size(), 1u);

  // An empty node payload changes nothing.
  state = Fold({Event("node_created")});
  EXPECT_TRUE(state.nodes.empty());

  // Head moves: default branch, unknown branch, empty head.
  state = Fold({
      E("branch_created", {{"id", "main"}, {"name", "main"}}),
      E("node_created", NodeJson("n1")),
      E("branch_head_moved", {{"new_head", "elsewhere"}}),
      E("branch_head_moved", {{"branch_id", "nope"}, {"new_head", "x"}}),
  });
  // The move without a branch_id lands on main, the active branch. "elsewhere" is no known node,
  // so the head is not checked against the node table. The move for "nope" neither fails nor adds
  // a branch, which is why the size stays 1.
  EXPECT_EQ(state.branches.at(standard::BranchID("main")).head.String(), "elsewhere");
  EXPECT_EQ(state.branches.size(), 1u);
  // An empty new_head is a real value: it clears the head "n" instead of being taken as a missing
  // member.
  state = Fold({E("branch_created", {{"id", "main"}, {"name", "main"}, {"head", "n"}}),
                E("branch_head_moved", {{"branch_id", "main"}, {"new_head", ""}})});
  EXPECT_TRUE(state.branches.at(standard::BranchID("main")).head.Empty());
}

// The payload carries only a title, so the id and the creation time have to come from the
// envelope.
TEST(ReducerTest, SessionHeader) {
  auto created = E("session_created", {{"title", "T"}});
  created.session_id = standard::SessionID("ses_env");
  auto state = Fold({created});
  EXPECT_EQ(state.session.id.String(), "ses_env");
  EXPECT_EQ(state.session.created_at, created.timestamp);

  // A rename with no title in its payload is not ignored: it replaces "T" with the empty string.
  // In the copy event the origin id is a number where a string is expected, so the decoding fails
  // without failing Apply.
  state = Fold({created, E("session_renamed", json::object()),
                Raw("session_copied", "{\"origin_session_id\": 5}")});
  EXPECT_EQ(state.session.title, "");
  ASSERT_TRUE(state.session.origin) << "the origin is set even from an undecodable payload";
  EXPECT_TRUE(state.session.origin->session_id.Empty());
}

TEST(ReducerTest, TurnLifecycle) {
  // The turn id is taken from the envelope, the request and the skill revision from the payload.
  auto started = E("turn_started", {{"original_request", "do it"}, {"skill_revision", 4}});
  started.turn_id = standard::TurnID("turn-1");
  auto state = Fold({started});
  EXPECT_EQ(state.turn_status, standard::kTurnRunning);
  EXPECT_EQ(state.turn_id.String(), "turn-1");
  EXPECT_EQ(state.original_request, "do it");
  EXPECT_EQ(state.skill_revision, 4u);

  // One case of the table: the events to fold, then the turn status and the pause reason expected
  // after the last of them.
  struct Step {
    std::vector<standard::EventEnvelope> events;
    standard::TurnStatus status;
    std::string pause;
  };
  // The status follows the last event with no check of the one before: a pause after a completed
  // turn still gives paused. The pause reason outlives an abort or a failure, but a completion, a
  // resume or a new start clears it.
  const std::vector<Step> steps = {
      {{started, E("turn_resumed")}, standard::kTurnRunning, ""},
      {{started, E("turn_completed"), E("turn_paused", {{"reason", "x"}})},
       standard::kTurnPaused,
       "x"},
      {{started, E("turn_paused", {{"reason", "approval"}}), E("turn_aborted")},
       standard::kTurnAborted,
       "approval"},
      {{started, E("turn_paused", {{"reason", "approval"}}), E("turn_failed")},
       standard::kTurnFailed,
       "approval"},
      {{started, E("turn_paused", {{"reason", "approval"}}), E("turn_completed")},
       standard::kTurnCompleted,
       ""},
      {{started, E("turn_paused", {{"reason", "approval"}}), E("turn_aborted"), started},
       standard::kTurnRunning,
       ""},
      {{started, E("turn_paused", {{"reason", "a"}}), E("turn_resumed")},
       standard::kTurnRunning,
       ""},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    auto s = Fold(steps[i].events);
    EXPECT_EQ(s.turn_status, steps[i].status) << "step " << i;
    EXPECT_EQ(s.pause_reason.String(), steps[i].pause) << "step " << i;
  }
  // Completion also drops the turn's own data. The started event had set "turn-1", "do it" and 4,
  // so the empty values here show a reset and not mere defaults.
  auto ended = Fold({started, E("turn_completed")});
  EXPECT_TRUE(ended.turn_id.Empty());
  EXPECT_EQ(ended.skill_revision, 0u);
  EXPECT_TRUE(ended.original_request.empty());
}

TEST(ReducerTest, TaskSurvivesATurnUnlessFinished) {
  // Each step has a different status so that the sorting into progress lists can be seen: "a" is
  // completed, "b" is active and counts as pending, and "c" with its unknown status lands in
  // neither list.
  json task = {{"goal", "g"},
               {"status", "running"},
               {"plan",
                {{"steps",
                  {{{"id", "1"}, {"description", "a"}, {"status", "completed"}},
                   {{"id", "2"}, {"description", "b"}, {"status", "active"}},
                   {{"id", "3"}, {"description", "c"}, {"status", "weird"}}}}}}};
  // The task is still running when the turn starts, so both it and the progress derived from it
  // are kept.
  auto state = Fold({E("task_state_updated", task), E("turn_started")});
  ASSERT_TRUE(state.task);
  ASSERT_TRUE(state.progress);
  EXPECT_EQ(state.progress->completed, std::vector<std::string>{"a"});
  EXPECT_EQ(state.progress->pending, std::vector<std::string>{"b"});

  // A stalled task counts as finished here: the status change alone does not remove it, but the
  // next turn_started drops the task together with its progress.
  state = Fold({E("task_state_updated", task),
                E("task_status_changed", {{"status", "stalled"}, {"reason", "why"}}),
                E("turn_started")});
  EXPECT_FALSE(state.task);
  EXPECT_FALSE(state.progress);

  state = Fold({E("task_status_changed", {{"status", "stalled"}})});
  EXPECT_FALSE(state.task) << "no task: nothing to change";

  // With no task yet, a progress event builds one. The pending entries "a" and "b" become two plan
  // steps, and because current is "b", the step at index 1 is marked active.
  state = Fold({E("progress_updated", {{"goal", "g"}, {"current", "b"}, {"pending", {"a", "b"}}})});
  ASSERT_TRUE(state.task);
  ASSERT_EQ(state.task->plan.steps.size(), 2u);
  EXPECT_EQ(state.task->plan.steps[1].status.String(), "active");

  // Evidence is written in two places: changed_files goes to the state itself and to the task's
  // evidence. As the event reports meaningful progress, its cycle number 3 becomes
  // last_meaningful_cycle.
  state = Fold({E("task_state_updated", task),
                E("task_evidence_updated",
                  {{"changed_files", {"x.go"}}, {"cycle_no", 3}, {"meaningful_progress", true}})});
  EXPECT_EQ(state.changed_files, std::vector<std::string>{"x.go"});
  EXPECT_EQ(state.task->evidence.last_meaningful_cycle, 3u);
  EXPECT_EQ(state.task->evidence.changed_files, std::vector<std::string>{"x.go"});
}

TEST(ReducerTest, ApprovalsAndQueues) {
  auto requested = E("approval_requested", {{"id", "approval-1"}, {"description", "rm -rf"}});
  // The answer does not say who decided, so it only removes the request and leaves no
  // auto-resolved record.
  auto state = Fold({requested, E("approval_resolved", {{"decision", "allow"}})});
  EXPECT_FALSE(state.approval);
  EXPECT_TRUE(state.auto_resolved_approval.IsZero());

  state = Fold({requested, Raw("approval_resolved", "{bad")});
  EXPECT_FALSE(state.approval) << "an undecodable answer still removes the request";

  // A decision made by timeout is remembered. Its description "rm -rf" is not in the answer, so
  // the reducer has to take it from the pending request before removing that request.
  state = Fold({requested, E("approval_resolved", {{"decision", "reject"},
                                                   {"decided_by", "timeout"},
                                                   {"resolved_at", "2024-05-01T00:00:00Z"}})});
  EXPECT_EQ(state.auto_resolved_approval.decision.String(), "reject");
  EXPECT_EQ(state.auto_resolved_approval.description, "rm -rf");

  json a = {{"id", "c1"}, {"type", "steer"}, {"payload", {{"n", 1}}}};
  // Same id as the first command but another payload, so a test can tell which of the two was
  // kept.
  json a2 = {{"id", "c1"}, {"type", "steer"}, {"payload", {{"n", 2}}}};
  json b = {{"id", "c2"}, {"type", "steer"}};
  // The second c1 is dropped as a duplicate, and cancelling "zz" or cancelling with no payload
  // removes nothing. Injecting c1 takes it out and leaves c2. The follow-up with id c2 sits in its
  // own queue, so equal ids in the two queues do not clash.
  state = Fold({E("steering_queued", a), E("steering_queued", a2), E("steering_queued", b),
                E("steering_cancelled", {{"id", "zz"}}), Event("steering_cancelled"),
                E("followup_queued", b), E("steering_injected", {{"id", "c1"}})});
  ASSERT_EQ(state.pending_steering.size(), 1u);
  EXPECT_EQ(state.pending_steering[0].id.String(), "c2");
  ASSERT_EQ(state.pending_followups.size(), 1u);

  // Unlike a repeated node, a repeated command does not replace the earlier one: the payload with
  // n = 1 remains.
  state = Fold({E("steering_queued", a), E("steering_queued", a2)});
  ASSERT_EQ(state.pending_steering.size(), 1u);
  EXPECT_EQ(state.pending_steering[0].payload.Bytes(), R"({"n":1})") << "the first one stays";
}

TEST(ReducerTest, GoalTodosAndLists) {
  json goal = {{"id", "goal_1"}, {"objective", "ship"}, {"phase", "active"}};
  auto state = Fold({E("goal_changed", {{"operation", "create"}, {"goal", goal}})});
  ASSERT_TRUE(state.goal);
  // The goal member decides, not the operation: an "edit" that carries no goal clears the one
  // created before.
  state = Fold({E("goal_changed", {{"operation", "create"}, {"goal", goal}}),
                E("goal_changed", {{"operation", "edit"}})});
  EXPECT_FALSE(state.goal) << "no goal in the payload removes it";

  json todos = json::array({{{"id", "t1"}, {"content", "x"}, {"status", "pending"}}});
  // No payload and an empty list mean different things. The first leaves the one entry alone,
  // while "[]" and "null" below both empty the list. The null has to go through Raw, because E
  // would turn it into no payload.
  state = Fold({E("todo_updated", todos), Event("todo_updated")});
  EXPECT_EQ(state.todos.size(), 1u) << "an empty payload keeps the list";
  state = Fold({E("todo_updated", todos), Raw("todo_updated", "[]")});
  EXPECT_TRUE(state.todos.empty());
  state = Fold({E("todo_updated", todos), Raw("todo_updated", "null")});
  EXPECT_TRUE(state.todos.empty());

  state = Fold({E("todo_updated", todos),
                E("deliverables_presented", json::array({{{"path", "a"}}})), E("turn_started")});
  EXPECT_TRUE(state.todos.empty());
  EXPECT_TRUE(state.deliverables.empty());
}

TEST(ReducerTest, ToolExecutionsProcessesAndSkills) {
  // Each id ends differently: x1 stays pending, x2 moves from pending to uncertain, x3 is removed
  // by its completion, and the start without an id is not recorded.
  auto state = Fold({
      E("tool_execution_started", {{"execution_id", "x1"}, {"tool_name", "shell"}}),
      E("tool_execution_started", {{"execution_id", "x2"}}),
      E("tool_execution_uncertain", {{"execution_id", "x2"}}),
      E("tool_execution_started", {{"execution_id", "x3"}}),
      E("tool_execution_completed", {{"execution_id", "x3"}}),
      E("tool_execution_started", {{"tool_name", "no id"}}),
  });
  EXPECT_EQ(state.tool_executions.pending.size(), 1u);
  EXPECT_TRUE(state.tool_executions.pending.contains(standard::ToolExecutionID("x1")));
  EXPECT_EQ(state.tool_executions.uncertain.size(), 1u);
  state = Fold({E("tool_execution_uncertain", {{"execution_id", "x2"}}),
                E("tool_execution_started", {{"execution_id", "x2"}})});
  EXPECT_TRUE(state.tool_executions.uncertain.empty()) << "a restart clears the doubt";

  // An ending reads only its execution id: odd other members still clear the entry.
  struct Ending {
    const char* name;
    standard::EventEnvelope event;
    // True when the event must remove x1 from the pending executions.
    bool clears;
  } endings[] = {
      {"completed, odd members",
       E("tool_execution_completed",
         {{"execution_id", "x1"}, {"args", 5}, {"started_at", "noon"}, {"call_index", "a"}}),
       true},
      {"failed, odd members", E("tool_execution_failed", {{"execution_id", "x1"}, {"status", 1}}),
       true},
      {"id not a string", E("tool_execution_completed", {{"execution_id", 1}}), false},
      {"null id", E("tool_execution_failed", {{"execution_id", nullptr}}), false},
      {"other id", E("tool_execution_completed", {{"execution_id", "x9"}}), false},
      {"not JSON", Raw("tool_execution_completed", R"({"execution_id":"x1",)"), false},
      {"not an object", E("tool_execution_completed", json::array({"x1"})), false},
  };
  // Every case starts from a pending x1. Fold also expects success, so an ending that cannot be
  // read must be skipped quietly and not reported as an error.
  for (const auto& c : endings) {
    auto ended = Fold({E("tool_execution_started", {{"execution_id", "x1"}}), c.event});
    EXPECT_EQ(ended.tool_executions.pending.empty(), c.clears) << c.name;
  }
  // An ending settles an uncertain execution as well as a pending one, again despite an odd "args"
  // member.
  auto doubted = Fold({E("tool_execution_uncertain", {{"execution_id", "x1"}}),
                       E("tool_execution_failed", {{"execution_id", "x1"}, {"args", false}})});
  EXPECT_TRUE(doubted.tool_executions.uncertain.empty());

  // Only processes that have not exited are kept: p2 is added as queued and removed on exit, and
  // the exit of p9, never seen before, does not add it.
  state = Fold({
      E("process_state_changed", {{"id", "p1"}, {"status", "running"}}),
      E("process_state_changed", {{"id", "p2"}, {"status", "queued"}}),
      E("process_state_changed", {{"id", "p2"}, {"status", "exited"}}),
      E("process_state_changed", {{"id", "p9"}, {"status", "exited"}}),
  });
  EXPECT_EQ(state.processes.size(), 1u);
  EXPECT_TRUE(state.processes.contains("p1"));

  // A skill counts as loaded through the metadata of a tool result. The revision travels as text,
  // so it can hold something that is not a number.
  auto skill = [](std::string_view id, std::string_view rev, bool is_error = false) {
    return E("tool_result_committed",
             {{"is_error", is_error},
              {"metadata", {{"skill_id", id}, {"content_hash", "h"}, {"skill_revision", rev}}}});
  };
  // The revision "abc" reads as 0, and one too large for 64 bits stops at the maximum instead of
  // wrapping. The second s1 takes the place of the first at index 0. s3 is left out because its
  // result is an error.
  state = Fold({skill("s1", "3"), skill("s2", "abc"), skill("s1", "99999999999999999999999"),
                skill("s3", "1", true)});
  ASSERT_EQ(state.loaded_skills.size(), 2u);
  EXPECT_EQ(state.loaded_skills[0].id.String(), "s1") << "replaced in its place";
  EXPECT_EQ(state.loaded_skills[0].revision, UINT64_MAX);
  EXPECT_EQ(state.loaded_skills[1].revision, 0u);

  // Checked payloads have their members found by a shortcut: it must fold them as unchecked
  // ones are folded.
  for (
      const char* text :
      {R"({"content":[{"metadata":{"skill_id":"no"}}],"metadata":{"skill_id":"s","content_hash":"h"}})",
       R"( { "is_error" : false , "metadata" : { "skill_id" : "s" , "content_hash" : "h" } } )",
       R"({"is_error":true,"metadata":{"skill_id":"s","content_hash":"h"}})",
       R"({"met\u0061data":{"skill_id":"s","content_hash":"h"}})",
       R"({"metadata":{"skill_id":"s","content_hash":"h","skill_revision":"2","n":1}})",
       R"({"metadata":{"skill_id":"s","content_hash":"h","skill_revision":"7"}})",
       R"({"metadata":null})",
       R"({"is_error":null,"metadata":{"skill_id":"s","content_hash":"h"}})",
       R"({"is_error":"no","metadata":{"skill_id":"s","content_hash":"h"}})"}) {
    // These texts are valid JSON chosen to mislead a search for members: a "metadata" nested in
    // content, spaces around the colons, a key spelled with an escape, and values of null or of
    // the wrong type.
    auto checked = base::RawJson::FromText(text);
    ASSERT_TRUE(checked) << text;
    // The unchecked fold serves as the reference. Only equality is tested, so a text from which
    // neither way loads a skill passes too.
    auto slow = Fold({Raw("tool_result_committed", text)});
    auto fast = Fold({Event("tool_result_committed", *checked, "durable", 0)});
    EXPECT_EQ(fast.loaded_skills, slow.loaded_skills) << text;
  }
}

// The committed reply counts only for its usage; its content, however large, is not kept.
TEST(ReducerTest, AssistantReplyUsage) {
  json content = json::array({{{"type", "text"}, {"text", {{"text", std::string(5000, 'x')}}}}});
  // Leaves "usage" out when no count is given, so that a reply with no usage can follow one that
  // has it.
  auto reply = [&](std::optional<int64_t> input_tokens) {
    json j = {
        {"id", "m"}, {"role", "assistant"}, {"content", content}, {"stop_reason", "end_turn"}};
    if (input_tokens) j["usage"] = {{"input_tokens", *input_tokens}, {"output_tokens", 2}};
    return E("assistant_message_committed", j);
  };
  auto state = Fold({reply(7)});
  ASSERT_TRUE(state.usage);
  EXPECT_EQ(state.usage->input_tokens, 7);
  EXPECT_EQ(state.usage->output_tokens, 2);
  state = Fold({reply(7), reply(std::nullopt)});
  EXPECT_EQ(state.usage->input_tokens, 7) << "a reply without usage keeps the last one";
  // The trailing comma breaks the text after a readable usage of 1. That value must not be picked
  // up, and Apply must still succeed.
  state = Fold({reply(7), Raw("assistant_message_committed", R"({"usage":{"input_tokens":1},)")});
  EXPECT_EQ(state.usage->input_tokens, 7) << "a payload that is not JSON changes nothing";

  // Checked payloads are read by a shortcut: it must fold them as unchecked ones are folded.
  for (const char* text :
       {R"({"content":[{"usage":{"input_tokens":1}}],"usage":{"input_tokens":4}})",
        R"( { "stop_reason" : "end_turn" , "usage" : { "input_tokens" : 6 } } )",
        R"({"us\u0061ge":{"input_tokens":8}})", R"({"content":"no usage here"})",
        R"({"usage":null})", R"({"usage":{"input_tokens":1.5e1,"cost_source":"r\u0061tes"}})",
        R"({"usage":{"input_tokens":"9"}})", R"({"usage":[3]})",
        R"({"usage":{"input_tokens":3,"cost":{"total_cost":0.25,"currency":"USD"},"x":{}}})"}) {
    auto checked = base::RawJson::FromText(text);
    ASSERT_TRUE(checked) << text;
    // Both folds begin with a usage of 7, so a shortcut that misses a usage shows up as a leftover
    // 7. In the first text the nested usage says 1 and the outer one 4, and taking the wrong one
    // would show as well.
    auto slow = Fold({reply(7), Raw("assistant_message_committed", text)});
    auto fast = Fold({reply(7), Event("assistant_message_committed", *checked, "durable", 0)});
    // Both must be set before they are dereferenced in the comparison.
    ASSERT_TRUE(slow.usage && fast.usage) << text;
    EXPECT_EQ(*fast.usage, *slow.usage) << text;
  }
}

TEST(ReducerTest, ModelsAndCompactions) {
  json model = {{"ref", {{"provider_id", "p"}, {"model_id", "m"}}}};
  auto cycle = E("cycle_started", {{"model", model}});
  // The cycle id is read from the envelope, while the model comes from the payload.
  cycle.cycle_id = standard::CycleID("c1");
  auto state = Fold({cycle});
  EXPECT_EQ(state.cycle_id.String(), "c1");
  ASSERT_TRUE(state.model);
  EXPECT_EQ(state.model->ref.model_id.String(), "m");
  state = Fold({cycle, E("model_switched", {{"ref", {{"provider_id", "p"}}}})});
  EXPECT_EQ(state.model->ref.model_id.String(), "m") << "a switch without a model id is ignored";

  // The second compaction has no id and is not recorded, so only cmp_1 remains.
  state = Fold({E("compaction_created", {{"id", "cmp_1"}, {"through", "n1"}}),
                E("compaction_created", {{"through", "n2"}})});
  EXPECT_EQ(state.compactions.size(), 1u);
}

}  // namespace
}  // namespace oru::store::session
