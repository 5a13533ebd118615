// AskUserQuestion: multiple-choice questions put to the user over the session's approval
// channel, answered now, polled later by their durable id, or listed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "foundation/standard/approval.h"
#include "foundation/standard/tool.h"
#include "tools/context.h"
#include "tools/readkit/readkit.h"

namespace oru::tools::ask {

inline constexpr std::string_view kToolName = "AskUserQuestion";

base::Result<void> Validate(const std::vector<sd::AskQuestion>& questions, int64_t timeout,
                            std::string_view question_id);

// 0 and -1 wait without a limit of the tool's own.
base::Duration WaitDuration(int64_t timeout);

class Core {
 public:
  explicit Core(std::shared_ptr<Asker> asker) : asker_(std::move(asker)) {}
  base::Result<readkit::Result> Execute(const base::Context& ctx,
                                        const std::vector<sd::AskQuestion>& questions,
                                        int64_t timeout, std::string_view question_id,
                                        const readkit::Call& call) const;

 private:
  base::Result<readkit::Result> ask(const base::Context& ctx,
                                    const std::vector<sd::AskQuestion>& questions, int64_t timeout,
                                    const readkit::Call& call) const;
  base::Result<readkit::Result> status(const base::Context& ctx, std::string_view question_id,
                                       const readkit::Call& call) const;

  std::shared_ptr<Asker> asker_;
};

class Tool final : public sd::Tool, public sd::ModelAwareTool, public Rebindable {
 public:
  Tool(ToolContext tctx, std::shared_ptr<Asker> asker)
      : tctx_(std::move(tctx)), asker_(std::move(asker)) {}
  sd::ToolDefinition Definition() const override;
  sd::ToolDefinition DefinitionForModel(const sd::Model&) const override { return Definition(); }
  base::Result<sd::ToolResult> Execute(const base::Context& ctx,
                                       const sd::ToolRequest& request) override;
  // The asker stays the one the tool was built with.
  std::shared_ptr<sd::Tool> Rebind(const ToolContext& tctx) const override {
    return std::make_shared<Tool>(tctx, asker_);
  }

 private:
  ToolContext tctx_;
  std::shared_ptr<Asker> asker_;
};

// Null when the context carries no asker: the tool then does not exist.
std::shared_ptr<sd::Tool> NewTool(const ToolContext& tctx);

}  // namespace oru::tools::ask
