/*
 * Checks how the adapter folds runtime events into the timeline, status and dialogs a terminal
 * shows, without a runtime: events are built by hand and passed to ApplyEvent one at a time. Small
 * builders make an event with fixed ids and times, NewModel gives a model of the same session, and
 * a fake host supplies the clock and counts the hooks called. Most block rules are table scripts
 * compared through Describe; ordering, usage, compaction and turn ends have tests of their own.
 * The later tests call the timeline and the text helpers directly. Since events change the model
 * in place, the order in which a test applies them is part of what it checks.
 */
#include "ui/tui/adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "foundation/standard/commands.h"
#include "foundation/standard/receipts.h"

namespace oru::ui::tui {
namespace {

using standard::EventEnvelope;
using standard::EventKind;
using Json = nlohmann::json;

// A fixed instant well away from the zero time, so that durations and elapsed times come out exact
// and an unset time cannot be mistaken for it.
const standard::Time kT0 = base::ZeroTime() + std::chrono::hours(24 * 365 * 56);

// The clock stands still unless a test moves now. The two hooks count their calls and return
// non-empty commands, so a test can see both that a hook ran and that its command was passed on.
class FakeHost : public AdapterHost {
 public:
  standard::Time now = kT0;
  int notified = 0, named = 0, hydrated = 0;
  standard::Time Now() override { return now; }
  Cmd NotifyTurnFinished(std::string_view, standard::Time) override {
    ++notified;
    return [] { return platform::termui::Msg(std::string("notify")); };
  }
  Cmd AutoNameSession() override {
    ++named;
    return [] { return platform::termui::Msg(std::string("name")); };
  }
};

// Event builders.
struct Ev {
  EventEnvelope e;
  // Fills in session s1, turn t1, cycle c1, time kT0 and a transient durability; the setters below
  // change one of these and return the object for chaining. The default id comes from the type, so
  // two events of one type share it unless Id is called. A null payload leaves the event without
  // one.
  Ev(std::string_view type, Json payload = nullptr) {
    e.type = standard::EventType(std::string(type));
    e.id = standard::EventID("evt-" + std::string(type));
    e.session_id = standard::SessionID("s1");
    e.turn_id = standard::TurnID("t1");
    e.cycle_id = standard::CycleID("c1");
    e.durability = standard::kEventDurabilityTransient;
    e.timestamp = kT0;
    if (!payload.is_null()) e.payload = base::RawJson::FromJson(payload);
  }
  Ev& Id(std::string id) {
    e.id = standard::EventID(std::move(id));
    return *this;
  }
  // Gives the event a place in the numbered log, which subjects it to the ordering guard; events
  // without this call pass it by.
  Ev& Durable(uint64_t seq) {
    e.durability = standard::kEventDurabilityDurable;
    e.seq = seq;
    return *this;
  }
  Ev& Cycle(std::string c) {
    e.cycle_id = standard::CycleID(std::move(c));
    return *this;
  }
  // Offsets are counted from kT0, so At({}) is kT0 itself.
  Ev& At(base::Duration d) {
    e.timestamp = kT0 + d;
    return *this;
  }
  // Skips validation on purpose, so that broken JSON can reach the adapter.
  Ev& Raw(std::string bytes) {
    e.payload = base::RawJson::Unchecked(std::move(bytes));
    return *this;
  }
  // Implicit, so a chain of setters can stand directly in a script's event list or in a call of
  // ApplyEvent.
  operator EventEnvelope() const { return e; }  // NOLINT
};

Ev Delta(std::string_view type, std::string text) {
  standard::ModelEvent me;
  me.data.text = std::move(text);
  return Ev(type, Json(me));
}

// Uses the same event type as Output below; only the payload differs. Here the call sits inside a
// model event and carries a piece of its arguments, there the payload carries text a running tool
// printed. The adapter has to tell the two apart by shape.
Ev ToolCallDelta(std::string id, std::string name, std::string args, int index) {
  standard::ModelEvent me;
  me.data.tool_call = standard::ToolCallEvent{std::move(id), std::move(name), std::move(args), index};
  return Ev("tool_output_delta", Json(me));
}

// An empty exec stands for output that names no execution; the call id alone must then find the
// block.
Ev Output(std::string call, std::string exec, std::string text) {
  return Ev("tool_output_delta",
            Json{{"call_id", call}, {"execution_id", exec}, {"name", "bash"}, {"text", text}});
}

// A start of zero leaves the start time unset, so a receipt cannot begin exactly at kT0 through
// this builder. The end is optional for the same reason: no value means the tool has not finished.
Ev Receipt(std::string_view type, std::string call, std::string exec, base::Duration start = {},
           std::optional<base::Duration> done = std::nullopt) {
  standard::ToolExecutionReceipt r;
  r.call_id = std::move(call);
  r.execution_id = standard::ToolExecutionID(std::move(exec));
  r.tool_name = "bash";
  if (start.count()) r.started_at = kT0 + start;
  if (done) r.completed_at = kT0 + *done;
  return Ev(type, Json(r));
}

Ev Result(std::string call, std::string exec, std::string text, bool is_error = false) {
  standard::ToolResult r;
  r.call_id = std::move(call);
  r.execution_id = standard::ToolExecutionID(std::move(exec));
  r.name = "bash";
  r.is_error = is_error;
  r.content.push_back(standard::NewTextContent(std::move(text)));
  return Ev("tool_result_committed", Json(r));
}

// The parts are added in the order reasoning, text, calls, and an empty reasoning or text is left
// out altogether. A message with calls alone therefore has no text part, which is a case of its
// own in the scripts.
Ev Assistant(std::string id, std::string text, std::vector<standard::ToolCallContent> calls = {},
             std::string reasoning = "") {
  standard::AssistantMessage m;
  m.id = standard::MessageID(std::move(id));
  m.role = standard::Role("assistant");
  m.created_at = kT0;
  if (!reasoning.empty()) m.content.push_back(standard::NewReasoningContent(reasoning, {}));
  if (!text.empty()) m.content.push_back(standard::NewTextContent(std::move(text)));
  for (auto& c : calls) {
    m.content.push_back(standard::NewToolCallContent(c.id, c.name, c.arguments, c.index));
  }
  return Ev("assistant_message_committed", Json(m));
}

Ev User(std::string id, std::string text) {
  standard::Message m;
  m.id = standard::MessageID(std::move(id));
  m.role = standard::Role("user");
  m.created_at = kT0;
  m.content.push_back(standard::NewTextContent(std::move(text)));
  return Ev("user_message_committed", Json(m));
}

// The envelope's own type stays steer even for follow-up events, so whether a steering or a
// follow-up block appears must come from the event type.
Ev Command(std::string_view type, std::string id, std::string input) {
  standard::CommandEnvelope c;
  c.id = standard::CommandID(std::move(id));
  c.session_id = standard::SessionID("s1");
  c.type = standard::CommandType("steer");
  c.payload = base::RawJson::FromJson(Json{{"input", input}});
  return Ev(type, Json(c));
}

// The arguments are taken as raw bytes, so they need not be complete JSON.
standard::ToolCallContent Call(std::string id, std::string name, std::string args, int index) {
  return {std::move(id), std::move(name), base::RawJson::Unchecked(std::move(args)), index};
}

// One line per block: type|id|content, then flags: S streaming, P pending, E error, R result.
std::vector<std::string> Describe(const TimelineModel& t) {
  std::vector<std::string> out;
  for (const auto& b : t.blocks) {
    std::string flags;
    if (b.streaming) flags += 'S';
    if (b.pending) flags += 'P';
    if (b.is_error) flags += 'E';
    if (b.tool_res) flags += 'R';
    std::string line = b.type + "|" + b.id + "|" + b.content;
    // Empty titles and flags add no field, while empty content does. So tool|call_1||$ ls has no
    // content and a title, and tool|call_1|done|R has content and a flag but no title.
    if (!b.title.empty()) line += "|" + b.title;
    if (!flags.empty()) line += "|" + flags;
    out.push_back(line);
  }
  return out;
}

// The name is used for the failure trace alone; want is compared with the output of Describe,
// block by block.
struct Script {
  const char* name;
  std::vector<EventEnvelope> events;
  std::vector<std::string> want;
};

// The session must match the one Ev sets, or ApplyEvent ignores the events. The working directory
// lets tool titles shorten /work/p/src/x.go to src/x.go.
AdapterModel NewModel() {
  AdapterModel m;
  m.projection.session_id = standard::SessionID("s1");
  m.working_directory = "/work/p";
  return m;
}

TEST(ApplyEvent, ScriptsMakeTheExpectedBlocks) {
  // Events that carry the same id on purpose, such as the repeated steering_queued for k1, must
  // not add a second block. A steering_injected that was never queued still gets a block, under
  // the event's own id. The abort script expects the summary before the Cancelled block, the
  // failure script the error before the summary.
  std::vector<Script> scripts = {
      {"two deltas of one cycle make one block; a new cycle a second",
       {Delta("model_text_delta", "Hel").Id("d1"), Delta("model_text_delta", "lo").Id("d2"),
        Delta("model_text_delta", "next").Id("d3").Cycle("c2")},
       {"assistant|d1|Hello|SP", "assistant|d3|next|SP"}},
      {"reasoning then answer: reasoning stops streaming; commit settles both",
       {Delta("reasoning_delta", "think").Id("r1"), Delta("model_text_delta", "ans").Id("a1"),
        Assistant("m1", "answer", {}, "summary")},
       {"reasoning|m1-reasoning|summary", "assistant|m1|answer"}},
      {"commit without streamed text goes before the streamed tool blocks of its cycle",
       {ToolCallDelta("call_1", "bash", R"({"command":)", 0),
        ToolCallDelta("", "", R"("ls"})", 0),
        Assistant("m1", "I will list", {Call("call_1", "bash", R"({"command":"ls"})", 0)})},
       {"assistant|m1|I will list", "tool|call_1||$ ls"}},
      {"commit without text keeps the streamed text",
       {Delta("model_text_delta", "streamed").Id("d1"), Assistant("m1", "")},
       {"assistant|m1|streamed"}},
      {"two tool calls make two titled blocks",
       {Assistant("m1", "", {Call("a", "read_file", R"({"path":"/work/p/src/x.go","offset":10,"limit":20})", 0),
                              Call("b", "grep", R"({"query":"TODO"})", 1)})},
       {"tool|a||read src/x.go:10-29", "tool|b||grep /TODO/ in ."}},
      {"result before its receipts; the late completion keeps the result",
       {Result("call_1", "ex1", "done"),
        Receipt("tool_execution_completed", "call_1", "ex1", std::chrono::seconds(1),
                std::chrono::seconds(3))},
       {"tool|call_1|done|R"}},
      {"output for an unannounced call creates a streaming block",
       {Output("call_9", "", "line 1\n"), Output("call_9", "", "line 2\n")},
       {"tool|call_9|line 1\nline 2\n|SP"}},
      {"started replaces the running placeholder with live output",
       {Receipt("tool_execution_started", "call_1", "ex1", std::chrono::seconds(1)),
        Output("call_1", "ex1", "out")},
       {"tool|call_1|out|SP"}},
      {"two executions of one call id stay apart",
       {Receipt("tool_execution_started", "call_1", "ex1"),
        Receipt("tool_execution_started", "call_1", "ex2"), Result("call_1", "ex2", "second"),
        Result("call_1", "ex1", "first")},
       {"tool|call_1|first|R", "tool|call_1|second|R"}},
      {"uncertain marks an error",
       {Receipt("tool_execution_started", "call_1", "ex1"),
        Receipt("tool_execution_uncertain", "call_1", "ex1")},
       {"tool|call_1|running|E"}},
      {"nested executions are never shown",
       {Receipt("tool_execution_started", "call_1#nested-1", "ex1"),
        Output("call_2#nested", "", "x")},
       {}},
      {"a streamed tool call without id joins the pending block of its index",
       {ToolCallDelta("call_1", "bash", "{", 3), ToolCallDelta("", "", "}", 3)},
       {"tool|call_1||SP"}},
      {"steering and follow-ups",
       {Command("steering_queued", "k1", "go left"), Command("steering_queued", "k1", "go left"),
        Command("steering_injected", "k1", "go left"), Command("followup_queued", "f1", "later"),
        Command("followup_cancelled", "f1", "later"),
        Command("steering_injected", "k2", "unseen").Id("inj")},
       {"steering|steer-k1|go left|P", "steering|steer-k1|go left", "followup|followup-f1|later|E",
        "steering|inj|unseen"}},
      {"user message and model notices",
       {User("u1", "hi"),
        Ev("model_switched", Json{{"ref", {{"provider_id", "acme"}, {"model_id", "m-1"}}}}).Id("ms"),
        Ev("reasoning_changed", Json{{"reasoning", "high"}}).Id("rc"),
        Ev("reasoning_changed", Json{{"reasoning", "ultra"}}).Id("rc2")},
       {"user|u1|hi", "system|ms|Model switched to acme/m-1", "system|rc|Thinking level set to high"}},
      {"aborted turn: summary, then cancelled tools, then the Cancelled block",
       {Ev("turn_started").At({}),
        Receipt("tool_execution_started", "call_1", "ex1", std::chrono::seconds(1)),
        Ev("turn_aborted").Id("ab").At(std::chrono::seconds(4))},
       {"tool|call_1|running|ER", "turn_summary|ab|aborted|oru in 00:00:04", "error|ab|Cancelled|E"}},
      {"failed turn: error block then summary",
       {Ev("turn_started"),
        Ev("turn_failed", Json{{"error", "[permanent] provider.auth: bad key"}, {"recovery", "switch_model"}})
            .Id("tf")},
       {"error|tf|bad key\nHint: switch to another model, or sign in to the platform again|E",
        "turn_summary|tf|failed|oru"}},
      {"a new cycle drops uncommitted output of the old one but keeps follow-ups",
       {Command("followup_queued", "f1", "later"), Delta("model_text_delta", "lost").Id("d1"),
        Ev("cycle_started").Cycle("c2")},
       {"followup|followup-f1|later|P"}},
      {"deltas that arrive after their cycle's commit are dropped",
       {Delta("model_text_delta", "Hel").Id("d1"), Assistant("m1", "Hello"),
        Delta("model_text_delta", "lo").Id("d2"), ToolCallDelta("call_9", "bash", "{}", 0)},
       {"assistant|m1|Hello"}},
      {"malformed payloads and unknown types change nothing",
       {Ev("model_text_delta").Raw("{not json"), Ev("tool_result_committed").Raw("[1,2"),
        Ev("no_such_event", Json{{"x", 1}}), Ev("user_message_committed").Raw("42")},
       {}},
  };
  for (const auto& s : scripts) {
    SCOPED_TRACE(s.name);
    // A new model and host for each script, so no block, cycle or turn state carries over to the
    // next one.
    AdapterModel m = NewModel();
    FakeHost host;
    for (const auto& e : s.events) ApplyEvent(m, host, e);
    // Compares the whole list in order, so an extra or misplaced block fails as well as a missing
    // one.
    EXPECT_THAT(Describe(m.timeline), ::testing::ElementsAreArray(s.want));
  }
}

// The rule under test: the first durable event may have any number, after that each must be
// exactly one above the last. A lower or equal number is a repeat and is dropped quietly; a higher
// one is a gap.
TEST(ApplyEvent, DurableOrderingGuard) {
  AdapterModel m = NewModel();
  FakeHost host;
  ApplyEvent(m, host, User("u57", "first").Durable(57));
  EXPECT_EQ(m.last_event_seq, 57u);
  m = NewModel();
  // With 5 as the last number seen, 5 and 3 are both repeats: they make no block and set no error.
  m.last_event_seq = 5;
  ApplyEvent(m, host, User("dup", "x").Durable(5));
  ApplyEvent(m, host, User("old", "x").Durable(3));
  EXPECT_TRUE(m.timeline.blocks.empty());
  EXPECT_FALSE(m.last_error);
  ApplyEvent(m, host, User("u6", "six").Durable(6));
  // Number 7 is missing. The event is not applied, the counters stay at 6 so that 7 is still
  // expected, and a reload of the history is requested.
  ApplyEvent(m, host, User("u8", "eight").Durable(8));
  ASSERT_TRUE(m.last_error);
  EXPECT_EQ(m.last_error->Message(), "durable event gap: expected 7, received 8");
  EXPECT_TRUE(m.history_reload_due);
  EXPECT_EQ(m.last_event_seq, 6u);
  EXPECT_EQ(m.projection.last_durable_seq, 6u);
  // A transient event has no place in the numbering, so live text keeps flowing after the gap.
  ApplyEvent(m, host, Delta("model_text_delta", "live").Id("d"));
  EXPECT_THAT(Describe(m.timeline), ::testing::ElementsAre("user|u6|six", "assistant|d|live|SP"));
  // Another session's event is ignored although its number would fit.
  Ev other = User("o", "other").Durable(7);
  other.e.session_id = standard::SessionID("s2");
  ApplyEvent(m, host, other);
  // Had the foreign event been counted, the next event with number 7 would be dropped as a repeat.
  EXPECT_EQ(m.last_event_seq, 6u);
  // A durable type the adapter ignores still consumes its number.
  ApplyEvent(m, host, Ev("session_renamed", Json{{"title", "x"}}).Durable(7));
  EXPECT_EQ(m.last_event_seq, 7u);
  EXPECT_EQ(m.timeline.Size(), 2u);
}

// The deltas differ in id and number but share a cycle, which is what must keep them in one block.
// The numbers run from 1 to 300 without a hole, so the ordering guard lets each one through.
TEST(ApplyEvent, ABatchOf300DeltasMakesOneBlock) {
  AdapterModel m = NewModel();
  FakeHost host;
  std::string want;
  for (int i = 0; i < 300; ++i) {
    std::string piece = "w" + std::to_string(i) + " ";
    want += piece;
    ApplyEvent(m, host, Delta("model_text_delta", piece).Id("d" + std::to_string(i)).Durable(i + 1));
  }
  ASSERT_EQ(m.timeline.Size(), 1u);
  EXPECT_EQ(m.timeline.blocks[0].content, want);
  EXPECT_EQ(m.last_event_seq, 300u);
}

TEST(ApplyEvent, TurnEndCommands) {
  AdapterModel m = NewModel();
  FakeHost host;
  ApplyEvent(m, host, Ev("turn_started"));
  Cmd c = ApplyEvent(m, host, Ev("turn_completed"));
  ASSERT_TRUE(c);
  // ApplyEvent runs nothing itself; calling the returned command yields the batch, here the host's
  // notification and the naming of the session.
  auto batch = std::any_cast<platform::termui::BatchMsg>(c());
  EXPECT_EQ(batch.cmds.size(), 2u);
  EXPECT_EQ(m.projection.turn_status.String(), "completed");
  EXPECT_EQ(m.composer_mode, kComposerModeTurn);
  EXPECT_FALSE(m.status.active);
  // Paused: no notification, no name, turn id kept.
  ApplyEvent(m, host, Ev("turn_started"));
  // The completed turn above has raised both counters, so they are cleared before the pause is
  // checked.
  host.notified = host.named = 0;
  // A pause is not an end: the command is empty, and the turn id is kept for when the turn goes
  // on.
  EXPECT_FALSE(ApplyEvent(m, host, Ev("turn_paused")));
  EXPECT_EQ(host.notified + host.named, 0);
  EXPECT_EQ(m.projection.turn_id.String(), "t1");
}

// Guards the shortcut that lets a turn end skip blocks already settled. If a late event revives an
// old block and the shortcut does not move back, that block would stay streaming for good.
TEST(ApplyEvent, ASettledBlockRevivedLaterIsSettledAgain) {
  AdapterModel m = NewModel();
  FakeHost host;
  ApplyEvent(m, host, Ev("turn_started"));
  ApplyEvent(m, host, Receipt("tool_execution_started", "call_1", "ex1"));
  ApplyEvent(m, host, Result("call_1", "ex1", "done"));
  // Puts five blocks behind the tool block, so it is no longer near the end when it is revived.
  for (int i = 0; i < 5; ++i) ApplyEvent(m, host, User("u" + std::to_string(i), "x"));
  ApplyEvent(m, host, Ev("turn_completed"));
  // LiveFrom is the index from which blocks may still be live; equal to the size, it says that
  // none are.
  EXPECT_EQ(m.timeline.LiveFrom(), m.timeline.Size());
  // Late output of the old execution makes its block live again.
  ApplyEvent(m, host, Output("call_1", "ex1", "late"));
  EXPECT_TRUE(m.timeline.blocks[0].streaming);
  // The revived block is the first one, so the mark has to return to 0.
  EXPECT_EQ(m.timeline.LiveFrom(), 0u);
  ApplyEvent(m, host, Ev("turn_started"));
  ApplyEvent(m, host, Ev("turn_completed"));
  // The second turn end must reach back to the revived block, although that block belongs to
  // earlier work.
  for (const auto& b : m.timeline.blocks) EXPECT_FALSE(b.streaming || b.pending) << b.id;
}

// The tool starts at 1 s and the turn is aborted at 4 s, so the block gets 3000 ms. No result ever
// came; the adapter supplies one saying that the execution was cancelled.
TEST(ApplyEvent, AbortedToolBlockGetsItsDuration) {
  AdapterModel m = NewModel();
  FakeHost host;
  ApplyEvent(m, host, Ev("turn_started"));
  ApplyEvent(m, host, Receipt("tool_execution_started", "c", "x", std::chrono::seconds(1)));
  ApplyEvent(m, host, Ev("turn_aborted").At(std::chrono::seconds(4)));
  const auto& b = m.timeline.blocks[0];
  EXPECT_EQ(b.duration_ms, 3000);
  ASSERT_TRUE(b.tool_res);
  EXPECT_EQ(b.tool_res->content[0].text->text, "tool execution cancelled");
}

// The result arrives first and has no times. The later receipt supplies them, 3500 ms minus 1000
// ms, and must not turn the finished block into an error.
TEST(ApplyEvent, CompletionSetsDurationFromReceiptTimes) {
  AdapterModel m = NewModel();
  FakeHost host;
  ApplyEvent(m, host, Result("c", "x", "ok"));
  ApplyEvent(m, host, Receipt("tool_execution_completed", "c", "x", std::chrono::seconds(1),
                              std::chrono::milliseconds(3500)));
  EXPECT_EQ(m.timeline.blocks[0].duration_ms, 2500);
  EXPECT_FALSE(m.timeline.blocks[0].is_error);
}

// 500 output tokens over the 2 seconds between the first and the last delta give 250 per second.
// The commit itself is stamped kT0, so the rate cannot come from its time, and the 10 input tokens
// do not count.
TEST(ApplyEvent, UsageGivesTokensPerSecond) {
  AdapterModel m = NewModel();
  FakeHost host;
  ApplyEvent(m, host, Delta("model_text_delta", "a").At({}));
  ApplyEvent(m, host, Delta("model_text_delta", "b").At(std::chrono::seconds(2)));
  standard::AssistantMessage am;
  am.id = standard::MessageID("m");
  am.usage = standard::Usage{.input_tokens = 10, .output_tokens = 500};
  ApplyEvent(m, host, Ev("assistant_message_committed", Json(am)));
  EXPECT_DOUBLE_EQ(m.status.tokens_per_second, 250);
  EXPECT_EQ(m.turn_usage.output_tokens, 500);
}

// A node in the log is shown as the commit it stands for. This tool result holds plain text and
// names no call, so the block takes the node's id and is treated as a shell command.
TEST(ApplyEvent, NodeCreatedReplaysAsCommittedEvents) {
  AdapterModel m = NewModel();
  FakeHost host;
  standard::Node n;
  n.id = standard::NodeID("node_7");
  n.type = standard::NodeType("tool_result");
  standard::Message msg;
  // The byte 0xff can never occur in valid UTF-8; the adapter must replace it with U+FFFD, the
  // three bytes EF BF BD, before the text reaches the terminal.
  msg.content.push_back(standard::NewTextContent("$ ls\na\xff"));
  n.message = msg;
  ApplyEvent(m, host, Ev("node_created", Json(n)).Durable(1));
  ASSERT_EQ(m.timeline.Size(), 1u);
  const auto& b = m.timeline.blocks[0];
  EXPECT_EQ(b.id, "node_7");
  EXPECT_EQ(b.tool_name, "shell");
  EXPECT_EQ(b.content, "$ ls\na\xEF\xBF\xBD");
  EXPECT_EQ(m.last_event_seq, 1u);
}

// The same message arrives twice, first as a commit and then as a node. Its usage must be added
// once, so the input stays at 100 and does not become 200, and the tool counter stays at 1.
TEST(ApplyEvent, ACommitAndItsNodeCountOnce) {
  AdapterModel m = NewModel();
  FakeHost host;
  ApplyEvent(m, host, Ev("turn_started"));
  standard::AssistantMessage am;
  am.id = standard::MessageID("a1");
  am.content.push_back(standard::NewTextContent("hi"));
  am.usage = standard::Usage{.input_tokens = 100, .output_tokens = 7};
  ApplyEvent(m, host, Ev("assistant_message_committed", Json(am)));
  standard::Node n;
  n.id = standard::NodeID("n1");
  n.type = standard::NodeType("assistant_message");
  // The cast keeps just the base message, so the usage is set on the node separately below.
  n.message = static_cast<standard::Message>(am);
  n.usage = am.usage;
  ApplyEvent(m, host, Ev("node_created", Json(n)));
  ApplyEvent(m, host, Result("call_1", "ex1", "out"));
  standard::Node tn;
  tn.id = standard::NodeID("n2");
  tn.type = standard::NodeType("tool_result");
  standard::Message tm;
  standard::Content part;
  // The call id inside this part is what links the node to the block made by Result; the node's
  // own id, n2, matches nothing.
  part.type = standard::ContentType("tool_result");
  part.tool_result = standard::ToolResultContent{.tool_call_id = "call_1", .name = "bash",
                                                 .content = {standard::NewTextContent("out")}};
  tm.content.push_back(part);
  tn.message = tm;
  ApplyEvent(m, host, Ev("node_created", Json(tn)));
  EXPECT_EQ(m.turn_usage.input_tokens, 100);
  EXPECT_EQ(m.cumulative_usage.output_tokens, 7);
  EXPECT_EQ(m.turn_tools, 1);
  // The block keeps the call's id, so the node has updated it and not appended another.
  EXPECT_EQ(m.timeline.blocks.back().id, "call_1");
  EXPECT_EQ(m.timeline.blocks.back().content, "out");
}

// The dialog shows a call's arguments as the runtime sent them: member order, spacing and
// escapes kept, whatever members come before or after them.
TEST(ApplyEvent, ApprovalArgumentsKeepTheirBytes) {
  struct Case {
    std::string name;
    // Raw JSON text, spliced into the request as it stands.
    std::string members;  // the request's members around "id" and "tool_name"
    std::string want;
  } cases[] = {
      {"unsorted", R"("arguments":{"b":1,"a":"x, } \" ]"},"arguments_hash":"h")",
       R"({"b":1,"a":"x, } \" ]"})"},
      {"spaced", "\"arguments\" :  { \"z\" : [1, {\"y\":2}] } \n, \"arguments_hash\":\"h\"",
       R"({ "z" : [1, {"y":2}] })"},
      {"last", R"("arguments_hash":"h","arguments":[3,"]"])", R"([3,"]"])"},
      {"backslashes", R"("arguments":{"p":"C:\\","q":"\\\"}"},"arguments_hash":"h")",
       R"({"p":"C:\\","q":"\\\"}"})"},
      {"escaped name", R"("\u0061rguments":{"b":1,"a":2},"arguments_hash":"h")",
       R"({"a":2,"b":1})"},
      {"null", R"("arguments":null,"arguments_hash":"h")", ""},
      {"absent", R"("arguments_hash":"h")", ""},
  };
  // Text inside the arguments holds braces, brackets and escaped quotes, so finding their end
  // takes more than counting brackets. When the member name itself is written with an escape, the
  // value is still found but comes out with its members sorted and its spacing normalised. Null
  // and absent arguments both give empty bytes.
  for (const auto& c : cases) {
    AdapterModel m = NewModel();
    FakeHost host;
    Ev ev("approval_requested");
    // Joined as text because nlohmann::json sorts object members and drops spacing, which would
    // destroy what the test is about.
    ev.e.payload = base::RawJson::Unchecked(R"({"id":"ap1","tool_name":"Write",)" + c.members +
                                            R"(,"risk":"low"})");
    ApplyEvent(m, host, ev.e);
    ASSERT_TRUE(m.approval) << c.name;
    EXPECT_EQ(m.approval->arguments.Bytes(), c.want) << c.name;
    EXPECT_EQ(m.approval->id.String(), "ap1") << c.name;
    // The members after the arguments must be read too, whatever the arguments contain.
    EXPECT_EQ(m.approval->arguments_hash, "h") << c.name;
    EXPECT_EQ(m.approval->risk.String(), "low") << c.name;
  }
}

