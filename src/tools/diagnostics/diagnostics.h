// Decorators that add, to a successful write, edit or shell command, what the change left behind:
// the written file's syntax problems, how many files depend on it, and which files a command
// broke or cured. They never turn a success into a failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "foundation/log/base_logger.h"
#include "foundation/standard/tool.h"
#include "platform/syntax/syntax.h"
#include "tools/context.h"

namespace oru::tools::diagnostics {

namespace sd = foundation::standard;
namespace lg = foundation::log;

inline constexpr int kReportLimit = 2000;
inline constexpr auto kImpactBudget = std::chrono::milliseconds(500);
inline constexpr auto kCommandSettle = std::chrono::milliseconds(120);
inline constexpr auto kCatchUpBudget = std::chrono::seconds(1);

// The syntax engine's note on a file after a write ("" when there is nothing to say).
class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual base::Result<std::string> DiagnosticsReport(const base::Context& ctx,
                                                      std::string_view path,
                                                      std::string_view text, int limit) = 0;
};

// The syntax engine's post-write note (platform/syntax's Reporter) behind this interface; the
// application makes one over its one engine.
std::shared_ptr<Reporter> NewSyntaxReporter(std::shared_ptr<platform::syntax::Engine> engine);

struct ImpactCount {
  int64_t count = 0;
  bool known = false;
};

// How many other files the code graph counts as affected by a change to a file.
class ImpactReporter {
 public:
  virtual ~ImpactReporter() = default;
  virtual base::Result<ImpactCount> ImpactFileCount(const base::Context& ctx,
                                                    std::string_view path) = 0;
};
// Given a work directory; null while no code graph serves it.
using ImpactSource = std::function<std::shared_ptr<ImpactReporter>(std::string_view work_dir)>;

// One file's first syntax problem in the code graph's index.
struct SyntaxProblem {
  std::string path;
  int line = 0;
  int column = 0;
  std::string message;
  bool missing = false;
  int more = 0;
};

// The code graph's list of files with syntax problems, and a catch-up with pending changes.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual std::vector<SyntaxProblem> Problems() = 0;
  // Whether the pending file changes were taken into the index within the budget.
  virtual bool SyncPending(const base::Context& ctx, base::Duration budget) = 0;
};
using CommandRunnerSource = std::function<std::shared_ptr<CommandRunner>()>;

// A tool that presents the wrapped tool's definitions and per-call risk unchanged.
class Decorator : public sd::Tool,
                  public sd::ModelAwareTool,
                  public sd::CallRiskTool,
                  public Rebindable {
 public:
  explicit Decorator(std::shared_ptr<sd::Tool> tool) : tool_(std::move(tool)) {}
  sd::ToolDefinition Definition() const override { return tool_->Definition(); }
  sd::ToolDefinition DefinitionForModel(const sd::Model& model) const override;
  sd::RiskLevel RiskForCall(const sd::ToolCallContent& call) const override {
    return sd::CallRiskOf(*tool_, call);
  }
  const std::shared_ptr<sd::Tool>& Wrapped() const { return tool_; }

 protected:
  // The wrapped tool bound to tctx, or itself when it cannot be rebound.
  std::shared_ptr<sd::Tool> reboundTool(const ToolContext& tctx) const;
  std::shared_ptr<sd::Tool> tool_;
};

class DiagnosticsTool : public Decorator {
 public:
  DiagnosticsTool(std::shared_ptr<sd::Tool> tool, std::shared_ptr<Reporter> reporter,
                  std::string work_dir, lg::BaseLogger logger);
  base::Result<sd::ToolResult> Execute(const base::Context& ctx,
                                       const sd::ToolRequest& request) override;
  std::shared_ptr<sd::Tool> Rebind(const ToolContext& tctx) const override;
  const std::string& WorkDir() const { return work_dir_; }

 private:
  std::shared_ptr<Reporter> reporter_;
  std::string work_dir_;
  lg::BaseLogger logger_;
};

class ImpactTool : public Decorator {
 public:
  ImpactTool(std::shared_ptr<sd::Tool> tool, ImpactSource source, std::string work_dir,
             lg::BaseLogger logger);
  base::Result<sd::ToolResult> Execute(const base::Context& ctx,
                                       const sd::ToolRequest& request) override;
  std::shared_ptr<sd::Tool> Rebind(const ToolContext& tctx) const override;

 private:
  ImpactSource source_;
  std::string work_dir_;
  lg::BaseLogger logger_;
};

class CommandDiagnosticsTool : public Decorator {
 public:
  CommandDiagnosticsTool(std::shared_ptr<sd::Tool> tool, CommandRunnerSource source,
                         lg::BaseLogger logger, base::Duration settle = kCommandSettle);
  base::Result<sd::ToolResult> Execute(const base::Context& ctx,
                                       const sd::ToolRequest& request) override;
  std::shared_ptr<sd::Tool> Rebind(const ToolContext& tctx) const override;

 private:
  CommandRunnerSource source_;
  lg::BaseLogger logger_;
  base::Duration settle_;
};

// Write or edit as the registry holds it: the impact note around the syntax note around the
// tool. A null reporter or source just passes results through.
std::shared_ptr<sd::Tool> WrapFileTool(std::shared_ptr<sd::Tool> tool,
                                       std::shared_ptr<Reporter> reporter, ImpactSource impact,
                                       std::string work_dir, lg::BaseLogger logger);
// The shell tool as the registry holds it.
std::shared_ptr<sd::Tool> WrapShellTool(std::shared_ptr<sd::Tool> tool, CommandRunnerSource source,
                                        lg::BaseLogger logger);

// The file a call names in file_path (else path), joined to work_dir when relative; "" for none
// or a URL.
std::string writtenPath(std::string_view arguments, std::string_view work_dir);
// "%s:%d:%d %s: %s%s"
std::string formatSyntaxProblem(const SyntaxProblem& p);
// Path -> problem line, a later entry for a path replacing an earlier one.
std::map<std::string, std::string> problemMap(const std::vector<SyntaxProblem>& problems);
std::string problemDiff(const std::map<std::string, std::string>& before,
                        const std::map<std::string, std::string>& after);

}  // namespace oru::tools::diagnostics
