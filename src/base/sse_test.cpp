#include "base/sse.h"

#include <gtest/gtest.h>

#include <vector>

namespace oru::base {
namespace {

using namespace std::string_literals;

struct Collector {
  std::vector<SseEvent> events;
  std::vector<std::string> comments;

  SseParser Parser(SseParserOptions options = {}) {
    return SseParser(
        [this](SseEvent e) -> Result<void> {
          events.push_back(std::move(e));
          return Ok();
        },
        [this](std::string_view c) -> Result<void> {
          comments.emplace_back(c);
          return Ok();
        },
        options);
  }
};

SseEvent Ev(std::string event, std::string data, std::string id = "",
            std::optional<int64_t> retry = std::nullopt) {
  return SseEvent{std::move(event), std::move(data), std::move(id), retry};
}

// BOM, all three line endings, comments, multi-line data, ids that carry over, retry, a field
// without a colon, an event without data, and unknown fields.
const std::string kSample =
    "\xEF\xBB\xBF"
    ": hello\r\n"
    "event: message_start\r\n"
    "data: {\"a\":1}\r\n"
    "\r\n"
    "data:first\n"
    "data:  second\n"
    "id: 7\n"
    "retry: 1500\n"
    "\n"
    "event: ping\r"
    "\r"
    "data\r"
    "unknown: x\r"
    "\r"
    "data: tail\r\n"
    "\r\n";

const std::vector<SseEvent> kSampleEvents = {
    Ev("message_start", "{\"a\":1}"),
    Ev("", "first\n second", "7", 1500),
    Ev("", "", "7"),
    Ev("", "tail", "7"),
};

TEST(SseParser, EverySplitGivesTheSameEvents) {
  for (size_t i = 0; i <= kSample.size(); ++i) {
    for (size_t j = i; j <= kSample.size(); ++j) {
      Collector c;
      auto p = c.Parser();
      ASSERT_TRUE(p.Feed(std::string_view(kSample).substr(0, i)));
      ASSERT_TRUE(p.Feed(std::string_view(kSample).substr(i, j - i)));
      ASSERT_TRUE(p.Feed(std::string_view(kSample).substr(j)));
      ASSERT_TRUE(p.Finish()) << "split at " << i << "," << j;
      ASSERT_EQ(c.events, kSampleEvents) << "split at " << i << "," << j;
      ASSERT_EQ(c.comments, std::vector<std::string>{"hello"});
      EXPECT_EQ(p.Retry(), 1500);
    }
  }
}

TEST(SseParser, ByteByByte) {
  Collector c;
  auto p = c.Parser();
  for (char ch : kSample) ASSERT_TRUE(p.Feed(std::string_view(&ch, 1)));
  ASSERT_TRUE(p.Finish());
  EXPECT_EQ(c.events, kSampleEvents);
}

TEST(SseParser, FieldRules) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<SseEvent> want;
  };
  const Case cases[] = {
      {"lf", "data: a\n\n", {Ev("", "a")}},
      {"crlf", "data: a\r\n\r\n", {Ev("", "a")}},
      {"cr", "data: a\r\r", {Ev("", "a")}},
      {"only one space stripped", "data:   a\n\n", {Ev("", "  a")}},
      {"colon in value kept", "data: a: b\n\n", {Ev("", "a: b")}},
      {"no data is not dispatched", "event: x\nid: 1\n\ndata: y\n\n", {Ev("", "y", "1")}},
      {"event type resets after dispatch",
       "event: x\ndata: 1\n\ndata: 2\n\n",
       {Ev("x", "1"), Ev("", "2")}},
      {"empty id clears it", "id: 5\ndata: a\n\nid\ndata: b\n\n", {Ev("", "a", "5"), Ev("", "b")}},
      {"id with NUL ignored",
       "id: 5\ndata: a\n\nid: x\0y\ndata: b\n\n"s,
       {Ev("", "a", "5"), Ev("", "b", "5")}},
      {"bad retry ignored",
       "retry: 12a\ndata: a\n\nretry: -1\ndata: b\n\n",
       {Ev("", "a"), Ev("", "b")}},
      {"BOM only at the start",
       "data: a\n\n\xEF\xBB\xBF"
       "data: b\n\n",
       {Ev("", "a")}},
      {"blank lines alone dispatch nothing", "\n\n\r\n", {}},
  };
  for (const auto& tc : cases) {
    Collector c;
    auto p = c.Parser();
    ASSERT_TRUE(p.Feed(tc.input)) << tc.name;
    EXPECT_TRUE(p.Finish()) << tc.name;
    EXPECT_EQ(c.events, tc.want) << tc.name;
  }
}

