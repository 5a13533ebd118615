#include "base/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

namespace oru::base {
namespace {

TEST(JsonStrict, ParsesEveryKind) {
  auto r = ParseJsonStrict(
      " {\"s\":\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00 "
      "\xE2\x82\xAC\",\"n\":null,\"t\":true,"
      "\"f\":false,\"u\":18446744073709551615,\"i\":-9223372036854775808,\"big\":"
      "18446744073709551616,"
      "\"d\":-1.5e3,\"z\":-0,\"a\":[[],{}],\"\":0} ");
  ASSERT_TRUE(r) << r.error().Message();
  const Json& j = *r;
  EXPECT_EQ(j["s"], "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80 \xE2\x82\xAC");
  EXPECT_TRUE(j["n"].is_null());
  EXPECT_EQ(j["t"], true);
  EXPECT_EQ(j["f"], false);
  EXPECT_TRUE(j["u"].is_number_unsigned());
  EXPECT_EQ(j["u"].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(j["i"].is_number_integer());
  EXPECT_EQ(j["i"].get<int64_t>(), std::numeric_limits<int64_t>::min());
  EXPECT_TRUE(j["big"].is_number_float());
  EXPECT_EQ(j["big"].get<double>(), 18446744073709551616.0);
  EXPECT_EQ(j["d"].get<double>(), -1500.0);
  EXPECT_TRUE(j["z"].is_number_integer());
  EXPECT_EQ(j["a"], Json::parse("[[],{}]"));
  EXPECT_EQ(j[""], 0);
  // Same value types as nlohmann's own parser, so values compare equal either way.
  EXPECT_EQ(
      j, Json::parse(
             " {\"s\":\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00 \xE2\x82\xAC\",\"n\":null,"
             "\"t\":true,\"f\":false,\"u\":18446744073709551615,\"i\":-9223372036854775808,"
             "\"big\":18446744073709551616,\"d\":-1.5e3,\"z\":-0,\"a\":[[],{}],\"\":0}"));
}

TEST(JsonStrict, ScalarsAndEscapesInsideStrings) {
  EXPECT_EQ(*ParseJsonStrict("\"\\u0000\""), std::string(1, '\0'));
  EXPECT_EQ(*ParseJsonStrict("\"\\uD834\\uDD1E\""), "\xF0\x9D\x84\x9E");
  EXPECT_EQ(*ParseJsonStrict(" 42 "), 42);
  EXPECT_EQ(*ParseJsonStrict("\"\xEF\xBF\xBD\""), "\xEF\xBF\xBD");
  EXPECT_EQ(ParseJsonStrict("1e-400")->get<double>(), 0.0);
  EXPECT_TRUE(std::signbit(ParseJsonStrict("-1e-400")->get<double>()));
}

// Each is refused by ParseJsonStrict and ValidateJsonStrict with the same message.
TEST(JsonStrict, Refusals) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {"", "json: unexpected end of JSON input"},
      {"  ", "json: unexpected end of JSON input"},
      {R"({"a":1,"a":2})", R"(json: duplicate member name "a" at offset 7)"},
      {R"({"x":[{"y":{"a":1,"b":2,"a":3}}]})", R"(json: duplicate member name "a" at offset 24)"},
      {R"({"a":1,"\u0061":2})", R"(json: duplicate member name "a" at offset 7)"},
      {R"({"é":1,"\u00e9":2})", "json: duplicate member name \"\xC3\xA9\" at offset 8"},
      {"\"\xFF\"", "json: invalid UTF-8 in string at offset 1"},
      {"{\"k\xC0\xAF\":1}", "json: invalid UTF-8 in string at offset 3"},
      {"\"\xED\xA0\x80\"", "json: invalid UTF-8 in string at offset 1"},
      {"\"\xE2\x82\"", "json: invalid UTF-8 in string at offset 1"},
      {R"("\ud800")", "json: lone surrogate in \\u escape at offset 1"},
      {R"("\ud800\u0041")", "json: lone surrogate in \\u escape at offset 1"},
      {R"("x\udc00")", "json: lone surrogate in \\u escape at offset 2"},
      {R"("\ud800\ud800")", "json: lone surrogate in \\u escape at offset 1"},
      {"{} x", "json: invalid character 'x' after top-level value at offset 3"},
      {"1 2", "json: invalid character '2' after top-level value at offset 2"},
      {"01", "json: invalid character '1' after top-level value at offset 1"},
      {"\"a\nb\"", "json: invalid control character 0x0a in string at offset 2"},
      {R"("\q")", "json: invalid escape '\\q' in string at offset 1"},
      {R"("\u12x4")", "json: invalid \\u escape in string at offset 1"},
      {"1.", "json: unexpected end of JSON input"},
      {"1.e5", "json: invalid character 'e' after decimal point in numeric literal at offset 2"},
      {"1e+", "json: unexpected end of JSON input"},
      {".5", "json: invalid character '.' looking for beginning of value at offset 0"},
      {"-", "json: unexpected end of JSON input"},
      {"-a", "json: invalid character 'a' in numeric literal at offset 1"},
      {"+1", "json: invalid character '+' looking for beginning of value at offset 0"},
      {"tru", "json: unexpected end of JSON input"},
      {"nul!", "json: invalid character '!' in literal null at offset 3"},
      {"NaN", "json: invalid character 'N' looking for beginning of value at offset 0"},
      {"\"abc", "json: unexpected end of JSON input"},
      {"[1,]", "json: invalid character ']' looking for beginning of value at offset 3"},
      {R"({"a":1,})",
       "json: invalid character '}' looking for beginning of object key string at offset 7"},
      {R"({"a" 1})", "json: invalid character '1' after object key at offset 5"},
      {R"({"a":1 "b":2})", "json: invalid character '\"' after object key:value pair at offset 7"},
      {"[1 2]", "json: invalid character '2' after array element at offset 3"},
      {"{'a':1}",
       "json: invalid character ''' looking for beginning of object key string at offset 1"},
      {"[1]\x01", "json: invalid byte 0x01 after top-level value at offset 3"},
      {"\xEF\xBB\xBF{}", "json: invalid byte 0xef looking for beginning of value at offset 0"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseJsonStrict(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().Message(), c.message) << c.text;
    auto validated = ValidateJsonStrict(c.text);
    ASSERT_FALSE(validated) << c.text;
    EXPECT_EQ(validated.error().Message(), c.message) << c.text;
  }
}

TEST(JsonStrict, DuplicatesOnlyWithinOneObject) {
  for (std::string_view ok : {R"({"a":{"a":1},"b":{"a":2}})", R"([{"a":1},{"a":2}])",
                              R"({"a":1,"A":2,"a ":3})", R"({"\u0061b":1,"ab\u0063":2})"}) {
    EXPECT_TRUE(ParseJsonStrict(ok)) << ok;
    EXPECT_TRUE(ValidateJsonStrict(ok)) << ok;
  }
  // Large objects use a set instead of a scan; duplicates past that point are still found,
  // including an escaped spelling of an earlier name.
  std::string big = "{";
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  for (std::string_view tail : {"\"k3\":0}", "\"\\u006b39\":0}"}) {
    const std::string text = big + std::string(tail);
    auto v = ValidateJsonStrict(text);
    ASSERT_FALSE(v) << text;
    EXPECT_TRUE(v.error().Message().starts_with("json: duplicate member name \"k3"))
        << v.error().Message();
    auto p = ParseJsonStrict(text);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), v.error().Message());
  }
  EXPECT_TRUE(ValidateJsonStrict(big + "\"k40\":0}"));
}

