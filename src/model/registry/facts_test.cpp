#include "model/registry/facts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testkit/temp_dir.h"

namespace oru::model::registry {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

Registry MustParse(std::string_view text) {
  auto r = Parse(text);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  return r ? *r : Registry{};
}

const Model& ModelOf(const Registry& r, const std::string& p, const std::string& m) {
  return r.providers.at(p).Models().at(m);
}

TEST(ParseTest, EmptyDocumentAndMissingModels) {
  EXPECT_TRUE(MustParse("{}").providers.empty());

  Registry r = MustParse(R"({"a": {"name": "A"}, "b": {"models": null}})");
  ASSERT_EQ(r.providers.size(), 2u);
  EXPECT_EQ(r.providers.at("a").id, "a");
  ASSERT_TRUE(r.providers.at("a").models);
  EXPECT_TRUE(r.providers.at("b").Models().empty());
  auto text = r.Marshal();
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr("\"models\": {}"));
}

TEST(ParseTest, DecodingRules) {
  struct Case {
    const char* name;
    const char* doc;
    const char* error;  // substring; null when the document is valid
  } cases[] = {
      {"duplicate member", R"({"a": {"id": "x", "id": "y"}})", "duplicate"},
      {"invalid utf-8", "{\"a\": {\"name\": \"\xff\"}}", "UTF-8"},
      {"fraction in an integer", R"({"a": {"models": {"m": {"limit": {"context": 1.5}}}}})",
       "Limit.context"},
      {"integer out of range",
       R"({"a": {"models": {"m": {"limit": {"output": 9223372036854775808}}}}})", "Limit.output"},
      {"wrong member type", R"({"a": {"env": "KEY"}})", "Provider.env"},
      {"trailing content", R"({} {})", "json"},
      {"null members", R"({"a": {"name": null, "env": null, "models": {"m": {"cost": null,
        "structured_output": null, "limit": null, "interleaved": null}}}})",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Parse(c.doc);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << r.error().Message();
      const Model& m = ModelOf(*r, "a", "m");
      EXPECT_FALSE(m.cost);
      EXPECT_FALSE(m.structured_output);
      EXPECT_FALSE(m.interleaved);
      EXPECT_FALSE(r->providers.at("a").env);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), StartsWith("registry: parse api.json: "));
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
  }
}

TEST(ParseTest, StrictRejectsWhatLenientDrops) {
  const std::string unknown_model = R"({"a": {"models": {"m": {"id": "m", "colour": "red"}}}})";
  const std::string unknown_nested =
      R"({"a": {"models": {"m": {"cost": {"input": 1, "discount": 2}}}}})";
  for (const auto& doc : {unknown_model, unknown_nested}) {
    auto lenient = Parse(doc);
    ASSERT_TRUE(lenient);
    auto strict = ParseStrict(doc);
    ASSERT_FALSE(strict);
    EXPECT_THAT(strict.error().Message(), HasSubstr("unknown field"));
  }
  EXPECT_THAT(*MustParse(unknown_model).Marshal(), ::testing::Not(HasSubstr("colour")));

  // Free-form members and the object form of interleaved stay open in a strict read.
  auto open = ParseStrict(R"({"a": {"models": {"m": {
      "provider": {"body": {"anything": {"deep": [1, 2]}}},
      "interleaved": {"field": "reasoning_content", "extra": true},
      "experimental": {"modes": {"fast": {"provider": {"headers": {"X-Any": "1"}}}}}}}}})");
  ASSERT_TRUE(open) << open.error().Message();
}

TEST(ParseTest, Interleaved) {
  struct Case {
    const char* raw;
    bool enabled;
    const char* field;
    const char* written;
  } cases[] = {
      {"true", true, "", "true"},
      {"false", false, "", "false"},
      {R"({"field": "reasoning"})", true, "reasoning", R"({"field":"reasoning"})"},
      {R"({"field": ""})", true, "", "true"},
      {R"({})", true, "", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    Registry r =
        MustParse(std::string(R"({"a": {"models": {"m": {"interleaved": )") + c.raw + "}}}}");
    const Model& m = ModelOf(r, "a", "m");
    ASSERT_TRUE(m.interleaved);
    EXPECT_EQ(m.interleaved->enabled, c.enabled);
    EXPECT_EQ(m.interleaved->field, c.field);
    EXPECT_EQ(m.interleaved->MarshalJSON(), c.written);
  }

  auto bad = Parse(R"({"a": {"models": {"m": {"interleaved": 3}}}})");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("registry: parse api.json: interleaved: "));

  Interleaved direct;
  ASSERT_TRUE(direct.UnmarshalJSON("  null "));
  EXPECT_FALSE(direct.enabled);
  EXPECT_FALSE(direct.UnmarshalJSON(R"({"field": 1})"));
}

