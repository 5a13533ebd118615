// Sticky rules: short standing instructions put into every request while they apply, from
// Markdown rules files and per-session or per-task settings.
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/context/source.h"
#include "foundation/standard/prompt_records.h"

namespace oru::agent::context {

class RuleStore {
 public:
  // Stores global and project rules under their name; other scopes only advance the revision.
  void SetRule(sd::Rule rule);
  void SetSessionRule(const sd::SessionID& session, sd::Rule rule);
  void SetTaskRule(const sd::TaskID& task, sd::Rule rule);
  void ClearSessionRules(const sd::SessionID& session);
  void ClearTaskRules(const sd::TaskID& task);
  void ClearProjectRules();
  uint64_t Revision() const;
  // Global, project, then the session's and the task's rules; unordered within a scope.
  std::vector<sd::Rule> ResolveActiveRules(const sd::SessionID& session,
                                           const sd::TaskID& task) const;

 private:
  using ByName = std::map<std::string, sd::Rule>;
  // With the lock held.
  void SetScopedRule(ByName& rules, const sd::RuleScope& scope, sd::Rule rule);
  mutable std::shared_mutex mu_;
  ByName global_rules_;
  ByName project_rules_;
  std::map<sd::SessionID, ByName> session_rules_;
  std::map<sd::TaskID, ByName> task_rules_;
  uint64_t revision_ = 0;
};

std::unique_ptr<RuleStore> NewRuleStore();
// The global rules file of the home folder and the nearest project rules file from the
// workspace upwards; missing, unreadable or binary files contribute nothing.
std::unique_ptr<RuleStore> LoadRuleStore(const std::string& workspace, const std::string& home);

std::vector<sd::Rule> ParseRulesMarkdown(std::string_view content, const sd::RuleScope& scope,
                                         sd::RulePriority priority);
bool RuleMatches(const sd::Rule& rule, std::string_view working_directory, std::string_view request,
                 const std::vector<std::string>& tool_names);
std::vector<sd::Rule> DeduplicateAndSortRules(const std::vector<sd::Rule>& rules);
std::vector<sd::Rule> ClampRulesToBudget(const std::vector<sd::Rule>& rules, int64_t max_rules,
                                         int64_t max_tokens);
std::string RenderStickyRulesBlock(const std::vector<sd::Rule>& rules);
int ScopePrecedence(const sd::RuleScope& scope);

class StickyRuleSource : public ContextSource {
 public:
  StickyRuleSource(const RuleStore* store, sd::StickyRuleConfig config, sd::SessionID session,
                   sd::TaskID task)
      : store_(store), config_(config), session_(std::move(session)), task_(std::move(task)) {}
  base::Result<std::vector<sd::SystemPromptSection>> Build(const base::Context& ctx,
                                                           const SourceInput& in) const override;

 private:
  const RuleStore* store_;
  sd::StickyRuleConfig config_;
  sd::SessionID session_;
  sd::TaskID task_;
};

}  // namespace oru::agent::context
