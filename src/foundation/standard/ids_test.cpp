#include "foundation/standard/ids.h"

#include <filesystem>
#include <type_traits>
#include <unordered_set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/standard/model_ref.h"

namespace oru::foundation::standard {
namespace {

using nlohmann::json;

static_assert(!std::is_convertible_v<SessionID, TurnID>);
static_assert(!std::is_convertible_v<std::string, SessionID>);
static_assert(!std::is_same_v<SessionID, BranchID>);

TEST(IdentifierTest, PlainStringForms) {
  SessionID id("ses_1");
  EXPECT_EQ(id.String(), "ses_1");
  EXPECT_EQ(fmt::format("<{}>", id), "<ses_1>");
  EXPECT_EQ(json(id).dump(), "\"ses_1\"");
  EXPECT_EQ(json::parse("\"ses_2\"").get<SessionID>(), SessionID("ses_2"));
  std::unordered_set<SessionID> set{id, SessionID("ses_1")};
  EXPECT_EQ(set.size(), 1u);
  EXPECT_THROW(json::parse("7").get<SessionID>(), json::exception);
}

TEST(ModelRefTest, Parse) {
  struct Case {
    const char* text;
    const char* provider;
    const char* model;
  } cases[] = {
      {"  openai/gpt-x \t", "openai", "gpt-x"},
      {"gpt-x", "", "gpt-x"},
      {"/gpt-x", "", "/gpt-x"},
      {"router/vendor/model", "router", "vendor/model"},
      {"openai/", "openai", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    ModelRef ref = ParseModelRef(c.text);
    EXPECT_EQ(ref.provider_id.String(), c.provider) << c.text;
    EXPECT_EQ(ref.model_id.String(), c.model) << c.text;
  }
}

TEST(ModelRefTest, TextForm) {
  EXPECT_EQ((ModelRef{ProviderID(), ModelID("m")}).String(), "m");
  EXPECT_EQ((ModelRef{ProviderID("p"), ModelID()}).String(), "p/");
  EXPECT_EQ((ModelRef{ProviderID("p"), ModelID("a/b")}).String(), "p/a/b");
}

TEST(ModelRefTest, JsonAcceptsStringOrObjectAndWritesObject) {
  auto from_text = DecodeModelRefJSON(R"("p/m")");
  auto from_object = DecodeModelRefJSON(R"({"provider_id":"p","model_id":"m"})");
  ASSERT_TRUE(from_text && from_object);
  EXPECT_EQ(*from_text, *from_object);
  EXPECT_EQ(json(*from_text).dump(), R"({"model_id":"m","provider_id":"p"})");
  EXPECT_EQ(json::parse(R"("p/m")").get<ModelRef>(), *from_object);

  auto untrimmed = DecodeModelRefJSON(R"({"provider_id":" p","model_id":"m "})");
  ASSERT_TRUE(untrimmed);
  EXPECT_EQ(untrimmed->provider_id.String(), " p");
  EXPECT_EQ(untrimmed->model_id.String(), "m ");

  auto wrong_type = DecodeModelRefJSON(R"({"provider_id":1})");
  ASSERT_FALSE(wrong_type);
  EXPECT_EQ(wrong_type.error().Message(), "json: /provider_id: expected a string");
  EXPECT_FALSE(DecodeModelRefJSON(R"("unterminated)"));
  EXPECT_FALSE(DecodeModelRefJSON("[1]"));
}

TEST(ReferenceTest, EmptyAndValid) {
  EXPECT_TRUE(WorkspaceRef{}.Empty());
  EXPECT_FALSE((WorkspaceRef{0, "/w"}).Empty());
  EXPECT_FALSE((WorkspaceRef{3, ""}).Empty());
  EXPECT_TRUE((WorkspaceScope{0, "/w"}).Valid());
  EXPECT_FALSE((WorkspaceScope{5, ""}).Valid());
  EXPECT_EQ((WorkspaceScope{5, "/w"}).WorkingDir(), "/w");
}

TEST(ReferenceTest, JsonOmitsEmptyOptionalKeys) {
  BranchRef b{BranchID("main"), "main", NodeID(), NodeID(), base::ZeroTime()};
  json j = b;
  EXPECT_FALSE(j.contains("head"));
  EXPECT_FALSE(j.contains("created_from"));
  EXPECT_EQ(j["created_at"], "0001-01-01T00:00:00Z");

  Workspace w;
  w.id = 2;
  j = w;
  for (const char* key : {"status", "execution_preset", "branch", "config_path", "has_config",
                          "missing", "session_ids"}) {
    EXPECT_FALSE(j.contains(key)) << key;
  }
  EXPECT_TRUE(j.contains("collapsed"));

  ArtifactRef a{ArtifactID("art_1"), "", 0, "", "", ""};
  EXPECT_EQ(json(a).dump(), R"({"id":"art_1","size":0})");
  EXPECT_EQ(json(a).get<ArtifactRef>(), a);
}

class LegacyProjectIDTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("oru-ids-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             std::to_string(getpid()));
    std::filesystem::create_directories(root_ / "proj");
    std::filesystem::create_directory_symlink(root_ / "proj", root_ / "link");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::filesystem::path root_;
};

TEST_F(LegacyProjectIDTest, SpellingsOfOneDirectoryAgree) {
  const std::string dir = (root_ / "proj").string();
  const ProjectID id = LegacyProjectIDForPath(dir);
  EXPECT_EQ(id.String().substr(0, 5), "proj-");
  EXPECT_EQ(id.String().size(), 5u + 8u);
  EXPECT_EQ(LegacyProjectIDForPath(dir + "/"), id);
  EXPECT_EQ(LegacyProjectIDForPath(root_.string() + "/./proj/../proj"), id);
  EXPECT_EQ(LegacyProjectIDForPath((root_ / "link").string()), id);
  EXPECT_NE(LegacyProjectIDForPath(root_.string() + "/other/proj"), id);
}

}  // namespace
}  // namespace oru::foundation::standard
