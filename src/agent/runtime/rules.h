// The user's approval rules: before anyone is asked, a call may be denied outright, asked, or
// allowed to run without approval.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/config/config.h"
#include "foundation/pathglob/pathglob.h"
#include "foundation/standard/message.h"
#include "foundation/standard/tool.h"

namespace oru::agent::runtime {

struct compiledRule;

class ruleSet {
 public:
  // None when no rule is usable.
  static std::unique_ptr<ruleSet> New(const std::vector<foundation::config::ApprovalRule>& rules);
  ~ruleSet();

  struct decision {
    std::string action;  // "deny", "allow", "ask"; empty without a match
    bool matched = false;
    foundation::config::ApprovalRule rule;
  };
  decision decide(const foundation::standard::ToolCallContent& call,
                  const foundation::standard::ToolDefinition& def,
                  const std::string& workingDirectory) const;

 private:
  std::vector<compiledRule> rules_;
};

std::string ruleReason(const foundation::config::ApprovalRule& rule);
// The read and the write paths a call names.
std::pair<std::vector<std::string>, std::vector<std::string>> callPaths(
    const foundation::standard::ToolCallContent& call);
// The text members named by keys, in order; empty for a member that is absent or not text, and
// all empty when the arguments are not a JSON object.
std::vector<std::string> argumentTexts(const base::RawJson& arguments,
                                       std::initializer_list<const char*> keys);
// The "command" field of the arguments; empty when absent or undecodable.
std::string shellCommand(const base::RawJson& arguments);

}  // namespace oru::agent::runtime
