#include "agent/context/rules.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "agent/context/context_files.h"
#include "agent/context/estimator.h"
#include "base/ascii.h"
#include "base/utf8.h"
#include "foundation/orupath/orupath.h"
#include "foundation/pathglob/pathglob.h"

namespace oru::agent::context {

namespace {

using base::utf8::TrimSpace;

using base::ascii::TrimChars;
using base::ascii::TrimLeftChars;

bool IsHeading(std::string_view line) {
  std::string_view t = TrimSpace(line);
  return t.starts_with("## ") || t.starts_with("### ");
}

void SplitRuleList(std::string_view value, std::vector<std::string>& out) {
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find(',', start);
    if (end == std::string_view::npos) end = value.size();
    // Blanks, brackets and quotes from both ends, whichever order they come in.
    std::string_view item = TrimChars(value.substr(start, end - start), " \t\r\n\v\f[]\"'");
    if (!item.empty()) out.emplace_back(item);
    start = end + 1;
  }
}

// The applicability line's match and the content after it, when the first line is one.
std::pair<sd::RuleMatch, std::string> SplitRuleMatch(std::string_view body) {
  size_t nl = body.find('\n');
  std::string_view first = TrimSpace(body.substr(0, nl));
  if (first.size() < 5 || base::utf8::Lower(first.substr(0, 5)) != "when:") {
    return {{}, std::string(body)};
  }
  sd::RuleMatch match;
  std::vector<std::string>* current = nullptr;
  std::string_view rest = TrimSpace(first.substr(5));
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find(',', start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view entry = rest.substr(start, end - start);
    start = end + 1;
    size_t eq = entry.find('=');
    if (eq != std::string_view::npos) {
      std::string key = base::utf8::Lower(TrimSpace(entry.substr(0, eq)));
      current = key == "paths" ? &match.paths : key == "tools" ? &match.tools : nullptr;
      if (current) SplitRuleList(entry.substr(eq + 1), *current);
    } else if (current) {
      SplitRuleList(entry, *current);
    }
  }
  if (match.paths.empty() && match.tools.empty()) return {{}, std::string(body)};
  std::string content =
      nl == std::string_view::npos ? "" : std::string(TrimSpace(body.substr(nl + 1)));
  return {std::move(match), std::move(content)};
}

sd::Rule NewRule(const sd::RuleScope& scope, std::string name, std::string content,
                 sd::RulePriority priority, sd::RuleMatch match = {}) {
  sd::Rule r;
  r.id = sd::RuleID{scope, std::move(name)};
  r.scope = scope;
  r.content = std::move(content);
  r.priority = priority;
  r.match = std::move(match);
  return r;
}

void AddCandidates(std::string_view raw, std::vector<std::string>& out,
                   std::set<std::string>& seen) {
  std::string s(TrimSpace(raw));
  std::replace(s.begin(), s.end(), '\\', '/');
  std::string_view v = TrimChars(s, "\"'`.,;:()[]{}<>");
  while (!v.empty()) {
    if (seen.insert(std::string(v)).second) out.emplace_back(v);
    size_t slash = v.find('/');
    if (slash == std::string_view::npos) break;
    v = v.substr(slash + 1);
  }
}

std::vector<std::string> RulePathCandidates(std::string_view working_directory,
                                            std::string_view request) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  AddCandidates(working_directory, out, seen);
  // Words of the request split at Unicode white space.
  size_t i = 0;
  while (i < request.size()) {
    size_t width = 1;
    char32_t r = base::DecodeRune(request, i, &width);
    auto is_space = [](char32_t c) {
      return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
             (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
             c == 0x205F || c == 0x3000;
    };
    if (is_space(r)) {
      i += width;
      continue;
    }
    size_t start = i;
    while (i < request.size()) {
      r = base::DecodeRune(request, i, &width);
      if (is_space(r)) break;
      i += width;
    }
    std::string_view word = request.substr(start, i - start);
    if (word.find("://") != std::string_view::npos) continue;
    if (word.find('/') == std::string_view::npos && word.find('.') == std::string_view::npos) {
      continue;
    }
    AddCandidates(word, out, seen);
  }
  return out;
}

bool PathPatternMatches(const std::string& glob, const std::string& candidate) {
  if (foundation::pathglob::MatchAny({glob}, candidate)) return true;
  if (glob.ends_with("/**")) {
    return foundation::pathglob::MatchAny({glob.substr(0, glob.size() - 3)}, candidate);
  }
  return false;
}

std::string NormalizeRuleContent(std::string_view content) {
  std::string out;
  for (std::string_view line : SplitLines(content)) {
    std::string_view t = TrimSpace(line);
    if (t.empty()) continue;
    if (!out.empty()) out += ' ';
    out.append(t);
  }
  return out;
}

}  // namespace

