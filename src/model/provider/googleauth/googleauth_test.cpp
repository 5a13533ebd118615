#include "model/provider/googleauth/googleauth.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testkit/env_guard.h"
#include "testkit/fake_anthropic.h"
#include "testkit/temp_dir.h"

namespace oru::model::provider::googleauth {
namespace {

using namespace std::chrono_literals;

void WriteFile(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class GoogleAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"GOOGLE_APPLICATION_CREDENTIALS", "CLOUDSDK_CONFIG"}) env_.Unset(v);
    auto f = testkit::FakeAnthropic::Start();
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    fake_ = std::move(*f);
  }

  Options Opts() {
    Options o;
    o.scopes = {std::string(kCloudPlatformScope)};
    o.token_url = fake_->TokenURL();
    o.metadata_url = "http://127.0.0.1:1";  // never the real metadata server
    return o;
  }

  testkit::EnvGuard env_;
  std::unique_ptr<testkit::FakeAnthropic> fake_;
};

TEST_F(GoogleAuthTest, ServiceAccountTokensAreCachedUntilNearExpiry) {
  base::ManualClock clock(base::Now());
  fake_->ServeTokens("ya29.first", 3600);
  Options o = Opts();
  o.clock = &clock;
  auto creds = CredentialsFromJSON(fake_->ServiceAccountKey("proj-1"), o);
  ASSERT_TRUE(creds.has_value()) << creds.error().Message();
  EXPECT_EQ(creds->project_id, "proj-1");

  auto t1 = creds->token_source->GetToken(base::Context::Background());
  ASSERT_TRUE(t1.has_value()) << t1.error().Message();
  EXPECT_EQ(t1->access_token, "ya29.first");
  EXPECT_EQ(t1->token_type, "Bearer");
  ASSERT_TRUE(creds->token_source->GetToken(base::Context::Background()).has_value());
  EXPECT_EQ(fake_->TokenRequests().size(), 1u) << "a valid token is reused";

  fake_->ServeTokens("ya29.second", 3600);
  clock.Advance(3600s - 50s);
  auto t2 = creds->token_source->GetToken(base::Context::Background());
  ASSERT_TRUE(t2.has_value()) << t2.error().Message();
  EXPECT_EQ(t2->access_token, "ya29.second") << "a token about to expire is fetched again";
  EXPECT_EQ(fake_->TokenRequests().size(), 2u);
  EXPECT_EQ(fake_->TokenRequests()[0].headers.Get("Content-Type"),
            "application/x-www-form-urlencoded");
}

TEST_F(GoogleAuthTest, TokenEndpointRefusals) {
  auto other = testkit::FakeAnthropic::Start();
  ASSERT_TRUE(other.has_value());
  struct Case {
    const char* name;
    std::string key;
    std::string served;
  } cases[] = {
      {"endpoint refuses", fake_->ServiceAccountKey("p"), ""},
      {"signed with a foreign key", (*other)->ServiceAccountKey("p"), "ya29.x"},
  };
  for (const auto& c : cases) {
    fake_->ServeTokens(c.served, 3600);
    auto creds = CredentialsFromJSON(c.key, Opts());
    ASSERT_TRUE(creds.has_value()) << c.name;
    auto t = creds->token_source->GetToken(base::Context::Background());
    ASSERT_FALSE(t.has_value()) << c.name;
    EXPECT_NE(t.error().Message().find("oauth2: cannot fetch token: status 400"), std::string::npos)
        << c.name << ": " << t.error().Message();
  }
}

