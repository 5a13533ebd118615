/*
 * Checks the headless output and the exit codes on hand-built envelopes, without an application or
 * a model. Event and Payload build the input, and Render captures the text form of one envelope.
 * The render tests compare exact strings, newlines included. The consume tests feed a real channel
 * and check the returned code or error, and Render also supplies the expected line for each end
 * event there.
 */
#include "cmd/start/headless.h"

#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "cmd/start/internal/headless.h"
#include "foundation/standard/message.h"
#include "foundation/standard/model_request.h"
#include "foundation/standard/receipts.h"
#include "foundation/standard/session.h"
#include "foundation/standard/tool.h"

namespace oru::cmd::start {
namespace {

// The defaults place an event in turn-1 with an empty payload. Unchecked takes the payload text as
// given, which lets the tables hold text that is empty or does not fit the expected record.
standard::EventEnvelope Event(standard::EventKind kind, std::string payload = "",
                              std::string turn = "turn-1") {
  standard::EventEnvelope e;
  e.version = standard::kEventEnvelopeVersion;
  e.session_id = standard::SessionID("ses_1");
  e.turn_id = standard::TurnID(turn);
  e.cycle_id = standard::CycleID("cyc-1");
  e.type = standard::ToEventType(kind);
  e.payload = base::RawJson::Unchecked(std::move(payload));
  return e;
}

template <typename T>
std::string Payload(const T& record) {
  return nlohmann::json(record).dump();
}

std::string Render(const standard::EventEnvelope& e) {
  std::ostringstream out;
  RenderHeadlessEventTo(out, false, e);
  return out.str();
}

TEST(HeadlessRender, TextLinesByEventType) {
  using K = standard::EventKind;
  standard::ModelEvent delta;
  delta.type = standard::kModelEventTextDelta;
  delta.data.text = "Hel";
  standard::ToolExecutionReceipt receipt;
  receipt.tool_name = "bash";
  standard::ToolResult result;
  result.name = "bash";
  // The empty middle block must leave no "[Tool Result]" line, so three blocks give two lines.
  result.content = {standard::NewTextContent("line one"), standard::NewTextContent(""),
                    standard::NewTextContent("line two")};
  standard::AssistantMessage reply;
  reply.role = standard::kRoleAssistant;
  reply.content = {standard::NewTextContent("Done."),
                   standard::NewToolCallContent("c1", "bash", base::RawJson::Unchecked("{}"), 0)};
  standard::Node node;
  node.type = standard::kNodeAssistantMessage;
  node.message = standard::Message{.role = standard::kRoleAssistant,
                                   .content = {standard::NewTextContent("From node")}};
  // The copy keeps the same message and differs only in its type, so its empty output shows that
  // the type decides and not a missing message.
  standard::Node user_node = node;
  user_node.type = standard::kNodeUserMessage;

  struct Case {
    standard::EventEnvelope event;
    std::string out;
  };
  // Two rows are about silence: "[1]" is valid JSON but no ModelEvent, and the kReasoningDelta row
  // reuses a payload that prints "Hel" under kModelTextDelta.
  const Case cases[] = {
      {Event(K::kTurnStarted), "==> [Turn Started] ID: turn-1\n"},
      {Event(K::kCycleStarted), "==> [Cycle Started] ID: cyc-1\n"},
      {Event(K::kModelTextDelta, Payload(delta)), "Hel"},
      {Event(K::kModelTextDelta, "[1]"), ""},
      {Event(K::kToolExecutionStarted, Payload(receipt)), "\n[Tool Start] bash\n"},
      {Event(K::kToolResultCommitted, Payload(result)),
       "[Tool Result] bash: line one\n[Tool Result] bash: line two\n"},
      {Event(K::kAssistantMessageCommitted, Payload(reply)), "\nAssistant: Done.\n"},
      {Event(K::kNodeCreated, Payload(node)), "\nAssistant: From node\n"},
      {Event(K::kNodeCreated, Payload(user_node)), ""},
      {Event(K::kTurnCompleted), "\n==> [Turn Completed] Task finished successfully.\n"},
      {Event(K::kTurnFailed, R"({"error":"rate limited","recovery":"retry"})"),
       "\n==> [Turn Failed] rate limited (the provider reported a temporary failure; retry)\n"},
      {Event(K::kTurnPaused, "null"), "\n==> [Turn Paused] null\n"},
      {Event(K::kTurnAborted), "\n==> [Turn Aborted]\n"},
      {Event(K::kReasoningDelta, Payload(delta)), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Render(c.event), c.out) << c.event.type.String();
  }
}

TEST(HeadlessRender, JsonFormIsOneEnvelopeLine) {
  std::ostringstream out;
  RenderHeadlessEventTo(out, true, Event(standard::EventKind::kTurnFailed, R"({"error":"x"})"));
  std::string line = out.str();
  // Stops the test here on empty output, since calling back() on an empty string is undefined.
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  // The first newline must also be the last character, which proves that the envelope takes
  // exactly one line.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  auto j = nlohmann::json::parse(line);
  EXPECT_EQ(j["type"], "turn_failed");
  EXPECT_EQ(j["turn_id"], "turn-1");
  EXPECT_EQ(j["payload"]["error"], "x");
}

TEST(HeadlessRender, FailureDetailAndPauseReason) {
  struct Case {
    std::string payload;
    std::string detail;
  };
  // The "gone" row sets both recovery members to show that recovery wins. The last four rows reach
  // the generic text by different ways: an empty error, a payload that is no object, an error that
  // is no string, and no payload at all.
  const Case failures[] = {
      {R"({"error":"rate limited","recovery":"retry","code":"provider.rate_limited"})",
       "rate limited (the provider reported a temporary failure; retry)"},
      {R"({"error":"bad key","recovery_action":"pause_user"})",
       "bad key (check the provider credentials for this provider)"},
      {R"({"error":"gone","recovery":"switch_model","recovery_action":"retry"})",
       "gone (switch to another model, e.g. with --model or /model)"},
      {R"({"error":"x","recovery":"refresh_retry"})", "x (the credential was refreshed; retrying)"},
      {R"({"error":"x","recovery":"return_to_model"})",
       "x (the runtime will return to the previous model)"},
      {R"({"error":"plain","recovery":"fail"})", "plain"},
      {R"({"error":""})", "Error occurred."},
      {R"("text")", "Error occurred."},
      {R"({"error":5})", "Error occurred."},
      {"", "Error occurred."},
  };
  for (const auto& c : failures) {
    EXPECT_EQ(turnFailureDetail(base::RawJson::Unchecked(c.payload)), c.detail) << c.payload;
  }
  // A reason that is empty or not a string falls back to the payload text; only the outer spaces
  // are trimmed, so "waiting" keeps its JSON quotes.
  const Case pauses[] = {
      {R"({"reason":"needs approval"})", "needs approval"},
      {R"({"reason":""})", R"({"reason":""})"},
      {"  \"waiting\" ", "\"waiting\""},
      {"null", "unknown"},
      {"", "unknown"},
      {R"({"reason":7})", R"({"reason":7})"},
  };
  for (const auto& c : pauses) {
    EXPECT_EQ(pauseReason(base::RawJson::Unchecked(c.payload)), c.detail) << c.payload;
  }
}

// Each row queues four events: the turn's start, an end of turn-0, the end under test and one more
// start. The consumer must take the first three and print two of them.
TEST(HeadlessConsume, EndsAtTheTurnsFirstEndEventWithItsCode) {
  using K = standard::EventKind;
  struct Case {
    standard::EventEnvelope end;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {Event(K::kTurnCompleted), 0, ""},
      {Event(K::kTurnFailed, R"({"error":"boom"})"), 1, ""},
      {Event(K::kTurnPaused, "null"), 3, "turn paused: unknown\n"},
      {Event(K::kTurnAborted), 130, ""},
  };
  for (const auto& c : cases) {
    // The capacity of 16 leaves room for all four events, which are sent before anything receives.
    base::Channel<standard::EventEnvelope> events(16);
    events.Send(Event(K::kTurnStarted));
    // Another turn's end does not end this run, nor is it printed.
    events.Send(Event(K::kTurnCompleted, "", "turn-0"));
    events.Send(c.end);
    events.Send(Event(K::kTurnStarted, "", "turn-1"));  // after the end: never read
    std::ostringstream out, err;
    auto r = consumeTurnEvents(events, standard::TurnID("turn-1"), out, err, false);
    EXPECT_EQ(r.code, c.code);
    EXPECT_FALSE(r.err);
    // The start line followed directly by the end line shows that the turn-0 completion left no
    // output.
    EXPECT_EQ(out.str(), "==> [Turn Started] ID: turn-1\n" + Render(c.end));
    EXPECT_EQ(err.str(), c.err);
    // The one event still queued is the start sent after the end, so the consumer stopped reading
    // at the end event.
    EXPECT_EQ(events.Size(), 1u);
  }
}

TEST(HeadlessConsume, StreamClosedBeforeTheTurnEnded) {
  base::Channel<standard::EventEnvelope> events(4);
  // The thread is declared after the channel, so it is joined before the channel is destroyed. The
  // consumer may begin before, between or after the two calls; the result must be the same.
  std::jthread closer([&] {
    events.Send(Event(standard::EventKind::kTurnStarted));
    events.Close();
  });
  std::ostringstream out, err;
  auto r = consumeTurnEvents(events, standard::TurnID("turn-1"), out, err, false);
  // Must hold before r.err is dereferenced below.
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Message(), "event stream closed unexpectedly before turn finished");
  EXPECT_EQ(r.code, 0);
}

}  // namespace
}  // namespace oru::cmd::start
