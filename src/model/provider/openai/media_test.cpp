#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "model/provider/openai/provider.h"
#include "testkit/fake_http_server.h"

namespace oru::model::provider::openai {
namespace {

using Json = nlohmann::json;
using testkit::CannedResponse;

const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
const std::string kJPEG = std::string("\xFF\xD8\xFF\xE0", 4) + "rest";

CannedResponse JsonReply(const Json& body, int status = 200) {
  CannedResponse r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json");
  r.body = body.dump();
  return r;
}

class MediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testkit::FakeHttpServer::Start();
    ASSERT_TRUE(s.has_value());
    server_ = std::move(*s);
    ProviderOptions o;
    o.id = standard::ProviderID("acme");
    o.api_key = "sk-m";
    o.endpoint = server_->Url("/v1/");
    o.headers = {{"X-Title", "oru"}};
    provider_ = NewProvider(o);
    model_.ref = {standard::ProviderID("acme"), standard::ModelID("img-1")};
  }

  std::unique_ptr<testkit::FakeHttpServer> server_;
  std::unique_ptr<Provider> provider_;
  standard::Model model_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(MediaTest, ImageChecksComeBeforeAnyRequest) {
  standard::ImageRequest req{.prompt = "a cat"};
  auto wrong = provider_->GenerateImage(ctx_, model_, standard::kMediaProtocolAzureImages, req);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message(),
            "openai provider cannot generate images with protocol \"azure-images\"");
  req.prompt = "  \n";
  for (const auto& [protocol, want] :
       {std::pair{standard::kMediaProtocolOpenAIImages, "openai images: prompt is required"},
        {standard::kMediaProtocolOpenRouterImages, "openrouter images: prompt is required"}}) {
    auto blank = provider_->GenerateImage(ctx_, model_, protocol, req);
    ASSERT_FALSE(blank.has_value());
    EXPECT_EQ(blank.error().Message(), want);
  }
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(MediaTest, OpenAIGeneration) {
  ASSERT_TRUE(server_->On("POST", "/v1/images/generations",
                          JsonReply({{"data", Json::array({
                                                  {{"b64_json", base::Base64Encode(kJPEG)},
                                                   {"url", "https://example.com/x.png"},
                                                   {"revised_prompt", "a fat cat"}},
                                                  {{"b64_json", ""}},
                                              })}})));
  auto got = provider_->GenerateImage(ctx_, model_, standard::kMediaProtocolOpenAIImages,
                                      {.prompt = " a cat ", .size = "1024x1024"});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);  // the download was not needed, the empty item gave nothing
  EXPECT_EQ((*got)[0].data, kJPEG);
  EXPECT_EQ((*got)[0].mime_type, "image/jpeg");
  EXPECT_EQ((*got)[0].revised_prompt, "a fat cat");
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(Json::parse(reqs[0].body),
            Json::parse(R"({"prompt":" a cat ","model":"img-1","size":"1024x1024"})"));
  EXPECT_EQ(reqs[0].headers.Get("Authorization"), "Bearer sk-m");
  EXPECT_EQ(reqs[0].headers.Get("X-Title"), "oru");
}

