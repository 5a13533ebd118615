#include "foundation/config/a2a_patch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "foundation/config/internal/yaml_read.h"
#include "foundation/config/load.h"
#include "testkit/temp_dir.h"

namespace oru::foundation::config {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

A2AConfig Section() {
  A2AConfig a;
  a.client.enabled = true;
  a.client.timeout_ms = 1000;
  a.server.listen = "127.0.0.1:8443";
  a.server.skills = std::vector<std::string>{"code"};
  a.registry.urls = std::vector<std::string>{"https://reg.example"};
  a.registry.cache_ttl = std::chrono::minutes(5);
  a.limits.task_ttl = std::chrono::hours(1);
  return a;
}

TEST(A2APatchTest, ApplyChangesOnlyWhatThePatchNames) {
  A2AConfig before = Section();
  A2APatch patch;
  patch.Client = A2AClientPatch{};
  patch.Client->Enabled = false;
  A2AConfig after = patch.Apply(before);
  A2AConfig want = before;
  want.client.enabled = false;
  EXPECT_EQ(after, want);
  EXPECT_EQ(before, Section());
  EXPECT_FALSE(patch.IsZero());
  EXPECT_TRUE(A2APatch{}.IsZero());
}

TEST(A2APatchTest, ApplyTrimsAndNormalisesLists) {
  A2APatch patch;
  patch.Client = A2AClientPatch{};
  patch.Client->DefaultTrust = "  trusted ";
  patch.Client->AllowHTTPLoopback = false;
  patch.Server = A2AServerPatch{};
  patch.Server->Name = " node ";
  patch.Server->Skills = std::vector<std::string>{" code ", "", "   "};
  patch.Server->TLS = A2ATLSPatch{" MTLS "};
  patch.Registry = A2ARegistryPatch{};
  patch.Registry->URLs = std::vector<std::string>{" https://reg.example// ", "/"};
  patch.Registry->DiscoverURLs = std::vector<std::string>{};
  patch.Registry->PublishURLs = std::vector<std::string>{" ", "//"};
  patch.Registry->CacheTTL = std::chrono::seconds(30);
  SecretRef key;
  key.Source = kSourceFile;
  key.Path = "/keys/id";
  patch.Identity = A2AIdentityPatch{key};

  A2AConfig a = patch.Apply(Section());
  EXPECT_EQ(a.client.default_trust, "trusted");
  EXPECT_EQ(a.client.allow_http_loopback, std::optional<bool>(false));
  EXPECT_EQ(a.server.name, "node");
  EXPECT_EQ(a.server.skills, (OptionalList{{"code"}}));
  EXPECT_EQ(a.server.tls.mode, "MTLS");  // case kept: validation refuses it
  EXPECT_EQ(a.registry.urls, (OptionalList{{"https://reg.example"}}));
  EXPECT_EQ(a.registry.discover_urls, std::nullopt);
  EXPECT_EQ(a.registry.publish_urls, (OptionalList{std::vector<std::string>{}}));
  EXPECT_EQ(a.registry.cache_ttl, std::chrono::seconds(30));
  EXPECT_EQ(a.identity.key_ref, key);
  EXPECT_FALSE(ValidateA2A(a).has_value());
}

TEST(A2APatchTest, HighImpactMeansGatewayOnOrNewPeers) {
  A2AConfig off = Section();
  A2AConfig on = Section();
  on.server.enabled = true;
  A2APatch enable;
  enable.Server = A2AServerPatch{};
  enable.Server->Enabled = true;
  A2APatch peers;
  peers.Peers = std::vector<A2APeerConfig>{};
  A2APatch client;
  client.Client = A2AClientPatch{};
  client.Client->Enabled = false;
  EXPECT_TRUE(enable.HighImpact(off));
  EXPECT_FALSE(enable.HighImpact(on));
  EXPECT_TRUE(peers.HighImpact(on));
  EXPECT_FALSE(client.HighImpact(off));
}

TEST(A2APatchTest, NodeRebuildFollowsWhatTheNodeUses) {
  struct Case {
    const char* name;
    std::function<void(A2AConfig&)> change;
    bool rebuild;
  };
  const Case cases[] = {
      {"listen", [](A2AConfig& a) { a.server.listen = "127.0.0.1:9000"; }, false},
      {"limits", [](A2AConfig& a) { a.limits.max_hops = 9; }, false},
      {"server switch", [](A2AConfig& a) { a.server.enabled = true; }, false},
      {"client switch", [](A2AConfig& a) { a.client.enabled = false; }, true},
      {"loopback absent to false", [](A2AConfig& a) { a.client.allow_http_loopback = false; },
       true},
      {"loopback absent to true", [](A2AConfig& a) { a.client.allow_http_loopback = true; }, false},
      {"discover urls over shared urls",
       [](A2AConfig& a) { a.registry.discover_urls = std::vector<std::string>{"https://d"}; },
       true},
      {"publish urls",
       [](A2AConfig& a) { a.registry.publish_urls = std::vector<std::string>{"https://p"}; },
       false},
      {"skills absent vs empty", [](A2AConfig& a) { a.server.skills = std::vector<std::string>{}; },
       true},
      {"cache ttl", [](A2AConfig& a) { a.registry.cache_ttl = std::chrono::minutes(6); }, true},
      {"revoked keys",
       [](A2AConfig& a) { a.identity.revoked_keys = std::vector<std::string>{"k"}; }, true},
  };
  for (const auto& c : cases) {
    A2AConfig next = Section();
    c.change(next);
    EXPECT_EQ(NodeRebuildRequired(Section(), next), c.rebuild) << c.name;
  }
}

class A2AWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.Path().string();
    dir_ = root_ + "/home";
    file_ = dir_ + "/config.yaml";
  }
  void Given(const std::string& text) {
    fs::create_directories(dir_);
    std::ofstream(file_, std::ios::binary) << text;
  }
  void Write(const A2AConfig& section) {
    auto r = UpdateA2ASection(dir_, section);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  testkit::TempDir tmp_{"oru-a2a-"};
  std::string root_, dir_, file_;
};

