// Image generation and speech synthesis with Gemini models over the non-streaming
// generateContent operation, shared by the Gemini and the Vertex AI clients: the wire records,
// the one HTTP exchange, the size-to-aspect mapping, and the two operations parameterised by
// the few points in which the two services differ.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "foundation/standard/model_request.h"

namespace oru::model::provider::geminimedia {

namespace standard = foundation::standard;

struct InlineData {
  std::string mime_type;
  std::string data;  // standard base64 on the wire
};

struct Part {
  std::string text;
  std::optional<InlineData> inline_data;
};

struct Content {
  std::string role;
  std::vector<Part> parts;
};

struct SpeechConfig {
  std::string voice_name;  // voiceConfig.prebuiltVoiceConfig.voiceName
};

struct GenerationConfig {
  std::vector<std::string> response_modalities;
  std::map<std::string, std::string> image_config;
  std::optional<SpeechConfig> speech_config;
};

// The JSON text of a request.
std::string EncodeRequest(const std::vector<Content>& contents,
                          const std::optional<GenerationConfig>& config);

// Posts the request; the body of a 200 answer (at most 64 MiB of it) or an error.
base::Result<std::string> Post(const base::Context& ctx, base::HttpClient& client,
                               const std::string& url, const std::string& header_name,
                               const std::string& header_value,
                               const std::vector<Content>& contents,
                               const std::optional<GenerationConfig>& config);

// aspectRatio and imageSize for a size such as "1920x1080"; nothing when it does not parse.
std::optional<std::map<std::string, std::string>> ImageConfigFor(std::string_view size);

// Wraps raw PCM samples as a WAV file: the voice subsystem's writer.
class WavEncoder {
 public:
  virtual ~WavEncoder() = default;
  virtual base::Result<std::string> PCM(std::string_view samples, int sample_rate, int channels,
                                        int bits_per_sample) const = 0;
};

// The encoder the providers use unless they are given another: a canonical 44-byte RIFF/WAVE
// header (PCM format) in front of the samples, which stay as they are (little-endian).
std::shared_ptr<const WavEncoder> PCMWavEncoder();

// One service's side of an operation.
struct Endpoint {
  std::string label;   // "gemini" or "vertex": message prefixes
  std::string vendor;  // "google" or "vertex": wrong-protocol messages
  standard::MediaProtocol image_protocol;
  base::HttpClient* client = nullptr;
  std::string url;  // the model's generateContent address
  std::string header_name;
  std::string header_value;  // empty: the header is not sent
  const WavEncoder* wav = nullptr;
};

base::Result<std::vector<standard::GeneratedImage>> GenerateImage(
    const base::Context& ctx, const Endpoint& endpoint, const standard::MediaProtocol& protocol,
    const standard::ImageRequest& request);

base::Result<standard::SpeechResult> Synthesize(const base::Context& ctx, const Endpoint& endpoint,
                                                const standard::MediaProtocol& protocol,
                                                const standard::SpeechRequest& request);

// A model id as one path segment of a URL.
std::string PathEscape(std::string_view segment);

}  // namespace oru::model::provider::geminimedia