TEST_F(GoogleAuthTest, FindingDefaultCredentials) {
  fake_->ServeTokens("ya29.found", 3600);
  fake_->ServeMetadata("proj-meta");
  const std::string key = fake_->ServiceAccountKey("proj-file");
  testkit::TempDir dir;
  const auto key_path = dir.Path() / "sa.json";
  WriteFile(key_path, key);

  struct Case {
    const char* name;
    std::function<void(Options&)> setup;
    std::string want_token;  // empty: an error is expected
    std::string want_error;
  } cases[] = {
      {"token given directly", [](Options& o) { o.access_token = "given-token"; }, "given-token",
       ""},
      {"key file named by the variable",
       [&](Options&) { env_.Set("GOOGLE_APPLICATION_CREDENTIALS", key_path.string()); },
       "ya29.found", ""},
      {"well-known file under the home folder",
       [&](Options&) {
         WriteFile(env_.Home() / ".config/gcloud/application_default_credentials.json", key);
       },
       "ya29.found", ""},
      {"gcloud configuration folder",
       [&](Options&) {
         WriteFile(dir.Path() / "gcloud/application_default_credentials.json", key);
         env_.Set("CLOUDSDK_CONFIG", (dir.Path() / "gcloud").string());
       },
       "ya29.found", ""},
      {"nothing anywhere", [](Options&) {}, "", "could not find default credentials"},
      {"missing key file",
       [&](Options&) {
         env_.Set("GOOGLE_APPLICATION_CREDENTIALS", (dir.Path() / "none.json").string());
       },
       "", "none.json"},
      {"user credentials",
       [&](Options&) {
         WriteFile(dir.Path() / "user.json", fake_->AuthorizedUserFile("quota-proj"));
         env_.Set("GOOGLE_APPLICATION_CREDENTIALS", (dir.Path() / "user.json").string());
       },
       "ya29.found", ""},
      {"user credentials in the well-known file",
       [&](Options&) {
         WriteFile(env_.Home() / ".config/gcloud/application_default_credentials.json",
                   fake_->AuthorizedUserFile(""));
       },
       "ya29.found", ""},
      {"incomplete user credentials",
       [&](Options&) {
         WriteFile(dir.Path() / "user.json", R"({"type":"authorized_user","refresh_token":"r"})");
         env_.Set("GOOGLE_APPLICATION_CREDENTIALS", (dir.Path() / "user.json").string());
       },
       "", "lack client_id"},
      {"metadata server when no file is found",
       [&](Options& o) { o.metadata_url = fake_->MetadataURL(); }, "ya29.found", ""},
      {"a file wins over the metadata server",
       [&](Options& o) {
         o.metadata_url = fake_->MetadataURL();
         env_.Set("GOOGLE_APPLICATION_CREDENTIALS", key_path.string());
       },
       "ya29.found", ""},
      {"metadata server switched off",
       [&](Options& o) {
         o.metadata_url = fake_->MetadataURL();
         o.no_metadata = true;
       },
       "", "could not find default credentials"},
      {"token endpoint not http",
       [&](Options& o) {
         env_.Set("GOOGLE_APPLICATION_CREDENTIALS", key_path.string());
         o.token_url = "file:///etc/passwd";
       },
       "", "is not an http address"},
  };
  for (auto& c : cases) {
    // Each case starts with no variable and no well-known file.
    env_.Unset("GOOGLE_APPLICATION_CREDENTIALS");
    env_.Unset("CLOUDSDK_CONFIG");
    std::filesystem::remove_all(env_.Home() / ".config");
    Options o = Opts();
    c.setup(o);
    auto creds = FindDefaultCredentials(o);
    if (c.want_token.empty()) {
      ASSERT_FALSE(creds.has_value()) << c.name;
      EXPECT_NE(creds.error().Message().find(c.want_error), std::string::npos)
          << c.name << ": " << creds.error().Message();
      continue;
    }
    ASSERT_TRUE(creds.has_value()) << c.name << ": " << creds.error().Message();
    auto t = creds->token_source->GetToken(base::Context::Background());
    ASSERT_TRUE(t.has_value()) << c.name << ": " << t.error().Message();
    EXPECT_EQ(t->access_token, c.want_token) << c.name;
  }
}

TEST_F(GoogleAuthTest, UserCredentialsAndTheMetadataServer) {
  base::ManualClock clock(base::Now());
  fake_->ServeTokens("ya29.user", 120);
  Options o = Opts();
  o.clock = &clock;
  auto user = CredentialsFromJSON(fake_->AuthorizedUserFile("quota-proj"), o);
  ASSERT_TRUE(user.has_value()) << user.error().Message();
  EXPECT_EQ(user->project_id, "quota-proj");
  ASSERT_EQ(user->token_source->GetToken(base::Context::Background())->access_token, "ya29.user");
  clock.Advance(30s);
  ASSERT_TRUE(user->token_source->GetToken(base::Context::Background()).has_value());
  EXPECT_EQ(fake_->TokenRequests().size(), 1u);
  clock.Advance(40s);  // 50 s left: fetched again
  ASSERT_TRUE(user->token_source->GetToken(base::Context::Background()).has_value());
  ASSERT_EQ(fake_->TokenRequests().size(), 2u);
  EXPECT_NE(fake_->TokenRequests()[0].body.find("grant_type=refresh_token"), std::string::npos);

  fake_->ServeMetadata("meta-proj");
  o.metadata_url = fake_->MetadataURL();
  auto meta = MetadataCredentials(o);
  ASSERT_TRUE(meta.has_value()) << meta.error().Message();
  EXPECT_EQ(meta->project_id, "meta-proj");
  ASSERT_EQ(meta->token_source->GetToken(base::Context::Background())->access_token, "ya29.user");
  for (const auto& r : fake_->MetadataRequests()) {
    EXPECT_EQ(r.headers.Get("Metadata-Flavor"), "Google") << r.path;
  }
  EXPECT_EQ(fake_->MetadataRequests().back().path,
            "/computeMetadata/v1/instance/service-accounts/default/token");

  // A server that is not a metadata server is not taken for one.
  o.metadata_url = fake_->BaseURL() + "/elsewhere";
  EXPECT_FALSE(MetadataCredentials(o).has_value());
}

TEST(SignJWTTest, RefusesKeysItCannotUse) {
  for (std::string_view key : {std::string_view("not a key"), std::string_view("")}) {
    auto jwt = SignJWT(key, "{}", "{}");
    ASSERT_FALSE(jwt.has_value());
    EXPECT_NE(jwt.error().Message().find("jwt:"), std::string::npos);
  }
}

}  // namespace
}  // namespace oru::model::provider::googleauth
