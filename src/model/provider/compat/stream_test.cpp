#include "model/provider/compat/stream.h"

#include <cstring>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/standard/structured_error.h"
#include "model/provider/transport/transport.h"

namespace oru::model::provider::compat {
namespace {

namespace standard = foundation::standard;
using transport::ErrEOF;

// A body that hands out its bytes in pieces of `piece` bytes and then ends with `end`.
class MemoryBody : public transport::ReadCloser {
 public:
  MemoryBody(std::string bytes, base::Error end, size_t piece)
      : bytes_(std::move(bytes)), end_(std::move(end)), piece_(piece) {}
  base::Result<size_t> Read(std::span<char> dst) override {
    if (pos_ == bytes_.size()) return end_;
    size_t n = std::min({dst.size(), piece_, bytes_.size() - pos_});
    std::memcpy(dst.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Result<void> Close() override { return base::Ok(); }

 private:
  std::string bytes_;
  base::Error end_;
  size_t piece_;
  size_t pos_ = 0;
};

struct Outcome {
  std::vector<standard::ModelEvent> events;
  std::optional<base::Error> error;

  const standard::ModelEvent* Complete() const {
    if (events.empty() || events.back().type != standard::kModelEventComplete) return nullptr;
    return &events.back();
  }
  std::string Types() const {
    std::string out;
    for (const auto& e : events) out += e.type.String() + " ";
    return out;
  }
};

standard::ModelRequest Request() {
  standard::ModelRequest r;
  r.request_id = standard::RequestID("r1");
  r.cycle_id = standard::CycleID("c1");
  r.model.ref = {standard::ProviderID("p"), standard::ModelID("m")};
  return r;
}

Outcome Consume(std::string sse, base::Error end = ErrEOF(), size_t piece = 1 << 20,
                standard::ModelRequest req = Request(), int stop_after = -1,
                bool usage_requested = true) {
  auto s = NewStreamResult(req, std::make_unique<MemoryBody>(std::move(sse), end, piece),
                           usage_requested);
  Outcome out;
  s->Events([&](const standard::ModelEvent& e, const std::optional<base::Error>& err) {
    if (err) {
      out.error = err;
      return true;
    }
    out.events.push_back(e);
    return stop_after < 0 || static_cast<int>(out.events.size()) < stop_after;
  });
  EXPECT_TRUE(s->Close().has_value());
  return out;
}

std::string Data(const std::string& json) { return "data: " + json + "\n\n"; }
const std::string kDone = "data: [DONE]\n\n";

const standard::StructuredError* Structured(const Outcome& o) {
  return o.error ? standard::AsStructured(*o.error) : nullptr;
}

TEST(CompatStreamTest, TextReasoningAndTools) {
  std::string sse =
      ": keep-alive\n\n" +
      Data(R"({"choices":[{"delta":{"reasoning_content":"why","reasoning":"ignored"}}]})") +
      Data(R"({"choices":[{"delta":{"reasoning":" so"}}]})") +
      Data(R"({"choices":[{"delta":{"content":"Hel<|im_end|>"}}]})") +
      Data(R"({"choices":[{"delta":{"content":"lo"}}]})") +
      Data(
          R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b","function":{"name":"cat","arguments":"{\"f\""}}]}}]})") +
      Data(
          R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"ls"}}]}}]})") +
      Data(
          R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"late","function":{"arguments":":1}"}}]}}]})") +
      Data(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})") + kDone;
  for (size_t piece : {size_t{1}, size_t{7}, size_t{1} << 20}) {
    Outcome o = Consume(sse, ErrEOF(), piece);
    ASSERT_FALSE(o.error) << o.error->Message();
    EXPECT_EQ(o.Types(),
              "reasoning_delta reasoning_delta text_delta text_delta tool_call_delta "
              "tool_call_delta tool_call_delta complete ");
    EXPECT_EQ(o.events[0].data.text, "why");
    EXPECT_EQ(o.events[2].data.text, "Hel");
    EXPECT_EQ(o.events[6].data.tool_call, (standard::ToolCallEvent{"b", "cat", ":1}", 1}));
    for (const auto& e : o.events) {
      EXPECT_EQ(e.request_id.String(), "r1");
      EXPECT_EQ(e.cycle_id.String(), "c1");
    }
    const auto& msg = *o.Complete()->data.message;
    EXPECT_EQ(msg.id.String(), "msg_r1");
    EXPECT_EQ(msg.role, standard::kRoleAssistant);
    EXPECT_EQ(msg.stop_reason, standard::kStopReasonToolUse);
    ASSERT_EQ(msg.content.size(), 4u);
    EXPECT_EQ(msg.content[0].reasoning->summary, "why so");
    EXPECT_EQ(msg.content[1].text->text, "Hello");
    EXPECT_EQ(msg.content[2].tool_call->id, "a");
    EXPECT_TRUE(msg.content[2].tool_call->arguments.Empty()) << "no argument text stays empty";
    EXPECT_EQ(msg.content[3].tool_call->id, "b");
    EXPECT_EQ(msg.content[3].tool_call->arguments.Bytes(), R"({"f":1})");
  }
}

