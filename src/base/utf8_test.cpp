#include "base/utf8.h"

#include <gtest/gtest.h>

namespace oru::base {
namespace {

TEST(Utf8, Validity) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"\xEF\xBF\xBD", true},       // U+FFFD itself
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\x80", false},              // stray continuation
      {"\xC0\xAF", false},          // overlong '/'
      {"\xC1\xBF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong 3-byte
      {"\xF0\x80\x80\xAF", false},  // overlong 4-byte
      {"\xED\xA0\x80", false},      // surrogate U+D800
      {"\xED\xBF\xBF", false},      // surrogate U+DFFF
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xE2\x82", false},              // truncated
      {"0123456789abcdef\xFF", false},  // past the 8-byte ASCII stride
      {"0123456789abcdef\xC3\xA9xyz", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUtf8(c.text), c.valid) << testing::PrintToString(std::string(c.text));
  }
}

TEST(Utf8, CutKeepsCharactersWhole) {
  struct Case {
    std::string_view text;
    size_t max;
    std::string_view want;
  };
  const Case cases[] = {
      {"hello", 10, "hello"},
      {"hello", 5, "hello"},
      {"hello", 3, "hel"},
      {"hello", 0, ""},
      {"a\xC3\xA9", 2, "a"},  // would split é
      {"a\xC3\xA9", 1, "a"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 3, "\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80!", 3, ""},
      {"\xF0\x9F\x98\x80!", 4, "\xF0\x9F\x98\x80"},
      {"a\x80\x80\x80\x80", 3, "a\x80\x80"},  // invalid bytes cut anywhere
      {"a\xE2\x82z", 2, "a\xE2"},             // truncated sequence is not a character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CutUtf8(c.text, c.max), c.want)
        << testing::PrintToString(std::string(c.text)) << " " << c.max;
  }
}

TEST(Utf8, ToValidCollapsesInvalidRuns) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {"ok \xC3\xA9", "ok \xC3\xA9"},
      {"a\x80\x80\x80z", "a\xEF\xBF\xBDz"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD"},
      {"\xC0\xAF/", "\xEF\xBF\xBD/"},
      {"\xFF"
       "a"
       "\xFF",
       "\xEF\xBF\xBD"
       "a"
       "\xEF\xBF\xBD"},
      {"\xFF\xE2\x82\xAC\xFF", "\xEF\xBF\xBD\xE2\x82\xAC\xEF\xBF\xBD"},
      {"a\xE2\x82", "a\xEF\xBF\xBD"},
      {"\xEF\xBF\xBD\xFF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // a real U+FFFD is not part of the run
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToValidUtf8(c.text), c.want) << testing::PrintToString(std::string(c.text));
    EXPECT_TRUE(ValidUtf8(ToValidUtf8(c.text)));
  }
}

TEST(Utf8, RuneCountCountsInvalidBytesSingly) {
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("h\xC3\xA9llo"), 5u);
  EXPECT_EQ(RuneCount("\xF0\x9F\x98\x80"), 1u);
  EXPECT_EQ(RuneCount("\xFF\xFE"), 2u);
  EXPECT_EQ(RuneCount("\xE2\x82"), 2u);
  EXPECT_EQ(RuneCount("0123456789abcdef\xE2\x82\xAC"), 17u);
}

TEST(Utf8, DecodeAndAppendRoundTrip) {
  for (char32_t r :
       {U'\0', U'A', U'\x7F', U'\x80', U'\xE9', U'\x7FF', U'\x800', U'\x20AC', U'\xD7FF', U'\xE000',
        U'\xFFFD', U'\xFFFF', U'\x10000', U'\x1F600', U'\x10FFFF'}) {
    std::string s;
    AppendRune(s, r);
    size_t width = 0;
    EXPECT_EQ(DecodeRune(s, 0, &width), r);
    EXPECT_EQ(width, s.size());
  }
}

TEST(Utf8, InvalidRunesBecomeReplacement) {
  for (char32_t r : {char32_t(0xD800), char32_t(0xDFFF), char32_t(0x110000)}) {
    std::string s;
    AppendRune(s, r);
    EXPECT_EQ(s, "\xEF\xBF\xBD");
  }
  size_t width = 0;
  EXPECT_EQ(DecodeRune("a\xED\xA0\x80", 1, &width), 0xFFFDu);
  EXPECT_EQ(width, 1u);
  EXPECT_EQ(DecodeRune("a", 1, &width), 0xFFFDu);
  EXPECT_EQ(width, 1u);
  EXPECT_EQ(DecodeRune("a\xE2\x82\xAC", 1, &width), 0x20ACu);
  EXPECT_EQ(width, 3u);
}

TEST(Utf8Text, TrimSpaceTakesUnicodeSpaceAndKeepsInvalidBytes) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"\xC2\xA0\xE3\x80\x80 x y \xE2\x80\x8A\xC2\x85", "x y"},  // NBSP, U+3000, U+200A, U+0085
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},                        // U+200B is not space
      {"x\xC2\xA0\x80", "x\xC2\xA0\x80"},  // a stray byte after a space is kept
      {"\xA0x\xC2", "\xA0x\xC2"},          // invalid bytes are not space
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::TrimSpace(c.in), c.want) << c.in;
}

TEST(Utf8Text, LowerAndEqualFold) {
  EXPECT_EQ(utf8::Lower("\xC3\x89T\xC3\xA9 \xCE\xA3\xff"), "\xC3\xA9t\xC3\xA9 \xCF\x83\xff");
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Claude-Opus", "claude-opus", true},
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89", true},  // Été
      {"\xE2\x84\xAA", "k", true},                       // Kelvin sign
      {"\xC5\xBF", "S", true},                           // long s
      {"abc", "abcd", false},
      {"\xC3\xA9", "e", false},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::EqualFold(c.a, c.b), c.equal) << c.a << " " << c.b;
}

TEST(Utf8, FieldsSplitAtUnicodeSpace) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(utf8::Fields("  a\tb\u00a0c\u3000 \"d e\" "), (V{"a", "b", "c", "\"d", "e\""}));
  EXPECT_EQ(utf8::Fields(" \n "), V{});
  EXPECT_EQ(utf8::Fields("x\xff y"), (V{"x\xff", "y"}));
}

}  // namespace
}  // namespace oru::base