std::vector<sd::Rule> ParseRulesMarkdown(std::string_view raw, const sd::RuleScope& scope,
                                         sd::RulePriority priority) {
  std::vector<sd::Rule> rules;
  std::string_view content = TrimSpace(raw);
  if (content.empty() || !base::ValidUtf8(content)) return rules;
  if (priority == 0) priority = 10;
  std::vector<std::string_view> lines = SplitLines(content);
  bool has_heading = std::any_of(lines.begin(), lines.end(), IsHeading);
  if (has_heading) {
    std::string name;
    std::string body;
    auto close = [&] {
      std::string_view trimmed = TrimSpace(body);
      if (trimmed.empty()) return;
      auto [match, text] = SplitRuleMatch(trimmed);
      if (text.empty()) return;
      std::string rule_name = name.empty() ? fmt::format("rule_{}", rules.size()) : name;
      rules.push_back(
          NewRule(scope, std::move(rule_name), std::move(text), priority, std::move(match)));
    };
    for (std::string_view line : lines) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // Longer lines end the reading; what came before is kept.
      if (line.size() >= 64 * 1024) break;
      if (IsHeading(line)) {
        close();
        name = std::string(TrimLeftChars(TrimSpace(line), "# "));
        body.clear();
        continue;
      }
      body.append(line).append("\n");
    }
    close();
    return rules;
  }
  bool bullets = true;
  for (std::string_view line : lines) {
    std::string_view t = TrimSpace(line);
    if (!t.empty() && !t.starts_with("- ") && !t.starts_with("* ")) {
      bullets = false;
      break;
    }
  }
  if (bullets) {
    for (std::string_view line : lines) {
      std::string_view t = TrimSpace(TrimLeftChars(TrimSpace(line), "-* "));
      if (t.empty()) continue;
      rules.push_back(
          NewRule(scope, fmt::format("item_{}", rules.size()), std::string(t), priority));
    }
    return rules;
  }
  rules.push_back(NewRule(scope, "default", std::string(content), priority));
  return rules;
}

bool RuleMatches(const sd::Rule& rule, std::string_view working_directory, std::string_view request,
                 const std::vector<std::string>& tool_names) {
  if (rule.match.MatchesAnything()) return true;
  if (!rule.match.paths.empty()) {
    auto candidates = RulePathCandidates(working_directory, request);
    bool any = false;
    for (const auto& glob : rule.match.paths) {
      for (const auto& c : candidates) {
        if (PathPatternMatches(glob, c)) {
          any = true;
          break;
        }
      }
      if (any) break;
    }
    if (!any) return false;
  }
  if (!rule.match.tools.empty()) {
    bool any = false;
    for (const auto& name : tool_names) {
      if (foundation::pathglob::MatchAny(rule.match.tools, name)) {
        any = true;
        break;
      }
    }
    if (!any) return false;
  }
  return true;
}

int ScopePrecedence(const sd::RuleScope& scope) {
  if (scope == sd::kRuleScopeTask) return 40;
  if (scope == sd::kRuleScopeProject) return 30;
  if (scope == sd::kRuleScopeSession) return 20;
  if (scope == sd::kRuleScopeGlobal) return 10;
  return 0;
}

std::vector<sd::Rule> DeduplicateAndSortRules(const std::vector<sd::Rule>& rules) {
  std::vector<sd::Rule> sorted = rules;
  std::stable_sort(sorted.begin(), sorted.end(), [](const sd::Rule& a, const sd::Rule& b) {
    if (a.priority != b.priority) return a.priority > b.priority;
    int pa = ScopePrecedence(a.scope), pb = ScopePrecedence(b.scope);
    if (pa != pb) return pa > pb;
    if (a.id.scope != b.id.scope) return a.id.scope < b.id.scope;
    return a.id.name < b.id.name;
  });
  std::vector<sd::Rule> out;
  std::set<std::string> seen;
  for (auto& r : sorted) {
    if (seen.insert(NormalizeRuleContent(r.content)).second) out.push_back(std::move(r));
  }
  return out;
}

std::vector<sd::Rule> ClampRulesToBudget(const std::vector<sd::Rule>& rules, int64_t max_rules,
                                         int64_t max_tokens) {
  if (max_rules <= 0) max_rules = 16;
  if (max_tokens <= 0) max_tokens = 2048;
  std::vector<sd::Rule> out;
  int64_t total = 0;
  for (const auto& r : rules) {
    if (static_cast<int64_t>(out.size()) >= max_rules) break;
    int64_t t = EstimateStringTokens(r.content);
    if (total + t > max_tokens) continue;
    total += t;
    out.push_back(r);
  }
  return out;
}

std::string RenderStickyRulesBlock(const std::vector<sd::Rule>& rules) {
  if (rules.empty()) return "";
  std::string out =
      "<sticky_rules>\nThe following active rules must be respected across all steps of your "
      "reasoning and tool calls:\n";
  for (const auto& r : rules) {
    out += "- ";
    if (!r.id.name.empty() && r.id.name != "default") out += fmt::format("[{}] ", r.id.name);
    out.append(TrimSpace(r.content));
    out += "\n";
  }
  out += "</sticky_rules>";
  return out;
}

