#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "foundation/standard/structured_error.h"
#include "model/provider/anthropic/anthropic.h"
#include "model/provider/anthropic/client.h"
#include "testkit/env_guard.h"
#include "testkit/fake_anthropic.h"
#include "testkit/temp_dir.h"

namespace oru::model::provider::anthropic {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;
using testkit::MessagesReply;

TEST(VertexBaseURLTest, ByRegion) {
  struct Case {
    const char* region;
    const char* want;
  } cases[] = {
      {"", "https://us-central1-aiplatform.googleapis.com/"},
      {"global", "https://aiplatform.googleapis.com/"},
      {"eu", "https://aiplatform.eu.rep.googleapis.com/"},
      {"us", "https://aiplatform.us.rep.googleapis.com/"},
      {"europe-west1", "https://europe-west1-aiplatform.googleapis.com/"},
      // A region is part of a host name; anything else could send the token elsewhere.
      {"evil.example.com#", ""},
      {"x/y", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(vertexBaseURL(c.region), c.want) << c.region;
}

TEST(RewriteVertexRequestTest, MovesModelAndVersion) {
  const std::string base = "https://us-east5-aiplatform.googleapis.com";
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::string body;
    std::string project;
    std::string want_path;  // empty: an error is expected
    std::string want_body;
  } cases[] = {
      {"streaming messages", "POST", "/v1/messages",
       R"({"model":"claude-x@1","max_tokens":5,"stream":true})", "proj",
       "/v1/projects/proj/locations/us-east5/publishers/anthropic/models/"
       "claude-x@1:streamRawPredict",
       R"({"max_tokens":5,"stream":true,"anthropic_version":"vertex-2023-10-16"})"},
      {"plain messages", "POST", "/v1/messages", R"({"model":"m","max_tokens":5})", "proj",
       "/v1/projects/proj/locations/us-east5/publishers/anthropic/models/m:rawPredict",
       R"({"max_tokens":5,"anthropic_version":"vertex-2023-10-16"})"},
      {"version already there", "POST", "/v1/messages",
       R"({"anthropic_version":"vertex-2099","model":"m"})", "proj",
       "/v1/projects/proj/locations/us-east5/publishers/anthropic/models/m:rawPredict",
       R"({"anthropic_version":"vertex-2099"})"},
      {"count tokens", "POST", "/v1/messages/count_tokens", R"({"model":"m"})", "proj",
       "/v1/projects/proj/locations/us-east5/publishers/anthropic/models/count-tokens:rawPredict",
       R"({"model":"m","anthropic_version":"vertex-2023-10-16"})"},
      {"other path", "POST", "/v1/other", R"({"model":"m"})", "", "/v1/other",
       R"({"model":"m","anthropic_version":"vertex-2023-10-16"})"},
      {"not JSON", "POST", "/v1/messages", "{oops", "", "/v1/messages", "{oops"},
      {"no project", "POST", "/v1/messages", R"({"model":"m"})", "", "", ""},
      {"no project, count tokens", "POST", "/v1/messages/count_tokens", R"({"model":"m"})", "", "",
       ""},
  };
  for (const auto& c : cases) {
    base::HttpRequest req;
    req.method = c.method;
    req.url = base + c.path + "?beta=true";
    req.body = c.body;
    auto ok = rewriteVertexRequest(&req, "us-east5", c.project);
    if (c.want_path.empty()) {
      ASSERT_FALSE(ok.has_value()) << c.name;
      EXPECT_EQ(ok.error().Message(),
                "vertex: no project was given \u2014 set GOOGLE_VERTEX_PROJECT or configure the "
                "credentials' quota project")
          << c.name;
      continue;
    }
    ASSERT_TRUE(ok.has_value()) << c.name << ": " << ok.error().Message();
    EXPECT_EQ(req.url, base + c.want_path + "?beta=true") << c.name;
    EXPECT_EQ(req.body, c.want_body) << c.name;
  }
}

TEST(RewriteVertexRequestTest, BodySizeLimit) {
  const size_t limit = 33554432;
  for (size_t size : {limit, limit + 1}) {
    base::HttpRequest req;
    req.method = "POST";
    req.url = "https://aiplatform.googleapis.com/v1/messages";
    std::string padding(size - std::string(R"({"model":"m","p":""})").size(), 'a');
    req.body = R"({"model":"m","p":")" + padding + R"("})";
    ASSERT_EQ(req.body.size(), size);
    auto ok = rewriteVertexRequest(&req, "global", "proj");
    EXPECT_EQ(ok.has_value(), size == limit) << size;
    if (!ok) {
      EXPECT_EQ(ok.error().Message(), "vertex: request body exceeds 33554432 bytes");
    }
  }
}

class VertexProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"GOOGLE_APPLICATION_CREDENTIALS", "CLOUDSDK_CONFIG", "ANTHROPIC_API_KEY",
                          "ANTHROPIC_BASE_URL"}) {
      env_.Unset(v);
    }
    auto f = testkit::FakeAnthropic::Start();
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    fake_ = std::move(*f);
    fake_->Reply(MessagesReply().Start(4).Text({"from vertex"}).Delta("end_turn", 2).Stop());
  }

  void UseKeyFile(std::string_view project) {
    auto path = dir_.Path() / "sa.json";
    std::ofstream(path) << fake_->ServiceAccountKey(project);
    env_.Set("GOOGLE_APPLICATION_CREDENTIALS", path.string());
  }

  VertexOptions Options(std::string region = "us-east5", std::string project = "") {
    return VertexOptions{
        std::move(region),   std::move(project), fake_->BaseURL(), fake_->TokenURL(), "",
        "http://127.0.0.1:1"};
  }

  standard::ModelRequest Request() {
    standard::ModelRequest r;
    r.request_id = standard::RequestID("req-v");
    r.model.ref = {standard::ProviderID("vertex-claude"), standard::ModelID("claude-sonnet-4-5@1")};
    standard::Message user;
    user.role = standard::kRoleUser;
    user.content = {standard::NewTextContent("hello")};
    r.messages = {user};
    return r;
  }

  testkit::EnvGuard env_;
  testkit::TempDir dir_;
  std::unique_ptr<testkit::FakeAnthropic> fake_;
};

