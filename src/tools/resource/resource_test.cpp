#include "tools/resource/resource.h"

#include <gtest/gtest.h>

namespace oru::tools::resource {
namespace {

TEST(LineAnchors, HashesAndSplitting) {
  EXPECT_EQ(Anchor(12, "").String(), "12#E3B0C442");
  EXPECT_EQ(Anchor(1, "hello").String(), "1#2CF24DBA");
  auto empty = SplitLines("");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].anchor.String(), "1#E3B0C442");
  EXPECT_EQ(SplitLines("a\n").size(), 1u);
  EXPECT_EQ(SplitLines("a\n\n").size(), 2u);

  auto lf = SplitLines("one\ntwo\n");
  auto crlf = SplitLines("one\r\ntwo\r\n\r\nend\r");
  ASSERT_EQ(crlf.size(), 4u);
  EXPECT_EQ(crlf[0].anchor, lf[0].anchor);
  EXPECT_EQ(crlf[1].text, "two");
  EXPECT_EQ(crlf[1].start, 5u);
  EXPECT_EQ(crlf[1].end, 8u);
  EXPECT_EQ(crlf[2].text, "");
  EXPECT_EQ(crlf[3].text, "end\r");
}

TEST(LineAnchors, ParseAndResolve) {
  EXPECT_EQ(ParseAnchor("12#dfc28b07")->hash, 0xDFC28B07u);
  EXPECT_EQ(ParseAnchor("  12#DFC28B07 ")->line, 12);
  EXPECT_EQ(ParseAnchor("12#1F")->hash, 0x1Fu);
  for (const char* bad : {"0#DFC28B07", "#DFC28B07", "12#", "12#XYZ", "12 #DFC28B07"}) {
    auto r = ParseAnchor(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), std::string("invalid line anchor \"") + bad + "\"");
  }
  std::string content;
  for (int i = 0; i < 8; ++i) content += (i == 2 ? "x\n" : "same\n");
  auto lines = SplitLines(content);
  auto x = lines[2].anchor;
  char bare[9];
  snprintf(bare, sizeof bare, "%08x", x.hash);
  EXPECT_EQ(ResolveAnchor(bare, lines), (LineAnchor{3, x.hash}));
  EXPECT_EQ(ResolveAnchor(std::string("#") + bare, lines)->line, 3);
  EXPECT_EQ(ResolveAnchor("99#00000001", lines)->line, 99);  // full form: not looked up
  EXPECT_NE(ResolveAnchor("DFC28B0", lines).error().Message().find("use the line#hash"),
            std::string::npos);
  EXPECT_EQ(
      ResolveAnchor("00000001", lines).error().Message(),
      "anchor hash 00000001 matches no line; re-read the file and copy the anchor it printed");
  char same[9];
  snprintf(same, sizeof same, "%08x", lines[0].anchor.hash);
  std::string upper = lines[0].anchor.String().substr(2);
  EXPECT_EQ(ResolveAnchor(same, lines).error().Message(),
            "anchor hash " + upper + " matches lines [1 2 4 5 6]; use the full line#hash form");
}

TEST(Snapshots, IdForm) {
  auto s = Snapshot("p", "");
  EXPECT_EQ(s.id, "4OYMIQUY7QOBJGX36TEJS35ZEQ");
  EXPECT_EQ(s.path, "p");
  EXPECT_EQ(Snapshot("p", "abc").id.size(), 26u);
  EXPECT_EQ(Snapshot("p", "abc").size, 3);
}

}  // namespace
}  // namespace oru::tools::resource
