#include "model/provider/geminimedia/geminimedia.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/json.h"
#include "testkit/fake_http_server.h"

namespace oru::model::provider::geminimedia {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(ImageConfigForTest, PicksTheNearestRatioAndASizeClass) {
  using Config = std::map<std::string, std::string>;
  struct Case {
    const char* size;
    std::optional<Config> want;
  };
  const Case cases[] = {
      {"1024x1024", Config{{"aspectRatio", "1:1"}, {"imageSize", "1K"}}},
      {"  1920 X 1080 ", Config{{"aspectRatio", "16:9"}, {"imageSize", "2K"}}},
      {"4096x1024", Config{{"aspectRatio", "21:9"}, {"imageSize", "4K"}}},
      {"1024x1536", Config{{"aspectRatio", "2:3"}, {"imageSize", "2K"}}},
      {"2048x2048", Config{{"aspectRatio", "1:1"}, {"imageSize", "2K"}}},
      {"2049x2049", Config{{"aspectRatio", "1:1"}, {"imageSize", "4K"}}},
      {"800x1000", Config{{"aspectRatio", "4:5"}, {"imageSize", "1K"}}},
      // 1.125 lies exactly halfway between 1:1 and 5:4: the earlier row wins.
      {"1125x1000", Config{{"aspectRatio", "1:1"}, {"imageSize", "2K"}}},
      {"auto", std::nullopt},
      {"1024", std::nullopt},
      {"0x512", std::nullopt},
      {"-5x512", std::nullopt},
      {"axb", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ImageConfigFor(c.size), c.want) << c.size;
}

TEST(EncodeRequestTest, OmitsEmptyMembersAndSortsImageConfig) {
  GenerationConfig config;
  config.response_modalities = {"TEXT", "IMAGE"};
  config.image_config = {{"imageSize", "1K"}, {"aspectRatio", "1:1"}};
  std::vector<Content> contents = {
      {"user", {Part{"draw", std::nullopt}, Part{"", InlineData{"image/png", "PNG"}}}}};
  EXPECT_EQ(
      EncodeRequest(contents, config),
      R"({"contents":[{"role":"user","parts":[{"text":"draw"},{"inlineData":{"mimeType":"image/png","data":"UE5H"}}]}],)"
      R"("generationConfig":{"responseModalities":["TEXT","IMAGE"],"imageConfig":{"aspectRatio":"1:1","imageSize":"1K"}}})");
  GenerationConfig speech;
  speech.response_modalities = {"AUDIO"};
  speech.speech_config = SpeechConfig{"Kore"};
  EXPECT_EQ(
      EncodeRequest({{"", {Part{"hi", std::nullopt}}}}, speech),
      R"({"contents":[{"parts":[{"text":"hi"}]}],"generationConfig":{"responseModalities":["AUDIO"],)"
      R"("speechConfig":{"voiceConfig":{"prebuiltVoiceConfig":{"voiceName":"Kore"}}}}})");
  EXPECT_EQ(EncodeRequest({}, std::nullopt), R"({"contents":[]})");
}

TEST(PathEscapeTest, KeepsOneSegment) {
  EXPECT_EQ(PathEscape("gemini-2.5-flash"), "gemini-2.5-flash");
  EXPECT_EQ(PathEscape("a/b c?d#e"), "a%2Fb%20c%3Fd%23e");
  EXPECT_EQ(PathEscape("x:y@z"), "x:y@z");
}

uint32_t LE(std::string_view b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

TEST(PCMWavEncoderTest, WritesTheCanonicalHeader) {
  const std::string samples("\x01\x00\xff\x7f\x00\x80\x10\x00", 8);
  auto wav = PCMWavEncoder()->PCM(samples, 24000, 1, 16);
  ASSERT_TRUE(wav) << wav.error().Message();
  ASSERT_EQ(wav->size(), 44u + samples.size());
  EXPECT_EQ(wav->substr(0, 4), "RIFF");
  EXPECT_EQ(LE(*wav, 4, 4), 36u + samples.size());
  EXPECT_EQ(wav->substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(LE(*wav, 16, 4), 16u);
  EXPECT_EQ(LE(*wav, 20, 2), 1u);      // PCM
  EXPECT_EQ(LE(*wav, 22, 2), 1u);      // mono
  EXPECT_EQ(LE(*wav, 24, 4), 24000u);  // sample rate
  EXPECT_EQ(LE(*wav, 28, 4), 48000u);  // bytes per second
  EXPECT_EQ(LE(*wav, 32, 2), 2u);      // block align
  EXPECT_EQ(LE(*wav, 34, 2), 16u);
  EXPECT_EQ(wav->substr(36, 4), "data");
  EXPECT_EQ(LE(*wav, 40, 4), samples.size());
  EXPECT_EQ(wav->substr(44), samples);

  EXPECT_FALSE(PCMWavEncoder()->PCM("abc", 24000, 1, 16)) << "half a sample";
  EXPECT_FALSE(PCMWavEncoder()->PCM("ab", 0, 1, 16));
  EXPECT_FALSE(PCMWavEncoder()->PCM("ab", 24000, 1, 12));
}

// Records what it was asked to wrap; "FAIL" samples fail.
class FakeWav final : public WavEncoder {
 public:
  struct Call {
    std::string samples;
    int rate, channels, bits;
  };
  base::Result<std::string> PCM(std::string_view samples, int rate, int channels,
                                int bits) const override {
    calls.push_back({std::string(samples), rate, channels, bits});
    if (samples == "FAIL") return base::Error::New("wav: invalid format");
    return "WAV(" + std::string(samples) + ")";
  }
  mutable std::vector<Call> calls;
};

std::string InlineAnswer(std::vector<std::pair<std::string, std::string>> parts_per_candidate) {
  nlohmann::json cands = nlohmann::json::array();
  for (const auto& [mime, data] : parts_per_candidate) {
    cands.push_back({{"content",
                      {{"parts", nlohmann::json::array(
                                     {{{"text", "note"}},
                                      {{"inlineData", {{"mimeType", mime}, {"data", data}}}}})}}}});
  }
  return nlohmann::json{{"candidates", cands}}.dump();
}

class MediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testkit::FakeHttpServer::Start();
    ASSERT_TRUE(s);
    server_ = std::move(*s);
  }
  void Answer(int status, std::string body) {
    ASSERT_TRUE(
        server_->On("POST", "/m:generateContent", {.status = status, .body = std::move(body)}));
  }
  Endpoint Gemini() {
    return Endpoint{"gemini",
                    "google",
                    standard::kMediaProtocolGoogleGeminiImage,
                    &client_,
                    server_->Url("/m:generateContent"),
                    "x-goog-api-key",
                    "k",
                    &wav_};
  }
  Endpoint Vertex() {
    return Endpoint{"vertex",
                    "vertex",
                    standard::kMediaProtocolGoogleVertexImage,
                    &client_,
                    server_->Url("/m:generateContent"),
                    "Authorization",
                    "Bearer t",
                    &wav_};
  }
  base::Result<std::vector<standard::GeneratedImage>> Image(const Endpoint& ep,
                                                            standard::ImageRequest r) {
    return GenerateImage(base::Context::Background(), ep, ep.image_protocol, r);
  }
  base::Result<standard::SpeechResult> Speak(const Endpoint& ep, standard::SpeechRequest r) {
    return Synthesize(base::Context::Background(), ep, standard::kMediaProtocolGoogleGeminiSpeech,
                      r);
  }

  std::unique_ptr<testkit::FakeHttpServer> server_;
  base::HttpClient client_;
  FakeWav wav_;
};

TEST_F(MediaTest, GeneratesImagesFromEveryCandidate) {
  const std::string jpeg = "\xff\xd8\xff\xe0JFIF";
  Answer(200,
         InlineAnswer({{"image/webp", base::Base64Encode("one")}, {"", base::Base64Encode(jpeg)}}));
  standard::ImageRequest req{.prompt = " a cat ",
                             .size = "1920x1080",
                             .count = 3,
                             .references = {{"\x89PNG\r\n\x1a\n", ""}, {"ref", "image/gif"}}};
  auto images = Image(Gemini(), req);
  ASSERT_TRUE(images) << images.error().Message();
  ASSERT_EQ(images->size(), 2u);
  EXPECT_EQ((*images)[0].data, "one");
  EXPECT_EQ((*images)[0].mime_type, "image/webp");
  EXPECT_EQ((*images)[1].data, jpeg);
  EXPECT_EQ((*images)[1].mime_type, "image/jpeg");

  auto sent = server_->Requests().back();
  EXPECT_EQ(sent.headers.Get("x-goog-api-key"), "k");
  EXPECT_EQ(sent.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(
      sent.body,
      R"({"contents":[{"role":"user","parts":[{"text":" a cat "},)"
      R"({"inlineData":{"mimeType":"image/png","data":"iVBORw0KGgo="}},{"inlineData":{"mimeType":"image/gif","data":"cmVm"}}]}],)"
      R"("generationConfig":{"responseModalities":["TEXT","IMAGE"],"imageConfig":{"aspectRatio":"16:9","imageSize":"2K"}}})");
}

TEST_F(MediaTest, ImageFailures) {
  struct Case {
    const char* name;
    bool vertex;
    int status;
    std::string body;
    std::string prompt;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"text only", false, 200, R"({"candidates":[{"content":{"parts":[{"text":"no"}]}}]})", "cat",
       "gemini image: response contained no image"},
      {"text only vertex", true, 200, R"({"candidates":[]})", "cat",
       "vertex image: response contained no image"},
      {"blank prompt", false, 200, "{}", "  \n", "gemini image: prompt is required"},
      {"bad json", true, 200, "not json", "cat", "vertex image: decode response: "},
      {"bad base64", false, 200, InlineAnswer({{"image/png", "!!!"}}), "cat",
       "gemini image: decode inline data: "},
      {"http error", true, 503, std::string(600, 'z'), "cat",
       "gemini media: HTTP 503: " + std::string(512, 'z') + "..."},
      {"short http error", false, 400, "bad", "cat", "gemini media: HTTP 400: bad"},
  };
  for (const Case& c : cases) {
    Answer(c.status, c.body);
    auto r = Image(c.vertex ? Vertex() : Gemini(), {.prompt = c.prompt});
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().Message(), StartsWith(c.want)) << c.name;
  }
  auto wrong = GenerateImage(base::Context::Background(), Vertex(),
                             standard::kMediaProtocolGoogleGeminiImage, {.prompt = "x"});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(),
            "vertex provider cannot generate images with protocol \"google-gemini-image\"");
}