TEST_F(VertexProviderTest, StreamsWithServiceAccountTokens) {
  UseKeyFile("proj-sa");
  fake_->ServeTokens("ya29.vertex", 3600);
  fake_->RequireBearer("ya29.vertex");
  env_.Set("ANTHROPIC_API_KEY", "sk-from-env");
  // What a caller passes for the direct client never reaches Vertex.
  auto p = NewProvider("vertex-claude", "", "sk-direct", "http://127.0.0.1:9", false,
                       {{"X-Direct", "1"}}, Options(), 30s);
  EXPECT_EQ(p->Endpoint(), fake_->BaseURL());

  for (int i = 0; i < 2; ++i) {
    auto s = p->Stream(base::Context::Background(), Request());
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    std::optional<standard::AssistantMessage> done;
    std::optional<base::Error> failure;
    (*s)->Events([&](const standard::ModelEvent& e, const std::optional<base::Error>& err) {
      if (err) failure = err;
      if (e.data.message) done = e.data.message;
      return true;
    });
    ASSERT_FALSE(failure) << failure->Message();
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->content.at(0).text->text, "from vertex");
  }
  EXPECT_EQ(fake_->TokenRequests().size(), 1u) << "the token is reused across streams";

  auto reqs = fake_->MessagesRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path,
            "/v1/projects/proj-sa/locations/us-east5/publishers/anthropic/models/"
            "claude-sonnet-4-5@1:streamRawPredict");
  EXPECT_EQ(reqs[0].headers.Get("Authorization"), "Bearer ya29.vertex");
  for (const char* absent : {"x-api-key", "X-Direct", "anthropic-version"}) {
    EXPECT_FALSE(reqs[0].headers.Has(absent)) << absent;
  }
  Json body = Json::parse(reqs[0].body);
  EXPECT_FALSE(body.contains("model"));
  EXPECT_EQ(body["anthropic_version"], "vertex-2023-10-16");
  EXPECT_EQ(body["stream"], true);
}

