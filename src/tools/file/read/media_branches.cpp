// The branches of Read for images and notebooks.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/utf8.h"
#include "foundation/orupath/path.h"
#include "tools/file/read/read.h"
#include "tools/imaging/imaging.h"
#include "tools/modelcap/modelcap.h"
#include "tools/read_errors.h"

namespace oru::tools::file::read {

base::Result<readkit::Result> Core::readImage(const base::Context& ctx, const std::string& trimmed,
                                              std::string_view bytes, const readkit::Call& call,
                                              const std::string& media_type) const {
  if (!call.capabilities.Supports(modelcap::kImage)) {
    return base::Errorf("{}: current model does not support image input", ErrUnsupportedModality());
  }
  int64_t size = static_cast<int64_t>(bytes.size());
  if (size > kMaxImageBytes) {
    return base::Errorf("{}: image size {} exceeds limit {}", ErrResourceTooLarge(), size,
                        kMaxImageBytes);
  }
  readkit::Result r;
  r.source = trimmed;
  r.kind = "image";
  auto prepared = imaging::Process(bytes, media_type, tctx_.AutoResizeEnabled());
  if (!prepared) {
    r.content.push_back(sd::NewTextContent(
        base::ToValidUtf8(fmt::format("{}\n[Image omitted: {}]", trimmed, prepared.error()))));
    return r;
  }
  std::optional<sd::ArtifactRef> artifact;
  if (tctx_.artifact_resolver && !call.session_id.Empty()) {
    if (auto store = tctx_.artifact_resolver->ArtifactsForSession(ctx, call.session_id);
        store && *store) {
      if (auto ref = (*store)->PutArtifact(ctx, foundation::orupath::Base(trimmed),
                                           prepared->media_type, prepared->data)) {
        artifact = *ref;
      }
    }
  }
  std::string caption = trimmed + "\nRead image file [" + prepared->media_type + "]";
  for (const auto& note : prepared->notes) caption += "\n" + note;
  r.mime_type = prepared->media_type;
  r.metadata.size = static_cast<int64_t>(prepared->data.size());
  r.metadata.attributes["artifact_id"] = artifact ? artifact->id.String() : "";
  r.content.push_back(sd::NewTextContent(base::ToValidUtf8(caption)));
  r.content.push_back(sd::NewImageContent(prepared->media_type, std::move(prepared->data), artifact));
  return r;
}

namespace {

using nlohmann::json;

// A string, or an array of strings joined; anything else is empty.
std::string RawText(const json* value) {
  if (!value) return "";
  if (value->is_string()) return value->get<std::string>();
  std::string out;
  if (value->is_array()) {
    for (const auto& part : *value) {
      if (!part.is_string()) return "";
      out += part.get<std::string>();
    }
  }
  return out;
}

const json* Member(const json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// The shapes a notebook's decoding insists on; a member of another kind fails it.
bool StringOrAbsent(const json* v) { return !v || v->is_string(); }
bool ObjectOrNull(const json& v) { return v.is_object() || v.is_null(); }

void AppendShown(std::string& out, const std::string& text) {
  if (base::utf8::TrimSpace(text).empty()) return;
  out += "output:\n" + text;
  if (!text.ends_with('\n')) out += '\n';
}

// One output, or false when it does not decode as one.
bool RenderOutput(const json& output, bool images, int& image_count, std::string& out,
                  std::vector<sd::Content>& parts) {
  if (!ObjectOrNull(output)) return false;
  if (output.is_null()) return true;
  const json* type = Member(output, "output_type");
  const json* ename = Member(output, "ename");
  const json* evalue = Member(output, "evalue");
  const json* traceback = Member(output, "traceback");
  const json* data = Member(output, "data");
  if (!StringOrAbsent(type) || !StringOrAbsent(ename) || !StringOrAbsent(evalue)) return false;
  if (traceback && !traceback->is_array()) return false;
  if (traceback) {
    for (const auto& line : *traceback) {
      if (!line.is_string() && !line.is_null()) return false;
    }
  }
  if (data && !data->is_object()) return false;
  std::string kind = type ? type->get<std::string>() : "";
  std::string text;
  if (kind == "error") {
    text = fmt::format("error: {}: {}\n", ename ? ename->get<std::string>() : "",
                       evalue ? evalue->get<std::string>() : "");
    if (traceback) {
      for (const auto& line : *traceback) text += (line.is_string() ? line.get<std::string>() : "") + "\n";
    }
    out += text;
    return true;
  }
  if (kind == "stream") {
    AppendShown(out, RawText(Member(output, "text")));
    return true;
  }
  if (!data) return true;
  AppendShown(out, RawText(Member(*data, "text/plain")));
  std::string png = RawText(Member(*data, "image/png"));
  if (images && !png.empty()) {
    auto decoded = base::Base64Decode(base::ascii::TrimSpace(png));
    if (decoded) {
      ++image_count;
      out += fmt::format("output: [image/png #{}, {} bytes]\n", image_count, decoded->size());
      parts.push_back(sd::NewImageContent("image/png", std::move(*decoded), std::nullopt));
    }
  }
  return true;
}

}  // namespace

base::Result<NotebookRendering> renderNotebook(std::string_view bytes, std::string_view trimmed,
                                               int64_t offset, int64_t limit, bool images) {
  auto doc = base::ParseJson(bytes);
  if (!doc) return doc.error();
  auto bad = [] { return base::Error::New("json: not a notebook"); };
  if (!ObjectOrNull(*doc)) return bad();
  const json* cells = doc->is_object() ? Member(*doc, "cells") : nullptr;
  if (cells && !cells->is_array()) return bad();
  std::vector<const json*> list;
  if (cells) {
    for (const auto& cell : *cells) {
      if (!ObjectOrNull(cell)) return bad();
      if (cell.is_object()) {
        if (!StringOrAbsent(Member(cell, "cell_type"))) return bad();
        const json* outputs = Member(cell, "outputs");
        if (outputs && !outputs->is_array()) return bad();
      }
      list.push_back(&cell);
    }
  }
  int64_t n = static_cast<int64_t>(list.size());
  int64_t first = offset < 2 ? 0 : std::min(offset - 1, n);
  int64_t end = (limit > 0 && first + limit < n) ? first + limit : n;
  NotebookRendering r;
  r.text = fmt::format("Notebook: {} cells (showing {}-{})\n", n, first + 1, end);
  int image_count = 0;
  static const json kEmpty = json::object();
  for (int64_t i = first; i < end; ++i) {
    const json& cell = list[static_cast<size_t>(i)]->is_object() ? *list[static_cast<size_t>(i)]
                                                                 : kEmpty;
    const json* type = Member(cell, "cell_type");
    r.text += fmt::format("\n[{}] {}\n", i, type ? type->get<std::string>() : "");
    std::string source = RawText(Member(cell, "source"));
    if (base::utf8::TrimSpace(source).empty()) {
      r.text += "(empty cell)\n";
    } else {
      r.text += source;
      if (!source.ends_with('\n')) r.text += '\n';
    }
    if (const json* outputs = Member(cell, "outputs")) {
      for (const auto& output : *outputs) {
        std::string piece;
        std::vector<sd::Content> parts;
        int count = image_count;
        if (!RenderOutput(output, images, count, piece, parts)) continue;
        image_count = count;
        r.text += piece;
        for (auto& p : parts) r.images.push_back(std::move(p));
      }
    }
  }
  if (end < n) {
    r.text += fmt::format("\n[more: Read({}, offset={}, limit={})]", base::Quote(trimmed), end + 1,
                          end - first);
  }
  return r;
}

}  // namespace oru::tools::file::read
