// Images, speech and transcripts through the OpenAI API, and images through OpenRouter.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "model/provider/errors.h"
#include "model/provider/images.h"
#include "model/provider/mediaio/mediaio.h"
#include "model/provider/openai/apiclient/apiclient.h"
#include "model/provider/openai/provider.h"

namespace oru::model::provider::openai {

namespace {

using Json = nlohmann::json;

constexpr size_t kMaxMediaBytes = 64u << 20;
constexpr size_t kMaxSpeechErrorBytes = 1024;
constexpr size_t kErrorSnippetBytes = 512;

std::string Snippet(std::string_view body) {
  if (body.size() <= kErrorSnippetBytes) return std::string(body);
  return std::string(body.substr(0, kErrorSnippetBytes)) + "...";
}

std::string ReferenceExtension(std::string_view mime) {
  std::string type = base::ascii::Lower(mime);
  if (type == "image/gif") return ".gif";
  if (type == "image/jpg" || type == "image/jpeg") return ".jpg";
  if (type == "image/webp") return ".webp";
  return ".png";
}

std::string AudioExtension(std::string_view mime) {
  std::string type = base::ascii::Lower(apiclient::TrimSpace(mime.substr(0, mime.find(';'))));
  if (type == "audio/mpeg" || type == "audio/mp3") return ".mp3";
  if (type == "audio/mp4" || type == "audio/m4a") return ".m4a";
  if (type == "audio/ogg" || type == "audio/opus") return ".ogg";
  if (type == "audio/wav" || type == "audio/x-wav") return ".wav";
  if (type == "audio/webm") return ".webm";
  return ".mp3";
}

std::string SpeechMIME(std::string_view format) {
  if (format == "aac") return "audio/aac";
  if (format == "wav") return "audio/wav";
  if (format == "flac") return "audio/flac";
  if (format == "opus") return "audio/ogg";
  return "audio/mpeg";
}

// The bytes of each item: inline base64 first, else a download of its address.
base::Result<std::vector<standard::GeneratedImage>> ImagesOf(const base::Context& ctx,
                                                             const std::vector<ImageItem>& items,
                                                             int64_t download_max,
                                                             bool use_media_type) {
  std::vector<standard::GeneratedImage> out;
  for (const ImageItem& item : items) {
    std::string bytes;
    if (!item.b64_json.empty()) {
      auto decoded = base::Base64Decode(item.b64_json);
      if (!decoded) return base::Errorf("openai images: decode base64: {}", decoded.error());
      bytes = std::move(*decoded);
    } else if (!item.url.empty()) {
      bytes = ORU_TRY(mediaio::Download(ctx, item.url, download_max));
    }
    if (bytes.empty()) continue;
    standard::GeneratedImage image;
    image.mime_type =
        use_media_type && !item.media_type.empty() ? item.media_type : mediaio::ImageMIME(bytes);
    image.data = std::move(bytes);
    image.revised_prompt = item.revised_prompt;
    out.push_back(std::move(image));
  }
  return out;
}

bool Blank(std::string_view s) { return apiclient::TrimSpace(s).empty(); }

}  // namespace

base::Result<std::vector<standard::GeneratedImage>> Provider::GenerateImage(
    const base::Context& ctx, const standard::Model& model, const standard::MediaProtocol& protocol,
    const standard::ImageRequest& request) {
  if (protocol == standard::kMediaProtocolOpenAIImages) return openAIImages(ctx, model, request);
  if (protocol == standard::kMediaProtocolOpenRouterImages) {
    return openRouterImages(ctx, model, request);
  }
  return base::Error::New("openai provider cannot generate images with protocol " +
                          base::Quote(protocol.String()));
}

base::Result<std::vector<standard::GeneratedImage>> Provider::openAIImages(
    const base::Context& ctx, const standard::Model& model, const standard::ImageRequest& request) {
  if (Blank(request.prompt)) return base::Error::New("openai images: prompt is required");
  const bool edit = !request.references.empty();
  base::Result<base::HttpResponse> resp = base::Error::New("unset");
  if (!edit) {
    Json body = {{"prompt", request.prompt}, {"model", model.ref.model_id.String()}};
    if (request.count > 0) body["n"] = request.count;
    if (!request.size.empty()) body["size"] = request.size;
    if (!request.quality.empty()) body["quality"] = request.quality;
    resp = client->Do(ctx, "POST", "images/generations",
                      body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json",
                      {}, kMaxMediaBytes);
    if (!resp) return base::Errorf("openai images: {}", resp.error());
  } else {
    std::vector<apiclient::FormPart> parts;
    const char* field = request.references.size() == 1 ? "image" : "image[]";
    for (size_t i = 0; i < request.references.size(); ++i) {
      const standard::ImageReference& ref = request.references[i];
      std::string mime = ref.mime_type.empty() ? mediaio::ImageMIME(ref.data) : ref.mime_type;
      parts.push_back({.name = field,
                       .file_name = fmt::format("reference-{}{}", i + 1, ReferenceExtension(mime)),
                       .content_type = mime,
                       .data = ref.data});
    }
    parts.push_back({.name = "model", .data = model.ref.model_id.String()});
    parts.push_back({.name = "prompt", .data = request.prompt});
    if (request.count > 0) parts.push_back({.name = "n", .data = std::to_string(request.count)});
    if (!request.size.empty()) parts.push_back({.name = "size", .data = request.size});
    if (!request.quality.empty()) parts.push_back({.name = "quality", .data = request.quality});
    apiclient::Form form = apiclient::BuildForm(parts);
    resp = client->Do(ctx, "POST", "images/edits", std::move(form.body), form.content_type, {},
                      kMaxMediaBytes);
    if (!resp) return base::Errorf("openai image edit: {}", resp.error());
  }
  auto items = DecodeImageItems(resp->body);
  if (!items) {
    return edit ? base::Errorf("openai image edit: {}", items.error())
                : base::Errorf("openai images: {}", items.error());
  }
  auto images = ORU_TRY(ImagesOf(ctx, *items, request.download_max_bytes, false));
  if (images.empty()) return base::Error::New("openai images: response contained no image");
  return images;
}

base::Result<std::vector<standard::GeneratedImage>> Provider::openRouterImages(
    const base::Context& ctx, const standard::Model& model, const standard::ImageRequest& request) {
  if (Blank(request.prompt)) return base::Error::New("openrouter images: prompt is required");
  std::string base_url = endpoint;
  while (base_url.ends_with('/')) base_url.pop_back();
  if (base_url.empty()) return base::Error::New("openrouter images: provider endpoint is empty");

  nlohmann::ordered_json body = {{"model", model.ref.model_id.String()},
                                 {"prompt", request.prompt}};
  if (request.count > 0) body["n"] = request.count;
  if (!request.size.empty()) body["size"] = request.size;
  if (!request.quality.empty()) body["quality"] = request.quality;
  body["output_format"] = "png";
  if (!request.references.empty()) {
    auto refs = nlohmann::ordered_json::array();
    for (const standard::ImageReference& ref : request.references) {
      std::string mime = ref.mime_type.empty() ? mediaio::ImageMIME(ref.data) : ref.mime_type;
      refs.push_back("data:" + mime + ";base64," + base::Base64Encode(ref.data));
    }
    body["input_references"] = std::move(refs);
  }

  base::HttpRequest req;
  req.method = "POST";
  req.url = base_url + "/images";
  req.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  req.headers.Set("Content-Type", "application/json");
  if (!apiKey.empty()) req.headers.Set("Authorization", "Bearer " + apiKey);
  for (const auto& [name, value] : headers) req.headers.Set(name, value);
  for (const auto& [name, value] : req.headers.Fields()) {
    if (!base::ValidHttpToken(name) || !base::ValidHttpHeaderValue(value)) {
      return base::Errorf("openrouter images: build request: {}",
                          base::Error::New(fmt::format("invalid header {:?}", name)));
    }
  }
  std::string answer;
  base::HttpStreamCallbacks cbs;
  cbs.on_chunk = [&](std::string_view chunk) -> base::Result<void> {
    size_t room = kMaxMediaBytes - answer.size();
    answer.append(chunk.substr(0, room));
    return chunk.size() >= room ? base::Result<void>(base::ErrHttpStopped()) : base::Ok();
  };
  auto resp = base::DefaultHttpClient().Stream(ctx, req, cbs);
  if (!resp) return base::Errorf("openrouter images: {}", resp.error());
  if (resp->status != 200) {
    return base::Error::New(
        fmt::format("openrouter images: HTTP {}: {}", resp->status, Snippet(answer)));
  }
  auto items = DecodeImageItems(answer);
  if (!items) return base::Errorf("openrouter images: decode response: {}", items.error());
  auto images = ORU_TRY(ImagesOf(ctx, *items, request.download_max_bytes, true));
  if (images.empty()) return base::Error::New("openrouter images: response contained no image");
  return images;
}

base::Result<standard::SpeechResult> Provider::Synthesize(
    const base::Context& ctx, const standard::Model& model,
    [[maybe_unused]] const standard::MediaProtocol& protocol,
    const standard::SpeechRequest& request) {
  std::string text(apiclient::TrimSpace(request.text));
  if (text.empty()) return base::Error::New("openai speech: text is required");
  std::string format = base::ascii::Lower(apiclient::TrimSpace(request.format));
  if (format.empty()) format = "mp3";
  std::string voice(apiclient::TrimSpace(request.voice));
  if (voice.empty()) voice = "alloy";
  nlohmann::ordered_json body = {{"model", model.ref.model_id.String()},
                                 {"input", text},
                                 {"voice", voice},
                                 {"response_format", format}};
  if (request.speed > 0) body["speed"] = request.speed;
  auto resp =
      client->Do(ctx, "POST", "audio/speech",
                 body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                 "application/json", {}, kMaxMediaBytes, /*check_status=*/false);
  if (!resp) return base::Errorf("openai speech: {}", resp.error());
  if (resp->status != 200) {
    std::string_view body_text = std::string_view(resp->body).substr(0, kMaxSpeechErrorBytes);
    return base::Error::New(
        fmt::format("openai speech: HTTP {}: {}", resp->status, Snippet(body_text)));
  }
  standard::SpeechResult out;
  out.data = std::move(resp->body);
  out.mime_type = SpeechMIME(format);
  return out;
}

base::Result<std::string> Provider::Transcribe(
    const base::Context& ctx, const standard::Model& model,
    [[maybe_unused]] const standard::MediaProtocol& protocol,
    const standard::TranscriptionRequest& request) {
  if (request.data.empty()) return base::Error::New("openai transcription: audio is empty");
  std::string file_name(apiclient::TrimSpace(request.file_name));
  if (file_name.empty()) file_name = "audio" + AudioExtension(request.mime_type);
  std::vector<apiclient::FormPart> parts = {
      {.name = "file",
       .file_name = file_name,
       .content_type = request.mime_type,
       .data = request.data},
      {.name = "model", .data = model.ref.model_id.String()},
  };
  if (!request.language.empty()) parts.push_back({.name = "language", .data = request.language});
  if (!request.prompt.empty()) parts.push_back({.name = "prompt", .data = request.prompt});
  apiclient::Form form = apiclient::BuildForm(parts);
  auto resp = client->Do(ctx, "POST", "audio/transcriptions", std::move(form.body),
                         form.content_type, {}, kMaxMediaBytes);
  if (!resp) return base::Errorf("openai transcription: {}", resp.error());
  std::string text;
  auto decoded =
      DecodeExternalJSON(resp->body, [&](const Json& v, bool fold) -> base::Result<void> {
        if (!v.is_object()) return base::Error::New("json: the answer is not an object");
        const Json* t = FindMember(v, "text", fold);
        if (t == nullptr || t->is_null()) return base::Ok();
        if (!t->is_string()) return base::Error::New("json: member \"text\" is not a string");
        text = t->get<std::string>();
        return base::Ok();
      });
  if (!decoded) return base::Errorf("openai transcription: {}", decoded.error());
  return std::string(apiclient::TrimSpace(text));
}

}  // namespace oru::model::provider::openai
