#include "tools/git/changes/changes.h"

#include "tools/arguments.h"
#include "tools/git/changes/reader.h"
#include "tools/readkit/readkit.h"

namespace oru::tools::git::changes {

std::shared_ptr<Tool> New(ToolContext tctx) { return std::make_shared<Tool>(std::move(tctx)); }

std::shared_ptr<sd::Tool> Tool::Rebind(const ToolContext& tctx) const {
  return std::make_shared<Tool>(tctx);
}

sd::ToolDefinition Tool::Definition() const {
  sd::ToolDefinition d;
  d.id = sd::ToolID("Changes");
  d.name = "Changes";
  d.description =
      "Reads how the working tree differs from HEAD. Call with no path for the changed-file list. "
      "Call with a path for the diff of that file.";
  d.parameters = base::RawJson::Unchecked(GenerateSchemaJSON<Args>());
  d.source = sd::kToolSourceNative;
  d.always_load = true;
  d.effect = sd::kToolEffectReadOnly;
  d.effects = sd::ToolEffectRead;
  d.idempotency = sd::kToolIdempotencyPure;
  d.output.inline_limit = tctx_.artifact_inline_limit;
  d.risk = sd::kRiskLow;
  d.concurrency = sd::kConcurrencyParallel;
  return d;
}

base::Result<sd::ToolResult> Tool::Execute(const base::Context& ctx,
                                           const sd::ToolRequest& request) {
  auto start = readkit::Clock::now();
  const std::string& raw = request.arguments.Bytes();
  if (auto aliases = RejectAliases(raw, {"uri"}); !aliases) {
    return readkit::Failure(start, aliases.error(), request);
  }
  auto args = DecodeArguments<Args>(raw);
  if (!args) {
    return readkit::Failure(start, base::Errorf("invalid arguments JSON: {}", args.error()),
                            request);
  }
  auto call = readkit::CallFor(ctx, tctx_, request);
  auto result = Core(tctx_).Read(ctx, args->path, call);
  if (!result) return readkit::Failure(start, result.error(), request);
  return readkit::Complete(ctx, tctx_, request, start, *result, false, "");
}

}  // namespace oru::tools::git::changes
