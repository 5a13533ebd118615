#include "tools/search/glob/glob.h"

#include "base/ascii.h"
#include "tools/arguments.h"
#include "tools/fssearch/fssearch.h"
#include "tools/fssearch/toolargs.h"
#include "tools/fssearch/toolbind.h"
#include "tools/read_errors.h"

namespace oru::tools::search::glob {

std::shared_ptr<Tool> New(ToolContext tctx, std::shared_ptr<SessionArtifactResolver> resolver,
                          std::string root) {
  return std::make_shared<Tool>(std::move(tctx), std::move(resolver), std::move(root));
}

std::shared_ptr<sd::Tool> Tool::Rebind(const ToolContext& tctx) const {
  return std::make_shared<Tool>(tctx, resolver_, root_);
}

sd::ToolDefinition Tool::Definition() const {
  sd::ToolDefinition d;
  d.id = sd::ToolID("Glob");
  d.name = "Glob";
  d.description =
      "Finds files by glob pattern, for example **/*.go or src/**/*.ts. Returns matching paths, "
      "newest first. Prefer this over running find through Bash.";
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

base::Result<readkit::Result> Tool::Search(const base::Context& ctx, std::string_view pattern,
                                           std::string_view path, int64_t limit, int64_t offset,
                                           const readkit::Call& call) const {
  std::string workspace(base::ascii::TrimSpace(call.workspace));
  if (workspace.empty()) workspace = root_;
  std::string target(base::ascii::TrimSpace(path));
  if (target.empty()) target = workspace;
  auto resolved = tctx_.InWorkspace(workspace).ResolveReadPath(ctx, target);
  if (!resolved) return base::Errorf("{}: {}", ErrResourceNotFound(), resolved.error());
  fssearch::GlobOptions o;
  o.root = *resolved;
  o.work_dir = workspace;
  o.pattern = std::string(pattern);
  o.limit = fssearch::ToolPageSize(limit);
  o.offset = offset;
  o.sort = "mtime";
  o.sink = fssearch::SessionSink(ctx, resolver_, call);
  o.spill_name = "glob-results";
  o.sandbox = fssearch::SandboxFor(ctx, tctx_);
  o.engine = fssearch::ParseEngine(tctx_.search_engine);
  o.readable = fssearch::ReadFilterFor(ctx, tctx_, o.root);
  auto page = fssearch::Glob(ctx, o);
  if (!page) return base::Errorf("{}: {}", ErrInvalidReadArguments(), page.error());
  return fssearch::PageResult(*page, pattern);
}

base::Result<sd::ToolResult> Tool::Execute(const base::Context& ctx,
                                           const sd::ToolRequest& request) {
  auto start = readkit::Clock::now();
  auto args = fssearch::DecodeSearchArgs<Args>(request.arguments.Bytes());
  if (!args) return readkit::Failure(start, args.error(), request);
  auto call = readkit::CallFor(ctx, tctx_, request);
  auto result = Search(ctx, args->pattern, args->path, args->limit, args->offset, call);
  if (!result) return readkit::Failure(start, result.error(), request);
  return readkit::Complete(ctx, tctx_, request, start, *result, false, "");
}

}  // namespace oru::tools::search::glob
