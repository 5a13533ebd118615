// ReadArtifact: reads back spilled output, moved-out media and written artifacts by id.
#pragma once

#include <memory>
#include <string>

#include "foundation/standard/tool.h"
#include "tools/context.h"
#include "tools/readkit/readkit.h"

namespace oru::tools::artifact::read {

namespace sd = foundation::standard;

inline constexpr int64_t kDefaultWindow = 52428800;
inline constexpr int64_t kUnlimitedTextShown = 32768;
inline constexpr int64_t kImageLimit = 10485760;

struct Args {
  std::string artifact_id;
  int64_t offset = 0;
  int64_t limit = 0;
  template <typename V>
  static void Fields(V& v, Args& a) {
    v("artifact_id", a.artifact_id,
      {.description =
           "Artifact handle, for example art_... (the artifact_id a tool result returned)"});
    v("offset", a.offset,
      {.description = "Byte offset into the artifact (optional)", .optional = true});
    v("limit", a.limit, {.description = "Maximum bytes to read (optional)", .optional = true});
  }
};

class Core {
 public:
  explicit Core(std::shared_ptr<SessionArtifactResolver> resolver)
      : resolver_(std::move(resolver)) {}
  base::Result<readkit::Result> Read(const base::Context& ctx, std::string_view id, int64_t offset,
                                     int64_t limit, const readkit::Call& call);

 private:
  std::shared_ptr<SessionArtifactResolver> resolver_;
};

class Tool : public sd::Tool, public sd::ModelAwareTool, public Rebindable {
 public:
  Tool(ToolContext tctx, std::shared_ptr<SessionArtifactResolver> resolver)
      : tctx_(std::move(tctx)), resolver_(std::move(resolver)) {}
  sd::ToolDefinition Definition() const override;
  sd::ToolDefinition DefinitionForModel(const sd::Model&) const override { return Definition(); }
  base::Result<sd::ToolResult> Execute(const base::Context& ctx,
                                       const sd::ToolRequest& request) override;
  std::shared_ptr<sd::Tool> Rebind(const ToolContext& tctx) const override;

 private:
  ToolContext tctx_;
  std::shared_ptr<SessionArtifactResolver> resolver_;
};

std::shared_ptr<Tool> New(ToolContext tctx, std::shared_ptr<SessionArtifactResolver> resolver);

}  // namespace oru::tools::artifact::read
