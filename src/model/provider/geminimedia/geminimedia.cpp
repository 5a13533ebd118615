#include "model/provider/geminimedia/geminimedia.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "model/provider/mediaio/mediaio.h"

namespace oru::model::provider::geminimedia {

namespace {

using base::Error;
using base::Errorf;
using base::Result;
using Ordered = nlohmann::ordered_json;

constexpr size_t kMaxResponseBytes = 64u << 20;
constexpr size_t kErrorTextBytes = 512;
constexpr int kDefaultSampleRate = 24000;

struct AspectRatio {
  const char* name;
  double ratio;
};

constexpr AspectRatio kAspectRatios[] = {
    {"1:1", 1.0}, {"2:3", 2.0 / 3.0}, {"3:2", 1.5},     {"3:4", 0.75},        {"4:3", 4.0 / 3.0},
    {"4:5", 0.8}, {"5:4", 1.25},      {"9:16", 0.5625}, {"16:9", 16.0 / 9.0}, {"21:9", 7.0 / 3.0},
};

std::optional<int64_t> PositiveInt(std::string_view s) {
  s = base::ascii::TrimSpace(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

// ---- response decoding -------------------------------------------------------------------

Error Mismatch(std::string_view what) {
  return Error::New(fmt::format("json: cannot unmarshal {} into the response", what));
}

const base::Json* Member(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

Result<void> StringMember(const base::Json& obj, const char* key, std::string* out) {
  const base::Json* v = Member(obj, key);
  if (v == nullptr) return base::Ok();
  if (!v->is_string()) return Mismatch(fmt::format("{} of another type than string", key));
  *out = v->get<std::string>();
  return base::Ok();
}

// Every part of every candidate, in order.
Result<std::vector<Part>> DecodeParts(const std::string& body) {
  auto doc = base::ParseJson(body);
  if (!doc) return doc.error();
  if (!doc->is_object()) return Mismatch(std::string(doc->type_name()));
  std::vector<Part> out;
  const base::Json* candidates = Member(*doc, "candidates");
  if (candidates == nullptr) return out;
  if (!candidates->is_array()) return Mismatch("candidates that are not an array");
  for (const base::Json& cand : *candidates) {
    if (cand.is_null()) continue;
    if (!cand.is_object()) return Mismatch("a candidate that is not an object");
    const base::Json* content = Member(cand, "content");
    if (content == nullptr) continue;
    if (!content->is_object()) return Mismatch("content that is not an object");
    const base::Json* parts = Member(*content, "parts");
    if (parts == nullptr) continue;
    if (!parts->is_array()) return Mismatch("parts that are not an array");
    for (const base::Json& p : *parts) {
      Part part;
      if (p.is_null()) {
        out.push_back(std::move(part));
        continue;
      }
      if (!p.is_object()) return Mismatch("a part that is not an object");
      ORU_TRY(StringMember(p, "text", &part.text));
      if (const base::Json* inline_data = Member(p, "inlineData")) {
        if (!inline_data->is_object()) return Mismatch("inlineData that is not an object");
        InlineData d;
        ORU_TRY(StringMember(*inline_data, "mimeType", &d.mime_type));
        ORU_TRY(StringMember(*inline_data, "data", &d.data));
        part.inline_data = std::move(d);
      }
      out.push_back(std::move(part));
    }
  }
  return out;
}

// A media type with its parameters, as mail and HTTP write them. A malformed type is empty;
// malformed parameters are dropped.
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};

bool TokenChar(char c) {
  return c > 0x20 && c < 0x7f &&
         std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), TokenChar);
}

MediaType ParseMediaType(std::string_view text) {
  MediaType mt;
  size_t semi = text.find(';');
  std::string type = base::ascii::Lower(base::ascii::TrimSpace(text.substr(0, semi)));
  size_t slash = type.find('/');
  if (slash == std::string::npos) {
    if (!IsToken(type)) return mt;
  } else if (!IsToken(std::string_view(type).substr(0, slash)) ||
             !IsToken(std::string_view(type).substr(slash + 1))) {
    return mt;
  }
  mt.type = type;
  std::string_view rest =
      semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
  std::map<std::string, std::string> params;
  while (!base::ascii::TrimSpace(rest).empty()) {
    rest = base::ascii::TrimSpace(rest);
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return mt;
    std::string_view key = base::ascii::TrimSpace(rest.substr(0, eq));
    if (!IsToken(key)) return mt;
    rest = base::ascii::TrimSpace(rest.substr(eq + 1));
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) {
          value += rest[++i];
        } else if (rest[i] == '"') {
          closed = true;
          break;
        } else {
          value += rest[i];
        }
      }
      if (!closed) return mt;
      rest = base::ascii::TrimSpace(rest.substr(i + 1));
    } else {
      size_t end = 0;
      while (end < rest.size() && TokenChar(rest[end])) ++end;
      if (end == 0) return mt;
      value = std::string(rest.substr(0, end));
      rest = base::ascii::TrimSpace(rest.substr(end));
    }
    if (!rest.empty()) {
      if (rest.front() != ';') return mt;
      rest.remove_prefix(1);
    }
    params[base::ascii::Lower(key)] = std::move(value);
  }
  mt.params = std::move(params);
  return mt;
}

}  // namespace