// The limit applies to the output alone; the marker comes on top of it.
TEST(LiveOutput, KeepsTheLast65500BytesAtACharacterBoundary) {
  std::string content;
  std::string big(69998, 'a');
  // 69,998 bytes already exceed the limit, so the second append works on content that was cut once
  // and begins with the marker. The marker must not pile up or count as output.
  AppendLiveOutput(content, big);
  AppendLiveOutput(content, "é");  // 70,000 bytes; the cut lands on plain bytes
  std::string_view marker = "… earlier live output omitted …\n";
  ASSERT_TRUE(content.starts_with(marker));
  EXPECT_EQ(content.size() - marker.size(), 65500u);
  // A cut inside a character moves past it.
  std::string c2;
  // The text has 4500 + 3 + 65,498 = 70,001 bytes. Keeping 65,500 would start at byte 4501, the
  // second byte of the euro sign, so the cut moves on to 4503 and 65,498 bytes remain.
  std::string text = std::string(4500, 'b') + "€" + std::string(65500 - 2, 'c');
  AppendLiveOutput(c2, text);
  EXPECT_EQ(c2.substr(marker.size()), std::string(65500 - 2, 'c'));
}

// The euro sign takes bytes 4094 to 4096, so a cut after 4095 or 4096 bytes would split it. The
// preview drops the whole sign and keeps 4094 bytes before the notice. Text that fits is returned
// without a notice.
TEST(BoundedPreview, CutsAtAValidPrefix) {
  std::string text = std::string(4094, 'x') + "€" + std::string(903, 'y');
  ASSERT_EQ(text.size(), 5000u);
  EXPECT_EQ(BoundedPreview(text),
            std::string(4094, 'x') + "\n… output truncated; open the artifact for full content");
  EXPECT_EQ(BoundedPreview("short"), "short");
}

