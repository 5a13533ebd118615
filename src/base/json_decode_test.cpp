#include "base/json_decode.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace oru::base {
namespace {

struct Tool {
  std::string name;
  std::optional<int> limit;
};
void from_json(const nlohmann::json& j, Tool& t) {
  ReadMember(j, "name", t.name);
  ReadOptionalMember(j, "limit", t.limit);
}

struct Config {
  std::vector<Tool> tools;
  std::map<std::string, Tool> by_name;
  int level = 0;
};
void from_json(const nlohmann::json& j, Config& c) {
  ReadMember(j, "tools", c.tools);
  ReadMember(j, "by/name", c.by_name);
  c.level = j.at("level").get<int>();
}

TEST(DecodeJson, DecodesATypedValue) {
  auto c = DecodeJson<Config>(R"({"tools":[{"name":"a","limit":3}],"level":2})");
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_EQ(c->tools.size(), 1u);
  EXPECT_EQ(c->tools[0].name, "a");
  EXPECT_EQ(c->tools[0].limit, 3);
  EXPECT_EQ(c->level, 2);

  auto n = FromJson<std::vector<int>>(nlohmann::json::parse("[1,2]"));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, (std::vector<int>{1, 2}));
}

TEST(DecodeJson, FailuresAreErrorsThatSayWhere) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"tools":[{"name":7}],"level":1})",
       "json: /tools/name: type must be string, but is number"},
      {R"({"by/name":{"x":{"limit":"many"}},"level":1})",
       "json: /by~1name/limit: type must be number, but is string"},
      {R"({"tools":[]})", "json: key 'level' not found"},
      {R"({"level":1,"level":2})", ""},  // refused by the strict parse
      {R"({"level":1} x)", ""},
  };
  for (const auto& c : cases) {
    auto r = DecodeJson<Config>(c.text);
    ASSERT_FALSE(r) << c.text;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().Message(), c.message) << c.text;
    } else {
      EXPECT_TRUE(r.error().Message().starts_with("json: ")) << r.error().Message();
    }
  }
}

TEST(DumpJson, InvalidTextIsAnErrorNotAThrow) {
  auto ok = DumpJson(nlohmann::json{{"a", 1}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, R"({"a":1})");
  nlohmann::ordered_json o;
  o["z"] = 1;
  o["a"] = 2;
  EXPECT_EQ(*DumpJson(o, 1, '\t'), "{\n\t\"z\": 1,\n\t\"a\": 2\n}");
  auto bad = DumpJson(nlohmann::json("bad \xff byte"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("json: invalid UTF-8 byte"))
      << bad.error().Message();
}

}  // namespace
}  // namespace oru::base
