#include "foundation/config/media.h"

#include <gtest/gtest.h>

#include <chrono>

namespace oru::foundation::config {
namespace {

using namespace std::chrono_literals;

TEST(MediaDefaults, OnlySpeechEnabledFillsEveryCapability) {
  MediaConfig m;
  m.capabilities.speech.enabled = true;
  MediaConfig e = m.Effective();
  const auto& sp = e.capabilities.speech;
  EXPECT_TRUE(sp.enabled);
  EXPECT_EQ(sp.defaults.voice, "alloy");
  EXPECT_EQ(sp.defaults.format, "mp3");
  EXPECT_EQ(sp.defaults.speed, 1.0);
  EXPECT_EQ(sp.timeout, 2min);
  EXPECT_TRUE(sp.AutoPresentEnabled());
  EXPECT_EQ(e.capabilities.image.defaults.size, "1024x1024");
  EXPECT_EQ(e.capabilities.transcribe.decoder.sample_rate, 24000);
  EXPECT_EQ(e.output_dir, ".oru/generated");
  // Switches, models and references are never filled.
  EXPECT_FALSE(e.enabled);
  EXPECT_FALSE(e.capabilities.image.enabled);
  EXPECT_FALSE(e.capabilities.transcribe.tencent.secret_id.has_value());
}

TEST(MediaDefaults, ExplicitFalseAndOutOfRangeValuesStay) {
  MediaConfig m;
  m.capabilities.image.auto_present = false;
  m.capabilities.image.defaults.count = -1;
  MediaConfig e = m.withDefaults();
  EXPECT_FALSE(e.capabilities.image.AutoPresentEnabled());
  EXPECT_TRUE(e.capabilities.image.ReturnImageToModelEnabled());
  EXPECT_EQ(e.capabilities.image.defaults.count, -1);
}

TEST(MediaIsZero, EmptyDecoderCommandIsZero) {
  MediaConfig m;
  m.capabilities.transcribe.decoder.command = {};
  EXPECT_TRUE(m.IsZero());
  m.capabilities.transcribe.decoder.command = {"silk-decoder"};
  EXPECT_FALSE(m.IsZero());
  EXPECT_FALSE(DefaultMediaConfig().IsZero());
}

TEST(MediaValidate, Table) {
  struct Case {
    const char* name;
    void (*edit)(MediaConfig&);
    const char* want;
  };
  const Case cases[] = {
      {"defaults", [](MediaConfig&) {}, ""},
      {"absolute dir", [](MediaConfig& m) { m.output_dir = "/tmp/out"; },
       "config: media.output_dir must be relative to the session workspace"},
      {"drive dir", [](MediaConfig& m) { m.output_dir = "C:\\out"; },
       "config: media.output_dir must be relative to the session workspace"},
      {"climbs after cleaning", [](MediaConfig& m) { m.output_dir = "a/../../x"; },
       "config: media.output_dir must stay inside the session workspace"},
      {"backslash climb", [](MediaConfig& m) { m.output_dir = "a\\..\\..\\x"; },
       "config: media.output_dir must stay inside the session workspace"},
      {"workspace itself", [](MediaConfig& m) { m.output_dir = "a/.."; }, ""},
      {"dotdot prefix name", [](MediaConfig& m) { m.output_dir = "..x"; }, ""},
      {"speed 0", [](MediaConfig& m) { m.capabilities.speech.defaults.speed = 0; }, ""},
      {"speed 0.25", [](MediaConfig& m) { m.capabilities.speech.defaults.speed = 0.25; }, ""},
      {"speed 4", [](MediaConfig& m) { m.capabilities.speech.defaults.speed = 4; }, ""},
      {"speed 0.2", [](MediaConfig& m) { m.capabilities.speech.defaults.speed = 0.2; },
       "config: media.capabilities.speech.defaults.speed must be between 0.25 and 4"},
      {"speed 4.5", [](MediaConfig& m) { m.capabilities.speech.defaults.speed = 4.5; },
       "config: media.capabilities.speech.defaults.speed must be between 0.25 and 4"},
      {"format MP3", [](MediaConfig& m) { m.capabilities.speech.defaults.format = "MP3"; }, ""},
      {"format ogg", [](MediaConfig& m) { m.capabilities.speech.defaults.format = "ogg"; },
       "config: media.capabilities.speech.defaults.format must be mp3, opus, wav, aac or flac"},
      {"count -1", [](MediaConfig& m) { m.capabilities.image.defaults.count = -1; },
       "config: media.capabilities.image.defaults.count must be between 0 and 10"},
      {"count 11", [](MediaConfig& m) { m.capabilities.image.defaults.count = 11; },
       "config: media.capabilities.image.defaults.count must be between 0 and 10"},
      {"count 10", [](MediaConfig& m) { m.capabilities.image.defaults.count = 10; }, ""},
      {"refs 16", [](MediaConfig& m) { m.capabilities.image.limits.max_reference_images = 16; },
       ""},
      {"refs 17", [](MediaConfig& m) { m.capabilities.image.limits.max_reference_images = 17; },
       "config: media.capabilities.image.limits.max_reference_images must be between 0 and 16"},
      {"byte limit", [](MediaConfig& m) { m.capabilities.image.limits.download_max_bytes = -1; },
       "config: media image byte limits must be >= 0"},
      {"rate 0", [](MediaConfig& m) { m.capabilities.transcribe.decoder.sample_rate = 0; }, ""},
      {"rate 8000", [](MediaConfig& m) { m.capabilities.transcribe.decoder.sample_rate = 8000; },
       ""},
      {"rate 48000", [](MediaConfig& m) { m.capabilities.transcribe.decoder.sample_rate = 48000; },
       ""},
      {"rate 7999", [](MediaConfig& m) { m.capabilities.transcribe.decoder.sample_rate = 7999; },
       "config: media.capabilities.transcribe.decoder.sample_rate must be between 8000 and 48000"},
      {"rate -1", [](MediaConfig& m) { m.capabilities.transcribe.decoder.sample_rate = -1; },
       "config: media.capabilities.transcribe.decoder.sample_rate must be between 8000 and 48000"},
      {"image protocol for speech",
       [](MediaConfig& m) {
         m.capabilities.image.protocol = standard::MediaProtocol("openai-speech");
       },
       ""},
      {"unknown protocol",
       [](MediaConfig& m) { m.capabilities.speech.protocol = standard::MediaProtocol("say"); },
       R"(config: media.capabilities.speech.protocol "say" is unknown)"},
      {"tencent one ref",
       [](MediaConfig& m) {
         auto& t = m.capabilities.transcribe;
         t.protocol = standard::MediaProtocol("tencent-asr");
         t.tencent.secret_id = SecretRef{kSourceEnv, "ID"};
       },
       "config: media.capabilities.transcribe.tencent requires secret_id_ref and secret_key_ref"},
      {"tencent bad key ref",
       [](MediaConfig& m) {
         auto& t = m.capabilities.transcribe;
         t.protocol = standard::MediaProtocol("tencent-asr");
         t.tencent.secret_id = SecretRef{kSourceEnv, "ID"};
         t.tencent.secret_key = SecretRef{kSourceEnv, ""};
       },
       "config: media.capabilities.transcribe.tencent.secret_key_ref: credentials: env source "
       "requires 'key'"},
      {"other transcription protocol",
       [](MediaConfig& m) {
         m.capabilities.transcribe.protocol = standard::MediaProtocol("openai-transcription");
       },
       ""},
  };
  for (const auto& tc : cases) {
    MediaConfig m = DefaultMediaConfig();
    tc.edit(m);
    auto r = m.Validate();
    if (std::string(tc.want).empty()) {
      EXPECT_TRUE(r) << tc.name << ": " << (r ? "" : r.error().Message());
    } else {
      ASSERT_FALSE(r) << tc.name;
      EXPECT_EQ(r.error().Message(), tc.want) << tc.name;
    }
  }
}

}  // namespace
}  // namespace oru::foundation::config