// A bracketed class and a code before the colon are removed, but only when that part looks like a
// code: the space in "a b: c" and in "open /tmp/x: no such file" keeps them whole. A known
// recovery adds a hint line. A payload that is not JSON is shown as trimmed text with its HTML
// entities decoded, and an empty one as "Unknown error".
TEST(FriendlyErrorText, Table) {
  struct Case {
    std::string payload, want;
  } cases[] = {
      {R"({"error":"[transient] provider.timeout: upstream timed out","recovery":"retry"})",
       "upstream timed out\nHint: retry this message"},
      {R"({"error":"provider.quota: missing field","recovery":"pause_user"})",
       "missing field\nHint: check the model platform's credentials or quota, then retry, or switch models"},
      {R"({"error":"open /tmp/x: no such file"})", "open /tmp/x: no such file"},
      {"", "Unknown error"},
      {"  plain &amp; simple  ", "plain & simple"},
      {R"({"error":"a b: c"})", "a b: c"},
  };
  for (const auto& c : cases) EXPECT_EQ(FriendlyErrorText(c.payload), c.want) << c.payload;
}

TEST(TimelineModel, CapDropsTheOldest) {
  TimelineModel t;
  // Leaves exactly one free place, so the next append fills the timeline without dropping anything
  // and the one after it pushes out block 0.
  for (size_t i = 0; i < kMaxTimelineBlocks - 1; ++i) t.AppendBlock(TimelineBlock{.id = std::to_string(i)});
  t.AppendBlock(TimelineBlock{.id = "last-free"});
  EXPECT_EQ(t.dropped, 0u);
  t.AppendBlock(TimelineBlock{.id = "over"});
  EXPECT_EQ(t.Size(), kMaxTimelineBlocks);
  EXPECT_EQ(t.dropped, 1u);
  EXPECT_EQ(t.blocks.front().id, "1");
  // Inserts may exceed the cap; the next append trims back and counts one.
  static constexpr std::array<std::string_view, 1> kTool{block::kTool};
  // Changing a block's type in place is invisible to the timeline's lookup, so NoteKeys has to
  // follow. Turn and cycle are left empty here, which matches the empty scope of the inserts.
  t.blocks[5].type = std::string(block::kTool);
  t.NoteKeys(t.blocks[5]);
  t.InsertBeforeScopeType({}, {}, kTool, TimelineBlock{.id = "ins"});
  t.InsertBeforeScopeType({}, {}, kTool, TimelineBlock{.id = "ins2"});
  EXPECT_EQ(t.Size(), kMaxTimelineBlocks + 2);
  // The timeline is two over the cap before this append; the size must be back at the cap after
  // it, with dropped going from 1 to 2.
  t.AppendBlock(TimelineBlock{.id = "trim"});
  EXPECT_EQ(t.Size(), kMaxTimelineBlocks);
  EXPECT_EQ(t.dropped, 2u);
}

