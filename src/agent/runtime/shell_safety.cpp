#include "agent/runtime/shell_safety.h"

#include <algorithm>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "base/ascii.h"
#include "foundation/orupath/orupath.h"

namespace oru::agent::runtime {

namespace {

using List = std::span<const std::string_view>;

constexpr std::string_view kReadOnlyPrograms[] = {
    "basename", "cat",      "cksum", "column", "comm",      "cut",    "date",     "df",
    "dirname",  "du",       "echo",  "env",    "false",     "file",   "head",     "hostname",
    "id",       "locale",   "ls",    "md5",    "nl",        "od",     "printenv", "printf",
    "pwd",      "realpath", "rev",   "seq",    "sha256sum", "shasum", "sleep",    "stat",
    "strings",  "tac",      "tail",  "test",   "[",         "tr",     "true",     "tty",
    "uname",    "wc",       "which", "whoami"};
constexpr std::string_view kWriteOptions[] = {
    "--delete", "--in-place", "--output", "--write",  "-d",  "-delete", "-exec", "-execdir",
    "-fls",     "-fprint",    "-fprint0", "-fprintf", "-ok", "-okdir",  "-w"};
constexpr std::string_view kExecOptions[] = {
    "--pre", "--pre-glob", "--hostname-bin", "-exec",          "-execdir",
    "-ok",   "-okdir",     "--upload-pack",  "--receive-pack", "--open-files-in-pager"};
// -p and --paginate start a pager, which the repository's configuration can name.
constexpr std::string_view kGitSkipped[] = {"--no-pager"};
constexpr std::string_view kGitReadOnly[] = {
    "-h",           "-v",           "log",       "var",       "diff",       "grep",
    "help",         "show",         "blame",     "status",    "--help",     "ls-tree",
    "version",      "cat-file",     "ls-files",  "describe",  "rev-list",   "name-rev",
    "show-ref",     "shortlog",     "--version", "rev-parse", "merge-base", "whatchanged",
    "for-each-ref", "count-objects"};
constexpr std::string_view kGitTag[] = {"-l",       "-n",       "-v",          "--column",
                                        "--format", "--list",   "--no-column", "--points-at",
                                        "--sort",   "--verbose"};
constexpr std::string_view kGitBranch[] = {"-a",          "-i",
                                           "-r",          "-v",
                                           "-vv",         "--all",
                                           "--column",    "--color",
                                           "--format",    "--ignore-case",
                                           "--list",      "--merged",
                                           "--no-color",  "--no-column",
                                           "--no-merged", "--points-at",
                                           "--remotes",   "--show-current",
                                           "--sort",      "--verbose"};
constexpr std::string_view kGitRemote[] = {"-v", "--verbose"};
constexpr std::string_view kGitConfigRead[] = {"-l",           "--get",          "--get-all",
                                               "--get-regexp", "--get-urlmatch", "--list"};
constexpr std::string_view kGo[] = {"doc", "env", "vet", "list", "test", "build", "version"};
constexpr std::string_view kGoOutput[] = {"-o", "--output"};
constexpr std::string_view kEnvOptions[] = {
    "-0", "-i", "--help", "--null", "--debug", "--version", "--ignore-environment"};
constexpr std::string_view kDateSet[] = {"-s", "--set"};

bool in(List list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::string_view optionName(std::string_view arg) { return arg.substr(0, arg.find('=')); }

bool hasOption(const std::vector<std::string>& args, List names) {
  for (const auto& a : args)
    if (in(names, optionName(a))) return true;
  return false;
}

std::string firstOption(const std::vector<std::string>& args, List table) {
  for (const auto& a : args)
    if (in(table, optionName(a))) return std::string(optionName(a));
  return "";
}

bool isEnvironmentAssignment(std::string_view w) {
  size_t eq = w.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  if (w[0] >= '0' && w[0] <= '9') return false;
  for (size_t i = 0; i < eq; i++) {
    char c = w[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  }
  return true;
}

struct scanResult {
  std::string reject;
  std::vector<std::string> targets;
};

scanResult shellSyntax(std::string_view s) {
  scanResult r;
  enum { kNone, kSingle, kDouble } q = kNone;
  bool collecting = false;
  std::string target;
  auto record = [&] {
    if (!target.empty()) r.targets.push_back(target);
    target.clear();
    collecting = false;
  };
  auto add = [&](char c) {
    if (collecting) target.push_back(c);
  };
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (q == kSingle) {
      if (c == '\'')
        q = kNone;
      else
        add(c);
      continue;
    }
    if (q == kDouble) {
      if (c == '!') return {"history expansion", {}};
      if (c == '"') {
        q = kNone;
      } else if (c == '$' || c == '`') {
        return {"command substitution", {}};
      } else if (c == '\\') {
        if (i + 1 < s.size()) add(s[++i]);
      } else {
        add(c);
      }
      continue;
    }
    switch (c) {
      case ' ':
      case '\t':
        if (collecting && !target.empty()) record();
        break;
      case '\n':
      case '\r': return {"command separator line break", {}};
      case '!': return {"history expansion", {}};
      case '"': q = kDouble; break;
      case '\'': q = kSingle; break;
      case '$': return {"parameter or command substitution", {}};
      case '&': return {"command separator '&'", {}};
      case '(':
      case ')': return {"subshell", {}};
      case ';': return {"command separator ';'", {}};
      case '<': return {"redirection", {}};
      case '|': return {"pipeline '|'", {}};
      case '`': return {"command substitution", {}};
      case '\\':
        if (i + 1 < s.size()) {
          ++i;
          add(s[i]);
        }
        break;
      case '>': {
        if (i + 1 < s.size() && s[i + 1] == '>') i++;
        if (i + 1 < s.size() && s[i + 1] == '&') {
          size_t j = i + 2;
          if (j < s.size() && s[j] == '-') {
            j++;
          } else {
            size_t digits = j;
            while (j < s.size() && s[j] >= '0' && s[j] <= '9') j++;
            if (j == digits) return {"redirection to a file after '>&'", {}};
          }
          if (j < s.size() && std::string_view(" \t\n\r&;<>|").find(s[j]) == std::string_view::npos)
            return {"redirection to a file after '>&'", {}};
          i = j - 1;
          break;
        }
        if (collecting) record();
        collecting = true;
        break;
      }
      default: add(c);
    }
  }
  if (q != kNone) return {"unterminated quote", {}};
  if (collecting && target.empty()) return {"redirection without a target", {}};
  if (collecting) record();
  return r;
}

std::optional<std::string> flagList(const std::string& sub, const std::vector<std::string>& args,
                                    List allowed) {
  for (const auto& a : args)
    if (!in(allowed, optionName(a))) return fmt::format("git {} {} may write", sub, a);
  return std::nullopt;
}

std::optional<std::string> readOnlyGit(std::vector<std::string> args, bool trusted) {
  if (!trusted) return "git reads the configuration of an untrusted project";
  size_t k = 0;
  while (k < args.size() && in(kGitSkipped, args[k])) k++;
  if (k >= args.size()) return "git without a subcommand";
  std::string sub = args[k];
  std::vector<std::string> rest(args.begin() + static_cast<long>(k) + 1, args.end());
  if (auto w = firstOption(rest, kWriteOptions); !w.empty()) return w + " can write";
  if (auto x = firstOption(rest, kExecOptions); !x.empty()) return x + " runs another command";
  if (in(kGitReadOnly, sub)) return std::nullopt;
  if (sub == "tag") return flagList(sub, rest, kGitTag);
  if (sub == "branch") return flagList(sub, rest, kGitBranch);
  if (sub == "remote") return flagList(sub, rest, kGitRemote);
  if (sub == "config") {
    if (hasOption(rest, kGitConfigRead)) return std::nullopt;
    return "git config without an explicit read query can write";
  }
  return fmt::format("git {} is not a known read-only subcommand", sub);
}

std::optional<std::string> readOnlyProgram(const std::string& program,
                                           const std::vector<std::string>& args, bool trusted) {
  if (program == "go") {
    if (args.empty()) return "go without a subcommand";
    if (!in(kGo, args[0])) return fmt::format("go {} is not a known read-only subcommand", args[0]);
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (auto w = firstOption(rest, kWriteOptions); !w.empty()) return w + " can write";
    if (auto x = firstOption(rest, kExecOptions); !x.empty()) return x + " runs another command";
    if (hasOption(rest, kGoOutput)) return "-o writes a build output";
    return std::nullopt;
  }
  if (program == "rg" || program == "find" || program == "grep") {
    if (auto w = firstOption(args, kWriteOptions); !w.empty()) return w + " can write";
    if (auto x = firstOption(args, kExecOptions); !x.empty()) return x + " runs another command";
    return std::nullopt;
  }
  if (program == "git") return readOnlyGit(args, trusted);
  if (!in(kReadOnlyPrograms, program))
    return fmt::format("{} is not a known read-only program", program);
  if (auto x = firstOption(args, kExecOptions); !x.empty()) return x + " runs another command";
  if (program == "env") {
    for (const auto& a : args) {
      if (isEnvironmentAssignment(a)) continue;
      if (a.empty() || a[0] != '-') return "env runs its arguments as a command";
      if (in(kEnvOptions, optionName(a))) continue;
      return fmt::format("env {} can run a command with a changed environment", optionName(a));
    }
    return std::nullopt;
  }
  if (program == "date") {
    for (const auto& a : args)
      if (in(kDateSet, optionName(a)) || (a[0] != '+' && a[0] != '-'))
        return "date can set the clock";
    return std::nullopt;
  }
  // An operand sets the host name.
  if (program == "hostname") {
    for (const auto& a : args)
      if (a[0] != '-') return "hostname with an operand sets the host name";
    return std::nullopt;
  }
  return std::nullopt;
}

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace

bool simpleShellCommand(std::string_view command) {
  std::string_view t = base::ascii::TrimSpace(command);
  return !t.empty() && shellSyntax(t).reject.empty();
}

ShellAnalysis readOnlyShell(std::string_view command, bool trustedProject) {
  ShellAnalysis out;
  std::string_view t = base::ascii::TrimSpace(command);
  if (t.empty()) {
    out.reason = "empty command";
    return out;
  }
  auto scan = shellSyntax(t);
  if (!scan.reject.empty()) {
    out.reason = scan.reject;
    return out;
  }
  auto w = words(t);
  if (!w.empty() && isEnvironmentAssignment(w[0])) {
    out.reason = "environment assignment prefix";
    return out;
  }
  if (w.empty()) {
    out.reason = "empty command";
    return out;
  }
  std::vector<std::string> args(w.begin() + 1, w.end());
  if (auto no = readOnlyProgram(w[0], args, trustedProject)) {
    out.reason = *no;
    return out;
  }
  for (auto& target : scan.targets) {
    std::string expanded = foundation::orupath::ExpandHome(target);
    if (!expanded.empty() && expanded[0] == '~') {
      out.reason = "redirection names another user's home";
      return out;
    }
    out.redirections.push_back(std::move(expanded));
  }
  out.readOnly = true;
  return out;
}

}  // namespace oru::agent::runtime
