#include "model/provider/bedrock/eventstream.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "testkit/fake_bedrock.h"

namespace oru::model::provider::bedrock {
namespace {

using testkit::EncodeEventStreamMessage;

void Put32(std::string& out, uint32_t v) {
  for (int s : {24, 16, 8, 0}) out.push_back(static_cast<char>(v >> s));
}

uint32_t Crc(std::string_view b) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(b.data()), static_cast<uInt>(b.size())));
}

// A message around raw header bytes (the fake writes string headers only).
std::string Frame(std::string_view headers, std::string_view payload) {
  std::string out;
  Put32(out, static_cast<uint32_t>(16 + headers.size() + payload.size()));
  Put32(out, static_cast<uint32_t>(headers.size()));
  Put32(out, Crc(out));
  out += headers;
  out += payload;
  Put32(out, Crc(out));
  return out;
}

TEST(EventStreamDecoderTest, MessagesSplitAnywhere) {
  const std::string a =
      EncodeEventStreamMessage({{":event-type", "contentBlockDelta"}, {":message-type", "event"}},
                               R"({"contentBlockIndex":0,"delta":{"text":"Hi"}})");
  const std::string b = EncodeEventStreamMessage({{":message-type", "event"}}, "");
  const std::string wire = a + b;
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    EventStreamDecoder d;
    std::vector<EventMessage> out;
    ASSERT_TRUE(d.Feed(std::string_view(wire).substr(0, cut), &out).has_value()) << cut;
    ASSERT_TRUE(d.Feed(std::string_view(wire).substr(cut), &out).has_value()) << cut;
    ASSERT_EQ(out.size(), 2u) << cut;
    EXPECT_EQ(out[0].Header(":event-type"), "contentBlockDelta");
    EXPECT_EQ(out[0].payload, R"({"contentBlockIndex":0,"delta":{"text":"Hi"}})");
    EXPECT_EQ(out[1].payload, "");
    EXPECT_FALSE(d.Pending());
  }
}

TEST(EventStreamDecoderTest, HeaderTypes) {
  std::string headers;
  auto name = [&](std::string n, char type) {
    headers.push_back(static_cast<char>(n.size()));
    headers += n;
    headers.push_back(type);
  };
  name("flag", 0);  // true: no value
  name("b", 2);     // byte
  headers.push_back(7);
  name("i", 4);  // int
  headers += std::string("\0\0\0\x2a", 4);
  name("id", 9);  // uuid
  headers += std::string(16, 'u');
  name("s", 7);  // string
  headers += std::string("\0\x02ok", 4);
  std::vector<EventMessage> out;
  EventStreamDecoder d;
  ASSERT_TRUE(d.Feed(Frame(headers, "{}"), &out).has_value());
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].headers.size(), 5u);
  EXPECT_EQ(out[0].headers[2].second, std::string("\0\0\0\x2a", 4));
  EXPECT_EQ(out[0].Header("s"), "ok");
  EXPECT_EQ(out[0].payload, "{}");

  std::string unknown = "\x01x\x0e";
  EXPECT_FALSE(EventStreamDecoder().Feed(Frame(unknown, ""), &out).has_value());
  std::string truncated(
      "\x01s\x07\x00\x09"
      "ab",
      7);  // a string header of 9 bytes, 2 present
  EXPECT_FALSE(EventStreamDecoder().Feed(Frame(truncated, ""), &out).has_value());
}

TEST(EventStreamDecoderTest, CorruptOrOversizedFrames) {
  const std::string good = EncodeEventStreamMessage({{":message-type", "event"}}, "{}");
  auto flip = [&](size_t at) {
    std::string s = good;
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
  };
  // Only the prelude of a 9 MiB message, with a correct checksum.
  std::string huge;
  Put32(huge, 9u << 20);
  Put32(huge, 0);
  Put32(huge, Crc(huge));
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"prelude length changed", flip(3), "prelude checksum mismatch"},
      {"payload changed", flip(good.size() - 6), "message checksum mismatch"},
      {"prelude checksum changed", flip(9), "prelude checksum mismatch"},
      {"larger than the cap (prelude alone)", huge, "exceeds the limit"},
  };
  for (const auto& c : cases) {
    EventStreamDecoder d;
    std::vector<EventMessage> out;
    auto r = d.Feed(c.bytes, &out);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos)
        << c.name << ": " << r.error().Message();
    EXPECT_TRUE(out.empty()) << c.name;
    EXPECT_FALSE(d.Feed(good, &out).has_value()) << c.name << ": a failed decoder stays failed";
  }
}

}  // namespace
}  // namespace oru::model::provider::bedrock