void RuleStore::SetRule(sd::Rule rule) {
  std::unique_lock lk(mu_);
  rule.revision = ++revision_;
  if (rule.scope == sd::kRuleScopeGlobal) {
    global_rules_[rule.id.name] = std::move(rule);
  } else if (rule.scope == sd::kRuleScopeProject) {
    project_rules_[rule.id.name] = std::move(rule);
  }
}

void RuleStore::SetScopedRule(ByName& rules, const sd::RuleScope& scope, sd::Rule rule) {
  rule.revision = ++revision_;
  rule.scope = scope;
  std::string name = rule.id.name;
  rules[name] = std::move(rule);
}

void RuleStore::SetSessionRule(const sd::SessionID& session, sd::Rule rule) {
  std::unique_lock lk(mu_);
  SetScopedRule(session_rules_[session], sd::kRuleScopeSession, std::move(rule));
}

void RuleStore::SetTaskRule(const sd::TaskID& task, sd::Rule rule) {
  std::unique_lock lk(mu_);
  SetScopedRule(task_rules_[task], sd::kRuleScopeTask, std::move(rule));
}

void RuleStore::ClearSessionRules(const sd::SessionID& session) {
  std::unique_lock lk(mu_);
  if (session_rules_.erase(session) > 0) ++revision_;
}

void RuleStore::ClearTaskRules(const sd::TaskID& task) {
  std::unique_lock lk(mu_);
  if (task_rules_.erase(task) > 0) ++revision_;
}

void RuleStore::ClearProjectRules() {
  std::unique_lock lk(mu_);
  project_rules_.clear();
  ++revision_;
}

uint64_t RuleStore::Revision() const {
  std::shared_lock lk(mu_);
  return revision_;
}

std::vector<sd::Rule> RuleStore::ResolveActiveRules(const sd::SessionID& session,
                                                    const sd::TaskID& task) const {
  std::shared_lock lk(mu_);
  std::vector<sd::Rule> out;
  for (const auto& [_, r] : global_rules_) out.push_back(r);
  for (const auto& [_, r] : project_rules_) out.push_back(r);
  if (!session.Empty()) {
    auto it = session_rules_.find(session);
    if (it != session_rules_.end()) {
      for (const auto& [_, r] : it->second) out.push_back(r);
    }
  }
  if (!task.Empty()) {
    auto it = task_rules_.find(task);
    if (it != task_rules_.end()) {
      for (const auto& [_, r] : it->second) out.push_back(r);
    }
  }
  return out;
}

std::unique_ptr<RuleStore> NewRuleStore() { return std::make_unique<RuleStore>(); }

std::unique_ptr<RuleStore> LoadRuleStore(const std::string& workspace, const std::string& home) {
  auto store = NewRuleStore();
  auto load_first = [&](const std::vector<std::string>& candidates, const sd::RuleScope& scope) {
    for (const auto& path : candidates) {
      auto content = ReadContextFile(path);
      if (!content) continue;
      for (auto& r : ParseRulesMarkdown(*content, scope, 20)) store->SetRule(std::move(r));
      return true;
    }
    return false;
  };
  auto in = [](const std::string& folder, const char* name) {
    return (std::filesystem::path(folder) / name).string();
  };
  auto in_oru = [&](const std::string& folder, const char* name) {
    return (std::filesystem::path(folder) / ".oru" / name).string();
  };
  // An unset home folder must not stand for the process's current folder.
  if (!home.empty()) {
    load_first({in(home, "RULES.md"), in(home, "RULES.MD"),
                foundation::orupath::ProjectRulesFile(home), in_oru(home, "RULES.MD")},
               sd::kRuleScopeGlobal);
  }
  auto folders = FolderAndParents(workspace);
  if (!folders) return store;
  for (const auto& folder : *folders) {
    if (load_first({foundation::orupath::ProjectRulesFile(folder), in_oru(folder, "RULES.MD"),
                    in(folder, "RULES.md"), in(folder, "RULES.MD")},
                   sd::kRuleScopeProject)) {
      break;
    }
  }
  return store;
}

base::Result<std::vector<sd::SystemPromptSection>> StickyRuleSource::Build(
    const base::Context&, const SourceInput& in) const {
  std::vector<sd::SystemPromptSection> out;
  if (!config_.enabled || store_ == nullptr) return out;
  std::vector<sd::Rule> active;
  for (auto& r : store_->ResolveActiveRules(session_, task_)) {
    if (RuleMatches(r, in.working_directory, in.request, in.tool_names))
      active.push_back(std::move(r));
  }
  std::string block = RenderStickyRulesBlock(
      ClampRulesToBudget(DeduplicateAndSortRules(active), config_.max_rules, config_.max_tokens));
  if (block.empty()) return out;
  sd::SystemPromptSection s;
  s.id = "sticky_rules";
  s.priority = 1;
  s.required = true;
  s.tokens = EstimateStringTokens(block);
  s.content = std::move(block);
  s.cache_hint = sd::kCacheHintDynamic;
  s.retention = sd::kRetentionAlways;
  s.regenerable = true;
  out.push_back(std::move(s));
  return out;
}

}  // namespace oru::agent::context
