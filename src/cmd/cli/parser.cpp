#include "cmd/cli/parser.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/gofmt.h"

namespace oru::cmd::cli {
namespace {

using base::Errorf;

bool TakesValue(const FlagSpec& f) {
  return !std::holds_alternative<bool*>(f.target) &&
         !std::holds_alternative<std::optional<bool>*>(f.target);
}

bool IsIntFlag(const FlagSpec& f) {
  return std::holds_alternative<int64_t*>(f.target) ||
         std::holds_alternative<std::optional<int64_t>*>(f.target);
}

bool LooksNumeric(const std::string& s) {
  if (s.size() < 2 || s[0] != '-') return false;
  return std::all_of(s.begin() + 1, s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string Quoted(const std::vector<std::string>& values) {
  std::string out;
  for (const auto& v : values) {
    if (!out.empty()) out += ",";
    out += base::Quote(v);
  }
  return out;
}

base::Result<void> SetValue(const FlagSpec& f, const std::string& raw) {
  if (!f.values.empty() && std::find(f.values.begin(), f.values.end(), raw) == f.values.end()) {
    return Errorf("--{} must be one of {} but got {}", f.name, Quoted(f.values), base::Quote(raw));
  }
  if (IsIntFlag(f)) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
    if (ec != std::errc() || end != raw.data() + raw.size() || raw.empty()) {
      return Errorf("--{}: expected an integer but got {}", f.name, base::Quote(raw));
    }
    if (auto* p = std::get_if<int64_t*>(&f.target)) **p = n;
    if (auto* p = std::get_if<std::optional<int64_t>*>(&f.target)) **p = n;
    return base::Ok();
  }
  std::string value = f.path ? ResolvePath(raw) : raw;
  if (auto* p = std::get_if<std::string*>(&f.target)) **p = value;
  if (auto* p = std::get_if<std::optional<std::string>*>(&f.target)) **p = value;
  return base::Ok();
}

base::Result<void> SetSwitch(const FlagSpec& f, bool on, const std::string& display) {
  if (auto* p = std::get_if<bool*>(&f.target)) **p = on;
  if (auto* p = std::get_if<std::optional<bool>*>(&f.target)) **p = on;
  (void)display;
  return base::Ok();
}

base::Result<bool> ParseBool(const std::string& flag, const std::string& raw) {
  if (raw == "true" || raw == "1") return true;
  if (raw == "false" || raw == "0") return false;
  return Errorf("--{}: expected a boolean but got {}", flag, base::Quote(raw));
}

std::string FlagLabel(const FlagSpec& f) {
  std::string label = f.short_name ? fmt::format("-{}, ", f.short_name) : std::string("    ");
  label += "--" + f.name;
  if (f.negatable) label = label + "/--no-" + f.name;
  if (TakesValue(f)) {
    std::string ph = f.placeholder;
    if (ph.empty()) ph = IsIntFlag(f) ? "INT" : (f.path ? "PATH" : "STRING");
    label += "=" + ph;
  }
  return label;
}

}  // namespace

std::string ResolvePath(const std::string& value) {
  if (value.empty() || value == "-" || value.front() == '/') return value;
  if (value.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    return (std::filesystem::path(home ? home : "") / value.substr(2)).string();
  }
  std::error_code ec;
  auto abs = std::filesystem::absolute(value, ec);
  return ec ? value : abs.lexically_normal().string();
}

Parser::Parser(std::string program, std::string description, CommandSpec root, std::ostream& out,
               std::ostream& err, std::function<void(int)> exit)
    : program_(std::move(program)),
      description_(std::move(description)),
      root_(std::move(root)),
      out_(out),
      err_(err),
      exit_(std::move(exit)) {}

base::Result<Selection> Parser::Parse(const std::vector<std::string>& args) {
  std::vector<const CommandSpec*> chain{&root_};
  Selection sel;
  std::vector<std::string> path_parts;
  std::set<const FlagSpec*> given;
  size_t next_arg = 0;
  bool flags_done = false;

  auto find_long = [&](const std::string& name, bool& negated) -> const FlagSpec* {
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      for (const auto& f : (*it)->flags) {
        if (f.name == name) {
          negated = false;
          return &f;
        }
        if (f.negatable && "no-" + f.name == name) {
          negated = true;
          return &f;
        }
      }
    }
    return nullptr;
  };
  auto find_short = [&](char c) -> const FlagSpec* {
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      for (const auto& f : (*it)->flags) {
        if (f.short_name == c) return &f;
      }
    }
    return nullptr;
  };
  auto help = [&]() -> base::Result<Selection> {
    PrintHelp(chain);
    if (exit_) exit_(0);
    return Selection{};
  };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value_after = [&](const FlagSpec& f,
                           const std::string& shown) -> base::Result<std::string> {
      if (i + 1 < args.size()) {
        const std::string& next = args[i + 1];
        bool flag_like = next.size() > 1 && next[0] == '-' && !(IsIntFlag(f) && LooksNumeric(next));
        if (!flag_like) {
          ++i;
          return next;
        }
      }
      return Errorf("{}: expected a value", shown);
    };

