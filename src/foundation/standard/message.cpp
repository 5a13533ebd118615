#include "foundation/standard/message.h"

#include <array>

#include "base/crypto.h"
#include "base/utf8.h"
#include "foundation/standard/json_util.h"

namespace oru::foundation::standard {

Content NewTextContent(std::string text) {
  Content c;
  c.type = kContentText;
  c.text = TextContent{std::move(text)};
  return c;
}

Content NewReasoningContent(std::string summary, base::RawJson opaque_state) {
  Content c;
  c.type = kContentReasoning;
  c.reasoning = ReasoningContent{std::move(summary), std::move(opaque_state)};
  return c;
}

Content NewToolCallContent(std::string id, std::string name, base::RawJson arguments, int index) {
  Content c;
  c.type = kContentToolCall;
  c.tool_call = ToolCallContent{std::move(id), std::move(name), std::move(arguments), index};
  return c;
}

Content NewToolResultContent(std::string tool_call_id, std::string name,
                             std::vector<Content> content, bool is_error,
                             std::optional<ArtifactRef> artifact, int call_index) {
  Content c;
  c.type = kContentToolResult;
  ToolResultContent r;
  r.tool_call_id = std::move(tool_call_id);
  r.name = std::move(name);
  r.content = std::move(content);
  r.is_error = is_error;
  r.artifact = std::move(artifact);
  r.call_index = call_index;
  c.tool_result = std::move(r);
  return c;
}

Content NewImageContent(std::string media_type, std::string data,
                        std::optional<ArtifactRef> artifact) {
  Content c;
  c.type = kContentImage;
  c.image = ImageContent{.media_type = std::move(media_type),
                         .artifact = std::move(artifact),
                         .data = std::move(data)};
  return c;
}

Content NewVideoContent(std::string media_type, std::string data,
                        std::optional<ArtifactRef> artifact) {
  Content c;
  c.type = kContentVideo;
  const auto size = static_cast<int64_t>(data.size());
  c.video = VideoContent{.media_type = std::move(media_type),
                         .artifact = std::move(artifact),
                         .data = std::move(data),
                         .size = size};
  return c;
}

Content NewAudioContent(std::string media_type, std::string data,
                        std::optional<ArtifactRef> artifact) {
  Content c;
  c.type = kContentAudio;
  c.audio = AudioContent{.media_type = std::move(media_type),
                         .artifact = std::move(artifact),
                         .data = std::move(data)};
  return c;
}

Content NewFileContent(std::string name, std::string mime_type, std::string data,
                       std::optional<ArtifactRef> artifact) {
  Content c;
  c.type = kContentFile;
  const auto size = static_cast<int64_t>(data.size());
  c.file = FileContent{.name = std::move(name),
                       .mime_type = std::move(mime_type),
                       .size = size,
                       .artifact = std::move(artifact),
                       .data = std::move(data)};
  return c;
}

void ApplyImageDataURL(ImageContent& image, std::string_view text) {
  constexpr std::string_view kPrefix = "data:";
  if (text.substr(0, kPrefix.size()) != kPrefix) {
    if (image.url.empty()) image.url = std::string(text);
    return;
  }
  std::string_view rest = text.substr(kPrefix.size());
  size_t comma = rest.find(',');
  if (comma == std::string_view::npos) return;
  std::string_view header = rest.substr(0, comma);
  std::string_view payload = rest.substr(comma + 1);
  bool is_base64 = false;
  size_t start = 0;
  for (size_t idx = 0;; ++idx) {
    size_t semi = header.find(';', start);
    std::string_view part = header.substr(
        start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    if (idx == 0) {
      if (!part.empty()) image.media_type = std::string(part);
    } else if (base::utf8::TrimSpace(part) == "base64") {
      is_base64 = true;
    }
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  if (!is_base64) {
    image.data = std::string(payload);
    return;
  }
  auto decoded = base::Base64Decode(payload);
  if (decoded) image.data = std::move(*decoded);
}

namespace {

// What follows the first comma of a data URL, or the text itself.
std::string_view StripDataURLPrefix(std::string_view text) {
  if (text.substr(0, 5) == "data:") {
    size_t comma = text.find(',');
    if (comma != std::string_view::npos) return text.substr(comma + 1);
  }
  return text;
}

std::string DecodeBase64OrEmpty(std::string_view text) {
  auto decoded = base::Base64Decode(text);
  return decoded ? std::move(*decoded) : std::string();
}

bool MaskedMatch(std::string_view data, std::string_view pattern, std::string_view mask) {
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if ((data[i] & mask[i]) != pattern[i]) return false;
  }
  return true;
}

bool IsWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool HTMLSig(std::string_view data, std::string_view tag) {
  size_t i = 0;
  while (i < data.size() && IsWS(static_cast<unsigned char>(data[i]))) ++i;
  data = data.substr(i);
  if (data.size() < tag.size() + 1) return false;
  for (size_t k = 0; k < tag.size(); ++k) {
    char c = data[k];
    if (tag[k] >= 'A' && tag[k] <= 'Z') c = static_cast<char>(c & 0xDF);
    if (c != tag[k]) return false;
  }
  char end = data[tag.size()];
  return end == ' ' || end == '>';
}

bool MP4Sig(std::string_view data) {
  if (data.size() < 12) return false;
  uint32_t box = (static_cast<uint8_t>(data[0]) << 24) | (static_cast<uint8_t>(data[1]) << 16) |
                 (static_cast<uint8_t>(data[2]) << 8) | static_cast<uint8_t>(data[3]);
  if (box % 4 != 0 || data.size() < box) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (uint32_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the minor version
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

using namespace std::string_view_literals;

}  // namespace

std::string SniffMediaType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  for (std::string_view tag : {"<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv, "<SCRIPT"sv, "<IFRAME"sv,
                               "<H1"sv, "<DIV"sv, "<FONT"sv, "<TABLE"sv, "<A"sv, "<STYLE"sv,
                               "<TITLE"sv, "<B"sv, "<BODY"sv, "<BR"sv, "<P"sv, "<!--"sv}) {
    if (HTMLSig(data, tag)) return "text/html; charset=utf-8";
  }
  {
    size_t i = 0;
    while (i < data.size() && IsWS(static_cast<unsigned char>(data[i]))) ++i;
    if (data.substr(i).starts_with("<?xml")) return "text/xml; charset=utf-8";
  }
  struct Sig {
    std::string_view prefix;
    const char* type;
  };
  static constexpr std::array<Sig, 5> kLeading = {{
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"\xFE\xFF", "text/plain; charset=utf-16be"},
      {"\xFF\xFE", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
  }};
  for (const auto& s : kLeading) {
    if (data.starts_with(s.prefix)) return s.type;
  }
  static constexpr std::array<Sig, 11> kMedia = {{
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "image/x-icon"},
      {"BM", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"ID3", "audio/mpeg"},
      {"OggS\x00"sv, "application/ogg"},
      {"MThd\x00\x00\x00\x06"sv, "audio/midi"},
      {"\x1A\x45\xDF\xA3", "video/webm"},
  }};
  const std::string_view riff_mask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv;
  if (MaskedMatch(data, "RIFF\x00\x00\x00\x00WEBPVP"sv, riff_mask)) return "image/webp";
  for (size_t i = 0; i < 7; ++i) {
    if (data.starts_with(kMedia[i].prefix)) return kMedia[i].type;
  }
  if (MaskedMatch(data,
                  "FORM\x00\x00\x00\x00"
                  "AIFF"sv,
                  riff_mask.substr(0, 12))) {
    return "audio/aiff";
  }
  for (size_t i = 7; i < 10; ++i) {
    if (data.starts_with(kMedia[i].prefix)) return kMedia[i].type;
  }
  if (MaskedMatch(data,
                  "RIFF\x00\x00\x00\x00"
                  "AVI "sv,
                  riff_mask.substr(0, 12))) {
    return "video/avi";
  }
  if (MaskedMatch(data, "RIFF\x00\x00\x00\x00WAVE"sv, riff_mask.substr(0, 12))) {
    return "audio/wave";
  }
  if (MP4Sig(data)) return "video/mp4";
  if (data.starts_with(kMedia[10].prefix)) return kMedia[10].type;
  {
    std::string eot_pattern(36, '\0');
    std::string eot_mask(36, '\0');
    eot_pattern[34] = 'L';
    eot_pattern[35] = 'P';
    eot_mask[34] = '\xFF';
    eot_mask[35] = '\xFF';
    if (MaskedMatch(data, eot_pattern, eot_mask)) return "application/vnd.ms-fontobject";
  }
  static constexpr std::array<Sig, 9> kOther = {{
      {"\x00\x01\x00\x00"sv, "font/ttf"},
      {"OTTO", "font/otf"},
      {"ttcf", "font/collection"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
  }};
  for (const auto& s : kOther) {
    if (data.starts_with(s.prefix)) return s.type;
  }
  if (data.starts_with("\x00\x61\x73\x6D"sv)) return "application/wasm";
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

using jsonutil::Get;
using jsonutil::GetBytes;
using jsonutil::GetRaw;
using jsonutil::GetTime;
using jsonutil::Json;

namespace {

using jsonutil::PutStr;

void PutBytes(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = jsonutil::Base64Text(v);
}

template <typename Media>
void MediaToJson(Json& j, const Media& v) {
  j = Json{{"media_type", v.media_type}};
  PutStr(j, "url", v.url);
  if (v.artifact) j["artifact"] = *v.artifact;
  PutBytes(j, "data", v.data);
}

template <typename Media>
void MediaFromJson(const Json& j, Media& v, const char* what) {
  jsonutil::RequireObject(j, what);
  Get(j, "media_type", v.media_type);
  Get(j, "url", v.url);
  Get(j, "artifact", v.artifact);
  GetBytes(j, "data", v.data);
}

std::string StringMember(const Json& j, const char* key) {
  std::string out;
  Get(j, key, out);
  return out;
}

}  // namespace

void to_json(Json& j, const TextContent& v) { j = Json{{"text", v.text}}; }

void from_json(const Json& j, TextContent& v) {
  jsonutil::RequireObject(j, "TextContent");
  Get(j, "text", v.text);
}

void to_json(Json& j, const ImageContent& v) { MediaToJson(j, v); }

void from_json(const Json& j, ImageContent& v) {
  jsonutil::RequireObject(j, "ImageContent");
  ImageContent out;
  Get(j, "media_type", out.media_type);
  Get(j, "url", out.url);
  Get(j, "artifact", out.artifact);
  const std::string data_text = StringMember(j, "data");
  if (out.media_type.empty()) {
    out.media_type = StringMember(j, "mimeType");
    if (out.media_type.empty()) out.media_type = StringMember(j, "mime_type");
  }
  if (auto it = j.find("source"); it != j.end() && !it->is_null()) {
    jsonutil::RequireObject(*it, "ImageContent source");
    if (out.media_type.empty()) {
      out.media_type = StringMember(*it, "media_type");
      if (out.media_type.empty()) out.media_type = StringMember(*it, "mimeType");
    }
    if (out.url.empty()) out.url = StringMember(*it, "url");
    std::string source_data = StringMember(*it, "data");
    if (out.data.empty() && !source_data.empty()) {
      out.data = DecodeBase64OrEmpty(StripDataURLPrefix(source_data));
    }
  }
  if (auto it = j.find("image_url"); it != j.end() && !it->is_null()) {
    jsonutil::RequireObject(*it, "ImageContent image_url");
    std::string url = StringMember(*it, "url");
    if (!url.empty()) ApplyImageDataURL(out, url);
  }
  if (out.url.size() > 4 && out.url.substr(0, 5) == "data:") {
    const std::string url = out.url;
    ApplyImageDataURL(out, url);
  }
  if (out.data.empty() && !data_text.empty()) {
    out.data = DecodeBase64OrEmpty(StripDataURLPrefix(data_text));
  }
  if (out.media_type.empty() && !out.data.empty()) out.media_type = SniffMediaType(out.data);
  v = std::move(out);
}

void to_json(Json& j, const AudioContent& v) { MediaToJson(j, v); }
void from_json(const Json& j, AudioContent& v) { MediaFromJson(j, v, "AudioContent"); }

void to_json(Json& j, const VideoContent& v) {
  MediaToJson(j, v);
  if (v.size != 0) j["size"] = v.size;
}

void from_json(const Json& j, VideoContent& v) {
  MediaFromJson(j, v, "VideoContent");
  Get(j, "size", v.size);
}

void to_json(Json& j, const FileContent& v) {
  j = Json::object();
  PutStr(j, "name", v.name);
  PutStr(j, "mime_type", v.mime_type);
  j["size"] = v.size;
  if (v.artifact) j["artifact"] = *v.artifact;
  PutStr(j, "url", v.url);
  PutBytes(j, "data", v.data);
}

void from_json(const Json& j, FileContent& v) {
  jsonutil::RequireObject(j, "FileContent");
  Get(j, "name", v.name);
  Get(j, "mime_type", v.mime_type);
  Get(j, "size", v.size);
  Get(j, "artifact", v.artifact);
  Get(j, "url", v.url);
  GetBytes(j, "data", v.data);
}

void to_json(Json& j, const ReasoningContent& v) {
  j = Json::object();
  PutStr(j, "summary", v.summary);
  if (!v.opaque_state.Empty()) j["opaque_state"] = jsonutil::Raw(v.opaque_state);
}

void from_json(const Json& j, ReasoningContent& v) {
  jsonutil::RequireObject(j, "ReasoningContent");
  Get(j, "summary", v.summary);
  GetRaw(j, "opaque_state", v.opaque_state);
}

void to_json(Json& j, const ToolCallContent& v) {
  j = Json{{"id", v.id},
           {"name", v.name},
           {"arguments", jsonutil::Raw(v.arguments)},
           {"index", v.index}};
}

void from_json(const Json& j, ToolCallContent& v) {
  jsonutil::RequireObject(j, "ToolCallContent");
  Get(j, "id", v.id);
  Get(j, "name", v.name);
  GetRaw(j, "arguments", v.arguments);
  Get(j, "index", v.index);
}

void to_json(Json& j, const ToolResultContent& v) {
  j = Json{{"tool_call_id", v.tool_call_id}, {"name", v.name}};
  if (!v.content.empty()) j["content"] = v.content;
  j["is_error"] = v.is_error;
  if (v.artifact) j["artifact"] = *v.artifact;
  j["call_index"] = v.call_index;
  if (v.duration_ms != 0) j["duration_ms"] = v.duration_ms;
  if (v.presentation) j["presentation"] = *v.presentation;
}

void from_json(const Json& j, ToolResultContent& v) {
  jsonutil::RequireObject(j, "ToolResultContent");
  Get(j, "tool_call_id", v.tool_call_id);
  Get(j, "name", v.name);
  Get(j, "content", v.content);
  Get(j, "is_error", v.is_error);
  Get(j, "artifact", v.artifact);
  Get(j, "call_index", v.call_index);
  Get(j, "duration_ms", v.duration_ms);
  Get(j, "presentation", v.presentation);
}

void to_json(Json& j, const Content& v) {
  j = Json{{"type", v.type}};
  if (!v.cache_hint.Empty()) j["cache_hint"] = v.cache_hint;
  if (v.text) j["text"] = *v.text;
  if (v.image) j["image"] = *v.image;
  if (v.video) j["video"] = *v.video;
  if (v.audio) j["audio"] = *v.audio;
  if (v.reasoning) j["reasoning"] = *v.reasoning;
  if (v.tool_call) j["tool_call"] = *v.tool_call;
  if (v.tool_result) j["tool_result"] = *v.tool_result;
  if (v.file) j["file"] = *v.file;
  if (!v.provider_metadata.empty()) j["provider_metadata"] = jsonutil::RawMap(v.provider_metadata);
}

void from_json(const Json& j, Content& v) {
  jsonutil::RequireObject(j, "Content");
  Get(j, "type", v.type);
  Get(j, "cache_hint", v.cache_hint);
  Get(j, "text", v.text);
  Get(j, "image", v.image);
  Get(j, "video", v.video);
  Get(j, "audio", v.audio);
  Get(j, "reasoning", v.reasoning);
  Get(j, "tool_call", v.tool_call);
  Get(j, "tool_result", v.tool_result);
  Get(j, "file", v.file);
  jsonutil::GetRawMap(j, "provider_metadata", v.provider_metadata);
}

void to_json(Json& j, const Message& v) {
  j = Json{{"id", v.id}, {"role", v.role}, {"content", v.content}};
  j["created_at"] = jsonutil::TimeText(v.created_at);
  if (v.transient) j["transient"] = true;
  if (!v.provider_metadata.empty()) j["provider_metadata"] = jsonutil::RawMap(v.provider_metadata);
}

void from_json(const Json& j, Message& v) {
  jsonutil::RequireObject(j, "Message");
  Get(j, "id", v.id);
  Get(j, "role", v.role);
  Get(j, "content", v.content);
  GetTime(j, "created_at", v.created_at);
  Get(j, "transient", v.transient);
  jsonutil::GetRawMap(j, "provider_metadata", v.provider_metadata);
}

void to_json(Json& j, const AssistantMessage& v) {
  to_json(j, static_cast<const Message&>(v));
  j["stop_reason"] = v.stop_reason;
  if (v.usage) j["usage"] = *v.usage;
}

void from_json(const Json& j, AssistantMessage& v) {
  from_json(j, static_cast<Message&>(v));
  Get(j, "stop_reason", v.stop_reason);
  Get(j, "usage", v.usage);
}

namespace {

using jsonutil::Plain;
using jsonutil::PlainBy;
using jsonutil::PlainTime;
using jsonutil::ReadPlainHeld;
using jsonutil::ReadPlainNullOnly;

bool ReadContents(std::string_view value, std::vector<Content>& out);

bool ReadText(std::string_view value, TextContent& v) {
  return jsonutil::ReadPlainFields(value, {Plain("text", v.text)});
}

bool ReadReasoning(std::string_view value, ReasoningContent& v) {
  return jsonutil::ReadPlainFields(
      value, {Plain("summary", v.summary), Plain("opaque_state", v.opaque_state)});
}

bool ReadToolCall(std::string_view value, ToolCallContent& v) {
  return jsonutil::ReadPlainFields(
      value, {Plain("id", v.id), Plain("name", v.name), Plain("arguments", v.arguments),
              Plain("index", v.index)});
}

bool ReadArtifact(std::string_view value, ArtifactRef& v) {
  return jsonutil::ReadPlainFields(
      value, {Plain("id", v.id), Plain("media_type", v.media_type), Plain("size", v.size),
              Plain("sha256", v.sha256), Plain("name", v.name), Plain("path", v.path)});
}

bool ReadToolResult(std::string_view value, ToolResultContent& v) {
  return jsonutil::ReadPlainFields(
      value,
      {Plain("tool_call_id", v.tool_call_id), Plain("name", v.name),
       PlainBy<ReadContents>("content", v.content), Plain("is_error", v.is_error),
       PlainBy<ReadPlainHeld<ReadArtifact, ArtifactRef, std::optional>>("artifact", v.artifact),
       Plain("call_index", v.call_index), Plain("duration_ms", v.duration_ms),
       PlainBy<ReadPlainNullOnly<std::optional<Presentation>>>("presentation", v.presentation)});
}

bool ReadContent(std::string_view value, Content& v) {
  return jsonutil::ReadPlainFields(
      value,
      {Plain("type", v.type), Plain("cache_hint", v.cache_hint),
       PlainBy<ReadPlainHeld<ReadText, TextContent, base::Cow>>("text", v.text),
       PlainBy<ReadPlainNullOnly<base::Cow<ImageContent>>>("image", v.image),
       PlainBy<ReadPlainNullOnly<base::Cow<VideoContent>>>("video", v.video),
       PlainBy<ReadPlainNullOnly<base::Cow<AudioContent>>>("audio", v.audio),
       PlainBy<ReadPlainHeld<ReadReasoning, ReasoningContent, base::Cow>>("reasoning", v.reasoning),
       PlainBy<ReadPlainHeld<ReadToolCall, ToolCallContent, base::Cow>>("tool_call", v.tool_call),
       PlainBy<ReadPlainHeld<ReadToolResult, ToolResultContent, base::Cow>>("tool_result",
                                                                            v.tool_result),
       PlainBy<ReadPlainNullOnly<base::Cow<FileContent>>>("file", v.file),
       Plain("provider_metadata", v.provider_metadata)});
}

// A list replaces the field whole, as the library's reading of an array does; null leaves it.
bool ReadContents(std::string_view value, std::vector<Content>& out) {
  if (value == "null") return true;
  std::vector<Content> list;
  base::JsonElementScanner scan(value);
  std::string_view item;
  while (scan.Next(&item)) {
    if (!ReadContent(item, list.emplace_back())) return false;
  }
  if (!scan.AtEnd()) return false;
  out = std::move(list);
  return true;
}

bool ReadMessage(std::string_view text, Message& v) {
  return jsonutil::ReadPlainFields(
      text, {Plain("id", v.id), Plain("role", v.role), PlainBy<ReadContents>("content", v.content),
             PlainTime("created_at", v.created_at), Plain("transient", v.transient),
             Plain("provider_metadata", v.provider_metadata)});
}

}  // namespace

std::optional<Message> MessageFromStrictObject(std::string_view text) {
  return jsonutil::ReadPlainRecord<ReadMessage, Message>(text);
}

}  // namespace oru::foundation::standard