// A scope is a turn together with a cycle. The insert must find the scope's first block of the
// given type even after blocks have been removed or moved, which would leave a remembered position
// wrong.
TEST(TimelineModel, ScopedInsertGoesBeforeTheScopesFirstBlock) {
  TimelineModel t;
  const standard::TurnID turn("t");
  const standard::CycleID c1("c1"), c2("c2"), c3("c3");
  // Blocks are pending by default here, because DropPendingOutsideCycle below removes pending ones
  // only.
  auto block = [&](std::string id, std::string_view type, const standard::CycleID& cycle) {
    return TimelineBlock{.id = std::move(id), .type = std::string(type), .pending = true,
                         .turn_id = turn, .cycle_id = cycle};
  };
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& b : t.blocks) out.push_back(b.id);
    return out;
  };
  static constexpr std::array<std::string_view, 1> kTool{block::kTool};
  t.AppendBlock(block("u", block::kUser, c1));
  t.AppendBlock(block("other", block::kAssistant, c2));
  t.AppendBlock(block("t1", block::kTool, c1));
  t.AppendBlock(block("t2", block::kTool, c1));
  // Blocks removed in front of the scope move its first block forward.
  t.RemoveBlock(&t.blocks[0]);
  // After u is removed, the list is other, t1, t2. This call drops other, which belongs to c2, so
  // t1 stands at index 0 instead of 2 when a is inserted before it.
  t.DropPendingOutsideCycle(turn, c1);
  t.InsertBeforeScopeType(turn, c1, kTool, block("a", block::kAssistant, c1));
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "t1", "t2"}));
  // A block moved into a scope noted later is found too.
  t.AppendBlock(block("t3", block::kTool, c3));
  // The list is now a, t1, t2, t3, and t1 moves from c1 to c3. It stands before t3, the block
  // first noted for c3, so b has to go in front of t1. Without NoteKeys the timeline would not
  // learn of the change.
  t.blocks[1].cycle_id = c3;
  t.NoteKeys(t.blocks[1]);
  t.InsertBeforeScopeType(turn, c3, kTool, block("b", block::kAssistant, c3));
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b", "t1", "t2", "t3"}));
}