TEST_F(MediaTest, SynthesizesSpeechAndWrapsRawSamples) {
  struct Case {
    const char* mime;
    std::optional<int> wrapped_rate;  // nullopt: returned as it is
    std::string want_mime;
  };
  const Case cases[] = {
      {"audio/L16;codec=pcm;rate=24000", 24000, "audio/wav"},
      {"audio/pcm", 24000, "audio/wav"},
      {"AUDIO/PCM; rate=16000", 16000, "audio/wav"},
      {"audio/L16;rate=0", 24000, "audio/wav"},
      {"audio/L16;rate=abc", 24000, "audio/wav"},
      {"audio/L16;rate", 24000, "audio/wav"},  // malformed parameters count as none
      {"audio/mpeg", std::nullopt, "audio/mpeg"},
      {"Audio/OGG; codecs=opus", std::nullopt, "audio/ogg"},
      {"", std::nullopt, "audio/wav"},
      {"not a type", std::nullopt, "audio/wav"},
  };
  for (const Case& c : cases) {
    wav_.calls.clear();
    Answer(200, InlineAnswer({{c.mime, base::Base64Encode("SAMPLES")}}));
    auto r = Speak(Gemini(), {.text = "  hello  ", .voice = " ", .format = "mp3", .speed = 2});
    ASSERT_TRUE(r) << c.mime << ": " << r.error().Message();
    EXPECT_EQ(r->mime_type, c.want_mime) << c.mime;
    EXPECT_EQ(r->duration, base::Duration::zero());
    if (c.wrapped_rate) {
      ASSERT_EQ(wav_.calls.size(), 1u) << c.mime;
      EXPECT_EQ(wav_.calls[0].samples, "SAMPLES");
      EXPECT_EQ(wav_.calls[0].rate, *c.wrapped_rate) << c.mime;
      EXPECT_EQ(wav_.calls[0].channels, 1);
      EXPECT_EQ(wav_.calls[0].bits, 16);
      EXPECT_EQ(r->data, "WAV(SAMPLES)");
    } else {
      EXPECT_TRUE(wav_.calls.empty()) << c.mime;
      EXPECT_EQ(r->data, "SAMPLES");
    }
  }
  EXPECT_EQ(
      server_->Requests().back().body,
      R"({"contents":[{"role":"user","parts":[{"text":"hello"}]}],"generationConfig":{"responseModalities":["AUDIO"],)"
      R"("speechConfig":{"voiceConfig":{"prebuiltVoiceConfig":{"voiceName":"Kore"}}}}})");
}

