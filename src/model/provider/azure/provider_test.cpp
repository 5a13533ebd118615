#include "model/provider/azure/provider.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "testkit/env_guard.h"
#include "testkit/fake_http_server.h"

namespace oru::model::provider::azure {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testkit::CannedResponse;

const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";

TEST(ChatPathTest, Paths) {
  struct Case {
    std::string deployment, version, want;
  } cases[] = {
      {"gpt4o", "2024-06-01", "/openai/deployments/gpt4o/chat/completions?api-version=2024-06-01"},
      {"", "2024-06-01", "/openai/deployments/chat/completions?api-version=2024-06-01"},
      {"my dep", "v 1", "/openai/deployments/my%20dep/chat/completions?api-version=v+1"},
      {"a/../b?x#", "1&k=v",
       "/openai/deployments/a%2F..%2Fb%3Fx%23/chat/completions?api-version=1%26k%3Dv"},
      {"..", "1", "/openai/deployments/%2E%2E/chat/completions?api-version=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(chatPath(c.deployment, c.version), c.want);
}

class AzureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("AZURE_OPENAI_API_KEY", "from-env");
    env_.Set("OPENAI_API_KEY", "from-env");
    auto s = testkit::FakeHttpServer::Start();
    ASSERT_TRUE(s.has_value());
    server_ = std::move(*s);
    provider_ = NewProvider("", "", "az-key", server_->URL() + "/", "", 5s);
    model_.ref = {standard::ProviderID("azure"), standard::ModelID("my dep")};
  }

  testkit::EnvGuard env_;
  std::unique_ptr<testkit::FakeHttpServer> server_;
  std::unique_ptr<Provider> provider_;
  standard::Model model_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(AzureTest, DefaultsAndChat) {
  EXPECT_EQ(provider_->ID().String(), "azure");
  EXPECT_EQ(provider_->Name(), "Azure OpenAI");
  testkit::SseScript script;
  script.Raw(R"(data: {"choices":[{"index":0,"delta":{"content":"hi"},"finish_reason":"stop"}]})"
             "\n\ndata: [DONE]\n\n");
  ASSERT_TRUE(server_->OnSse("POST", "/openai/deployments/{d}/chat/completions", script));

  standard::ModelRequest req;
  req.request_id = standard::RequestID("r1");
  req.model.ref = {standard::ProviderID("azure"), standard::ModelID("gpt4o")};
  req.messages.push_back(
      standard::Message{.role = standard::kRoleUser, .content = {standard::NewTextContent("hi")}});
  auto s = provider_->Stream(ctx_, req);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  std::optional<standard::AssistantMessage> msg;
  (*s)->Events([&](const standard::ModelEvent& e, const std::optional<base::Error>& err) {
    EXPECT_FALSE(err) << err->Message();
    if (e.data.message) msg = e.data.message;
    return true;
  });
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->content[0].text->text, "hi");
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/openai/deployments/gpt4o/chat/completions?api-version=2024-06-01");
  EXPECT_EQ(reqs[0].headers.Get("api-key"), "az-key");
  EXPECT_FALSE(reqs[0].headers.Has("Authorization"));
}

TEST_F(AzureTest, ImageChecks) {
  struct Case {
    std::string protocol, prompt, base, deployment, want;
  } cases[] = {
      {"openai-images", "cat", "x", "d",
       "azure provider cannot generate images with protocol \"openai-images\""},
      {"azure-images", " \t", "x", "d", "azure images: prompt is required"},
      {"azure-images", "cat", "", "d", "azure images: provider endpoint is empty"},
      {"azure-images", "cat", "x", "  ", "azure images: deployment name is empty"},
  };
  for (const auto& c : cases) {
    auto p = NewProvider("", "", "k", c.base.empty() ? "" : server_->URL(), "", 5s);
    standard::Model m;
    m.ref.model_id = standard::ModelID(c.deployment);
    auto got = p->GenerateImage(ctx_, m, standard::MediaProtocol(c.protocol), {.prompt = c.prompt});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
  }
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(AzureTest, Generation) {
  ASSERT_TRUE(server_->On(
      "POST", "/openai/deployments/{d}/images/generations",
      CannedResponse{.body = Json{{"data", Json::array({{{"b64_json", base::Base64Encode(kPNG)},
                                                         {"url", "https://example.com/a.png"},
                                                         {"revised_prompt", "rp"}}})}}
                                 .dump()}));
  auto got = provider_->GenerateImage(ctx_, model_, standard::kMediaProtocolAzureImages,
                                      {.prompt = " cat ", .size = "1024x1024"});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].data, kPNG);
  EXPECT_EQ((*got)[0].mime_type, "image/png");
  EXPECT_EQ((*got)[0].revised_prompt, "rp");
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target,
            "/openai/deployments/my%20dep/images/generations?api-version=2024-06-01");
  EXPECT_EQ(reqs[0].body, R"({"prompt":" cat ","size":"1024x1024"})");
  EXPECT_EQ(reqs[0].headers.Get("api-key"), "az-key");
}

TEST_F(AzureTest, EditForm) {
  ASSERT_TRUE(server_->On(
      "POST", "/openai/deployments/{d}/images/edits",
      CannedResponse{
          .body = Json{{"data", Json::array({{{"b64_json", base::Base64Encode(kPNG)}}})}}.dump()}));
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "x";
  struct Case {
    std::vector<standard::ImageReference> refs;
    std::vector<std::string> want;
  } cases[] = {
      {{{kPNG, ""}},
       {"name=\"image\"; filename=\"reference-1.png\"\r\nContent-Type: application/octet-stream"}},
      {{{kPNG, ""}, {jpeg, ""}},
       {"name=\"image[]\"; filename=\"reference-1.png\"",
        "name=\"image[]\"; filename=\"reference-2.jpg\""}},
  };
  for (const auto& c : cases) {
    server_->ClearRequests();
    auto got = provider_->GenerateImage(ctx_, model_, standard::kMediaProtocolAzureImages,
                                        {.prompt = "edit", .references = c.refs});
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    const std::string& body = server_->Requests()[0].body;
    for (const auto& w : c.want) EXPECT_NE(body.find(w), std::string::npos) << w;
    EXPECT_NE(body.find("name=\"prompt\"\r\n\r\nedit\r\n"), std::string::npos);
    EXPECT_EQ(body.find("name=\"n\""), std::string::npos);
  }
}

TEST_F(AzureTest, AnswerFailures) {
  struct Case {
    CannedResponse answer;
    std::string want;
  } cases[] = {
      {{.status = 500, .body = std::string(600, 'x')},
       "azure images: HTTP 500: " + std::string(512, 'x') + "..."},
      {{.body = R"({"data":[]})"}, "azure images: response contained no image"},
      {{.body = R"({"data":[{"b64_json":"@@"}]})"}, "azure images: decode base64: "},
      {{.body = "not json"}, "azure images: decode response: "},
      {{.body = R"({"data":[{"url":"https://127.0.0.1/a.png"}]})"},
       "media download: refusing non-public address 127.0.0.1"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(server_->On("POST", "/openai/deployments/{d}/images/generations", c.answer));
    auto got = provider_->GenerateImage(ctx_, model_, standard::kMediaProtocolAzureImages,
                                        {.prompt = "cat"});
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
  }
}

}  // namespace
}  // namespace oru::model::provider::azure