// An empty key is ignored, and each key that is given must match. So c with x2 finds nothing
// although the call id fits, c or x1 alone finds the block, and two empty keys match nothing.
TEST(TimelineModel, FindToolRules) {
  TimelineModel t;
  t.AppendBlock(TimelineBlock{.type = std::string(block::kTool), .call_id = "c",
                              .execution_id = standard::ToolExecutionID("x1")});
  EXPECT_EQ(t.FindTool("", ""), nullptr);
  EXPECT_EQ(t.FindTool("c", "x2"), nullptr);
  EXPECT_NE(t.FindTool("c", ""), nullptr);
  EXPECT_NE(t.FindTool("", "x1"), nullptr);
}

// Elapsed time is rounded to whole seconds, not cut: 59.6 s becomes one minute. 3725 s is one
// hour, two minutes and five seconds.
TEST(TurnSummary, LabelsAndElapsed) {
  EXPECT_EQ(FormatElapsed(std::chrono::milliseconds(59600)), "00:01:00");
  EXPECT_EQ(FormatElapsed(std::chrono::seconds(3725)), "01:02:05");
  // Up to three files are listed by name; with four, just the first is named after the count. The
  // line counts appear in brackets and are left out when both are zero.
  TurnChanges four{{{"a", 1, 0}, {"b", 1, 0}, {"c", 1, 0}, {"d", 1, 0}}, 10, 2};
  EXPECT_EQ(four.Label(), "4 files (a, …) (+10/\u22122)");
  TurnChanges three{{{"a", 0, 0}, {"b", 0, 0}, {"c", 0, 0}}, 0, 0};
  EXPECT_EQ(three.Label(), "a, b, c");
  TurnChanges back{{{"src\\x.go", 3, 1}}, 3, 1};
  // The lookup ignores surrounding spaces and treats both kinds of slash as equal; a name of
  // spaces alone finds nothing.
  ASSERT_NE(back.Stat(" src/x.go "), nullptr);
  EXPECT_EQ(back.Stat(" "), nullptr);

  AdapterModel m = NewModel();
  FakeHost host;
  standard::Model model;
  model.ref.provider_id = standard::ProviderID("acme");
  model.display_name = "Big";
  m.projection.model = model;
  ApplyEvent(m, host, Ev("turn_started").At({}));
  // Written straight into the model in place of a commit, after the turn has started and before
  // its end reads them. 12345 is shortened to 12k, 678 stays as it is, and the cost is shown to
  // three decimals.
  m.turn_usage.input_tokens = 12345;
  m.turn_usage.output_tokens = 678;
  m.turn_usage.cost = standard::Cost{.total_cost = 0.0123};
  ApplyEvent(m, host, Ev("turn_completed").At(std::chrono::seconds(65)));
  const auto& b = m.timeline.blocks.back();
  // The display name is preferred to the model id, and the 65 seconds come from the two events'
  // times, not from the host's clock.
  EXPECT_EQ(b.title, "Big via acme in 00:01:05");
  EXPECT_EQ(b.content, "↑12k · ↓678 · $0.012");
}