TEST(SseParser, CommentsIgnoredWithoutCallback) {
  std::vector<SseEvent> events;
  SseParser p([&](SseEvent e) -> Result<void> {
    events.push_back(std::move(e));
    return Ok();
  });
  ASSERT_TRUE(p.Feed(": keep-alive\n:\ndata: x\n: inside\n\n"));
  ASSERT_TRUE(p.Finish());
  EXPECT_EQ(events, std::vector<SseEvent>{Ev("", "x")});
}

TEST(SseParser, RetryWithoutDataStillRemembered) {
  Collector c;
  auto p = c.Parser();
  ASSERT_TRUE(p.Feed("retry: 250\n\n"));
  EXPECT_TRUE(c.events.empty());
  EXPECT_EQ(p.Retry(), 250);
}

TEST(SseParser, EndOfStream) {
  struct Case {
    const char* input;
    bool torn;
  };
  const Case cases[] = {
      {"", false},          {"data: a\n\n", false},  {"data: a\n\n: trailing comment", false},
      {"data: a\n", true},  {"data: a", true},       {"data: a\r", true},
      {"event: x\n", true}, {"data: a\n\nda", true},
  };
  for (const auto& tc : cases) {
    Collector c;
    auto p = c.Parser();
    ASSERT_TRUE(p.Feed(tc.input)) << tc.input;
    auto r = p.Finish();
    if (tc.torn) {
      ASSERT_FALSE(r) << tc.input;
      EXPECT_TRUE(r.error().Is(ErrSseUnterminated())) << tc.input;
    } else {
      EXPECT_TRUE(r) << tc.input;
    }
    // The torn event is never dispatched.
    for (const auto& e : c.events) EXPECT_EQ(e.data, "a");
  }
}

TEST(SseParser, LineCap) {
  SseParserOptions opts{.max_line_bytes = 16};
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    bool ok;
  };
  const Case cases[] = {
      {"at the cap", {"data: 0123456789\n\n"}, true},
      {"one over in one chunk", {"data: 01234567890\n\n"}, false},
      {"one over across chunks", {"data: 01234", "567890", "\n\n"}, false},
      {"no terminator at all", {"data: 0123456789", "0123456789"}, false},
      {"joined data over the cap", {"data: 0123456\ndata: 0123456\ndata: 0\n\n"}, false},
  };
  for (const auto& tc : cases) {
    Collector c;
    auto p = c.Parser(opts);
    Result<void> r = Ok();
    for (const auto& chunk : tc.chunks) {
      r = p.Feed(chunk);
      if (!r) break;
    }
    EXPECT_EQ(r.has_value(), tc.ok) << tc.name;
    if (!tc.ok) {
      EXPECT_TRUE(r.error().Message().starts_with("sse: ")) << r.error().Message();
      // Failed stays failed.
      EXPECT_FALSE(p.Feed("data: x\n\n")) << tc.name;
      EXPECT_TRUE(c.events.empty()) << tc.name;
    }
  }
  Collector c;
  auto p = c.Parser(opts);
  auto r = p.Feed(std::string(17, 'x'));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrSseLineTooLong()));
}

TEST(SseParser, CallbackErrorStopsAndIsReturned) {
  static const Error kStop = Error::Sentinel("stop here");
  int seen = 0;
  SseParser p([&](SseEvent) -> Result<void> {
    ++seen;
    return kStop;
  });
  auto r = p.Feed("data: 1\n\ndata: 2\n\n");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kStop));
  EXPECT_EQ(seen, 1);
  EXPECT_FALSE(p.Finish());
}

TEST(SseFormat, RoundTrips) {
  const SseEvent cases[] = {
      Ev("", "plain"),
      Ev("delta", "line one\nline two\n", "42", 3000),
      Ev("", ""),
      Ev("", "\n\n"),
  };
  std::string wire;
  for (const auto& e : cases) wire += FormatSseEvent(e);
  wire += FormatSseComment("two\nlines");
  Collector c;
  auto p = c.Parser();
  ASSERT_TRUE(p.Feed(wire));
  ASSERT_TRUE(p.Finish());
  std::vector<SseEvent> want(std::begin(cases), std::end(cases));
  want[2].id = want[3].id = "42";  // ids carry over
  EXPECT_EQ(c.events, want);
  EXPECT_EQ(c.comments, (std::vector<std::string>{"two", "lines"}));
}

TEST(SseFormat, NewlinesCannotInjectFields) {
  Collector c;
  auto p = c.Parser();
  ASSERT_TRUE(p.Feed(FormatSseEvent(Ev("x\ndata: injected", "a\r\nb\rc", "1\r\nevent: y"))));
  ASSERT_EQ(c.events.size(), 1u);
  EXPECT_EQ(c.events[0].event, "xdata: injected");
  EXPECT_EQ(c.events[0].data, "a\nb\nc");
  EXPECT_EQ(c.events[0].id, "1event: y");
}

}  // namespace
}  // namespace oru::base
