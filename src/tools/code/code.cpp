/*
 * Holds what the code tools have in common: the check that turns a call down when the code surface
 * is off, and the wrapping of a plain-text report as a read result.
 */
#include "tools/code/code.h"

#include "base/utf8.h"

namespace oru::tools::code {

base::Result<void> RequireCodeSurface(const ToolContext& tctx) {
  if (tctx.code_enabled) return base::Ok();
  return base::Error::New(
      "the code surface is unavailable in this workspace (not a Git working tree)");
}

readkit::Result TextResult(std::string source, std::string text, int64_t size) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  readkit::Result r;
  r.source = std::move(source);
  r.kind = "text";
  r.mime_type = "text/plain; charset=utf-8";
  r.content.push_back(foundation::standard::NewTextContent(base::ToValidUtf8(text)));
  // The caller's number is stored as given, not recounted after the text was trimmed and repaired.
  r.metadata.size = size;
  r.eof = true;
  return r;
}

}  // namespace oru::tools::code