// Progress readings update one card, and the created event turns that same card into the finished
// one.
TEST(CompactionCard, ProgressAndFinish) {
  AdapterModel m = NewModel();
  FakeHost host;
  standard::CompactionProgress p;
  p.stage = standard::CompactionProgressStage("summarizing");
  p.elapsed_ms = 4000;
  p.token_before = 900;
  HandleCompactionProgress(m, host, p);
  ASSERT_EQ(m.timeline.Size(), 1u);
  // The start is worked back from the host's clock: now minus the 4 seconds already elapsed.
  EXPECT_EQ(m.timeline.blocks[0].started_at, kT0 - std::chrono::seconds(4));
  host.now += std::chrono::seconds(1);
  p.elapsed_ms = 6000;
  p.token_before = 0;
  HandleCompactionProgress(m, host, p);
  // The second reading comes one second later but reports 6 seconds, so the start moves to kT0
  // minus 5 s: the newest reading wins.
  EXPECT_EQ(m.timeline.blocks[0].started_at, host.now - std::chrono::seconds(6));
  // The second reading carried a token count of 0, which means not known and must not erase the
  // 900.
  EXPECT_EQ(m.timeline.blocks[0].token_before, 900);
  ApplyEvent(m, host, Ev("compaction_created", Json{{"summary", "sum"}, {"token_after", 50}})
                          .Id("cc")
                          .At(std::chrono::seconds(1)));
  // The card takes the event's id and the summary as its content, and is no longer streaming or
  // pending.
  EXPECT_THAT(Describe(m.timeline), ::testing::ElementsAre("compaction|cc|sum"));
  ASSERT_TRUE(m.latest_usage);
  // After a compaction the context holds token_after tokens, so that number becomes the latest
  // input usage.
  EXPECT_EQ(m.latest_usage->input_tokens, 50);
  // A late reading of the finished compaction opens nothing.
  p.stage = standard::CompactionProgressStage("building");
  // The reading belongs to a compaction that has already ended. Handling it anyway must leave the
  // size at 1, or a card would open that nothing closes.
  EXPECT_TRUE(CompactionReadingIsStale(m, host, p));
  HandleCompactionProgress(m, host, p);
  EXPECT_EQ(m.timeline.Size(), 1u);
}

}  // namespace
}  // namespace oru::ui::tui
