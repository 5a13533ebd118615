/*
 * Gives the model the session's goal as text through a goal port. Execute decodes the arguments,
 * asks Core to read the goal for the call's session and passes the outcome to readkit as a
 * completed or failed result. Having no port is an error, while having no goal is an ordinary
 * answer.
 */
#include "tools/goal/read/read.h"

#include "foundation/standard/goal.h"
#include "tools/arguments.h"
#include "tools/read_errors.h"

namespace oru::tools::goal::read {

std::shared_ptr<Tool> New(ToolContext tctx) {
  // Copied before the context is moved, since reading tctx.goal in the same call could find it
  // already moved from.
  auto goal = tctx.goal;
  return std::make_shared<Tool>(std::move(tctx), std::move(goal));
}

// The port stays the same even if the new context carries another.
std::shared_ptr<sd::Tool> Tool::Rebind(const ToolContext& tctx) const {
  return std::make_shared<Tool>(tctx, goal_);
}

sd::ToolDefinition Tool::Definition() const {
  auto d = readkit::ReadOnlyDefinition(
      "ReadGoal",
      "Reads the goal a human set for this session, including its phase, rounds, and blocker.",
      GenerateSchemaJSON<Args>(), tctx_);
  d.defer = true;
  return d;
}

base::Result<readkit::Result> Core::Read(const base::Context& ctx,
                                         const readkit::Call& call) const {
  if (!goal_) return ErrResourceNotFound().WrapAs("resource not found: the goal state is unavailable");
  auto goal = ORU_TRY(goal_->CurrentGoal(ctx, call.session_id));
  // An unset goal succeeds with a text that says how a human can set one.
  if (!goal) {
    return readkit::TextResult(
        "goal", "No goal is set for this session. A human sets one with /goal <objective>.");
  }
  return readkit::TextResult("goal", sd::FormatGoal(&*goal));
}

base::Result<sd::ToolResult> Tool::Execute(const base::Context& ctx,
                                           const sd::ToolRequest& request) {
  auto start = readkit::Clock::now();
  // Args declares no fields, so the decoded value is only checked for errors and not passed on.
  auto args = DecodeArguments<Args>(request.arguments.Bytes());
  if (!args) return readkit::Failure(start, args.error(), request);
  auto call = readkit::CallFor(ctx, tctx_, request);
  auto result = Core(goal_).Read(ctx, call);
  if (!result) return readkit::Failure(start, result.error(), request);
  return readkit::Complete(ctx, tctx_, request, start, *result, false, "");
}

}  // namespace oru::tools::goal::read