std::string EncodeRequest(const std::vector<Content>& contents,
                          const std::optional<GenerationConfig>& config) {
  Ordered req = Ordered::object();
  Ordered list = Ordered::array();
  for (const Content& c : contents) {
    Ordered content = Ordered::object();
    if (!c.role.empty()) content["role"] = c.role;
    Ordered parts = Ordered::array();
    for (const Part& p : c.parts) {
      Ordered part = Ordered::object();
      if (!p.text.empty()) part["text"] = p.text;
      if (p.inline_data) {
        part["inlineData"] = Ordered{{"mimeType", p.inline_data->mime_type},
                                     {"data", base::Base64Encode(p.inline_data->data)}};
      }
      parts.push_back(std::move(part));
    }
    content["parts"] = std::move(parts);
    list.push_back(std::move(content));
  }
  req["contents"] = std::move(list);
  if (config) {
    Ordered gen = Ordered::object();
    if (!config->response_modalities.empty())
      gen["responseModalities"] = config->response_modalities;
    if (!config->image_config.empty()) {
      Ordered image = Ordered::object();
      for (const auto& [k, v] : config->image_config) image[k] = v;  // std::map: sorted keys
      gen["imageConfig"] = std::move(image);
    }
    if (config->speech_config) {
      gen["speechConfig"] = Ordered{
          {"voiceConfig", Ordered{{"prebuiltVoiceConfig",
                                   Ordered{{"voiceName", config->speech_config->voice_name}}}}}};
    }
    req["generationConfig"] = std::move(gen);
  }
  return req.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::string> Post(const base::Context& ctx, base::HttpClient& client, const std::string& url,
                         const std::string& header_name, const std::string& header_value,
                         const std::vector<Content>& contents,
                         const std::optional<GenerationConfig>& config) {
  base::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.body = EncodeRequest(contents, config);
  req.headers.Set("Content-Type", "application/json");
  if (!header_value.empty()) {
    if (!base::ValidHttpToken(header_name) || !base::ValidHttpHeaderValue(header_value)) {
      return Error::New(
          fmt::format("gemini media: build request: invalid header {}", base::Quote(header_name)));
    }
    req.headers.Set(header_name, header_value);
  }

  std::string body;
  bool head = false;
  base::HttpStreamCallbacks cbs;
  cbs.on_head = [&](const base::HttpResponse&) -> Result<void> {
    head = true;
    return base::Ok();
  };
  cbs.on_chunk = [&](std::string_view chunk) -> Result<void> {
    size_t room = kMaxResponseBytes - body.size();
    body.append(chunk.substr(0, room));
    if (body.size() >= kMaxResponseBytes) return base::ErrHttpStopped();
    return base::Ok();
  };
  auto resp = client.Stream(ctx, req, cbs);
  if (!resp) {
    if (head) return Errorf("gemini media: read response: {}", resp.error());
    return Errorf("gemini media: {}", resp.error());
  }
  if (resp->status != 200) {
    std::string text =
        body.size() > kErrorTextBytes ? body.substr(0, kErrorTextBytes) + "..." : body;
    return Error::New(fmt::format("gemini media: HTTP {}: {}", resp->status, text));
  }
  return body;
}

std::optional<std::map<std::string, std::string>> ImageConfigFor(std::string_view size) {
  std::string s = base::ascii::Lower(base::ascii::TrimSpace(size));
  size_t x = s.find('x');
  if (x == std::string::npos) return std::nullopt;
  auto w = PositiveInt(std::string_view(s).substr(0, x));
  auto h = PositiveInt(std::string_view(s).substr(x + 1));
  if (!w || !h) return std::nullopt;
  const double ratio = static_cast<double>(*w) / static_cast<double>(*h);
  const AspectRatio* best = &kAspectRatios[0];
  double best_distance = std::abs(ratio - best->ratio);
  for (const AspectRatio& row : kAspectRatios) {
    double d = std::abs(ratio - row.ratio);
    if (d < best_distance) {
      best = &row;
      best_distance = d;
    }
  }
  int64_t longest = std::max(*w, *h);
  const char* image_size = longest <= 1024 ? "1K" : longest <= 2048 ? "2K" : "4K";
  return std::map<std::string, std::string>{{"aspectRatio", best->name}, {"imageSize", image_size}};
}

Result<std::vector<standard::GeneratedImage>> GenerateImage(const base::Context& ctx,
                                                            const Endpoint& ep,
                                                            const standard::MediaProtocol& protocol,
                                                            const standard::ImageRequest& request) {
  if (protocol != ep.image_protocol) {
    return Error::New(fmt::format("{} provider cannot generate images with protocol {}", ep.vendor,
                                  base::Quote(protocol.String())));
  }
  if (base::ascii::TrimSpace(request.prompt).empty())
    return Error::New(ep.label + " image: prompt is required");

  Content content{"user", {}};
  content.parts.push_back(Part{request.prompt, std::nullopt});
  for (const standard::ImageReference& ref : request.references) {
    std::string mime = ref.mime_type.empty() ? mediaio::ImageMIME(ref.data) : ref.mime_type;
    content.parts.push_back(Part{"", InlineData{std::move(mime), ref.data}});
  }
  GenerationConfig config;
  config.response_modalities = {"TEXT", "IMAGE"};
  if (auto image = ImageConfigFor(request.size)) config.image_config = std::move(*image);

  std::string body =
      ORU_TRY(Post(ctx, *ep.client, ep.url, ep.header_name, ep.header_value, {content}, config));
  auto parts = DecodeParts(body);
  if (!parts) return Errorf("{} image: decode response: {}", ep.label, parts.error());
  std::vector<standard::GeneratedImage> images;
  for (const Part& p : *parts) {
    if (!p.inline_data || p.inline_data->data.empty()) continue;
    auto data = base::Base64Decode(p.inline_data->data);
    if (!data) return Errorf("{} image: decode inline data: {}", ep.label, data.error());
    std::string mime =
        p.inline_data->mime_type.empty() ? mediaio::ImageMIME(*data) : p.inline_data->mime_type;
    images.push_back(standard::GeneratedImage{std::move(*data), std::move(mime), ""});
  }
  if (images.empty()) return Error::New(ep.label + " image: response contained no image");
  return images;
}

Result<standard::SpeechResult> Synthesize(const base::Context& ctx, const Endpoint& ep,
                                          const standard::MediaProtocol& protocol,
                                          const standard::SpeechRequest& request) {
  if (protocol != standard::kMediaProtocolGoogleGeminiSpeech) {
    return Error::New(fmt::format("{} provider cannot synthesize speech with protocol {}",
                                  ep.vendor, base::Quote(protocol.String())));
  }
  std::string text(base::ascii::TrimSpace(request.text));
  if (text.empty()) return Error::New(ep.label + " speech: text is required");
  std::string voice(base::ascii::TrimSpace(request.voice));
  if (voice.empty()) voice = "Kore";

  GenerationConfig config;
  config.response_modalities = {"AUDIO"};
  config.speech_config = SpeechConfig{voice};
  Content content{"user", {Part{text, std::nullopt}}};
  std::string body =
      ORU_TRY(Post(ctx, *ep.client, ep.url, ep.header_name, ep.header_value, {content}, config));
  auto parts = DecodeParts(body);
  if (!parts) return Errorf("{} speech: decode response: {}", ep.label, parts.error());
  const InlineData* audio = nullptr;
  for (const Part& p : *parts) {
    if (p.inline_data && !p.inline_data->data.empty()) {
      audio = &*p.inline_data;
      break;
    }
  }
  if (audio == nullptr) return Error::New(ep.label + " speech: response contained no audio");
  auto data = base::Base64Decode(audio->data);
  if (!data) return Errorf("{} speech: decode inline data: {}", ep.label, data.error());

  MediaType mt = ParseMediaType(audio->mime_type);
  if (mt.type == "audio/l16" || mt.type == "audio/pcm") {
    int rate = kDefaultSampleRate;
    if (auto it = mt.params.find("rate"); it != mt.params.end()) {
      int v = 0;
      const std::string& s = it->second;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec == std::errc() && p == s.data() + s.size() && v >= 1) rate = v;
    }
    if (ep.wav == nullptr) return Error::New(ep.label + " speech: no WAV encoder is configured");
    std::string wav = ORU_TRY(ep.wav->PCM(*data, rate, 1, 16));
    return standard::SpeechResult{std::move(wav), "audio/wav", base::Duration::zero()};
  }
  return standard::SpeechResult{std::move(*data), mt.type.empty() ? "audio/wav" : mt.type,
                                base::Duration::zero()};
}

