#include "tools/function_tool.h"

#include "base/utf8.h"
#include "foundation/orupath/path.h"
#include "tools/envelope.h"
#include "tools/spill.h"

namespace oru::tools::function_detail {

sd::ToolDefinition Definition(const FunctionMeta& meta, std::string schema) {
  sd::ToolDefinition def;
  def.id = meta.id;
  def.name = meta.name;
  def.description = meta.description;
  def.parameters = base::RawJson::Unchecked(std::move(schema));
  def.source = sd::kToolSourceNative;
  def.effect = meta.effect.Empty() ? sd::kToolEffectReadOnly : meta.effect;
  if (meta.effects.bits == 0 || meta.idempotency.Empty()) {
    if (def.effect == sd::kToolEffectReadOnly) {
      def.effects = sd::ToolEffectRead;
      def.idempotency = sd::kToolIdempotencyPure;
    } else if (def.effect == sd::kToolEffectIdempotentWrite) {
      def.effects = sd::ToolEffectWrite;
      def.idempotency = sd::kToolIdempotencyIdempotent;
    } else if (def.effect == sd::kToolEffectNonIdempotentWrite) {
      def.effects = sd::ToolEffectWrite;
      def.idempotency = sd::kToolIdempotencyNonIdempotent;
    } else {
      def.effects = meta.effects;
      def.idempotency = sd::kToolIdempotencyUnknown;
    }
  } else {
    def.effects = meta.effects;
    def.idempotency = meta.idempotency;
  }
  def.output = meta.output;
  def.risk = meta.risk.Empty() ? sd::kRiskLow : meta.risk;
  def.concurrency = meta.concurrency.Empty() ? sd::kConcurrencyParallel : meta.concurrency;
  return def;
}

sd::ToolResult ErrorResult(const sd::ToolRequest& request, Clock::time_point start,
                           std::string text) {
  sd::ToolResult r = ResultFor(request, start);
  r.is_error = true;
  r.content.push_back(sd::NewTextContent(base::ToValidUtf8(text)));
  return r;
}

base::Result<ToolContext> CallContext(const base::Context& ctx, const ToolContext& tctx,
                                      const sd::ToolRequest& request) {
  ToolContext copy = tctx;
  if (!copy.artifacts && copy.artifact_resolver && !request.session_id.Empty()) {
    copy.artifacts = ORU_TRY(copy.artifact_resolver->ArtifactsForSession(ctx, request.session_id));
  }
  return copy;
}

base::Result<sd::ToolResult> Finish(const base::Context& ctx, const FunctionMeta& meta,
                                    const ToolContext& call_tctx, const sd::ToolRequest& request,
                                    Clock::time_point start, Output output) {
  sd::ToolResult r = ResultFor(request, start);
  r.metadata = std::move(output.metadata);
  if (static_cast<int64_t>(output.text.size()) > call_tctx.InlineLimit() && call_tctx.artifacts) {
    std::string name = foundation::orupath::Base(meta.id.String()) + "-output";
    auto ref = call_tctx.artifacts->PutArtifact(ctx, name, output.media_type, output.text);
    if (!ref) return base::Errorf("store tool output artifact: {}", ref.error());
    r.content.push_back(sd::NewTextContent(
        base::ToValidUtf8(SpillPreview(output.text, kDefaultPreviewSideBytes, *ref))));
    r.artifact = *ref;
    r.truncated = true;
  } else {
    r.content.push_back(sd::NewTextContent(base::ToValidUtf8(output.text)));
  }
  r.duration_ms = MillisSince(start);
  return r;
}

}  // namespace oru::tools::function_detail
