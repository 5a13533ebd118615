#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace oru::base {
namespace {

TEST(ParseJsonMembersTest, KeepsOnlyTheNamedTopLevelMembers) {
  const std::string text =
      R"({"content":[{"text":"big output"}],"usage":{"input_tokens":3,"list":[1,2.5]},)"
      R"("is_error":false,"nested":{"usage":1}})";
  auto got = ParseJsonMembers(text, {"usage", "is_error", "absent"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, Json::parse(R"({"usage":{"input_tokens":3,"list":[1,2.5]},"is_error":false})"));

  // What it keeps reads as ParseJson reads it: a repeated member's last value wins.
  auto dup = ParseJsonMembers(R"({"a":1,"a":{"b":2}})", {"a"});
  ASSERT_TRUE(dup);
  EXPECT_EQ(*dup, *ParseJson(R"({"a":1,"a":{"b":2}})"));
  // A document that is not an object is kept whole.
  EXPECT_EQ(*ParseJsonMembers("[1,\"x\"]", {"a"}), Json::parse("[1,\"x\"]"));
}

TEST(ParseJsonMembersTest, RefusesWhatParseJsonRefusesInSkippedMembers) {
  for (const char* text : {R"({"skip":[1,2,"usage":1})", R"({"skip":1e999,"usage":1})",
                           R"({"skip":"unterminated,"usage":1})", R"({"usage":1} trailing)"}) {
    EXPECT_FALSE(ParseJson(text)) << text;
    EXPECT_FALSE(ParseJsonMembers(text, {"usage"})) << text;
  }
}

// The shortcut for one member of checked text says what ParseJsonMembers would have kept, or
// that it cannot tell.
TEST(FindTopLevelMemberTest, AgreesWithTheParser) {
  struct Case {
    const char* text;
    JsonMember::Found want;
  };
  const Case cases[] = {
      {R"({"usage":{"input_tokens":3}})", JsonMember::Found::kYes},
      {R"( { "content" : [ {"usage": 1}, "]}\"usage\"" ] , "usage" : [1, {"a": "}"}] } )",
       JsonMember::Found::kYes},
      {R"({"a":"usage","b":{"usage":2},"c":[{"usage":3}]})", JsonMember::Found::kNo},
      {R"({"usage":1,"usage":{"last":true}})", JsonMember::Found::kYes},
      {R"({"n":-1.5e3,"t":true,"f":false,"z":null,"usage":0})", JsonMember::Found::kYes},
      {R"({"s":"\u00e9\\","usage":"x\"y"})", JsonMember::Found::kYes},
      // Strings longer than one scanned block, escapes on and across its edges.
      {R"({"text":"0123456789abcde\"usage\":1, \\\\\"0123456789abcdef\\","usage":5})",
       JsonMember::Found::kYes},
      {R"({"0123456789abcdef0123456789":"\\0123456789abcdef\\\"usage\"","x":[]})",
       JsonMember::Found::kNo},
      {"{}", JsonMember::Found::kNo},
      {"{\n\t\"usage\"\r\n:\n7\n}", JsonMember::Found::kYes},
      // A name written with escapes may spell the key: the parser decides.
      {R"({"us\u0061ge":1})", JsonMember::Found::kUnknown},
      {R"([{"usage":1}])", JsonMember::Found::kUnknown},
      {R"("usage")", JsonMember::Found::kUnknown},
  };
  for (const auto& c : cases) {
    const JsonMember got = FindTopLevelMember(c.text, "usage");
    EXPECT_EQ(got.found, c.want) << c.text;
    auto kept = ParseJsonMembers(c.text, {"usage"});
    ASSERT_TRUE(kept) << c.text;
    if (got.found == JsonMember::Found::kYes) {
      auto value = ParseJson(got.value);
      ASSERT_TRUE(value) << c.text;
      EXPECT_EQ(*value, (*kept)["usage"]) << c.text;
    } else if (got.found == JsonMember::Found::kNo) {
      EXPECT_FALSE(kept->contains("usage")) << c.text;
    }
  }
  // Text cut short or out of shape is never read past its end and is left to the parser.
  for (const char* text :
       {"", "{", R"({"usage")", R"({"usage":)", R"({"usage":"x)", R"({"usage":[1,2)",
        R"({"a":1 "usage":2})", R"({"usage" 1})", R"({"a":{"b":"}"})", R"({"usage":1,)",
        R"({"usage":"0123456789abcdef0123456789\"})", R"({"usage":"0123456789abcdef\)"}) {
    EXPECT_EQ(FindTopLevelMember(text, "usage").found, JsonMember::Found::kUnknown) << text;
  }
}

