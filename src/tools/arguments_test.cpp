#include "tools/arguments.h"

#include <gtest/gtest.h>

namespace oru::tools {
namespace {

struct ReadArgs {
  std::string path;
  int64_t limit = 0;
  template <typename V>
  static void Fields(V& v, ReadArgs& a) {
    v("path", a.path, {.description = "File to read"});
    v("limit", a.limit, {.minimum = 1, .optional = true});
  }
};

struct Node {
  std::string name;
  std::vector<Node> children;
  std::optional<int> weight;
  base::RawJson extra;
  std::map<std::string, bool> flags;
  std::string mode;
  template <typename V>
  static void Fields(V& v, Node& n) {
    v("name", n.name);
    v("children", n.children);
    v("weight", n.weight);
    v("extra", n.extra);
    v("flags", n.flags, {.optional = true});
    v("mode", n.mode, {.minimum = 0.5, .values = "a, b,,c", .optional = true});
  }
};

struct Pair {
  Node left;
  Node right;
  template <typename V>
  static void Fields(V& v, Pair& p) {
    v("left", p.left);
    v("right", p.right);
  }
};

TEST(ArgumentSchema, SortedMembersRequiredAndAnnotations) {
  EXPECT_EQ(GenerateSchemaJSON<ReadArgs>(),
            R"({"properties":{"limit":{"minimum":1,"type":"integer"},)"
            R"("path":{"description":"File to read","type":"string"}},)"
            R"("required":["path"],"type":"object"})");
}

TEST(ArgumentSchema, NestedKindsAndRecursionGuard) {
  auto s = GenerateSchema<Node>();
  EXPECT_EQ(s["properties"]["children"]["items"].dump(), R"({"type":"object"})");
  EXPECT_EQ(s["properties"]["weight"].dump(), R"({"type":"integer"})");
  EXPECT_EQ(s["properties"]["extra"].dump(), R"({"type":"object"})");
  EXPECT_EQ(s["properties"]["flags"].dump(),
            R"({"additionalProperties":{"type":"boolean"},"type":"object"})");
  EXPECT_EQ(s["properties"]["mode"].dump(),
            R"({"enum":["a","b","","c"],"minimum":0.5,"type":"string"})");
  EXPECT_EQ(s["required"].dump(), R"(["name","children","extra"])");
  // The same record side by side is described fully both times.
  auto p = GenerateSchema<Pair>();
  EXPECT_EQ(p["properties"]["left"], p["properties"]["right"]);
  EXPECT_TRUE(p["properties"]["right"].contains("properties"));
}

TEST(ArgumentDecode, StrictTyping) {
  auto ok = DecodeArguments<Node>(
      R"({"name":"x","Name":"ignored","children":[{"name":"y"}],"weight":3,)"
      R"("extra":{"b":1, "a":[2]},"flags":{"f":true},"mode":null,"unknown":1})");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->name, "x");
  ASSERT_EQ(ok->children.size(), 1u);
  EXPECT_EQ(ok->children[0].name, "y");
  EXPECT_EQ(ok->weight, 3);
  EXPECT_EQ(ok->extra.Bytes(), R"({"a":[2],"b":1})");
  EXPECT_TRUE(ok->flags.at("f"));

  EXPECT_EQ(DecodeArguments<ReadArgs>("")->limit, 0);
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {R"({"path":"a","path":"b"})", "duplicate"},
      {R"({"path":1})", "/path: want string, got number"},
      {R"({"limit":1.5})", "/limit: want integer"},
      {R"({"limit":"10"})", "/limit: want integer, got string"},
      {R"({"limit":99999999999999999999})", "/limit"},
      {R"([1])", "want object"},
      {"{\"path\":\"\xff\"}", "UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = DecodeArguments<ReadArgs>(c.raw);
    ASSERT_FALSE(r) << c.raw;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
  }
  auto small = DecodeArguments<Node>(R"({"weight":4294967296})");
  EXPECT_FALSE(small);
}

TEST(ArgumentChecks, AliasesHintsAndRequired) {
  EXPECT_EQ(RequiredArg("path").Message(), "path is required");
  EXPECT_TRUE(RejectAliases("", {"uri"}));
  EXPECT_EQ(RejectAliases(R"({"path":"a","uri":"b"})", {"file", "uri"}).error().Message(),
            "uri is not an argument of this tool");
  EXPECT_EQ(RejectAliases("[1]", {"uri"}).error().Message().rfind("invalid arguments JSON: ", 0),
            0u);

  std::map<std::string, std::string> ex = {{"limit", "10"}, {"paths", R"(["a"])"}};
  EXPECT_EQ(ArgumentShapeMismatch(R"({"limit":"5"})", ex),
            R"("limit" takes a number, for example 10)");
  EXPECT_EQ(ArgumentShapeMismatch(R"({"limit":null})", ex), "");
  EXPECT_EQ(ArgumentShapeMismatch("", ex), "");
  EXPECT_EQ(ArgumentShapeMismatch(R"({"paths":"a","x":{"limit":true}})", ex),
            R"("paths" takes an array, for example ["a"]; "limit" takes a number, for example 10)");
  auto err = ArgumentDecodeError(base::Error::New("bad"), R"({"limit":"5"})", ex);
  EXPECT_EQ(err.Message(), R"(bad — "limit" takes a number, for example 10)");
  auto plain = base::Error::New("plain");
  EXPECT_EQ(ArgumentDecodeError(plain, "{}", ex), plain);
}

}  // namespace
}  // namespace oru::tools
