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

sd::ToolDefinition DeferredStateWriterDefinition(std::string name, std::string description,
                                                 std::string parameters) {
  sd::ToolDefinition d;
  d.id = sd::ToolID(name);
  d.name = std::move(name);
  d.description = std::move(description);
  d.parameters = base::RawJson::Unchecked(std::move(parameters));
  d.source = sd::kToolSourceNative;
  d.defer = true;
  d.effect = sd::kToolEffectIdempotentWrite;
  d.effects = sd::ToolEffectWrite;
  d.idempotency = sd::kToolIdempotencyIdempotent;
  d.risk = sd::kRiskLow;
  d.concurrency = sd::kConcurrencyResourceLocked;
  return d;
}

}  // namespace oru::tools::writekit