TEST(JsonStrict, NestingLimit) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(ParseJsonStrict(nested(1000)));
  EXPECT_TRUE(ValidateJsonStrict(nested(1000)));
  EXPECT_TRUE(CanonicalJson(*ParseJsonStrict(nested(1000))));
  auto r = ParseJsonStrict(nested(1001));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "json: exceeded max depth at offset 1000");
  EXPECT_FALSE(ValidateJsonStrict(nested(1000000)));
  EXPECT_FALSE(ParseJson("[{\"a\":" + nested(1000) + "}]"));
  EXPECT_FALSE(CanonicalJsonText(nested(1001)));
}

TEST(JsonStrict, NumberRangeIsOneRuleForEveryReader) {
  // What validates must parse, or a stored envelope could never be replayed.
  const std::string huge_integer = "1" + std::string(400, '0');
  const std::string long_fraction = "0." + std::string(400, '9');
  const std::pair<std::string, bool> cases[] = {
      {"1e308", true},
      {"1.7976931348623157e308", true},
      {"1e-400", true},
      {"-1e-999", true},
      {"123456789012345678901234567890", true},
      {long_fraction, true},
      {"1e999", false},
      {"-1e999", false},
      {"1.8e308", false},
      {"1E400", false},
      {huge_integer, false},
      {"-" + huge_integer, false},
      {"99e307", false},
      {"0.1e309", true},
      {"17976931348623157e292", true},
      {"17976931348623159e292", false},
  };
  for (const auto& [number, ok] : cases) {
    const std::string text = "[" + number + "]";
    EXPECT_EQ(ValidateJsonStrict(text).has_value(), ok) << number;
    EXPECT_EQ(ParseJsonStrict(text).has_value(), ok) << number;
    EXPECT_EQ(ParseJson(text).has_value(), ok) << number;
    EXPECT_EQ(CanonicalJsonText(text, JsonIntegers::kAsWritten).has_value(), ok) << number;
    EXPECT_EQ(RawJson::FromText(text).has_value(), ok) << number;
  }
  auto r = ValidateJsonStrict("[1e400]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "json: number 1e400 out of range at offset 1");
}

TEST(JsonTolerant, AcceptsWhatStrictRefuses) {
  EXPECT_EQ(*ParseJson(R"({"a":1,"b":2,"a":{"x":3}})"), Json::parse(R"({"a":{"x":3},"b":2})"));
  EXPECT_EQ(*ParseJson("\"a\xFF\xFE"
                       "b\""),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(*ParseJson(R"("\ud800x\udc00\ud800\ud83d\ude00")"),
            "\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD\xF0\x9F\x98\x80");
  for (std::string_view bad : {"{} x", "[1,]", "", "{\"a\":}"}) {
    auto r = ParseJson(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Message().starts_with("json: ")) << r.error().Message();
  }
}

TEST(RawJson, KeepsExactBytes) {
  const std::string text = "{ \"b\": 1,\n  \"a\": [1.50, \"\\u00e9\"] }";
  auto raw = RawJson::FromText(text);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->Bytes(), text);
  EXPECT_FALSE(raw->Empty());
  EXPECT_FALSE(raw->IsNull());
  EXPECT_EQ(*raw->Parse(), Json::parse(text));
  EXPECT_EQ(RawToJson(*raw), Json::parse(text));

  EXPECT_FALSE(RawJson::FromText(R"({"a":1,"a":2})"));
  EXPECT_FALSE(RawJson::FromText(""));
  EXPECT_TRUE(RawJson().Empty());
  EXPECT_FALSE(RawJson().IsNull());
  EXPECT_TRUE(RawToJson(RawJson()).is_null());
  EXPECT_TRUE(RawJson::FromText(" null\n")->IsNull());
  EXPECT_TRUE(RawJson::Unchecked("null").IsNull());
  EXPECT_FALSE(RawJson::Unchecked("{}").IsNull());
  EXPECT_FALSE(RawJson::Unchecked("{bad").Parse());
  EXPECT_TRUE(RawToJson(RawJson::Unchecked("{bad")).is_null());
}

TEST(RawJson, FromJsonIsCompactAndNeverThrows) {
  Json j = {{"b", 1}, {"a", "<\xC3\xA9>"}};
  EXPECT_EQ(RawJson::FromJson(j).Bytes(), "{\"a\":\"<\xC3\xA9>\",\"b\":1}");
  Json bad = std::string("x\xFFy");
  EXPECT_EQ(RawJson::FromJson(bad).Bytes(), "\"x\xEF\xBF\xBDy\"");
}

// KnownValid lets a check skip its scan, so it must never be set on bytes that would fail it.
TEST(RawJson, KnownValidOnlyWhereTheBytesAreStrict) {
  auto nested = [](int depth, Json inner) {
    for (int i = 0; i < depth; ++i) inner = Json::array({std::move(inner)});
    return inner;
  };
  Json raw_member = {{"args", RawMemberToJson(RawJson::Unchecked(R"({"z":1,"a":[2]})"))}};
  Json deep_member =
      nested(2, RawMemberToJson(*RawJson::FromText(nested(998, Json::object()).dump())));
  struct Case {
    const char* name;
    RawJson raw;
    bool known_valid;
    bool strict;
  } cases[] = {
      {"object", RawJson::FromJson({{"a", 1}, {"b", "\u00e9"}}), true, true},
      {"invalid utf-8 made valid", RawJson::FromJson(std::string("x\xFFy")), true, true},
      {"raw member kept in order", RawJson::FromJson(raw_member), true, true},
      {"binary value", RawJson::FromJson(Json::binary({1, 2})), true, true},
      {"as deep as the parser reads", RawJson::FromJson(nested(999, Json::object())), true, true},
      {"deeper than the parser reads", RawJson::FromJson(nested(1000, Json::object())), false,
       false},
      {"raw member too deep inside", RawJson::FromJson(deep_member), false, false},
      {"checked text", *RawJson::FromText(" {\"a\": [1]} "), true, true},
      {"unchecked valid text", RawJson::Unchecked("{}"), false, true},
      {"unchecked invalid text", RawJson::Unchecked("{bad"), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.raw.KnownValid(), c.known_valid) << c.name;
    EXPECT_EQ(ValidateJsonStrict(c.raw.Bytes()).has_value(), c.strict) << c.name;
  }
  // The mark is not part of the value.
  EXPECT_EQ(RawJson::FromJson(Json::object()), RawJson::Unchecked("{}"));
}

Json Double(uint64_t bits) { return Json(std::bit_cast<double>(bits)); }

// RFC 8785 appendix B: IEEE 754 bit patterns and their canonical text.
TEST(CanonicalJson, NumberTable) {
  struct Case {
    uint64_t bits;
    std::string_view want;
  };
  const Case cases[] = {
      {0x0000000000000000, "0"},
      {0x8000000000000000, "0"},
      {0x0000000000000001, "5e-324"},
      {0x8000000000000001, "-5e-324"},
      {0x7fefffffffffffff, "1.7976931348623157e+308"},
      {0xffefffffffffffff, "-1.7976931348623157e+308"},
      {0x4340000000000000, "9007199254740992"},
      {0xc340000000000000, "-9007199254740992"},
      {0x4430000000000000, "295147905179352830000"},
      {0x44b52d02c7e14af5, "9.999999999999997e+22"},
      {0x44b52d02c7e14af6, "1e+23"},
      {0x44b52d02c7e14af7, "1.0000000000000001e+23"},
      {0x444b1ae4d6e2ef4e, "999999999999999700000"},
      {0x444b1ae4d6e2ef4f, "999999999999999900000"},
      {0x444b1ae4d6e2ef50, "1e+21"},
      {0x3eb0c6f7a0b5ed8c, "9.999999999999997e-7"},
      {0x3eb0c6f7a0b5ed8d, "0.000001"},
      {0x41b3de4355555553, "333333333.3333332"},
      {0x41b3de4355555554, "333333333.33333325"},
      {0x41b3de4355555555, "333333333.3333333"},
      {0x41b3de4355555556, "333333333.3333334"},
      {0x41b3de4355555557, "333333333.33333343"},
      {0xbecbf647612f3696, "-0.0000033333333333333333"},
      {0x43143ff3c1cb0959, "1424953923781206.2"},
  };
  for (const auto& c : cases) {
    auto r = CanonicalJson(Double(c.bits));
    ASSERT_TRUE(r) << c.want;
    EXPECT_EQ(*r, c.want);
  }
  for (uint64_t bits :
       {uint64_t{0x7fffffffffffffff}, uint64_t{0x7ff0000000000000}, uint64_t{0xfff0000000000000}}) {
    auto r = CanonicalJson(Json::array({1, Double(bits)}));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("json: ")) << r.error().Message();
  }
}

