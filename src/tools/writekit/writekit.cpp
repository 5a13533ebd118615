#include "tools/writekit/writekit.h"

#include "base/utf8.h"

namespace oru::tools::writekit {

sd::ToolResult Complete(readkit::Clock::time_point start, const ToolContext& tctx,
                        const sd::ToolRequest& request, std::string_view text,
                        std::optional<sd::ArtifactRef> artifact,
                        std::optional<sd::ProcessStateTransition> transition) {
  sd::ToolResult out = readkit::Envelope(request, start);
  out.content = {sd::NewTextContent(base::ToValidUtf8(tctx.RedactString(text)))};
  out.artifact = std::move(artifact);
  out.process_transition = std::move(transition);
  return out;
}

sd::ToolResult Failure(readkit::Clock::time_point start, const base::Error& err,
                       const ToolContext& tctx, const sd::ToolRequest& request) {
  sd::ToolResult out = readkit::Envelope(request, start);
  out.is_error = true;
  out.content = {
      sd::NewTextContent(base::ToValidUtf8("Tool error: " + tctx.RedactString(err.Message())))};
  return out;
}

}  // namespace oru::tools::writekit