TEST(CompatStreamTest, Usage) {
  std::string sse =
      Data(R"({"choices":[{"delta":{"content":"x"},"finish_reason":"stop"}]})") +
      Data(
          R"({"choices":[],"usage":{"prompt_tokens":100,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":30,"cache_write_tokens":10},"completion_tokens_details":{"reasoning_tokens":2},"cost":"0.25"}})") +
      Data(R"({"usage":{"prompt_tokens":20,"completion_tokens":1,"prompt_cache_hit_tokens":30}})") +
      kDone;
  auto req = Request();
  req.model.cost_rates = standard::ModelCostRates{.input_cost_per_million_tokens = 1,
                                                  .output_cost_per_million_tokens = 1};
  Outcome o = Consume(sse, ErrEOF(), 1 << 20, req);
  ASSERT_FALSE(o.error);
  ASSERT_EQ(o.Types(), "text_delta usage usage complete ");
  const standard::Usage& first = *o.events[1].data.usage;
  EXPECT_EQ(first.input_tokens, 60);
  EXPECT_EQ(first.cache_read, 30);
  EXPECT_EQ(first.cache_write, 10);
  EXPECT_EQ(first.reasoning_tokens, 2);
  EXPECT_EQ(first.output_tokens, 5);
  EXPECT_EQ(first.cost_source, "platform");
  EXPECT_DOUBLE_EQ(first.cost->total_cost, 0.25);

  const standard::Usage& second = *o.events[2].data.usage;
  EXPECT_EQ(second.input_tokens, 20) << "a negative remainder keeps prompt_tokens";
  EXPECT_EQ(second.cache_read, 30);
  EXPECT_DOUBLE_EQ(second.reported_cost->total_cost, 0.25) << "the first reported cost sticks";

  const auto* done = o.Complete();
  EXPECT_EQ(done->data.usage, second);
  EXPECT_EQ(done->data.message->usage, second);
  EXPECT_EQ(done->data.stop_reason, standard::kStopReasonEndTurn);
}

TEST(CompatStreamTest, FinishReasons) {
  struct Case {
    std::string reason;
    standard::StopReason want;
  } cases[] = {
      {"length", standard::kStopReasonMaxTokens},
      {"function_call", standard::kStopReasonToolUse},
      {"content_filter", standard::kStopReasonNeedsUser},  // the filter refused the answer
      {"weird", standard::kStopReasonEndTurn},             // unknown: logged, unchanged
  };
  for (const auto& c : cases) {
    Outcome o = Consume(Data(R"({"choices":[{"delta":{"content":"a"}}]})") +
                        Data(R"({"choices":[{"finish_reason":")" + c.reason + R"("}]})") + kDone);
    ASSERT_NE(o.Complete(), nullptr) << c.reason;
    EXPECT_EQ(o.Complete()->data.stop_reason, c.want) << c.reason;
  }
}

