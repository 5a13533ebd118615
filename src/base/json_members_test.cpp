#include <gtest/gtest.h>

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

}  // namespace
}  // namespace oru::base