TEST(JsonMemberScannerTest, WalksTheMembersInTheirOrder) {
  JsonMemberScanner scan(R"( {"a" : 1, "b":{"c":[2,"}"]} ,"d":"x\"y"} )");
  std::vector<std::pair<std::string, std::string>> got;
  std::string_view name, value;
  while (scan.Next(&name, &value)) got.emplace_back(name, value);
  EXPECT_TRUE(scan.AtEnd());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"a", "1"}, {"b", R"({"c":[2,"}"]})"}, {"d", R"("x\"y")"}}));
  // Where a parser must read on, the walk stops short of the end.
  for (const char* text : {"[1]", R"({"a":1,"b\u0063":2})", R"({"a":1)"}) {
    JsonMemberScanner partial(text);
    while (partial.Next(&name, &value)) {
    }
    EXPECT_FALSE(partial.AtEnd()) << text;
  }
}

TEST(JsonElementScannerTest, WalksTheElementsInTheirOrder) {
  JsonElementScanner scan(R"( [ 1 , {"a":[2,"]"]},"x\"y" ,[]] )");
  std::vector<std::string> got;
  std::string_view value;
  while (scan.Next(&value)) got.emplace_back(value);
  EXPECT_TRUE(scan.AtEnd());
  EXPECT_EQ(got, (std::vector<std::string>{"1", R"({"a":[2,"]"]})", R"("x\"y")", "[]"}));
  JsonElementScanner empty(" [ ] ");
  EXPECT_FALSE(empty.Next(&value));
  EXPECT_TRUE(empty.AtEnd());
  for (const char* text : {"{}", "[1", "[1 2]", "[1,", R"(["a)"}) {
    JsonElementScanner partial(text);
    while (partial.Next(&value)) {
    }
    EXPECT_FALSE(partial.AtEnd()) << text;
  }
}

// The plain literals read as the parser and a get of the value read them; other forms are left
// to the parser.
TEST(JsonLiteralTest, AgreesWithTheParser) {
  for (const char* text : {"0", "-0", "42", "-42", "9223372036854775807", "-9223372036854775808"}) {
    int64_t got = 7;
    ASSERT_TRUE(JsonLiteralInt64(text, &got)) << text;
    EXPECT_EQ(got, ParseJson(text)->get<int64_t>()) << text;
  }
  for (const char* text : {"9223372036854775808", "1.0", "1e3", "true", "null", "\"1\""}) {
    int64_t got = 7;
    EXPECT_FALSE(JsonLiteralInt64(text, &got)) << text;
    EXPECT_EQ(got, 7) << text;
  }
  for (const char* text : {"0", "7", "18446744073709551615"}) {
    uint64_t got = 7;
    ASSERT_TRUE(JsonLiteralUint64(text, &got)) << text;
    EXPECT_EQ(got, ParseJson(text)->get<uint64_t>()) << text;
  }
  for (const char* text : {"-1", "-0", "18446744073709551616", "2.0", "true"}) {
    uint64_t got = 7;
    EXPECT_FALSE(JsonLiteralUint64(text, &got)) << text;
  }
  for (const char* text : {"0", "-3", "18446744073709551615", "18446744073709551616",
                           "-9223372036854775809", "0.0108", "-1.5e-3", "1E400", "4.9e-330"}) {
    double got = 0;
    const auto parsed = ParseJson(text);
    if (!parsed) {
      EXPECT_FALSE(JsonLiteralDouble(text, &got)) << text;
      continue;
    }
    ASSERT_TRUE(JsonLiteralDouble(text, &got)) << text;
    EXPECT_EQ(got, parsed->get<double>()) << text;
  }
  double d = 0;
  EXPECT_FALSE(JsonLiteralDouble("true", &d));
  EXPECT_FALSE(JsonLiteralDouble("\"1\"", &d));
  std::string s;
  ASSERT_TRUE(JsonLiteralString(R"("USD é")", &s));
  EXPECT_EQ(s, ParseJson(R"("USD é")")->get<std::string>());
  ASSERT_TRUE(JsonLiteralString(R"("")", &s));
  EXPECT_EQ(s, "");
  for (const char* text : {R"("a\"b\\\/\n")", R"("\u0041\ud83d\ude00")"}) {
    ASSERT_TRUE(JsonLiteralString(text, &s)) << text;
    EXPECT_EQ(s, ParseJson(text)->get<std::string>()) << text;
  }
  for (const char* text : {R"("a" )", R"("a"b")", "1", "null"}) {
    EXPECT_FALSE(JsonLiteralString(text, &s)) << text;
  }
}

TEST(RawJsonTest, CheckMarksOnlyStrictTextAsValid) {
  RawJson good = RawJson::Unchecked(R"({"a":[1,2]})");
  EXPECT_FALSE(good.KnownValid());
  EXPECT_TRUE(good.Check());
  EXPECT_TRUE(good.KnownValid());
  for (const char* text : {R"({"a":1,"a":2})", R"({"a":)", "{\"a\":\"\xff\"}"}) {
    RawJson bad = RawJson::Unchecked(text);
    EXPECT_FALSE(bad.Check()) << text;
    EXPECT_FALSE(bad.KnownValid()) << text;
  }
}

}  // namespace
}  // namespace oru::base
