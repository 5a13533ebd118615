// PresentFiles: the model declares the files a turn delivers; they are recorded in the session
// as deliverables for the user to open.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/standard/session.h"
#include "foundation/standard/tool.h"
#include "tools/context.h"

namespace oru::tools::present::files {

namespace sd = foundation::standard;

inline constexpr size_t kMaxFiles = 8;

struct File {
  std::string path;
  std::string description;
  template <typename V>
  static void Fields(V& v, File& f) {
    v("path", f.path, {.description = "Path to an existing file"});
    v("description", f.description, {.description = "What the file is", .optional = true});
  }
};

struct Args {
  std::vector<File> files;
  template <typename V>
  static void Fields(V& v, Args& a) {
    v("files", a.files, {.description = "Files for the user to open"});
  }
};

// Presents a list through the deliverables port, relative paths taken against the work folder.
class Writer {
 public:
  explicit Writer(const ToolContext& tctx) : tctx_(tctx) {}
  base::Result<std::string> Present(const base::Context& ctx, const sd::SessionID& session,
                                    const sd::TurnID& turn,
                                    const std::vector<sd::Deliverable>& items) const;

 private:
  base::Result<void> check(const base::Context& ctx,
                           const std::vector<sd::Deliverable>& items) const;
  const ToolContext& tctx_;
};

class Tool : public sd::Tool, public sd::ModelAwareTool, public Rebindable {
 public:
  explicit Tool(ToolContext tctx) : tctx_(std::move(tctx)) {}
  sd::ToolDefinition Definition() const override;
  sd::ToolDefinition DefinitionForModel(const sd::Model&) const override { return Definition(); }
  base::Result<sd::ToolResult> Execute(const base::Context& ctx,
                                       const sd::ToolRequest& request) override;
  std::shared_ptr<sd::Tool> Rebind(const ToolContext& tctx) const override;

 private:
  ToolContext tctx_;
};

// Registered only when tctx has a deliverables port.
std::shared_ptr<Tool> New(ToolContext tctx);

}  // namespace oru::tools::present::files
