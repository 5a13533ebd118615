#include "foundation/config/yaml_edit.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace oru::foundation::config {
namespace {

YamlNodePtr MustParse(std::string_view text) {
  auto doc = ParseYamlDocument(text);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().Message());
  return doc ? *doc : NewYamlDocument(NewYamlMapping());
}

std::string MustWrite(const YamlNode& doc) {
  auto text = SerializeYamlDocument(doc);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().Message());
  return text ? *text : std::string();
}

YamlNode& Root(const YamlNodePtr& doc) { return *doc->children.at(0); }

YamlNodePtr Str(std::string v) { return NewYamlScalar(kYamlStrTag, std::move(v)); }

// A value tree in JSON terms (aliases expanded), so that our reading can be held against
// yaml-cpp's.
nlohmann::json FromOurs(const YamlNode& n, std::map<std::string, nlohmann::json>& anchors) {
  nlohmann::json j;
  switch (n.kind) {
    case YamlKind::kDocument:
      return n.children.empty() ? nlohmann::json() : FromOurs(*n.children[0], anchors);
    case YamlKind::kMapping:
      j = nlohmann::json::object();
      for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
        j[n.children[i]->value] = FromOurs(*n.children[i + 1], anchors);
      }
      break;
    case YamlKind::kSequence:
      j = nlohmann::json::array();
      for (const auto& c : n.children) j.push_back(FromOurs(*c, anchors));
      break;
    case YamlKind::kAlias: return anchors[n.value];
    case YamlKind::kScalar:
      if (n.tag != kYamlNullTag) j = n.value;
      break;
  }
  if (!n.anchor.empty()) anchors[n.anchor] = j;
  return j;
}

nlohmann::json FromOurs(const YamlNode& n) {
  std::map<std::string, nlohmann::json> anchors;
  return FromOurs(n, anchors);
}

nlohmann::json FromYamlCpp(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      nlohmann::json j = nlohmann::json::object();
      for (const auto& kv : n) j[kv.first.Scalar()] = FromYamlCpp(kv.second);
      return j;
    }
    case YAML::NodeType::Sequence: {
      nlohmann::json j = nlohmann::json::array();
      for (const auto& c : n) j.push_back(FromYamlCpp(c));
      return j;
    }
    case YAML::NodeType::Scalar:
      if (n.Tag() == "?" && (n.Scalar() == "~" || n.Scalar() == "null")) return nullptr;
      return n.Scalar();
    default: return nullptr;
  }
}

nlohmann::json ReadWithYamlCpp(const std::string& text) {
  try {
    return FromYamlCpp(YAML::Load(text));
  } catch (const std::exception& e) {
    return std::string("yaml-cpp failed: ") + e.what();
  }
}

constexpr std::string_view kCommented = R"(# Settings of this machine.
# Edited by hand.

default_model:
  provider_id: openai   # the usual one
  model_id: "gpt-4.1"

tui:
  # Colours
  theme: 'dark'
  mouse: true

  scoped_models:
    - openai/gpt-4.1   # fast
    - anthropic/claude
  # keep this list short

providers:
  openai:
    protocol: openai-chat-completions
    credential: {source: env, key: OPENAI_API_KEY}
    headers:
      X-Team: core
mcp:
  disabled_servers: []
notes: |
  first line
    indented

  after a blank
folded: >-
  one
  two

  three
empty:
anchored: &base
  a: 1
alias: *base
list_of_maps:
- name: one
  url: http://one:80/x
- name: two   # second
  url: http://two
# the end
)";

TEST(YamlEditTest, UntouchedDocumentsAreWrittenBackByteForByte) {
  const std::string cases[] = {
      std::string(kCommented),
      "a: 1\nb: 2",                       // no final line break
      "a: 1\r\nb:\r\n  c: 'x'\r\n",       // CRLF
      "\xEF\xBB\xBF# bom\nkey: value\n",  // byte-order mark
      "%YAML 1.2\n---\n# head\na: [1, 2,\n  3]\n...\nignored: true\n",
      "  indented: root\n  second: 2\n",
      "k: \"multi\n  line \\\" quoted\"\nq: 'it''s'\n",
      "seq:\n  -   spaced: item\n      more: 1\n  - - nested\n    - list\n",
      "plain: this is\n  continued here\nnext: 1\n",
      "# only a comment\n",
      "",
  };
  for (const auto& text : cases) {
    auto doc = MustParse(text);
    EXPECT_EQ(MustWrite(*doc),
              text.substr(0, text.find("...\n") == std::string::npos ? std::string::npos
                                                                     : text.find("...\n")))
        << text;
  }
}

