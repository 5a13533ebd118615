// fix: applies only the syntax repairs the parser verified (insertions of a missing token after
// which the whole file parses cleanly), through the Write tool's checks.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "foundation/standard/tool.h"
#include "tools/context.h"
#include "tools/file/read/syntax.h"

namespace oru::tools::fixfile {

namespace sd = foundation::standard;

inline constexpr int kMaxPasses = 4;
inline constexpr size_t kMaxFixesPerPass = 8;

struct Args {
  std::string path;
  template <typename V>
  static void Fields(V& v, Args& a) {
    v("path", a.path, {.description = "Path of the file with verified syntax problems to repair"});
  }
};

struct Repair {
  std::string bytes;
  int applied = 0;
  int remaining = 0;
};

class Tool : public sd::Tool, public Rebindable {
 public:
  Tool(ToolContext tctx, std::shared_ptr<file::read::Engine> engine)
      : tctx_(std::move(tctx)), engine_(std::move(engine)) {}
  sd::ToolDefinition Definition() const override;
  base::Result<sd::ToolResult> Execute(const base::Context& ctx,
                                       const sd::ToolRequest& request) override;
  std::shared_ptr<sd::Tool> Rebind(const ToolContext& tctx) const override;

 private:
  ToolContext tctx_;
  std::shared_ptr<file::read::Engine> engine_;
};

// Every repair fails when engine is null.
std::shared_ptr<Tool> New(ToolContext tctx, std::shared_ptr<file::read::Engine> engine);

base::Result<Repair> repair(const base::Context& ctx, file::read::Engine* engine,
                            std::string_view path, std::string_view source);

}  // namespace oru::tools::fixfile
