/*
 * Answers read-only questions about a workspace's code index. Execute checks that the code surface
 * is on, decodes and trims the arguments, validates them for the chosen operation, and only then
 * asks the stored factory for a querier and wraps its report as a read result. Failures on the way
 * go through one helper that shares the start time taken on entry. Rebind carries the factory over
 * to a tool with another context.
 */
#include "tools/code/graph/graph.h"

#include "base/utf8.h"
#include "tools/arguments.h"
#include "tools/readkit/readkit.h"

namespace oru::tools::code::graph {

std::shared_ptr<Tool> New(ToolContext tctx, QuerierFor querier) {
  return std::make_shared<Tool>(std::move(tctx), std::move(querier));
}

std::shared_ptr<sd::Tool> Tool::Rebind(const ToolContext& tctx) const {
  return std::make_shared<Tool>(tctx, querier_);
}

sd::ToolDefinition Tool::Definition() const {
  auto d = readkit::ReadOnlyDefinition(
      "CodeGraph",
      "Queries the workspace code index for symbols, callers, callees, impact, file symbols, "
      "children, tests, implements, hubs, packages, a call path, the symbol at a line, or status.",
      GenerateSchemaJSON<Args>(), tctx_);
  d.defer = true;
  return d;
}

// Expects values that Execute has already trimmed and the operation in lower case, so a target
// made of spaces arrives empty and is refused. The limit is not checked here.
base::Result<void> validate(std::string_view operation, std::string_view target,
                            std::string_view path, int64_t line, std::string_view from,
                            std::string_view to) {
  if (operation == "at") {
    // Lines count from 1, so a line of 0 is refused along with negative ones.
    if (path.empty() || line <= 0) return base::Error::New("path and a positive line are required");
    return base::Ok();
  }
  if (operation == "file") {
    if (path.empty()) return RequiredArg("path");
    return base::Ok();
  }
  if (operation == "path") {
    if (from.empty() || to.empty()) return base::Error::New("from and to are required");
    return base::Ok();
  }
  for (std::string_view op : {"search", "explore", "callers", "callees", "impact", "children",
                              "tests", "implements"}) {
    if (operation == op) {
      if (target.empty()) return RequiredArg("target");
      return base::Ok();
    }
  }
  // These need no arguments. A name that gets past this line is unknown, and the error lists the
  // valid ones.
  if (operation == "hubs" || operation == "packages" || operation == "status") return base::Ok();
  return base::Error::New(
      "operation must be search, explore, callers, callees, impact, file, at, children, tests, "
      "implements, hubs, packages, path, or status");
}

base::Result<sd::ToolResult> Tool::Execute(const base::Context& ctx,
                                           const sd::ToolRequest& request) {
  auto start = readkit::Clock::now();
  auto fail = [&](const base::Error& err) { return readkit::Failure(start, err, request); };
  if (!tctx_.code_enabled) {
    return fail(base::Error::New(
        "the code surface is unavailable in this workspace (not a Git working tree)"));
  }
  auto args = DecodeReadArguments<Args>(request.arguments.Bytes(), {"uri"});
  if (!args) return fail(args.error());
  graph::Query q;
  // " Callers " becomes callers, and a blank operation becomes status, so a call without arguments
  // is valid. The other text fields are trimmed but keep their case.
  q.operation = base::utf8::Lower(base::utf8::TrimSpace(args->operation));
  if (q.operation.empty()) q.operation = "status";
  q.target = std::string(base::utf8::TrimSpace(args->target));
  q.path = std::string(base::utf8::TrimSpace(args->path));
  q.from = std::string(base::utf8::TrimSpace(args->from));
  q.to = std::string(base::utf8::TrimSpace(args->to));
  q.line = args->line;
  q.limit = args->limit;
  if (auto bad = validate(q.operation, q.target, q.path, q.line, q.from, q.to); !bad) {
    return fail(bad.error());
  }
  // Comes after validation, so a malformed call does not ask for a querier. An empty factory and a
  // factory that returns null end in the same error.
  std::shared_ptr<Querier> querier = querier_ ? querier_(tctx_.work_dir) : nullptr;
  if (!querier) return fail(base::Error::New("the code graph is unavailable in this workspace"));
  auto report = querier->Query(ctx, q);
  if (!report) return fail(report.error());
  readkit::Result r;
  r.source = "code-graph";
  r.kind = "text";
  r.mime_type = "text/plain; charset=utf-8";
  r.content.push_back(sd::NewTextContent(base::ToValidUtf8(*report)));
  r.eof = true;
  return readkit::Complete(ctx, tctx_, request, start, r, false, "");
}

}  // namespace oru::tools::code::graph
