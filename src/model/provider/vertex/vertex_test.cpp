#include "model/provider/vertex/vertex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include "base/crypto.h"
#include "foundation/standard/structured_error.h"

#include "testkit/env_guard.h"
#include "testkit/fake_anthropic.h"
#include "testkit/fake_gemini.h"
#include "testkit/temp_dir.h"

namespace oru::model::provider::vertex {
namespace {

using ::testing::ElementsAre;
using testkit::FakeGemini;
using testkit::GeminiReply;

standard::Model TestModel() {
  standard::Model m;
  m.ref.provider_id = standard::ProviderID("google-vertex");
  m.ref.model_id = standard::ModelID("gemini-2.5-pro");
  return m;
}

standard::ModelRequest Request() {
  standard::ModelRequest r;
  r.request_id = standard::RequestID("req-v");
  r.model = TestModel();
  standard::Message m;
  m.role = standard::kRoleUser;
  m.content.push_back(standard::NewTextContent("hello"));
  r.messages.push_back(std::move(m));
  r.max_tokens = 64;
  return r;
}

TEST(NewProviderTest, ChoosesTheBaseURL) {
  struct Case {
    const char* project;
    const char* location;
    const char* base_url;
    std::string want;
  };
  const Case cases[] = {
      {"", "", "", "https://us-central1-aiplatform.googleapis.com/v1/publishers/google/models"},
      {"", "europe-west4", "",
       "https://us-central1-aiplatform.googleapis.com/v1/publishers/google/models"},
      {"proj", "", "",
       "https://us-central1-aiplatform.googleapis.com/v1/projects/proj/locations/us-central1/"
       "publishers/google/models"},
      {"proj", "europe-west4", "",
       "https://europe-west4-aiplatform.googleapis.com/v1/projects/proj/locations/europe-west4/"
       "publishers/google/models"},
      {"proj", "eu", "https://proxy.test/vertex///", "https://proxy.test/vertex"},
      // A location that would not be a plain host label names no endpoint at all.
      {"proj", "evil.test/x#", "", ""},
  };
  for (const Case& c : cases) {
    auto p = NewProvider("", "", c.project, c.location, "tok", c.base_url, base::Duration::zero());
    EXPECT_EQ(p->BaseURL(), c.want) << c.project << " " << c.location << " " << c.base_url;
  }
  auto p = NewProvider("", "", "", "", "", "", base::Duration::zero());
  EXPECT_EQ(p->ID().String(), "google-vertex");
  EXPECT_EQ(p->Name(), "Google Vertex AI");
}

class VertexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"GOOGLE_APPLICATION_CREDENTIALS", "CLOUDSDK_CONFIG"}) env_.Unset(v);
    env_.Set("GCE_METADATA_HOST", "127.0.0.1:1");  // never the real metadata server
    auto f = FakeGemini::Start();
    ASSERT_TRUE(f) << f.error().Message();
    fake_ = std::move(*f);
    auto t = testkit::FakeAnthropic::Start();  // its token endpoint
    ASSERT_TRUE(t) << t.error().Message();
    tokens_ = std::move(*t);
  }
  std::unique_ptr<Provider> Make(std::string token, std::string base_url = "") {
    googleauth::Options auth;
    auth.token_url = tokens_->TokenURL();
    return NewProvider("google-vertex", "", "", "", std::move(token),
                       base_url.empty() ? fake_->VertexBaseURL() + "/" : base_url,
                       base::Duration::zero(), nullptr, auth);
  }
  testkit::EnvGuard env_;
  testkit::TempDir dir_;
  std::unique_ptr<FakeGemini> fake_;
  std::unique_ptr<testkit::FakeAnthropic> tokens_;
};

TEST_F(VertexTest, ChatPostsTheGeminiBodyToTheModelsStreamAddress) {
  fake_->Reply(
      GeminiReply().Text("hi ").Text("there").Finish("STOP", std::pair<int64_t, int64_t>{4, 2}));
  auto p = Make("tok");
  auto s = p->Stream(base::Context::Background(), Request());
  ASSERT_TRUE(s) << s.error().Message();
  std::vector<std::string> types;
  std::optional<base::Error> err;
  (*s)->Events([&](const standard::ModelEvent& e, const std::optional<base::Error>& e2) {
    if (e2)
      err = e2;
    else
      types.push_back(e.type.String());
    return true;
  });
  EXPECT_FALSE(err);
  EXPECT_THAT(types, ElementsAre("text_delta", "text_delta", "usage", "complete"));

  auto reqs = fake_->Server().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/publishers/google/models/gemini-2.5-pro:streamGenerateContent");
  EXPECT_EQ(reqs[0].raw_query, "alt=sse");
  EXPECT_EQ(reqs[0].headers.Get("Authorization"), "Bearer tok");
  EXPECT_EQ(
      reqs[0].body,
      R"({"contents":[{"role":"user","parts":[{"text":"hello"}]}],"generationConfig":{"maxOutputTokens":64}})");
}