// The usual developer credentials: the gcloud tool's user credentials, or the metadata server.
TEST_F(VertexProviderTest, UserCredentialsAndTheMetadataServer) {
  fake_->ServeTokens("ya29.dev", 3600);
  fake_->RequireBearer("ya29.dev");
  std::ofstream(dir_.Path() / "adc.json") << fake_->AuthorizedUserFile("quota-proj");
  env_.Set("GOOGLE_APPLICATION_CREDENTIALS", (dir_.Path() / "adc.json").string());
  auto user = NewProvider("", "", "", "", false, {}, Options(), 30s);
  auto s = user->Stream(base::Context::Background(), Request());
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  std::optional<base::Error> failure;
  (*s)->Events([&](const standard::ModelEvent&, const std::optional<base::Error>& err) {
    if (err) failure = err;
    return true;
  });
  ASSERT_FALSE(failure) << failure->Message();
  EXPECT_NE(fake_->MessagesRequests().back().path.find("/projects/quota-proj/"), std::string::npos);

  env_.Unset("GOOGLE_APPLICATION_CREDENTIALS");
  fake_->ServeMetadata("meta-proj");
  VertexOptions o = Options();
  o.metadata_url = fake_->MetadataURL();
  auto meta = NewProvider("", "", "", "", false, {}, o, 30s);
  auto m = meta->Stream(base::Context::Background(), Request());
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  (*m)->Events([&](const standard::ModelEvent&, const std::optional<base::Error>& err) {
    if (err) failure = err;
    return true;
  });
  ASSERT_FALSE(failure) << failure->Message();
  EXPECT_NE(fake_->MessagesRequests().back().path.find("/projects/meta-proj/"), std::string::npos);
}

TEST_F(VertexProviderTest, ConstructionFailuresStayForTheProvidersLife) {
  struct Case {
    const char* name;
    VertexOptions options;
    std::string want;
  } cases[] = {
      {"no credentials anywhere", Options(), "vertex: application default credentials: "},
      {"region that is not a name", Options("evil.example.com#"), "vertex: invalid region"},
  };
  for (auto& c : cases) {
    c.options.endpoint.clear();
    auto p = NewProvider("", "", "", "", false, {}, c.options, 30s);
    for (int i = 0; i < 2; ++i) {
      auto s = p->Stream(base::Context::Background(), Request());
      ASSERT_FALSE(s.has_value()) << c.name;
      const auto* se = standard::AsStructured(s.error());
      ASSERT_NE(se, nullptr) << c.name << ": " << s.error().Message();
      EXPECT_EQ(se->code, "provider.unauthorized") << c.name;
      EXPECT_EQ(se->error_class, standard::kErrorClassPermanent) << c.name;
      EXPECT_EQ(se->recovery, standard::kRecoveryPauseUser) << c.name;
      EXPECT_TRUE(se->message.starts_with(c.want)) << c.name << ": " << se->message;
    }
  }
}

TEST_F(VertexProviderTest, MissingProjectFailsBeforeSending) {
  VertexOptions o = Options("us-east5", "");
  o.access_token = "given-token";
  auto p = NewProvider("", "", "", "", false, {}, o, 30s);
  auto s = p->Stream(base::Context::Background(), Request());
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  std::optional<base::Error> failure;
  size_t events = 0;
  (*s)->Events([&](const standard::ModelEvent&, const std::optional<base::Error>& err) {
    if (err)
      failure = err;
    else
      ++events;
    return true;
  });
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(events, 0u);
  EXPECT_NE(failure->Message().find("vertex: no project was given"), std::string::npos)
      << failure->Message();
  EXPECT_TRUE(fake_->MessagesRequests().empty());
}

}  // namespace
}  // namespace oru::model::provider::anthropic