TEST_F(MediaTest, OpenAIResultFailures) {
  struct Case {
    Json body;
    std::string want;
  } cases[] = {
      {{{"data", Json::array()}}, "openai images: response contained no image"},
      {{{"data", Json::array({{{"b64_json", "!!"}}})}}, "openai images: decode base64: "},
      {{{"data", Json::array({{{"url", "http://127.0.0.1/x.png"}}})}},
       "media download: only https URLs are accepted"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(server_->On("POST", "/v1/images/generations", JsonReply(c.body)));
    auto got = provider_->GenerateImage(ctx_, model_, standard::kMediaProtocolOpenAIImages,
                                        {.prompt = "cat"});
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
  }
}

TEST_F(MediaTest, OpenAIEditSendsReferences) {
  ASSERT_TRUE(
      server_->On("POST", "/v1/images/edits",
                  JsonReply({{"data", Json::array({{{"b64_json", base::Base64Encode(kPNG)}}})}})));
  struct Case {
    std::vector<standard::ImageReference> refs;
    std::vector<std::string> want;
    std::vector<std::string> absent;
  } cases[] = {
      {{{kPNG, ""}}, {"name=\"image\"; filename=\"reference-1.png\""}, {"image[]", "name=\"n\""}},
      {{{kPNG, "image/png"}, {kJPEG, ""}},
       {"name=\"image[]\"; filename=\"reference-1.png\"\r\nContent-Type: image/png",
        "name=\"image[]\"; filename=\"reference-2.jpg\"\r\nContent-Type: image/jpeg",
        "name=\"n\"\r\n\r\n2\r\n"},
       {}},
  };
  for (const auto& c : cases) {
    server_->ClearRequests();
    standard::ImageRequest req{
        .prompt = "edit", .count = c.refs.size() == 1 ? 0 : 2, .references = c.refs};
    auto got = provider_->GenerateImage(ctx_, model_, standard::kMediaProtocolOpenAIImages, req);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    auto reqs = server_->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_TRUE(reqs[0].headers.Get("Content-Type").starts_with("multipart/form-data; boundary="));
    for (const auto& w : c.want) EXPECT_NE(reqs[0].body.find(w), std::string::npos) << w;
    for (const auto& a : c.absent) EXPECT_EQ(reqs[0].body.find(a), std::string::npos) << a;
  }
}

TEST_F(MediaTest, OpenRouterImages) {
  ASSERT_TRUE(server_->On(
      "POST", "/v1/images",
      JsonReply(
          {{"data", Json::array({
                        {{"b64_json", base::Base64Encode(kPNG)}, {"media_type", ""}},
                        {{"b64_json", base::Base64Encode(kPNG)}, {"media_type", "image/webp"}},
                    })}})));
  standard::ImageRequest req{.prompt = "cats", .references = {{kPNG, ""}, {kPNG, "image/png"}}};
  auto got = provider_->GenerateImage(ctx_, model_, standard::kMediaProtocolOpenRouterImages, req);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].mime_type, "image/png");
  EXPECT_EQ((*got)[1].mime_type, "image/webp");
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  Json body = Json::parse(reqs[0].body);
  EXPECT_EQ(body["output_format"], "png");
  ASSERT_EQ(body["input_references"].size(), 2u);
  for (const auto& ref : body["input_references"]) {
    EXPECT_TRUE(ref.get<std::string>().starts_with("data:image/png;base64,"));
  }
  EXPECT_FALSE(body.contains("n"));
  EXPECT_EQ(reqs[0].headers.Get("Authorization"), "Bearer sk-m");
  EXPECT_EQ(reqs[0].headers.Get("X-Title"), "oru");

  ASSERT_TRUE(server_->On("POST", "/v1/images",
                          CannedResponse{.status = 502, .body = std::string(600, 'e')}));
  auto failed = provider_->GenerateImage(ctx_, model_, standard::kMediaProtocolOpenRouterImages,
                                         {.prompt = "cats"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(),
            "openrouter images: HTTP 502: " + std::string(512, 'e') + "...");
}

TEST_F(MediaTest, Speech) {
  ASSERT_TRUE(server_->On("POST", "/v1/audio/speech", CannedResponse{.body = "AUDIO"}));
  struct Case {
    std::string format, want_format, want_mime;
  } cases[] = {{" WAV ", "wav", "audio/wav"},
               {"pcm", "pcm", "audio/mpeg"},
               {"", "mp3", "audio/mpeg"},
               {"opus", "opus", "audio/ogg"}};
  for (const auto& c : cases) {
    server_->ClearRequests();
    auto got = provider_->Synthesize(ctx_, model_, standard::MediaProtocol("any"),
                                     {.text = " hello ", .format = c.format});
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->data, "AUDIO");
    EXPECT_EQ(got->mime_type, c.want_mime) << c.format;
    Json body = Json::parse(server_->Requests()[0].body);
    EXPECT_EQ(body["response_format"], c.want_format);
    EXPECT_EQ(body["input"], "hello");
    EXPECT_EQ(body["voice"], "alloy");
    EXPECT_FALSE(body.contains("speed"));
  }
  auto empty = provider_->Synthesize(ctx_, model_, standard::MediaProtocol("any"), {.text = " "});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "openai speech: text is required");

  ASSERT_TRUE(
      server_->On("POST", "/v1/audio/speech", CannedResponse{.status = 400, .body = "bad voice"}));
  auto failed = provider_->Synthesize(ctx_, model_, standard::MediaProtocol("any"), {.text = "x"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "openai speech: HTTP 400: bad voice");
}

TEST_F(MediaTest, Transcription) {
  ASSERT_TRUE(
      server_->On("POST", "/v1/audio/transcriptions", JsonReply({{"text", "hello there\n"}})));
  struct Case {
    std::string mime, file_name, want_name;
  } cases[] = {{"audio/ogg; codecs=opus", "", "audio.ogg"},
               {"audio/flac", "", "audio.mp3"},
               {"audio/wav", " talk.wav ", "talk.wav"}};
  for (const auto& c : cases) {
    server_->ClearRequests();
    auto got =
        provider_->Transcribe(ctx_, model_, standard::MediaProtocol("any"),
                              {.data = "RIFF", .mime_type = c.mime, .file_name = c.file_name});
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, "hello there");
    const std::string& body = server_->Requests()[0].body;
    EXPECT_NE(body.find("filename=\"" + c.want_name + "\"\r\nContent-Type: " + c.mime),
              std::string::npos)
        << c.mime;
    EXPECT_EQ(body.find("name=\"language\""), std::string::npos);
  }
  auto empty = provider_->Transcribe(ctx_, model_, standard::MediaProtocol("any"), {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "openai transcription: audio is empty");
}

}  // namespace
}  // namespace oru::model::provider::openai
