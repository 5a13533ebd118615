#include "agent/runtime/rules.h"

#include <filesystem>

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "agent/runtime/shell_safety.h"
#include "base/ascii.h"
#include "base/json.h"
#include "foundation/fsstore/fsstore.h"
#include "foundation/log/base_logger.h"

namespace oru::agent::runtime {

namespace st = foundation::standard;
namespace cfg = foundation::config;

struct compiledRule {
  cfg::ApprovalRule rule;
  std::vector<std::shared_ptr<re2::RE2>> tools;
  std::vector<std::shared_ptr<re2::RE2>> commands;
  std::vector<foundation::pathglob::Matcher> paths;
  std::vector<std::string> risk;
  std::vector<std::string> effect;
};

namespace {

std::shared_ptr<re2::RE2> compileTextGlob(const std::string& glob) {
  std::string re = "^";
  for (char c : glob) {
    if (c == '*')
      re += "[^\\n]*";
    else if (c == '?')
      re += "[^\\n]";
    else
      re += re2::RE2::QuoteMeta(std::string(1, c));
  }
  re += "$";
  re2::RE2::Options o;
  o.set_log_errors(false);
  o.set_dot_nl(false);
  auto r = std::make_shared<re2::RE2>(re, o);
  return r->ok() ? r : nullptr;
}

bool matchesAnyText(const std::vector<std::shared_ptr<re2::RE2>>& globs, const std::string& s) {
  for (const auto& g : globs)
    if (re2::RE2::FullMatch(s, *g)) return true;
  return false;
}

std::string resolveAgainstWorkspace(const std::string& wd, const std::string& path) {
  if (path.empty()) return "";
  namespace fs = std::filesystem;
  fs::path p(path);
  if (!p.is_absolute() && !wd.empty()) p = fs::path(wd) / p;
  std::error_code ec;
  auto abs = fs::absolute(p, ec);
  if (ec) return p.string();
  return abs.lexically_normal().string();
}

bool anyPathOutsideWorkspace(const std::string& wd, const std::vector<std::string>& paths) {
  if (wd.empty()) return false;
  std::error_code ec;
  auto root = std::filesystem::absolute(wd, ec);
  if (ec) return false;
  for (const auto& p : paths) {
    if (p.empty()) continue;
    auto within = foundation::fsstore::IsLexicallyWithin(root.lexically_normal().string(),
                                                         resolveAgainstWorkspace(wd, p));
    if (!within || !*within) return true;
  }
  return false;
}

int strength(const std::string& action) {
  if (action == "deny") return 3;
  if (action == "allow") return 2;
  if (action == "ask") return 1;
  return 0;
}

bool matches(const compiledRule& r, const st::ToolCallContent& call, const std::string& wd,
             const std::vector<std::string>& paths, const st::ToolDefinition& def,
             const std::string& command) {
  if (!r.tools.empty()) {
    std::string canonical = st::CanonicalToolName(call.name);
    if (!matchesAnyText(r.tools, call.name) &&
        !(canonical != call.name && matchesAnyText(r.tools, canonical)))
      return false;
  }
  if (!r.commands.empty()) {
    if (command.empty() || !matchesAnyText(r.commands, command)) return false;
    // A glob sees the whole text, so "git status*" would also take "git status; rm -rf ~":
    // allowing applies to one simple command only.
    if (r.rule.action == "allow" && !simpleShellCommand(command)) return false;
  }
  if (!r.paths.empty()) {
    bool any = false;
    for (const auto& p : paths) {
      std::string resolved = resolveAgainstWorkspace(wd, p);
      std::replace(resolved.begin(), resolved.end(), '\\', '/');
      for (const auto& m : r.paths)
        if (m.Match(resolved)) any = true;
    }
    if (!any) return false;
  }
  if (r.rule.match.outside_workspace && !anyPathOutsideWorkspace(wd, paths)) return false;
  if (!r.risk.empty() && std::find(r.risk.begin(), r.risk.end(), def.risk.String()) == r.risk.end())
    return false;
  if (!r.effect.empty() &&
      std::find(r.effect.begin(), r.effect.end(), def.effect.String()) == r.effect.end())
    return false;
  return true;
}

}  // namespace

ruleSet::~ruleSet() = default;

std::unique_ptr<ruleSet> ruleSet::New(const std::vector<cfg::ApprovalRule>& rules) {
  auto set = std::unique_ptr<ruleSet>(new ruleSet());
  for (const auto& rule : rules) {
    compiledRule c;
    c.rule = rule;
    bool ok = true;
    for (const auto& g : rule.match.tools) {
      auto re = compileTextGlob(g);
      if (!re) ok = false;
      c.tools.push_back(re);
    }
    for (const auto& g : rule.match.commands) {
      auto re = compileTextGlob(g);
      if (!re) ok = false;
      c.commands.push_back(re);
    }
    for (const auto& g : rule.match.paths) {
      auto m = foundation::pathglob::Compile(g);
      if (!m) {
        ok = false;
        continue;
      }
      c.paths.push_back(*m);
    }
    for (const auto& r : rule.match.risk)
      c.risk.push_back(base::ascii::Lower(base::ascii::TrimSpace(r)));
    for (const auto& e : rule.match.effect)
      c.effect.push_back(base::ascii::Lower(base::ascii::TrimSpace(e)));
    if (!ok) {
      foundation::log::Default().Warn("approval rule dropped: a pattern would not compile",
                                      foundation::log::String("rule", rule.name),
                                      foundation::log::String("action", rule.action));
      continue;
    }
    set->rules_.push_back(std::move(c));
  }
  if (set->rules_.empty()) return nullptr;
  return set;
}

ruleSet::decision ruleSet::decide(const st::ToolCallContent& call, const st::ToolDefinition& def,
                                  const std::string& wd) const {
  auto [reads, writes] = callPaths(call);
  std::vector<std::string> paths = reads;
  paths.insert(paths.end(), writes.begin(), writes.end());
  std::string command = shellCommand(call.arguments);
  decision d;
  for (const auto& r : rules_) {
    if (!matches(r, call, wd, paths, def, command)) continue;
    if (!d.matched || strength(r.rule.action) > strength(d.action)) {
      d.action = r.rule.action;
      d.matched = true;
      d.rule = r.rule;
    }
  }
  return d;
}

std::string ruleReason(const cfg::ApprovalRule& rule) {
  std::string name = rule.name.empty() ? "unnamed" : rule.name;
  std::string reason(base::ascii::TrimSpace(rule.reason));
  if (!reason.empty()) return "rule " + name + ": " + reason;
  return "rule " + name + " denies this call";
}

std::vector<std::string> argumentTexts(const base::RawJson& arguments,
                                       std::initializer_list<const char*> keys) {
  std::vector<std::string> out(keys.size());
  if (arguments.Empty()) return out;
  auto j = base::ParseJson(arguments.Bytes());
  if (!j || !j->is_object()) return out;
  size_t i = 0;
  for (const char* k : keys) {
    auto it = j->find(k);
    if (it != j->end() && it->is_string()) out[i] = it->get<std::string>();
    i++;
  }
  return out;
}

// The shell tool runs the first non-empty of these keys; the rules must judge that same text.
std::string shellCommand(const base::RawJson& arguments) {
  for (auto& text : argumentTexts(arguments, {"command", "cmd", "CommandLine", "command_line"})) {
    if (!text.empty()) return text;
  }
  return "";
}

std::pair<std::vector<std::string>, std::vector<std::string>> callPaths(
    const st::ToolCallContent& call) {
  auto texts = argumentTexts(call.arguments, {"path", "filePath", "file_path"});
  const std::string& path = texts[0];
  const std::string& filePath = texts[1];
  const std::string& file_path = texts[2];
  std::string file = !filePath.empty() ? filePath : !file_path.empty() ? file_path : path;
  std::string name = st::CanonicalToolName(call.name);
  std::vector<std::string> reads, writes;
  if (name == "edit" || name == "write" || name == "fix") {
    if (!file.empty() && file.find("://") == std::string::npos) writes.push_back(file);
  } else if (name == "read") {
    if (!file.empty()) reads.push_back(file);
  } else if (name == "glob" || name == "grep") {
    if (!path.empty()) reads.push_back(path);
  }
  return {reads, writes};
}

}  // namespace oru::agent::runtime
