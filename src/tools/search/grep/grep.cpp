#include "tools/search/grep/grep.h"

#include "base/ascii.h"
#include "tools/arguments.h"
#include "tools/fssearch/fssearch.h"
#include "tools/fssearch/toolargs.h"
#include "tools/fssearch/toolbind.h"
#include "tools/read_errors.h"

namespace oru::tools::search::grep {

std::shared_ptr<Tool> New(ToolContext tctx, std::shared_ptr<SessionArtifactResolver> resolver,
                          std::string root) {
  return std::make_shared<Tool>(std::move(tctx), std::move(resolver), std::move(root));
}

std::shared_ptr<sd::Tool> Tool::Rebind(const ToolContext& tctx) const {
  return std::make_shared<Tool>(tctx, resolver_, root_);
}

sd::ToolDefinition Tool::Definition() const {
  sd::ToolDefinition d;
  d.id = sd::ToolID("Grep");
  d.name = "Grep";
  d.description =
      "Searches file contents with a regular expression (ripgrep syntax). Filter by glob or "
      "language type. Show context lines. Match across lines. Choose content, "
      "files_with_matches, or count output. Prefer this over grep through Bash.";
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

base::Result<readkit::Result> Tool::Search(const base::Context& ctx, const readkit::Call& call,
                                           const Args& args) const {
  std::string workspace(base::ascii::TrimSpace(call.workspace));
  if (workspace.empty()) workspace = root_;
  std::string target(base::ascii::TrimSpace(args.path));
  if (target.empty()) target = workspace;
  auto resolved = tctx_.InWorkspace(workspace).ResolveReadPath(ctx, target);
  if (!resolved) return base::Errorf("{}: {}", ErrResourceNotFound(), resolved.error());
  std::string mode = base::ascii::Lower(base::ascii::TrimSpace(args.output_mode));
  fssearch::GrepOptions o;
  o.root = *resolved;
  o.work_dir = workspace;
  o.pattern = args.pattern;
  o.glob = args.glob;
  o.case_sensitive = args.case_sensitive;
  o.limit = fssearch::ToolPageSize(args.limit);
  o.offset = args.offset;
  o.before = args.before;
  o.after = args.after;
  o.context = args.context;
  o.multiline = args.multiline;
  o.file_type = args.type;
  o.files_only = mode == "files" || mode == "files_with_matches";
  o.count = mode == "count";
  o.sink = fssearch::SessionSink(ctx, resolver_, call);
  o.spill_name = "grep-results";
  o.sandbox = fssearch::SandboxFor(ctx, tctx_);
  o.engine = fssearch::ParseEngine(tctx_.search_engine);
  o.readable = fssearch::ReadFilterFor(ctx, tctx_, o.root);
  auto page = fssearch::Grep(ctx, o);
  if (!page) return base::Errorf("{}: {}", ErrInvalidReadArguments(), page.error());
  return fssearch::PageResult(*page, args.pattern);
}

base::Result<sd::ToolResult> Tool::Execute(const base::Context& ctx,
                                           const sd::ToolRequest& request) {
  auto start = readkit::Clock::now();
  auto args = fssearch::DecodeSearchArgs<Args>(request.arguments.Bytes());
  if (!args) return readkit::Failure(start, args.error(), request);
  auto call = readkit::CallFor(ctx, tctx_, request);
  auto result = Search(ctx, call, *args);
  if (!result) return readkit::Failure(start, result.error(), request);
  return readkit::Complete(ctx, tctx_, request, start, *result, false, "");
}

}  // namespace oru::tools::search::grep
