#include "foundation/standard/presentation.h"

#include "base/utf8.h"
#include "foundation/standard/json_util.h"

namespace oru::foundation::standard {

bool Presentation::NextIncludes(std::string_view tool) const {
  for (const auto& n : next) {
    if (base::utf8::EqualFold(n.tool, tool)) return true;
  }
  return false;
}

int64_t Presentation::Size() const {
  size_t size = title.size() + subtitle.size();
  for (const auto& line : footer) size += line.size();
  for (const auto& n : next) size += n.tool.size() + n.reason.size();
  for (const auto& b : blocks) {
    size += b.text.size() + b.label.size() + b.language.size() + b.path.size() + b.ref.size();
    for (const auto& item : b.items)
      size += item.text.size() + item.detail.size() + item.ref.size();
    for (const auto& row : b.rows) {
      for (const auto& cell : row) size += cell.size();
    }
  }
  return static_cast<int64_t>(size);
}

using jsonutil::Get;
using jsonutil::Json;

namespace {
using jsonutil::PutStr;
}  // namespace

void to_json(Json& j, const PresentationItem& v) {
  j = Json{{"text", v.text}};
  PutStr(j, "detail", v.detail);
  PutStr(j, "marker", v.marker);
  PutStr(j, "ref", v.ref);
}

void from_json(const Json& j, PresentationItem& v) {
  jsonutil::RequireObject(j, "PresentationItem");
  Get(j, "text", v.text);
  Get(j, "detail", v.detail);
  Get(j, "marker", v.marker);
  Get(j, "ref", v.ref);
}

void to_json(Json& j, const PresentationBlock& v) {
  j = Json{{"kind", v.kind}};
  PutStr(j, "label", v.label);
  PutStr(j, "text", v.text);
  PutStr(j, "language", v.language);
  PutStr(j, "path", v.path);
  if (v.start_line != 0) j["start_line"] = v.start_line;
  if (v.collapsed_lines != 0) j["collapsed_lines"] = v.collapsed_lines;
  if (!v.tone.Empty()) j["tone"] = v.tone;
  if (!v.items.empty()) j["items"] = v.items;
  if (!v.rows.empty()) j["rows"] = v.rows;
  PutStr(j, "ref", v.ref);
}

void from_json(const Json& j, PresentationBlock& v) {
  jsonutil::RequireObject(j, "PresentationBlock");
  Get(j, "kind", v.kind);
  Get(j, "label", v.label);
  Get(j, "text", v.text);
  Get(j, "language", v.language);
  Get(j, "path", v.path);
  Get(j, "start_line", v.start_line);
  Get(j, "collapsed_lines", v.collapsed_lines);
  Get(j, "tone", v.tone);
  Get(j, "items", v.items);
  Get(j, "rows", v.rows);
  Get(j, "ref", v.ref);
}

void to_json(Json& j, const PresentationNext& v) {
  j = Json{{"tool", v.tool}};
  PutStr(j, "reason", v.reason);
}

void from_json(const Json& j, PresentationNext& v) {
  jsonutil::RequireObject(j, "PresentationNext");
  Get(j, "tool", v.tool);
  Get(j, "reason", v.reason);
}

void to_json(Json& j, const Presentation& v) {
  j = Json::object();
  PutStr(j, "title", v.title);
  PutStr(j, "subtitle", v.subtitle);
  if (!v.status.Empty()) j["status"] = v.status;
  if (!v.kind.Empty()) j["kind"] = v.kind;
  if (!v.blocks.empty()) j["blocks"] = v.blocks;
  if (!v.footer.empty()) j["footer"] = v.footer;
  if (!v.next.empty()) j["next"] = v.next;
  if (v.truncated) j["truncated"] = true;
}

void from_json(const Json& j, Presentation& v) {
  jsonutil::RequireObject(j, "Presentation");
  Get(j, "title", v.title);
  Get(j, "subtitle", v.subtitle);
  Get(j, "status", v.status);
  Get(j, "kind", v.kind);
  Get(j, "blocks", v.blocks);
  Get(j, "footer", v.footer);
  Get(j, "next", v.next);
  Get(j, "truncated", v.truncated);
}

}  // namespace oru::foundation::standard