TEST(YamlEditTest, ReadsValuesAsYamlCppDoes) {
  const std::string cases[] = {
      std::string(kCommented),
      "a: 'x'' y'\nb: \"tab\\tuni\\u00e9\"\nc: ~\nd: 1.5\ne:\n- 1\n- [a, {b: c}]\n",
      "lit: |+\n  keep\n\nnext: 1\n",
      "lit: |2-\n    two more\n  base\n",
      "folded: >\n  a\n  b\n\n   indented\n  c\n",
      "k: \"a\n\n  b\"\n",
      "flow: {a: 1, b: [x, 'y z'], c: }\n",
      "url: http://host:8080/path#frag\nkey with spaces: v # c\n",
  };
  for (const auto& text : cases) {
    auto doc = MustParse(text);
    EXPECT_EQ(FromOurs(*doc).dump(), ReadWithYamlCpp(text).dump()) << text;
  }
}

TEST(YamlEditTest, ResolvesPlainScalarTags) {
  auto doc = MustParse(
      "s: text\ni: -12\nh: 0x1F\nf: 1.5e3\nb: True\nn: null\nq: '12'\nv: 1.2.3\ninf: .inf\n");
  const std::pair<const char*, std::string_view> want[] = {
      {"s", kYamlStrTag},   {"i", kYamlIntTag},  {"h", kYamlIntTag},
      {"f", kYamlFloatTag}, {"b", kYamlBoolTag}, {"n", kYamlNullTag},
      {"q", kYamlStrTag},   {"v", kYamlStrTag},  {"inf", kYamlFloatTag},
  };
  for (const auto& [key, tag] : want) {
    auto v = YamlMappingValue(Root(doc), key);
    ASSERT_TRUE(v) << key;
    EXPECT_EQ(v->tag, tag) << key;
  }
}

TEST(YamlEditTest, ChangingOneValueLeavesEverythingElseAsWritten) {
  auto doc = MustParse(kCommented);
  auto tui = YamlMappingValue(Root(doc), "tui");
  YamlMappingSet(*tui, "theme", Str("light"));
  std::string want(kCommented);
  want.replace(want.find("'dark'"), 6, "light");
  EXPECT_EQ(MustWrite(*doc), want);
}

TEST(YamlEditTest, ReplacedValueKeepsTheCommentOnItsKeyLine) {
  auto doc = MustParse("a: 1   # why one\nb: 2\n");
  YamlMappingSet(Root(doc), "a", NewYamlScalar(kYamlIntTag, "3"));
  auto m = NewYamlMapping();
  YamlMappingSet(*m, "x", Str("z"));
  YamlMappingSet(Root(doc), "b", m);
  EXPECT_EQ(MustWrite(*doc), "a: 3   # why one\nb:\n    x: z\n");
}

TEST(YamlEditTest, NewKeysFollowTheIndentationOfTheirNeighbours) {
  auto doc = MustParse("top:\n  inner:\n    a: 1\n  # trailing note\nother: 2\n# end of file\n");
  auto inner = YamlMappingValue(*YamlMappingValue(Root(doc), "top"), "inner");
  YamlMappingSet(*inner, "b", NewYamlScalar(kYamlBoolTag, "true"));
  auto list = NewYamlSequence();
  list->children = {Str("x"), Str("w")};
  YamlMappingSet(*YamlMappingValue(Root(doc), "top"), "list", list);
  YamlMappingSet(Root(doc), "last", Str("z"));
  EXPECT_EQ(MustWrite(*doc),
            "top:\n  inner:\n    a: 1\n    b: true\n  # trailing note\n  list:\n    - x\n"
            "    - w\nother: 2\nlast: z\n# end of file\n");
}

TEST(YamlEditTest, DeletingAKeyTakesItsOwnCommentsAlong) {
  auto doc =
      MustParse("# file head\n\n# about a\na: 1\n# about b\nb:\n  c: 2\n  # inside b\nd: 4\n");
  ASSERT_TRUE(YamlMappingDelete(Root(doc), "b"));
  EXPECT_FALSE(YamlMappingDelete(Root(doc), "missing"));
  EXPECT_EQ(MustWrite(*doc), "# file head\n\n# about a\na: 1\nd: 4\n");
  ASSERT_TRUE(YamlMappingDelete(Root(doc), "a"));
  EXPECT_EQ(MustWrite(*doc), "# file head\n\nd: 4\n");
}

TEST(YamlEditTest, EmptiedCollectionsAreWrittenInFlowForm) {
  auto doc = MustParse("m:\n  a: 1\nl:\n  - x\nkeep: 1\n");
  Root(doc).children[1]->children.clear();
  Root(doc).children[3]->children.clear();
  std::string text = MustWrite(*doc);
  EXPECT_EQ(text, "m: {}\nl: []\nkeep: 1\n");
}