TEST(MarshalTest, WritesAlwaysMembersAndOmitsAbsentOnes) {
  Registry r = MustParse(R"({"p": {"name": "P", "models": {"m": {
      "cost": {"input": 1, "tiers": [{"input": 2}]}}}}})");
  auto text = r.Marshal();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n\t\"p\": {\n\t\t\"id\": \"p\",\n\t\t\"name\": \"P\",\n\t\t\"models\": {\n"
            "\t\t\t\"m\": {\n\t\t\t\t\"id\": \"m\",\n\t\t\t\t\"modalities\": {},\n"
            "\t\t\t\t\"limit\": {\n\t\t\t\t\t\"context\": 0,\n\t\t\t\t\t\"output\": 0\n\t\t\t\t},\n"
            "\t\t\t\t\"cost\": {\n\t\t\t\t\t\"input\": 1,\n\t\t\t\t\t\"tiers\": [\n\t\t\t\t\t\t{\n"
            "\t\t\t\t\t\t\t\"input\": 2,\n\t\t\t\t\t\t\t\"tier\": {\n"
            "\t\t\t\t\t\t\t\t\"type\": \"\",\n\t\t\t\t\t\t\t\t\"size\": 0\n"
            "\t\t\t\t\t\t\t}\n\t\t\t\t\t\t}\n\t\t\t\t\t]\n\t\t\t\t}\n\t\t\t}\n\t\t}\n\t}\n}");
}

TEST(MarshalTest, RoundTripsEveryMember) {
  const char* doc =
      R"({"z": {"id": "z", "name": "Z", "api": "https://z.example/${GOOGLE_VERTEX_PROJECT}",
    "doc": "https://z.example/doc", "env": [], "npm": "@ai-sdk/openai", "models": {
      "k": {"id": "real", "type": "chat", "name": "N", "description": "D", "family": "f",
        "attachment": true, "reasoning": true,
        "reasoning_options": [{"type": "effort", "values": ["low", "high"]}, {"type": "budget", "min": 0, "max": 10}],
        "tool_call": true, "structured_output": false, "temperature": true,
        "knowledge": "2024-01", "release_date": "2024-02-01", "last_updated": "2024-03-01",
        "modalities": {"input": ["text", "pdf"], "output": []}, "open_weights": true,
        "limit": {"context": 100, "output": 10, "input": 90},
        "cost": {"input": 0.25, "output": 1e-7, "cache_read": 3, "cache_write": 4, "input_audio": 5,
                 "output_audio": 6, "reasoning": 7,
                 "tiers": [{"input": 1, "output": 2, "cache_read": 3, "cache_write": 4, "input_audio": 5,
                            "reasoning": 6, "tier": {"type": "context", "size": 1000}}],
                 "context_over_200k": {"input": 9, "output": 10}},
        "status": "beta", "interleaved": {"field": "r"},
        "provider": {"npm": "n", "api": "a", "shape": "messages", "body": {"b": 1, "a": {"y": 2, "x": 1}}},
        "experimental": {"modes": {"slow": {}, "fast": {"cost": {"input": 2},
          "provider": {"body": {"speed": "fast"}, "headers": {"X-Mode": "fast"}}}}},
        "canonical_model_id": "canon"}}}})";
  Registry first = MustParse(doc);
  auto text = first.Marshal();
  ASSERT_TRUE(text);
  Registry second = MustParse(*text);
  EXPECT_EQ(first.providers, second.providers);
  auto again = second.Marshal();
  ASSERT_TRUE(again);
  EXPECT_EQ(*text, *again);
  // Maps are sorted at every level, nested body members included.
  EXPECT_LT(text->find("\"fast\""), text->find("\"slow\""));
  EXPECT_THAT(*text, HasSubstr("\"a\": {\n\t\t\t\t\t\t\t\"x\": 1,"));
  EXPECT_THAT(*text, HasSubstr("\"output\": 1e-07"));

  auto compact = first.MarshalCompact();
  ASSERT_TRUE(compact);
  EXPECT_EQ(compact->find_first_of(" \t\n"), std::string::npos);
  EXPECT_EQ(MustParse(*compact).providers, first.providers);
}