// Servers that leave out "index" send each call's fragments under its id.
TEST(CompatStreamTest, ToolFragmentsWithoutIndexAreToldApartByID) {
  Outcome o = Consume(
      Data(
          R"({"choices":[{"delta":{"tool_calls":[{"id":"a","function":{"name":"ls","arguments":"{\"d\":"}}]}}]})") +
      Data(R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"1}"}}]}}]})") +
      Data(
          R"({"choices":[{"delta":{"tool_calls":[{"id":"b","function":{"name":"cat","arguments":"{}"}}]}}]})") +
      Data(R"({"choices":[{"delta":{"tool_calls":[{"id":"a","function":{"arguments":""}}]}}]})") +
      Data(R"({"choices":[{"finish_reason":"tool_calls"}]})") + kDone);
  ASSERT_FALSE(o.error) << o.error->Message();
  const auto& msg = *o.Complete()->data.message;
  ASSERT_EQ(msg.content.size(), 2u);
  EXPECT_EQ(msg.content[0].tool_call->id, "a");
  EXPECT_EQ(msg.content[0].tool_call->arguments.Bytes(), R"({"d":1})");
  EXPECT_EQ(msg.content[1].tool_call->id, "b");
  EXPECT_EQ(msg.content[1].tool_call->name, "cat");
  EXPECT_EQ(msg.content[1].tool_call->arguments.Bytes(), "{}");
  EXPECT_EQ(o.events[2].data.tool_call->index, 1);
}

// An error the service sends after answering 200 ends the stream with that error, classified
// by its code, never with a truncated answer.
TEST(CompatStreamTest, InBandErrorsEndWithAStructuredError) {
  struct Case {
    const char* name;
    std::string chunk;
    std::string code;
    standard::ErrorClass cls;
  } cases[] = {
      {"error object",
       R"({"error":{"message":"Rate limit reached","type":"requests","code":"rate_limit_exceeded"}})",
       "provider.rate_limited", standard::kErrorClassTransient},
      {"gateway error with a status code and finish_reason error",
       R"({"id":"gen-1","error":{"code":502,"message":"Provider returned error"},"choices":[{"index":0,"delta":{"content":""},"finish_reason":"error"}]})",
       "provider.unavailable", standard::kErrorClassTransient},
      {"context overflow", R"({"error":{"message":"too long","code":"context_length_exceeded"}})",
       "context.overflow", standard::kErrorClassPermanent},
      {"finish_reason error alone", R"({"choices":[{"delta":{},"finish_reason":"error"}]})",
       "provider.unavailable", standard::kErrorClassTransient},
  };
  for (const auto& c : cases) {
    Outcome o =
        Consume(Data(R"({"choices":[{"delta":{"content":"partial"}}]})") + Data(c.chunk) + kDone);
    EXPECT_EQ(o.Complete(), nullptr) << c.name;
    const auto* se = Structured(o);
    ASSERT_NE(se, nullptr) << c.name;
    EXPECT_EQ(se->code, c.code) << c.name;
    EXPECT_EQ(se->error_class, c.cls) << c.name;
    EXPECT_TRUE(se->message.starts_with("provider stream error: ")) << se->message;
  }
}

TEST(CompatStreamTest, ToolMarkupInAnswerText) {
  Outcome o = Consume(
      Data(
          R"({"choices":[{"delta":{"reasoning_content":"<tool_call>{\"name\":\"think\"}</tool_call>"}}]})") +
      Data(
          R"({"choices":[{"delta":{"content":"ok <tool_call>{\"name\":\"ls\",\"arguments\":{}}</tool_call>"}}]})") +
      kDone);
  const auto& msg = *o.Complete()->data.message;
  EXPECT_EQ(msg.stop_reason, standard::kStopReasonToolUse);
  ASSERT_EQ(msg.content.size(), 3u);
  EXPECT_EQ(msg.content[0].reasoning->summary, R"(<tool_call>{"name":"think"}</tool_call>)");
  EXPECT_EQ(msg.content[1].text->text, "ok");
  EXPECT_EQ(msg.content[2].tool_call->name, "ls");
}