TEST(CanonicalJson, NumbersFromText) {
  auto r = CanonicalJsonText(
      "[1e30, 4.5, 0.002, 1e-7, 333333333.33333329, 9007199254740992, -0, -0.0, 5e-324,"
      " 1.7976931348623157e+308, 1E21, 1e20, 100, 1.0, 1e2, 0.000001, 1e-400]");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r,
            "[1e+30,4.5,0.002,1e-7,333333333.3333333,9007199254740992,0,0,5e-324,"
            "1.7976931348623157e+308,1e+21,100000000000000000000,100,1,100,0.000001,0]");
}

TEST(CanonicalJson, IntegerLiteralsAsWritten) {
  const std::string_view text = "[12345678901234567890123, 9007199254740993, 1.0, 1e2, 100, -7]";
  EXPECT_EQ(*CanonicalJsonText(text), "[1.2345678901234568e+22,9007199254740992,1,100,100,-7]");
  EXPECT_EQ(*CanonicalJsonText(text, JsonIntegers::kAsWritten),
            "[12345678901234567890123,9007199254740993,1,100,100,-7]");
}

TEST(CanonicalJson, StoredIntegers) {
  struct Case {
    Json value;
    std::string_view want;
  };
  const Case cases[] = {
      {Json(int64_t{-5}), "-5"},
      {Json(uint64_t{9007199254740992}), "9007199254740992"},
      {Json(int64_t{-9007199254740992}), "-9007199254740992"},
      // Past 2^53 the value becomes the nearest double, as in JavaScript.
      {Json(int64_t{9007199254740993}), "9007199254740992"},
      {Json(std::numeric_limits<uint64_t>::max()), "18446744073709552000"},
      {Json(std::numeric_limits<int64_t>::min()), "-9223372036854776000"},
  };
  for (const auto& c : cases) EXPECT_EQ(*CanonicalJson(c.value), c.want);
}