TEST(LookupTest, ByKeyAndById) {
  Registry r = MustParse(R"({"p": {"models": {
      "k": {"id": "real"},
      "b": {"id": "shared"}, "a": {"id": "shared"}}}})");
  auto found = r.Lookup("p", "k");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Reference(), "k");
  EXPECT_EQ(found->model.id, "real");
  EXPECT_FALSE(r.Lookup("p", "real"));

  const Provider& p = r.providers.at("p");
  EXPECT_EQ(p.ReferenceForID("k"), "k");
  EXPECT_EQ(p.ReferenceForID("real"), "k");
  EXPECT_EQ(p.ReferenceForID("shared"), "a");
  EXPECT_EQ(p.ReferenceForID(""), std::nullopt);
  EXPECT_EQ(p.ReferenceForID("nothing"), std::nullopt);

  EXPECT_FALSE(r.Lookup("nobody", "k"));
  EXPECT_THAT(r.ModelIDs("nobody"), IsEmpty());
  EXPECT_THAT(r.ModelIDs("p"), ElementsAre("a", "b", "k"));
}

TEST(MergeTest, OverlayRules) {
  Registry base = MustParse(R"({"p": {"name": "Base", "env": ["A"], "models": {
      "m": {"name": "M", "reasoning": true, "temperature": true, "limit": {"context": 1000, "output": 100},
            "modalities": {"input": ["text", "image"]}, "cost": {"input": 1, "output": 2}},
      "other": {"name": "Other"}}}})");
  Registry overlay = MustParse(R"({
      "p": {"env": [], "models": {
        "m": {"reasoning": false, "temperature": false, "limit": {"context": 0, "output": 4096},
              "modalities": {"input": []}, "cost": {"input": 5}},
        "added": {"name": "Added"}}},
      "q": {"name": "Q", "models": {"x": {}}}})");
  const std::string base_before = *base.Marshal();
  const std::string overlay_before = *overlay.Marshal();

  Registry merged = base.Merge(overlay);

  const Model& m = ModelOf(merged, "p", "m");
  EXPECT_TRUE(m.reasoning);          // an overlay never clears a flag
  EXPECT_EQ(m.temperature, false);   // but a stated optional wins
  EXPECT_EQ(m.limit.context, 1000);  // zero keeps the base value
  EXPECT_EQ(m.limit.output, 4096);
  EXPECT_EQ(m.modalities.input, (std::vector<std::string>{"text", "image"}));
  ASSERT_TRUE(m.cost);
  EXPECT_EQ(m.cost->input, 5);  // the whole cost is replaced
  EXPECT_EQ(m.cost->output, 0);
  EXPECT_EQ(m.name, "M");
  EXPECT_EQ(merged.providers.at("p").name, "Base");
  EXPECT_EQ(merged.providers.at("p").env, (std::vector<std::string>{"A"}));
  EXPECT_TRUE(merged.providers.at("p").Models().contains("other"));
  EXPECT_EQ(ModelOf(merged, "p", "added").id, "added");
  EXPECT_EQ(ModelOf(merged, "q", "x").id, "x");

  EXPECT_EQ(*base.Marshal(), base_before);
  EXPECT_EQ(*overlay.Marshal(), overlay_before);
}

TEST(LoadFileTest, MissingMalformedAndUnreadable) {
  testkit::TempDir dir;
  auto missing = LoadFile((dir.Path() / "api.json").string());
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->providers.empty());

  const std::string bad = (dir.Path() / "bad.json").string();
  std::ofstream(bad) << "{\"a\": [}";
  auto malformed = LoadFile(bad);
  ASSERT_FALSE(malformed);
  EXPECT_THAT(malformed.error().Message(),
              StartsWith("registry: " + bad + ": registry: parse api.json: "));

  auto folder = LoadFile(dir.Path().string());
  ASSERT_FALSE(folder);
  EXPECT_THAT(folder.error().Message(), StartsWith("registry: read " + dir.Path().string() + ": "));

  const std::string good = (dir.Path() / "good.json").string();
  std::ofstream(good) << R"({"p": {"models": {"m": {}}}})";
  auto loaded = LoadFile(good);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(ModelOf(*loaded, "p", "m").id, "m");
}

}  // namespace
}  // namespace oru::model::registry