TEST_F(A2AWriterTest, TheSectionIsWrittenAsTheLoaderReadsIt) {
  Write(Section());
  auto loaded = LoadConfigFile(file_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message() << ReadAll(file_);
  EXPECT_EQ(loaded->a2a, Section());
  std::string text = ReadAll(file_);
  EXPECT_TRUE(text.starts_with("a2a:\n")) << text;
  EXPECT_NE(text.find("cache_ttl: 5m0s"), std::string::npos) << text;
}

TEST_F(A2AWriterTest, RewritingKeepsCommentsOfKeysThatStay) {
  Given(
      "# mine\ntui:\n  theme: dark\na2a:\n  client:\n    enabled: true   # on\n    timeout_ms: "
      "1000\n"
      "    stale: x\n  server:\n    listen: 127.0.0.1:8443\nafter: 1\n");
  A2AConfig a;
  a.client.enabled = true;
  a.client.timeout_ms = 2000;
  Write(a);
  EXPECT_EQ(ReadAll(file_),
            "# mine\ntui:\n  theme: dark\na2a:\n  client:\n    enabled: true   # on\n"
            "    timeout_ms: 2000\nafter: 1\n");
}

TEST_F(A2AWriterTest, TheZeroSectionRemovesTheKey) {
  const std::string before =
      "# head\ntui:\n  theme: dark  # c\na2a:\n  client:\n    enabled: true\n# tail\n";
  Given(before);
  Write(A2AConfig{});
  EXPECT_EQ(ReadAll(file_), "# head\ntui:\n  theme: dark  # c\n# tail\n");
}

TEST(ChildA2AConfigTest, CarriesOnlyTheModelAndTheProvidersWithoutHeaders) {
  AppConfig c;
  c.default_model = standard::ModelRef{standard::ProviderID("openai"), standard::ModelID("gpt")};
  ProviderConfig p;
  p.protocol = standard::ProtocolID("openai-chat-completions");
  p.base_url = "https://api.example/v1";
  p.headers = {{"X-Secret-Team", "t"}};
  p.timeout = std::chrono::seconds(90);
  SecretRef cred;
  cred.Source = kSourceEnv;
  cred.Key = "OPENAI_API_KEY";
  p.credential = cred;
  c.providers[standard::ProviderID("openai")] = p;
  c.tui.theme = "dark";

  auto text = ChildA2AConfig(c);
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_EQ(text->find("X-Secret-Team"), std::string::npos) << *text;
  EXPECT_EQ(text->find("tui"), std::string::npos) << *text;
  auto back = internal::DecodeConfigYAML(*text);
  ASSERT_TRUE(back.has_value()) << back.error().Message() << *text;
  EXPECT_EQ(back->default_model, c.default_model);
  ProviderConfig want = p;
  want.headers.clear();
  EXPECT_EQ(back->providers[standard::ProviderID("openai")], want);

  AppConfig bare;
  auto none = ChildA2AConfig(bare);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, "default_model:\n    provider_id: \"\"\n    model_id: \"\"\n");
}

}  // namespace
}  // namespace oru::foundation::config
