// The runtime's context port over the context compiler: each cycle's request is compiled from
// the session's visible history on the turn's branch.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/context/budget.h"
#include "agent/context/builder.h"
#include "agent/context/compaction_policy.h"
#include "agent/context/rules.h"
#include "agent/runtime/compaction_runner.h"
#include "agent/runtime/system_prompt.h"
#include "agent/runtime/ports.h"
#include "foundation/log/redact.h"
#include "ports/session_adapter.h"

namespace oru::ports {

// What the adapter keeps from start-up for the system prompt, fixed for its life.
struct ContextAdapterSettings {
  // None: requests carry no built system prompt.
  std::shared_ptr<const rt::SystemPromptBuilder> prompt_builder;
  std::string config_file;
  std::vector<std::string> skill_dirs;
  std::vector<std::string> mcp_config_paths;
  std::string oru_home;
  std::string workspace_dir;  // the launch workspace
  st::StickyRuleConfig sticky_rule_config;
  // When the history is compacted, and the shake that measures what pruning would free.
  agent::context::CompactionThresholds compaction;
  st::ShakeConfig shake;
  // The summarising model call; none: summaries are mechanical.
  std::shared_ptr<rt::ProviderRegistry> providers;
  // Scrubs secrets from compaction records; none: records are kept as made.
  std::shared_ptr<const foundation::log::Redactor> redactor;
  // Tells the user that a compaction failed or fell back.
  std::function<void(const std::string&)> notify;
  // The compiler with the application's observers; none: one without observers.
  std::shared_ptr<agent::context::Compiler> compiler;
};

class ContextAdapter : public rt::ContextManager,
                       public rt::ProgressReportingContextManager,
                       public rt::ModelAwareContextManager,
                       public rt::InstructionalContextManager,
                       public rt::CompactionProvider,
                       public rt::CompactionFallbackProvider,
                       public rt::CompactionFailureObserver,
                       public std::enable_shared_from_this<ContextAdapter> {
 public:
  // sessions may be null: requests then carry no history. The launch workspace's project
  // instructions and rules are read here, once.
  ContextAdapter(std::shared_ptr<SessionAdapter> sessions, agent::context::BudgetCalculator calc,
                 ContextAdapterSettings settings = {});

  base::Result<st::ModelRequest> BuildRequest(const base::Context& ctx,
                                              const rt::ContextBuildParams& params) override;
  st::ContextBudget CalculateBudget(const st::Model& model) override;
  // Automatic compaction by pressure; starts as the settings' thresholds say.
  void SetAutoCompact(bool enabled) { auto_compact_ = enabled; }
  bool AutoCompact() const { return auto_compact_; }
  base::Result<st::Compaction> Compact(const base::Context& ctx, const st::SessionID& session,
                                       const st::BranchID& branch,
                                       const st::ContextBudget& budget) override;
  base::Result<rt::CompactionDecision> ShouldCompact(const base::Context& ctx,
                                                     const st::SessionID& session,
                                                     const st::BranchID& branch,
                                                     const rt::CompactionCheck& check) override;

  base::Result<st::Compaction> CompactForModelWithProgress(
      const base::Context& ctx, const st::SessionID& session, const st::BranchID& branch,
      const st::ContextBudget& budget, const st::Model& model, std::string_view instructions,
      const rt::CompactionProgressFunc& progress) override;
  base::Result<st::Compaction> CompactForModel(const base::Context& ctx,
                                               const st::SessionID& session,
                                               const st::BranchID& branch,
                                               const st::ContextBudget& budget,
                                               const st::Model& model,
                                               std::string_view instructions) override;
  base::Result<st::Compaction> CompactWithInstructions(const base::Context& ctx,
                                                       const st::SessionID& session,
                                                       const st::BranchID& branch,
                                                       const st::ContextBudget& budget,
                                                       std::string_view instructions) override;
  // What the two summarisers run: a failed model summary is an error, or no model call at all.
  base::Result<st::Compaction> CompactStrictly(const base::Context& ctx,
                                               const st::SessionID& session,
                                               const st::BranchID& branch,
                                               const st::ContextBudget& budget,
                                               const st::Model& model,
                                               std::string_view instructions,
                                               const rt::CompactionProgressFunc& progress);
  base::Result<st::Compaction> CompactMechanically(const base::Context& ctx,
                                                   const st::SessionID& session,
                                                   const st::BranchID& branch,
                                                   const st::ContextBudget& budget,
                                                   const st::Model& model,
                                                   std::string_view instructions);
  // Model-backed (strict) and mechanical summarisers for the runtime's background runner.
  std::shared_ptr<rt::Summarizer> CompactionSummarizer() override;
  std::shared_ptr<rt::Summarizer> CompactionFallback() override;
  void OnCompactionFailure(const rt::CompactionFailure& failure) override;

  // The model's summary of the nodes: empty without a model or its provider.
  struct Summary {
    std::string text;
    std::optional<st::Usage> usage;
  };
  base::Result<Summary> SummarizeCompaction(const base::Context& ctx,
                                            const std::vector<st::Node>& nodes,
                                            std::string_view previous_summary,
                                            const rt::CompactionProgressFunc& progress,
                                            const st::SessionState& state, std::string_view focus,
                                            const st::ContextBudget& budget,
                                            std::string_view compaction_id);
  void RedactCompaction(st::Compaction& c) const;

  std::vector<st::ProjectInstruction> ProjectInstructionsFor(const std::string& folder);
  st::ConfigPaths ConfigPaths(const std::vector<std::string>& skill_dirs,
                              const std::vector<std::string>& mcp_config_files) const;
  // Drops a folder's cached instructions and rules so that they are read again.
  void ForgetProjectContext(const std::string& folder);

 private:
  struct ProjectContextEntry {
    std::vector<st::ProjectInstruction> instructions;
    std::shared_ptr<const agent::context::RuleStore> rules;
  };
  ProjectContextEntry projectContextFor(const std::string& folder);
  struct promptInputs {
    const st::Model* model = nullptr;
    int64_t budget = 0;
    bool is_resuming = false;
    bool memory_available = false;
    const std::string* working_directory = nullptr;
    const std::vector<st::ToolDefinition>* tools = nullptr;
    const std::vector<std::string>* deferred_tools = nullptr;
    const std::vector<std::string>* deferred_tool_catalog = nullptr;
  };
  // One read of a branch's model context, with what tells whether the session moved since: its
  // last durable seq (every stored change raises it), read before the snapshot, and the
  // branch's head in the snapshot.
  struct branchRead : rt::ContextRead {
    std::weak_ptr<const store::session::SessionHandle> handle;
    st::BranchID branch;
    uint64_t seq = 0;
    st::NodeID head;
    store::session::ModelContext context;
  };
  base::Result<std::shared_ptr<const branchRead>> readBranch(const base::Context& ctx,
                                                             const st::SessionID& session,
                                                             const st::BranchID& branch) const;
  // shared when it still shows the branch as it is; otherwise a fresh read.
  base::Result<std::shared_ptr<const branchRead>> currentRead(
      const base::Context& ctx, const st::SessionID& session, const st::BranchID& branch,
      const std::shared_ptr<const rt::ContextRead>& shared) const;
  // The branch's visible history and what of it may be summarised now.
  struct plannedCompaction {
    std::shared_ptr<const branchRead> read;
    std::optional<st::Model> model;  // the model asked for, over the session's
    agent::context::CompactionPlan plan;
    // Whose estimates of the messages priced the plan.
    std::shared_ptr<agent::context::Compiler> compiler;
    std::string blocked;  // the plan's reason wrapped in the no-compressible-prefix error
    // The session's state with the model asked for.
    st::SessionState State() const;
  };
  // Without with_prefix the plan names nothing to summarise: for weighing only.
  base::Result<plannedCompaction> planCompaction(const st::SessionID& session,
                                                 const st::BranchID& branch,
                                                 const st::Model* model,
                                                 const st::ContextBudget& budget,
                                                 bool with_prefix = true) const;
  enum class compactionMode { kLenient, kStrict, kMechanical };
  base::Result<st::Compaction> compactWithMode(const base::Context& ctx,
                                               const st::SessionID& session,
                                               const st::BranchID& branch, const st::Model* model,
                                               compactionMode mode, const st::ContextBudget& budget,
                                               std::string_view instructions,
                                               const rt::CompactionProgressFunc& progress);
  st::SystemPromptContext systemPromptContext(const promptInputs& in,
                                              std::vector<st::ProjectInstruction> instructions,
                                              std::optional<st::SubagentScope> scope) const;

  std::shared_ptr<SessionAdapter> sessions_;
  ContextAdapterSettings settings_;
  std::atomic<bool> auto_compact_;
  ProjectContextEntry launch_context_;
  std::mutex project_mu_;
  std::map<std::string, ProjectContextEntry> project_context_;  // other folders, at most 32
  mutable std::shared_mutex mu_;
  std::shared_ptr<agent::context::Compiler> compiler_;
  agent::context::BudgetCalculator calc_;
};

}  // namespace oru::ports