std::string PathEscape(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : segment) {
    bool keep = std::isalnum(c) || std::string_view("-_.~$&+,;=:@").find(static_cast<char>(c)) !=
                                       std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace {

void PutLE(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

class pcmWav final : public WavEncoder {
 public:
  base::Result<std::string> PCM(std::string_view samples, int sample_rate, int channels,
                                int bits_per_sample) const override {
    if (sample_rate < 1 || channels < 1 || channels > 16 ||
        (bits_per_sample != 8 && bits_per_sample != 16 && bits_per_sample != 24 &&
         bits_per_sample != 32)) {
      return base::Error::New(fmt::format("wav: unsupported format ({} Hz, {} channels, {} bits)",
                                          sample_rate, channels, bits_per_sample));
    }
    const uint32_t block = static_cast<uint32_t>(channels * bits_per_sample / 8);
    if (samples.size() % block != 0) {
      return base::Error::New(
          fmt::format("wav: {} bytes are not whole frames of {} bytes", samples.size(), block));
    }
    if (samples.size() > 0xffffffffull - 36)
      return base::Error::New("wav: too many samples for one file");
    const uint32_t data_size = static_cast<uint32_t>(samples.size());
    std::string out;
    out.reserve(44 + samples.size());
    out += "RIFF";
    PutLE(out, 36 + data_size, 4);
    out += "WAVEfmt ";
    PutLE(out, 16, 4);  // size of the fmt chunk
    PutLE(out, 1, 2);   // PCM
    PutLE(out, static_cast<uint32_t>(channels), 2);
    PutLE(out, static_cast<uint32_t>(sample_rate), 4);
    PutLE(out, static_cast<uint32_t>(sample_rate) * block, 4);  // bytes per second
    PutLE(out, block, 2);
    PutLE(out, static_cast<uint32_t>(bits_per_sample), 2);
    out += "data";
    PutLE(out, data_size, 4);
    out.append(samples);
    return out;
  }
};

}  // namespace

std::shared_ptr<const WavEncoder> PCMWavEncoder() {
  static const std::shared_ptr<const WavEncoder> encoder = std::make_shared<pcmWav>();
  return encoder;
}

}  // namespace oru::model::provider::geminimedia