TEST(CompatStreamTest, UnfinishedStreamsAreRetryableNotComplete) {
  struct Case {
    const char* name;
    std::string sse;
    base::Error end;
  } cases[] = {
      {"clean end without [DONE]", Data(R"({"choices":[{"delta":{"content":"partial"}}]})"),
       ErrEOF()},
      {"empty body", "", ErrEOF()},
      {"torn mid-line", R"(data: {"choices":[{"delta":{"content":"par)", ErrEOF()},
      {"connection reset", Data(R"({"choices":[{"delta":{"content":"x"}}]})"),
       base::Error::New("http: connection reset")
           .WithPayload(transport::NetworkError{false, true})},
  };
  for (const auto& c : cases) {
    Outcome o = Consume(c.sse, c.end);
    EXPECT_EQ(o.Complete(), nullptr) << c.name;
    const auto* se = Structured(o);
    ASSERT_NE(se, nullptr) << c.name;
    EXPECT_EQ(se->code, "provider.stream_closed") << c.name;
    EXPECT_EQ(se->error_class, standard::kErrorClassTransient) << c.name;
    EXPECT_EQ(se->recovery, standard::kRecoveryRetry) << c.name;
  }

  // A finish reason without the usage that was asked for may have lost the usage chunk.
  Outcome no_usage =
      Consume(Data(R"({"choices":[{"delta":{"content":"x"},"finish_reason":"stop"}]})"));
  EXPECT_EQ(no_usage.Complete(), nullptr);
  ASSERT_NE(Structured(no_usage), nullptr);
  EXPECT_EQ(Structured(no_usage)->code, "provider.stream_closed");

  // A [DONE] line at the end still counts without its blank line.
  Outcome tail = Consume(Data(R"({"choices":[{"delta":{"content":"x"}}]})") + "data: [DONE]\n");
  EXPECT_FALSE(tail.error);
  EXPECT_NE(tail.Complete(), nullptr);
}

// A server that never sends "[DONE]" still delivers whole answers; retrying them would bill
// them twice.
TEST(CompatStreamTest, FinishedStreamsWithoutDoneComplete) {
  const std::string finish =
      Data(R"({"choices":[{"delta":{"content":"all"},"finish_reason":"stop"}]})");
  const std::string usage =
      Data(R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":1}})");
  Outcome with_usage = Consume(finish + usage);
  ASSERT_FALSE(with_usage.error) << with_usage.error->Message();
  ASSERT_NE(with_usage.Complete(), nullptr);
  EXPECT_EQ(with_usage.Complete()->data.message->content[0].text->text, "all");
  EXPECT_EQ(with_usage.Complete()->data.usage->output_tokens, 1);

  Outcome unasked = Consume(finish, ErrEOF(), 1 << 20, Request(), -1, /*usage_requested=*/false);
  ASSERT_FALSE(unasked.error);
  EXPECT_NE(unasked.Complete(), nullptr);

  Outcome torn_done = Consume(finish + usage + "data: [DO");
  EXPECT_NE(torn_done.Complete(), nullptr) << "everything that counts was in";
}

TEST(CompatStreamTest, ReadFailures) {
  Outcome stalled = Consume(Data(R"({"choices":[{"delta":{"content":"x"}}]})"),
                            transport::IdleTimeoutError{std::chrono::seconds(5)}.ToError());
  ASSERT_NE(Structured(stalled), nullptr);
  EXPECT_EQ(Structured(stalled)->code, "provider.stream_closed");
  EXPECT_NE(Structured(stalled)->message.find("idle window"), std::string::npos);

  Outcome closed = Consume("", transport::ErrClosedPipe());
  ASSERT_TRUE(closed.error);
  EXPECT_TRUE(closed.error->Is(transport::ErrClosedPipe())) << "the consumer's own Close";
  EXPECT_EQ(Structured(closed), nullptr);

  Outcome empty_payload = Consume("data:\n\n" + kDone);
  ASSERT_TRUE(empty_payload.error);
  EXPECT_TRUE(empty_payload.error->Message().starts_with("decode streaming response: "));
  EXPECT_EQ(empty_payload.Complete(), nullptr);

  Outcome mistyped = Consume(Data(R"({"choices":[{"delta":{"content":5}}]})") + kDone);
  ASSERT_TRUE(mistyped.error);
  EXPECT_TRUE(mistyped.error->Message().starts_with("decode streaming response: "));

  Outcome overlong = Consume("data: \"" + std::string(transport::kMaxLineBytes, 'x') + "\"\n\n");
  ASSERT_TRUE(overlong.error);
  EXPECT_EQ(overlong.Complete(), nullptr);
}