// RFC 8785 section 3.2.2.3.
TEST(CanonicalJson, RfcExample) {
  const std::string_view text = R"({
    "numbers": [333333333.33333329, 1E30, 4.50, 2e-3, 0.000000000000000000000000001],
    "string": "\u20ac$\u000F\u000aA'\u0042\u0022\u005c\\\"\/",
    "literals": [null, true, false]
  })";
  const std::string_view want =
      R"({"literals":[null,true,false],"numbers":[333333333.3333333,1e+30,4.5,0.002,1e-27],)"
      "\"string\":\"\xE2\x82\xAC$\\u000f\\nA'B\\\"\\\\\\\\\\\"/\"}";
  EXPECT_EQ(*CanonicalJsonText(text), want);
  EXPECT_EQ(*CanonicalJson(*ParseJsonStrict(text)), want);
}

// RFC 8785 section 3.2.3: names sort by UTF-16 code units, so U+1F600 (D83D DE00) comes before
// U+FB33 although its UTF-8 bytes are larger.
TEST(CanonicalJson, SortsByUtf16CodeUnits) {
  const std::string_view text = R"({
    "\u20ac": "Euro Sign",
    "\r": "Carriage Return",
    "\ufb33": "Hebrew Letter Dalet With Dagesh",
    "1": "One",
    "\ud83d\ude00": "Emoji: Grinning Face",
    "\u0080": "Control",
    "\u00f6": "Latin Small Letter O With Diaeresis"
  })";
  const std::string want =
      "{\"\\r\":\"Carriage Return\",\"1\":\"One\",\"\xC2\x80\":\"Control\","
      "\"\xC3\xB6\":\"Latin Small Letter O With Diaeresis\",\"\xE2\x82\xAC\":\"Euro Sign\","
      "\"\xF0\x9F\x98\x80\":\"Emoji: Grinning Face\",\"\xEF\xAC\xB3\":\"Hebrew Letter Dalet With "
      "Dagesh\"}";
  EXPECT_EQ(*CanonicalJsonText(text), want);
  EXPECT_EQ(*CanonicalJson(*ParseJsonStrict(text)), want);
  // A longer name sorts after its prefix.
  EXPECT_EQ(*CanonicalJsonText(R"({"ab":1,"a":2,"":3})"), R"({"":3,"a":2,"ab":1})");
}

TEST(CanonicalJson, StringEscapes) {
  Json j = std::string("\x01\x1f\x7f/\xE2\x80\xA8<\t\b\f\n\r\"\\");
  EXPECT_EQ(*CanonicalJson(j), "\"\\u0001\\u001f\x7f/\xE2\x80\xA8<\\t\\b\\f\\n\\r\\\"\\\\\"");
  EXPECT_EQ(*CanonicalJson(Json(std::string(1, '\0'))), "\"\\u0000\"");
}

TEST(CanonicalJson, Refusals) {
  EXPECT_FALSE(CanonicalJson(Json(std::string("\xFF"))));
  EXPECT_FALSE(CanonicalJson(Json::object({{std::string("k\xC0"), 1}})));
  EXPECT_FALSE(CanonicalJson(Json::binary({1, 2})));
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {R"({"b":1,"a":2,"b":3})", R"(json: duplicate member name "b" at offset 13)"},
      {"[1e400]", "json: number 1e400 out of range at offset 1"},
      {"[1] 2", "json: invalid character '2' after top-level value at offset 4"},
      {R"("\udc00")", "json: lone surrogate in \\u escape at offset 1"},
  };
  for (const auto& c : cases) {
    auto r = CanonicalJsonText(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace oru::base
