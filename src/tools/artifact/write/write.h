// WriteArtifact: stores content in the session's artifact store and returns its id.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "foundation/standard/tool.h"
#include "tools/context.h"
#include "tools/readkit/readkit.h"

namespace oru::tools::artifact::write {

namespace sd = foundation::standard;

struct Args {
  std::string name;
  std::string content;
  std::string media_type;
  std::string encoding;
  template <typename V>
  static void Fields(V& v, Args& a) {
    v("name", a.name, {.description = "A descriptive label for the artifact"});
    v("content", a.content, {.description = "Artifact content"});
    v("media_type", a.media_type,
      {.description = "MIME type (default text/plain)", .optional = true});
    v("encoding", a.encoding,
      {.description = "plain (default) or base64", .values = "plain,base64", .optional = true});
  }
};

// Writes into one store (possibly none).
class Writer {
 public:
  explicit Writer(std::shared_ptr<sd::ArtifactStore> store) : store_(std::move(store)) {}
  base::Result<sd::ArtifactRef> Write(const base::Context& ctx, std::string_view name,
                                      std::string_view content, std::string_view media_type,
                                      std::string_view encoding);

 private:
  std::shared_ptr<sd::ArtifactStore> store_;
};

struct Written {
  std::string text;
  sd::ArtifactRef ref;
};

class Core {
 public:
  explicit Core(ToolContext tctx) : tctx_(std::move(tctx)) {}
  base::Result<Written> Write(const base::Context& ctx, const readkit::Call& call,
                              const Args& args);

 private:
  ToolContext tctx_;
};

class Tool : public sd::Tool, public sd::ModelAwareTool, public Rebindable {
 public:
  explicit Tool(ToolContext tctx) : tctx_(std::move(tctx)) {}
  sd::ToolDefinition Definition() const override;
  sd::ToolDefinition DefinitionForModel(const sd::Model&) const override { return Definition(); }
  base::Result<sd::ToolResult> Execute(const base::Context& ctx,
                                       const sd::ToolRequest& request) override;
  std::shared_ptr<sd::Tool> Rebind(const ToolContext& tctx) const override {
    return std::make_shared<Tool>(tctx);
  }

 private:
  ToolContext tctx_;
};

std::shared_ptr<Tool> New(ToolContext tctx);

}  // namespace oru::tools::artifact::write
