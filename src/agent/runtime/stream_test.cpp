#include "agent/runtime/stream.h"
#include "agent/runtime/cycle_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "foundation/standard/structured_error.h"

namespace oru::agent::runtime {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

st::ModelEvent Ev(const st::ModelEventType& type, std::string text = "") {
  st::ModelEvent e;
  e.type = type;
  e.data.text = std::move(text);
  return e;
}

st::ModelEvent CallEv(const st::ModelEventType& type, int index, std::string id, std::string name,
                      std::string args) {
  st::ModelEvent e;
  e.type = type;
  e.data.tool_call = st::ToolCallEvent{std::move(id), std::move(name), std::move(args), index};
  return e;
}

st::ModelEvent Complete(std::string stop = "", std::optional<st::AssistantMessage> m = {}) {
  st::ModelEvent e;
  e.type = st::kModelEventComplete;
  e.data.stop_reason = st::StopReason(std::move(stop));
  e.data.message = std::move(m);
  return e;
}

// Plays its events; with hold set, then waits until closed.
class Scripted : public st::ModelStream {
 public:
  explicit Scripted(std::vector<st::ModelEvent> events, bool hold = false)
      : events_(std::move(events)), hold_(hold) {}
  void Events(const st::ModelEventYield& yield) override {
    for (const auto& e : events_) {
      if (closed()) return;
      if (!yield(e, std::nullopt)) return;
    }
    if (!hold_) return;
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_; });
  }
  base::Result<void> Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return base::Ok();
  }
  bool closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  std::vector<st::ModelEvent> events_;
  bool hold_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