    if (!flags_done && a == "--") {
      flags_done = true;
      continue;
    }
    if (!flags_done && (a == "--help" || a == "-h")) return help();
    if (!flags_done && a.starts_with("--")) {
      std::string body = a.substr(2);
      std::optional<std::string> inline_value;
      if (auto eq = body.find('='); eq != std::string::npos) {
        inline_value = body.substr(eq + 1);
        body = body.substr(0, eq);
      }
      bool negated = false;
      const FlagSpec* f = find_long(body, negated);
      if (f == nullptr) return Errorf("unknown flag --{}", body);
      given.insert(f);
      if (!TakesValue(*f)) {
        bool on = !negated;
        if (inline_value) on = ORU_TRY(ParseBool(body, *inline_value)) != negated;
        ORU_TRY(SetSwitch(*f, on, a));
        continue;
      }
      std::string v = inline_value ? *inline_value : ORU_TRY(value_after(*f, "--" + body));
      ORU_TRY(SetValue(*f, v));
      continue;
    }
    if (!flags_done && a.size() > 1 && a[0] == '-') {
      for (size_t k = 1; k < a.size(); ++k) {
        const FlagSpec* f = find_short(a[k]);
        if (f == nullptr) {
          if (a[k] == 'h') return help();
          return Errorf("unknown flag -{}", a[k]);
        }
        given.insert(f);
        if (!TakesValue(*f)) {
          ORU_TRY(SetSwitch(*f, true, a));
          continue;
        }
        std::string v;
        if (k + 1 < a.size()) {
          v = a.substr(k + 1);
          if (v.starts_with("=")) v = v.substr(1);
        } else {
          v = ORU_TRY(value_after(*f, fmt::format("-{}", a[k])));
        }
        ORU_TRY(SetValue(*f, v));
        break;
      }
      continue;
    }
    // A positional word: a command, else an argument of the current command.
    const CommandSpec* node = chain.back();
    if (next_arg == 0 && !node->commands.empty()) {
      auto it = std::find_if(node->commands.begin(), node->commands.end(),
                             [&](const CommandSpec& c) { return c.name == a; });
      if (it == node->commands.end()) return Errorf("unexpected argument {}", a);
      chain.push_back(&*it);
      sel.words.push_back(a);
      path_parts.push_back(a);
      continue;
    }
    if (next_arg < node->args.size()) {
      const ArgSpec& spec = node->args[next_arg++];
      *spec.target = a;
      path_parts.push_back("<" + spec.name + ">");
      continue;
    }
    return Errorf("unexpected argument {}", a);
  }

  while (chain.size() > 1 && !chain.back()->commands.empty()) {
    const CommandSpec* node = chain.back();
    if (node->default_command.empty()) {
      std::vector<std::string> names;
      for (const auto& c : node->commands) {
        if (!c.hidden) names.push_back(c.name);
      }
      return Errorf("expected one of {}", Quoted(names));
    }
    auto it = std::find_if(node->commands.begin(), node->commands.end(),
                           [&](const CommandSpec& c) { return c.name == node->default_command; });
    chain.push_back(&*it);
    sel.words.push_back(it->name);
    path_parts.push_back(it->name);
  }
  const CommandSpec* node = chain.back();
  for (size_t k = next_arg; k < node->args.size(); ++k) {
    if (node->args[k].required) return Errorf("expected \"<{}>\"", node->args[k].name);
  }

  // Exclusive groups, named in the order of declaration.
  std::map<std::string, std::vector<const FlagSpec*>> groups;
  for (const CommandSpec* c : chain) {
    for (const auto& f : c->flags) {
      if (!f.group.empty() && given.contains(&f)) groups[f.group].push_back(&f);
    }
  }
  for (const auto& [name, flags] : groups) {
    if (flags.size() > 1) {
      return Errorf("--{} and --{} can't be used together", flags[0]->name, flags[1]->name);
    }
  }

  for (size_t k = 0; k < path_parts.size(); ++k) {
    if (k > 0) sel.path += " ";
    sel.path += path_parts[k];
  }
  return sel;
}

void Parser::PrintHelp(const std::vector<const CommandSpec*>& chain) {
  const CommandSpec* node = chain.back();
  std::string usage = "Usage: " + program_;
  for (size_t k = 1; k < chain.size(); ++k) usage += " " + chain[k]->name;
  for (const auto& a : node->args)
    usage += a.required ? " <" + a.name + ">" : " [<" + a.name + ">]";
  if (!node->commands.empty()) usage += " <command>";
  usage += " [flags]";
  std::string text = usage + "\n\n" + (chain.size() == 1 ? description_ : node->help) + "\n";

  auto rows = [](std::vector<std::pair<std::string, std::string>> items) {
    size_t width = 0;
    for (const auto& [l, r] : items) width = std::max(width, l.size());
    std::string out;
    for (const auto& [l, r] : items)
      out += "  " + l + std::string(width - l.size() + 4, ' ') + r + "\n";
    return out;
  };
  if (!node->args.empty()) {
    std::vector<std::pair<std::string, std::string>> items;
    for (const auto& a : node->args)
      items.emplace_back(a.required ? "<" + a.name + ">" : "[<" + a.name + ">]", a.help);
    text += "\nArguments:\n" + rows(items);
  }
  std::vector<std::pair<std::string, std::string>> flags{{"-h, --help", "显示帮助信息"}};
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    for (const auto& f : (*it)->flags) {
      if (!f.hidden) flags.emplace_back(FlagLabel(f), f.help);
    }
  }
  text += "\nFlags:\n" + rows(flags);
  if (!node->commands.empty()) {
    std::vector<std::pair<std::string, std::string>> items;
    for (const auto& c : node->commands) {
      if (c.hidden) continue;
      if (c.commands.empty()) {
        items.emplace_back(c.name, c.help);
        continue;
      }
      for (const auto& sub : c.commands) {
        std::string label = c.name + " " + sub.name;
        if (sub.name == c.default_command) label += " (default)";
        items.emplace_back(label, sub.help);
      }
    }
    text += "\nCommands:\n" + rows(items);
  }
  out_ << text;
  out_.flush();
}

}  // namespace oru::cmd::cli