TEST_F(VertexTest, ChatFailuresAreStructured) {
  fake_->Reply(GeminiReply::Error(403, "Permission denied", "PERMISSION_DENIED"));
  auto s = Make("tok")->Stream(base::Context::Background(), Request());
  ASSERT_FALSE(s);
  const auto* se = standard::AsStructured(s.error());
  ASSERT_NE(se, nullptr);
  EXPECT_THAT(se->message, ::testing::StartsWith("vertex api error (status 403): "));

  // No token and no credentials anywhere: nothing is sent.
  size_t sent = fake_->Server().Requests().size();
  auto bare = Make("")->Stream(base::Context::Background(), Request());
  ASSERT_FALSE(bare);
  ASSERT_NE(standard::AsStructured(bare.error()), nullptr);
  EXPECT_EQ(standard::AsStructured(bare.error())->code, "provider.unauthorized");
  EXPECT_EQ(fake_->Server().Requests().size(), sent);

  fake_->Reply(GeminiReply().Text("cut").Tear());
  auto torn = Make("tok")->Stream(base::Context::Background(), Request());
  ASSERT_TRUE(torn);
  std::optional<base::Error> err;
  (*torn)->Events([&](const standard::ModelEvent&, const std::optional<base::Error>& e) {
    if (e) err = e;
    return true;
  });
  ASSERT_TRUE(err);
  ASSERT_NE(standard::AsStructured(*err), nullptr);
  EXPECT_EQ(standard::AsStructured(*err)->code, "provider.stream_closed");

  auto nowhere = NewProvider("", "", "p", "bad/loc", "tok", "", base::Duration::zero());
  auto r = nowhere->Stream(base::Context::Background(), Request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "vertex: endpoint is not configured");
  auto img = nowhere->GenerateImage(base::Context::Background(), TestModel(),
                                    standard::kMediaProtocolGoogleVertexImage, {.prompt = "x"});
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().Message(), "vertex media: endpoint is not configured");
}

TEST_F(VertexTest, MediaGoesToTheModelsGenerateContentAddressWithTheBearer) {
  fake_->Reply(GeminiReply::Body(
      200,
      R"({"candidates":[{"content":{"parts":[{"inlineData":{"mimeType":"audio/mpeg","data":")" +
          base::Base64Encode("MP3") + R"("}}]}}]})"));
  tokens_->ServeTokens("ya29.media", 3600);
  std::ofstream(dir_.Path() / "adc.json") << tokens_->AuthorizedUserFile("");
  env_.Set("GOOGLE_APPLICATION_CREDENTIALS", (dir_.Path() / "adc.json").string());
  for (std::string token : {"tok", ""}) {
    auto r = Make(token)->Synthesize(base::Context::Background(), TestModel(),
                                     standard::kMediaProtocolGoogleGeminiSpeech,
                                     {.text = "hi", .voice = "Puck"});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->data, "MP3");
    EXPECT_EQ(r->mime_type, "audio/mpeg");
  }
  auto reqs = fake_->Server().Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/v1/publishers/google/models/gemini-2.5-pro:generateContent");
  EXPECT_EQ(reqs[0].headers.Get("Authorization"), "Bearer tok");
  EXPECT_EQ(reqs[1].headers.Get("Authorization"), "Bearer ya29.media");
  EXPECT_NE(reqs[0].body.find(R"("voiceName":"Puck")"), std::string::npos);
}

// Without a token the usual developer credentials serve.
TEST_F(VertexTest, DefaultCredentials) {
  tokens_->ServeTokens("ya29.adc", 3600);
  std::ofstream(dir_.Path() / "adc.json") << tokens_->AuthorizedUserFile("quota-proj");
  env_.Set("GOOGLE_APPLICATION_CREDENTIALS", (dir_.Path() / "adc.json").string());
  fake_->Reply(GeminiReply().Text("hi").Finish("STOP"));
  auto local = Make("");
  for (int i = 0; i < 2; ++i) {
    auto st = local->Stream(base::Context::Background(), Request());
    ASSERT_TRUE(st) << st.error().Message();
  }
  auto reqs = fake_->Server().Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().headers.Get("Authorization"), "Bearer ya29.adc");
  EXPECT_EQ(tokens_->TokenRequests().size(), 1u) << "the token is reused";
}

}  // namespace
}  // namespace oru::model::provider::vertex