TEST(CompatStreamTest, LenientChunksAndEarlyStop) {
  Outcome dup = Consume(Data(R"({"choices":[{"Delta":{"content":"a","content":"b"}}]})") + kDone);
  ASSERT_FALSE(dup.error);
  EXPECT_EQ(dup.events[0].data.text, "b") << "the lenient pass: last duplicate, names folded";

  Outcome stopped = Consume(Data(R"({"choices":[{"delta":{"content":"a"}}]})") +
                                Data(R"({"choices":[{"delta":{"content":"b"}}]})") + kDone,
                            ErrEOF(), 1 << 20, Request(), /*stop_after=*/1);
  EXPECT_EQ(stopped.Types(), "text_delta ");
  EXPECT_FALSE(stopped.error);
}

// Plain deltas are read without building a document; every chunk must still read exactly as
// the strict decoder (and its lenient second pass) reads it.
TEST(CompatStreamTest, ChunksReadTheSameWithoutADocument) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    const char* name;
    std::string chunk;
    std::string types;  // of the events before the end; "error" when decoding fails
    std::string text;   // of the first event
  };
  const Case cases[] = {
      {"service's shape",
       R"({"id":"c","object":"chat.completion.chunk","created":1718000000,"model":"m",)"
       R"("system_fingerprint":"fp_0123456789abcdef","choices":[{"index":0,"delta":{"role":)"
       R"("assistant","content":"word "},"logprobs":null,"finish_reason":null}],"usage":null})",
       "text_delta ", "word "},
      {"escapes", R"({"choices":[{"delta":{"content":"a\"b\\\n\u00e9\ud83d\ude00\/"}}]})",
       "text_delta ", "a\"b\\\n\xC3\xA9\xF0\x9F\x98\x80/"},
      {"backslash last", R"({"choices":[{"delta":{"content":"x\\","refusal":null}}]})",
       "text_delta ", "x\\"},
      {"escaped name", R"({"choices":[{"delta":{"cont\u0065nt":"e"}}]})", "text_delta ", "e"},
      {"null members", R"({"choices":[{"delta":{"content":null,"reasoning":"r"},"x":[1,{}]}]})",
       "reasoning_delta ", "r"},
      {"duplicate elsewhere, name folded",
       R"({"id":"1","id":"2","Choices":[{"delta":{"content":"x"}}]})", "text_delta ", "x"},
      {"bad UTF-8 elsewhere, name folded",
       "{\"model\":\"\xFF\",\"CHOICES\":[{\"delta\":{\"content\":\"y\"}}]}", "text_delta ", "y"},
      {"name folded in a valid chunk", R"({"Choices":[{"delta":{"content":"z"}}]})", "", ""},
      {"byte order mark", "\xEF\xBB\xBF{\"choices\":[{\"delta\":{\"content\":\"b\"}}]}", "error",
       ""},
      {"later choices", R"({"choices":[null,{"delta":{"content":"n"}}]})", "", ""},
      {"deep elsewhere", R"({"x":)" + nested(100) + R"(,"choices":[{"delta":{"content":"d"}}]})",
       "text_delta ", "d"},
      {"too deep elsewhere",
       R"({"x":)" + nested(1000) + R"(,"choices":[{"delta":{"content":"d"}}]})", "error", ""},
      {"number out of range elsewhere",
       R"({"created":1e999,"choices":[{"delta":{"content":"o"}}]})", "error", ""},
      {"content not a string", R"({"choices":[{"delta":{"content":5}}]})", "error", ""},
      {"choices not a list", R"({"choices":{"delta":{"content":"q"}}})", "error", ""},
      {"choice not an object", R"({"choices":["q"]})", "error", ""},
      {"delta not an object", R"({"choices":[{"delta":"q"}]})", "error", ""},
      {"finish reason not a string", R"({"choices":[{"delta":{},"finish_reason":1}]})", "error",
       ""},
      {"usage not an object", R"({"choices":[],"usage":3})", "error", ""},
      {"not an object", R"(["content"])", "error", ""},
      {"trailing bytes", R"({"choices":[]} x)", "error", ""},
  };
  for (const Case& c : cases) {
    Outcome o = Consume(Data(c.chunk) + kDone);
    if (c.types == "error") {
      EXPECT_TRUE(o.error) << c.name;
      EXPECT_TRUE(o.events.empty()) << c.name;
      continue;
    }
    ASSERT_FALSE(o.error) << c.name << ": " << o.error->Message();
    EXPECT_EQ(o.Types(), c.types + "complete ") << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(o.events[0].data.text, c.text) << c.name;
    }
  }
}

}  // namespace
}  // namespace oru::model::provider::compat
