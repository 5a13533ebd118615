// The runtime's context port over the context compiler: each cycle's request is compiled from
// the session's visible history on the turn's branch.
#pragma once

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
#include "agent/runtime/system_prompt.h"
#include "agent/runtime/ports.h"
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
};

class ContextAdapter : public rt::ContextManager {
 public:
  // sessions may be null: requests then carry no history. The launch workspace's project
  // instructions and rules are read here, once.
  ContextAdapter(std::shared_ptr<SessionAdapter> sessions, agent::context::BudgetCalculator calc,
                 ContextAdapterSettings settings = {});

  base::Result<st::ModelRequest> BuildRequest(const base::Context& ctx,
                                              const rt::ContextBuildParams& params) override;
  st::ContextBudget CalculateBudget(const st::Model& model) override;
  base::Result<st::Compaction> Compact(const base::Context& ctx, const st::SessionID& session,
                                       const st::BranchID& branch,
                                       const st::ContextBudget& budget) override;
  base::Result<rt::CompactionDecision> ShouldCompact(const base::Context& ctx,
                                                     const st::SessionID& session,
                                                     const st::BranchID& branch,
                                                     const rt::CompactionCheck& check) override;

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
  st::SystemPromptContext systemPromptContext(const promptInputs& in,
                                              std::vector<st::ProjectInstruction> instructions,
                                              std::optional<st::SubagentScope> scope) const;

  std::shared_ptr<SessionAdapter> sessions_;
  ContextAdapterSettings settings_;
  ProjectContextEntry launch_context_;
  std::mutex project_mu_;
  std::map<std::string, ProjectContextEntry> project_context_;  // other folders, at most 32
  mutable std::shared_mutex mu_;
  std::shared_ptr<agent::context::Compiler> compiler_;
  agent::context::BudgetCalculator calc_;
};

}  // namespace oru::ports
