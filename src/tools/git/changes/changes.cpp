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
  auto d = readkit::ReadOnlyDefinition(
      "Changes",
      "Reads how the working tree differs from HEAD. Call with no path for the changed-file list. "
      "Call with a path for the diff of that file.",
      GenerateSchemaJSON<Args>(), tctx_);
  d.always_load = true;
  return d;
}

base::Result<sd::ToolResult> Tool::Execute(const base::Context& ctx,
                                           const sd::ToolRequest& request) {
  auto start = readkit::Clock::now();
  auto args = DecodeReadArguments<Args>(request.arguments.Bytes(), {"uri"});
  if (!args) return readkit::Failure(start, args.error(), request);
  auto call = readkit::CallFor(ctx, tctx_, request);
  auto result = Core(tctx_).Read(ctx, args->path, call);
  if (!result) return readkit::Failure(start, result.error(), request);
  return readkit::Complete(ctx, tctx_, request, start, *result, false, "");
}

}  // namespace oru::tools::git::changes
