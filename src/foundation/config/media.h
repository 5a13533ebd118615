// The `media` section: image generation, speech synthesis and transcription.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "foundation/config/secret_ref.h"
#include "foundation/standard/model.h"
#include "foundation/standard/model_ref.h"

namespace oru::foundation::config {

struct MediaImageDefaults {
  std::string size;
  std::string quality;
  int64_t count = 0;

  bool operator==(const MediaImageDefaults&) const = default;
};

struct MediaImageLimits {
  int64_t max_count = 0;
  int64_t max_reference_images = 0;
  int64_t max_reference_bytes = 0;
  int64_t download_max_bytes = 0;

  bool operator==(const MediaImageLimits&) const = default;
};

struct MediaImageConfig {
  bool enabled = false;
  standard::ModelRef default_model;
  standard::MediaProtocol protocol;
  std::string base_url;
  MediaImageDefaults defaults;
  MediaImageLimits limits;
  base::Duration timeout{0};
  std::optional<bool> auto_present;
  std::optional<bool> return_image_to_model;

  bool AutoPresentEnabled() const { return auto_present.value_or(true); }
  bool ReturnImageToModelEnabled() const { return return_image_to_model.value_or(true); }
  bool IsZero() const { return *this == MediaImageConfig{}; }
  base::Result<void> Validate() const;
  bool operator==(const MediaImageConfig&) const = default;
};

struct MediaSpeechDefaults {
  std::string voice;
  std::string format;
  double speed = 0;

  bool operator==(const MediaSpeechDefaults&) const = default;
};

struct MediaSpeechConfig {
  bool enabled = false;
  standard::ModelRef default_model;
  standard::MediaProtocol protocol;
  std::string base_url;
  MediaSpeechDefaults defaults;
  base::Duration timeout{0};
  std::optional<bool> auto_present;

  bool AutoPresentEnabled() const { return auto_present.value_or(true); }
  bool IsZero() const { return *this == MediaSpeechConfig{}; }
  base::Result<void> Validate() const;
  bool operator==(const MediaSpeechConfig&) const = default;
};

struct MediaTranscribeDefaults {
  std::string language;

  bool operator==(const MediaTranscribeDefaults&) const = default;
};

// The external decoder of compressed voice clips.
struct MediaDecoderConfig {
  std::vector<std::string> command;
  base::Duration timeout{0};
  int64_t max_output_bytes = 0;
  int64_t sample_rate = 0;

  bool IsZero() const {
    return command.empty() && timeout == base::Duration::zero() && max_output_bytes == 0 &&
           sample_rate == 0;
  }
  bool operator==(const MediaDecoderConfig&) const = default;
};

struct MediaTencentASRConfig {
  std::optional<SecretRef> secret_id;   // key secret_id_ref
  std::optional<SecretRef> secret_key;  // key secret_key_ref
  std::string region;
  std::string engine;

  bool IsZero() const { return *this == MediaTencentASRConfig{}; }
  bool operator==(const MediaTencentASRConfig&) const = default;
};

struct MediaTranscribeConfig {
  bool enabled = false;
  standard::ModelRef default_model;
  standard::MediaProtocol protocol;
  std::string base_url;
  MediaTranscribeDefaults defaults;
  base::Duration timeout{0};
  MediaDecoderConfig decoder;
  MediaTencentASRConfig tencent;

  bool IsZero() const;
  base::Result<void> Validate() const;
  bool operator==(const MediaTranscribeConfig&) const = default;
};

struct MediaCapabilitiesConfig {
  MediaImageConfig image;
  MediaSpeechConfig speech;
  MediaTranscribeConfig transcribe;

  bool operator==(const MediaCapabilitiesConfig&) const = default;
};

struct MediaConfig {
  bool enabled = false;
  std::string output_dir;
  MediaCapabilitiesConfig capabilities;

  // The section with every unset default filled in.
  MediaConfig Effective() const { return withDefaults(); }
  MediaConfig withDefaults() const;
  MediaConfig Clone() const { return *this; }
  // Every field zero, empty or absent; a decoder command without entries counts as empty.
  bool IsZero() const;
  base::Result<void> Validate() const;
  bool operator==(const MediaConfig&) const = default;
};

MediaConfig DefaultMediaConfig();

}  // namespace oru::foundation::config