base::ManualClock& Clock() {
  static base::ManualClock c(base::TimePoint(std::chrono::seconds(1'800'000'000)));
  return c;
}

base::Result<ModelOutcome> Consume(st::ModelStream& s, base::Duration window = {}) {
  StreamConsumer c(nullptr, Clock(), window);
  return c.Consume(base::Context::Background(), st::SessionID("s"), st::TurnID("t"),
                   st::CycleID("c"), st::RequestID("r1"), s);
}

TEST(StripDisposition, Cases) {
  struct Case {
    std::string in, out, disposition;
  };
  std::vector<Case> cases = {
      {"Which one?\n<DISPOSITION>needs_user</DISPOSITION>\n", "Which one?", "needs_user"},
      {"a <disposition>needs_user</disposition> b <disposition>needs_user</disposition>",
       "a  b <disposition>needs_user</disposition>", "needs_user"},
      {"plain", "plain", ""},
  };
  for (const auto& c : cases) {
    auto [out, d] = stripDisposition(c.in);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_EQ(d.String(), c.disposition) << c.in;
  }
}

TEST(StreamConsumer, BuildsTheReplyFromDeltas) {
  Scripted s({Ev(st::kModelEventTextDelta, "Hello"), Ev(st::kModelEventTextDelta, " \xff")});
  auto out = Consume(s).value();
  EXPECT_EQ(out.message->id.String(), "msg_r1");
  EXPECT_EQ(out.message->stop_reason, st::kStopReasonEndTurn);
  EXPECT_EQ(out.message->content[0].text->text, "Hello \xEF\xBF\xBD");
  EXPECT_TRUE(s.closed());
}

TEST(StreamConsumer, UsageOnlyIsAPartialStream) {
  st::ModelEvent u = Ev(st::kModelEventUsage);
  u.data.usage = st::Usage{};
  Scripted s({u});
  auto out = Consume(s);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(st::AsStructured(out.error())->code, "provider.partial_stream");
}

TEST(StreamConsumer, MergesCallsAndRefusesMalformedArguments) {
  Scripted s({CallEv(st::kModelEventToolCallStart, 0, "", "read", R"({"p":)"),
              CallEv(st::kModelEventToolCallDelta, 0, "", "", "1}"),
              CallEv(st::kModelEventToolCallStart, 1, "b", "write", R"({"x":1,"x":2})"),
              CallEv(st::kModelEventToolCallStart, 2, "c", "list", ""), Complete("max_tokens")});
  auto out = Consume(s).value();
  ASSERT_EQ(out.toolCalls.size(), 3u);
  EXPECT_EQ(out.toolCalls[0].arguments.Bytes(), R"({"p":1})");
  EXPECT_EQ(out.toolCalls[1].arguments.Bytes(), "{}");
  EXPECT_EQ(out.toolCalls[2].arguments.Bytes(), "{}");
  EXPECT_TRUE(out.malformedToolArguments);
  EXPECT_TRUE(out.truncated);
}

TEST(StreamConsumer, StallIsCutOffWithARetryableError) {
  Scripted s({Ev(st::kModelEventTextDelta, "hi")}, /*hold=*/true);
  std::thread t([] {
    Clock().WaitForPending(1);
    Clock().Advance(std::chrono::seconds(90));
  });
  auto out = Consume(s, std::chrono::seconds(90));
  t.join();
  ASSERT_FALSE(out.has_value());
  const auto* se = st::AsStructured(out.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->code, "provider.stream_closed");
  EXPECT_EQ(se->message, "provider stream made no progress for 1m30s");
  EXPECT_TRUE(se->IsRetryable());
}

// Each delta moves the stall deadline: the cut comes a full window after the last one.
TEST(StreamConsumer, ProgressPushesTheStallDeadline) {
  class Paced : public Scripted {
   public:
    Paced() : Scripted({}) {}
    std::vector<bool> openAt;
    void Events(const st::ModelEventYield& yield) override {
      for (int i = 0; i < 3; i++) {
        if (!yield(Ev(st::kModelEventTextDelta, "x"), std::nullopt)) return;
        Clock().Advance(std::chrono::seconds(60));
        openAt.push_back(!closed());
      }
      Clock().Advance(std::chrono::seconds(29));
      openAt.push_back(!closed());
      Clock().Advance(std::chrono::seconds(1));
      openAt.push_back(!closed());
    }
  } s;
  auto out = Consume(s, std::chrono::seconds(90));
  EXPECT_THAT(s.openAt, ElementsAre(true, true, true, true, false));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(st::AsStructured(out.error())->code, "provider.stream_closed");
  EXPECT_EQ(Clock().Pending(), 0u);
}

std::vector<std::string> Tap(std::vector<st::ModelEvent> events) {
  Scripted inner(std::move(events));
  std::vector<std::string> got;
  toolCallTapStream tap(inner, [&](const st::ToolCallContent& c) {
    got.push_back(c.id + ":" + c.arguments.Bytes());
  });
  tap.Events([](const st::ModelEvent&, const std::optional<base::Error>&) { return true; });
  return got;
}

TEST(ToolCallTap, HandsCallsOverOnceAndAsSoonAsComplete) {
  st::AssistantMessage m;
  m.content.push_back(st::NewToolCallContent("a", "read", base::RawJson::Unchecked("{}"), 0));
  m.content.push_back(
      st::NewToolCallContent("b", "read", base::RawJson::Unchecked(R"({"q":2})"), 1));
  // a is handed over when b opens; b's end is not valid JSON, so the complete message fills it.
  EXPECT_THAT(Tap({CallEv(st::kModelEventToolCallStart, 0, "a", "read", "{}"),
                   CallEv(st::kModelEventToolCallStart, 1, "b", "read", R"({"q")"),
                   CallEv(st::kModelEventToolCallEnd, 1, "", "", R"({"q")"), Complete("", m)}),
              ElementsAre("a:{}", R"(b:{"q":2})"));
  // Cut off at the output limit: the open call is dropped.
  EXPECT_THAT(Tap({CallEv(st::kModelEventToolCallStart, 0, "a", "read", "{}"),
                   CallEv(st::kModelEventToolCallStart, 1, "b", "read", R"({"q")"),
                   Complete("max_tokens")}),
              ElementsAre("a:{}"));
}

TEST(Finalization, BareCompletionWordsCarryNothing) {
  for (std::string_view s :
       {"", "  ", "Done.", "OK!", "completed\uFF01", "\u5DF2\u5B8C\u6210\u3002"})
    EXPECT_FALSE(finalizationCarriesState(s)) << s;
  for (std::string_view s : {"done, ok", "Done: tests pass", "finished the parser"})
    EXPECT_TRUE(finalizationCarriesState(s)) << s;
}

}  // namespace
}  // namespace oru::agent::runtime
