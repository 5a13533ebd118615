#include "foundation/config/media.h"

#include <algorithm>
#include <chrono>

#include "base/gofmt.h"
#include "foundation/config/internal/helpers.h"

namespace oru::foundation::config {

using namespace std::chrono_literals;
using base::Error;
using base::Result;

MediaConfig DefaultMediaConfig() {
  MediaConfig m;
  m.output_dir = ".oru/generated";
  auto& img = m.capabilities.image;
  img.defaults = {"1024x1024", "high", 1};
  img.limits = {4, 4, 10485760, 33554432};
  img.timeout = 3min;
  img.auto_present = true;
  img.return_image_to_model = true;
  auto& sp = m.capabilities.speech;
  sp.defaults = {"alloy", "mp3", 1.0};
  sp.timeout = 2min;
  sp.auto_present = true;
  auto& tr = m.capabilities.transcribe;
  tr.defaults.language = "zh";
  tr.timeout = 2min;
  tr.decoder.timeout = 30s;
  tr.decoder.max_output_bytes = 67108864;
  tr.decoder.sample_rate = 24000;
  tr.tencent.region = "ap-guangzhou";
  tr.tencent.engine = "16k_zh";
  return m;
}

namespace {

template <typename T>
void Fill(T& v, const T& def) {
  if (v == T{}) v = def;
}

bool ZeroModel(const standard::ModelRef& m) { return m.provider_id.Empty() && m.model_id.Empty(); }

bool KnownProtocol(const standard::MediaProtocol& p) { return standard::Valid(p); }

}  // namespace

MediaConfig MediaConfig::withDefaults() const {
  const MediaConfig def = DefaultMediaConfig();
  MediaConfig m = *this;
  Fill(m.output_dir, def.output_dir);

  auto& img = m.capabilities.image;
  const auto& dimg = def.capabilities.image;
  Fill(img.timeout, dimg.timeout);
  Fill(img.defaults.size, dimg.defaults.size);
  Fill(img.defaults.quality, dimg.defaults.quality);
  Fill(img.defaults.count, dimg.defaults.count);
  Fill(img.limits.max_count, dimg.limits.max_count);
  Fill(img.limits.max_reference_images, dimg.limits.max_reference_images);
  Fill(img.limits.max_reference_bytes, dimg.limits.max_reference_bytes);
  Fill(img.limits.download_max_bytes, dimg.limits.download_max_bytes);
  if (!img.auto_present) img.auto_present = true;
  if (!img.return_image_to_model) img.return_image_to_model = true;

  auto& sp = m.capabilities.speech;
  const auto& dsp = def.capabilities.speech;
  Fill(sp.timeout, dsp.timeout);
  Fill(sp.defaults.voice, dsp.defaults.voice);
  Fill(sp.defaults.format, dsp.defaults.format);
  if (sp.defaults.speed == 0) sp.defaults.speed = dsp.defaults.speed;
  if (!sp.auto_present) sp.auto_present = true;

  auto& tr = m.capabilities.transcribe;
  const auto& dtr = def.capabilities.transcribe;
  Fill(tr.timeout, dtr.timeout);
  Fill(tr.defaults.language, dtr.defaults.language);
  Fill(tr.decoder.timeout, dtr.decoder.timeout);
  Fill(tr.decoder.max_output_bytes, dtr.decoder.max_output_bytes);
  Fill(tr.decoder.sample_rate, dtr.decoder.sample_rate);
  Fill(tr.tencent.region, dtr.tencent.region);
  Fill(tr.tencent.engine, dtr.tencent.engine);
  return m;
}

bool MediaTranscribeConfig::IsZero() const {
  return !enabled && ZeroModel(default_model) && protocol.Empty() && base_url.empty() &&
         defaults.language.empty() && timeout == base::Duration::zero() && decoder.IsZero() &&
         tencent.IsZero();
}

bool MediaConfig::IsZero() const {
  return !enabled && output_dir.empty() && capabilities.image.IsZero() &&
         capabilities.speech.IsZero() && capabilities.transcribe.IsZero();
}

Result<void> MediaImageConfig::Validate() const {
  if (!protocol.Empty() && !KnownProtocol(protocol)) {
    return Error::New(fmt::format("config: media.capabilities.image.protocol {} is unknown",
                                  base::Quote(protocol.String())));
  }
  if (timeout < base::Duration::zero()) {
    return Error::New("config: media.capabilities.image.timeout must be >= 0");
  }
  if (defaults.count < 0 || defaults.count > 10) {
    return Error::New("config: media.capabilities.image.defaults.count must be between 0 and 10");
  }
  if (limits.max_count < 0 || limits.max_count > 10) {
    return Error::New("config: media.capabilities.image.limits.max_count must be between 0 and 10");
  }
  if (limits.max_reference_images < 0 || limits.max_reference_images > 16) {
    return Error::New(
        "config: media.capabilities.image.limits.max_reference_images must be between 0 and 16");
  }
  if (limits.max_reference_bytes < 0 || limits.download_max_bytes < 0) {
    return Error::New("config: media image byte limits must be >= 0");
  }
  return base::Ok();
}

Result<void> MediaSpeechConfig::Validate() const {
  if (!protocol.Empty() && !KnownProtocol(protocol)) {
    return Error::New(fmt::format("config: media.capabilities.speech.protocol {} is unknown",
                                  base::Quote(protocol.String())));
  }
  if (timeout < base::Duration::zero()) {
    return Error::New("config: media.capabilities.speech.timeout must be >= 0");
  }
  std::string format = internal::Lower(defaults.format);
  if (!format.empty() && format != "mp3" && format != "opus" && format != "wav" &&
      format != "aac" && format != "flac") {
    return Error::New(
        "config: media.capabilities.speech.defaults.format must be mp3, opus, wav, aac or flac");
  }
  if (defaults.speed != 0 && !(defaults.speed >= 0.25 && defaults.speed <= 4)) {
    return Error::New(
        "config: media.capabilities.speech.defaults.speed must be between 0.25 and 4");
  }
  return base::Ok();
}

Result<void> MediaTranscribeConfig::Validate() const {
  if (!protocol.Empty() && !KnownProtocol(protocol)) {
    return Error::New(fmt::format("config: media.capabilities.transcribe.protocol {} is unknown",
                                  base::Quote(protocol.String())));
  }
  if (timeout < base::Duration::zero()) {
    return Error::New("config: media.capabilities.transcribe.timeout must be >= 0");
  }
  if (decoder.timeout < base::Duration::zero() || decoder.max_output_bytes < 0) {
    return Error::New("config: media.capabilities.transcribe.decoder limits must be >= 0");
  }
  if (decoder.sample_rate < 0 ||
      (decoder.sample_rate != 0 && (decoder.sample_rate < 8000 || decoder.sample_rate > 48000))) {
    return Error::New(
        "config: media.capabilities.transcribe.decoder.sample_rate must be between 8000 and 48000");
  }
  if (protocol.String() == "tencent-asr") {
    if (!tencent.secret_id || !tencent.secret_key) {
      return Error::New(
          "config: media.capabilities.transcribe.tencent requires secret_id_ref and "
          "secret_key_ref");
    }
    if (auto r = tencent.secret_id->Validate(); !r) {
      return base::Errorf("config: media.capabilities.transcribe.tencent.secret_id_ref: {}",
                          r.error());
    }
    if (auto r = tencent.secret_key->Validate(); !r) {
      return base::Errorf("config: media.capabilities.transcribe.tencent.secret_key_ref: {}",
                          r.error());
    }
  }
  return base::Ok();
}

Result<void> MediaConfig::Validate() const {
  if (!output_dir.empty()) {
    if (internal::IsAbsoluteAnyPlatform(output_dir)) {
      return Error::New("config: media.output_dir must be relative to the session workspace");
    }
    if (internal::ClimbsOut(internal::CleanBothSeparators(output_dir))) {
      return Error::New("config: media.output_dir must stay inside the session workspace");
    }
  }
  ORU_TRY(capabilities.image.Validate());
  ORU_TRY(capabilities.speech.Validate());
  ORU_TRY(capabilities.transcribe.Validate());
  return base::Ok();
}

}  // namespace oru::foundation::config