TEST_F(MediaTest, SpeechFailures) {
  struct Case {
    const char* name;
    bool vertex;
    std::string body;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no audio", false, R"({"candidates":[{"content":{"parts":[{"text":"x"}]}}]})", "hi",
       "gemini speech: response contained no audio"},
      {"empty text", true, "{}", "   ", "vertex speech: text is required"},
      {"bad json", false, "[", "hi", "gemini speech: decode response: "},
      {"bad base64", true, InlineAnswer({{"audio/mpeg", "%%"}}), "hi",
       "vertex speech: decode inline data: "},
      {"wav failure", false, InlineAnswer({{"audio/pcm", base::Base64Encode("FAIL")}}), "hi",
       "wav: invalid format"},
  };
  for (const Case& c : cases) {
    Answer(200, c.body);
    auto r = Speak(c.vertex ? Vertex() : Gemini(), {.text = c.text});
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().Message(), StartsWith(c.want)) << c.name;
  }
  for (const auto& ep : {Gemini(), Vertex()}) {
    auto wrong = Synthesize(base::Context::Background(), ep,
                            standard::MediaProtocol("openai-speech"), {.text = "x"});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().Message(),
              ep.vendor + " provider cannot synthesize speech with protocol \"openai-speech\"");
  }
}

TEST_F(MediaTest, SendsTheCredentialHeaderOnlyWhenSet) {
  Answer(200, InlineAnswer({{"image/png", base::Base64Encode("x")}}));
  Endpoint ep = Gemini();
  ep.header_value = "";
  ASSERT_TRUE(Image(ep, {.prompt = "p"}));
  EXPECT_FALSE(server_->Requests().back().headers.Has("x-goog-api-key"));
  ASSERT_TRUE(Image(Vertex(), {.prompt = "p"}));
  EXPECT_EQ(server_->Requests().back().headers.Get("Authorization"), "Bearer t");
}

}  // namespace
}  // namespace oru::model::provider::geminimedia