TEST(YamlEditTest, EditsInsideListItemsKeepTheCompactForm) {
  auto doc = MustParse("peers:\n- id: a   # first\n  trust: trusted\n- id: b\n");
  auto peers = YamlMappingValue(Root(doc), "peers");
  auto first = peers->children[0];
  YamlMappingSet(*first, "trust", Str("untrusted"));
  YamlMappingDelete(*peers->children[1], "id");
  YamlMappingSet(*peers->children[1], "profile", Str("p"));
  auto added = NewYamlMapping();
  YamlMappingSet(*added, "id", Str("c"));
  YamlMappingSet(*added, "skills", NewYamlSequence());
  peers->children.push_back(added);
  std::string text = MustWrite(*doc);
  EXPECT_EQ(text,
            "peers:\n- id: a   # first\n  trust: untrusted\n- profile: p\n- id: c\n  skills: []\n");
  EXPECT_EQ(ReadWithYamlCpp(text).dump(),
            R"({"peers":[{"id":"a","trust":"untrusted"},{"profile":"p"},{"id":"c","skills":[]}]})");
}

TEST(YamlEditTest, ChangedFlowCollectionsBecomeBlock) {
  auto doc = MustParse("cred: {source: env, key: K}  # ref\n");
  auto cred = YamlMappingValue(Root(doc), "cred");
  YamlMappingSet(*cred, "key", Str("OTHER"));
  EXPECT_EQ(MustWrite(*doc), "cred:  # ref\n    source: env\n    key: OTHER\n");
}

TEST(YamlEditTest, ANewDocumentUsesFourSpaces) {
  auto root = NewYamlMapping();
  auto tui = NewYamlMapping();
  YamlMappingSet(*tui, "theme", Str("dark"));
  YamlMappingSet(*root, "tui", tui);
  EXPECT_EQ(MustWrite(*NewYamlDocument(root)), "tui:\n    theme: dark\n");
}

TEST(YamlEditTest, RenderedScalarsReadBackUnchanged) {
  const std::string values[] = {"true",      "yes",      "Off",         "null",    "~",
                                "12",        "1.5",      "0x10",        "",        " lead",
                                "trail ",    "a: b",     "x #y",        "#c",      "- item",
                                "[x]",       "{y}",      "&a",          "*b",      "line\nbreak",
                                "tab\tin",   "quote\"s", "back\\slash", "ünïcødé", "ok:colon",
                                "plain text"};
  auto root = NewYamlMapping();
  for (size_t i = 0; i < std::size(values); ++i) {
    YamlMappingSet(*root, "k" + std::to_string(i), Str(values[i]));
  }
  std::string text = MustWrite(*NewYamlDocument(root));
  YAML::Node back = YAML::Load(text);
  for (size_t i = 0; i < std::size(values); ++i) {
    const YAML::Node v = back["k" + std::to_string(i)];
    EXPECT_EQ(v.Scalar(), values[i]) << text;
    EXPECT_FALSE(v.IsNull()) << values[i];
  }
  // And our own reader agrees.
  auto ours = MustParse(text);
  for (size_t i = 0; i < std::size(values); ++i) {
    auto v = YamlMappingValue(Root(ours), "k" + std::to_string(i));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->value, values[i]);
    EXPECT_EQ(v->tag, kYamlStrTag);
  }
}

TEST(YamlEditTest, BuildsNodesFromJson) {
  auto j = base::OrderedJson::parse(R"({"z": 1, "a": [true, 2.5, null, "s"], "m": {}})");
  auto node = YamlFromJson(j);
  EXPECT_EQ(MustWrite(*NewYamlDocument(node)),
            "z: 1\na:\n    - true\n    - 2.5\n    - null\n    - s\nm: {}\n");
}

TEST(YamlEditTest, RejectsWhatIsNotYaml) {
  const std::pair<std::string, std::string> cases[] = {
      {"a: 1\n b: 2\n", "yaml: line 2: "},
      {"a:\n\t- x\n", "yaml: line 2: found a tab character that violates indentation"},
      {"a: \"open\n", "yaml: line 1: found an unterminated quoted scalar"},
      {"a: b: c\n", "yaml: line 1: mapping values are not allowed"},
      {"a: [1, 2\n", "yaml: line 1: found an unterminated flow collection"},
      {"- a\nb: 1\n", "yaml: line 2: "},
      {"a: 'x' y\n", "yaml: line 1: unexpected text after a value"},
  };
  for (const auto& [text, prefix] : cases) {
    auto doc = ParseYamlDocument(text);
    ASSERT_FALSE(doc.has_value()) << text;
    EXPECT_TRUE(doc.error().Message().starts_with(prefix)) << doc.error().Message();
  }
}

}  // namespace
}  // namespace oru::foundation::config
