// A small command-line parser driven by declarations: commands with default sub-commands and
// positional arguments, flags with short forms, hidden aliases, negatable switches, value lists
// and exclusive groups. Help goes to the output stream and asks the exit hook for code 0 instead
// of ending the process.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"

namespace oru::cmd::cli {

// Where a flag's value lands. std::optional targets tell "absent" from "given empty".
using FlagTarget = std::variant<bool*, std::string*, std::optional<std::string>*, int64_t*,
                                std::optional<int64_t>*, std::optional<bool>*>;

struct FlagSpec {
  std::string name;  // without the leading "--"
  char short_name = 0;
  std::string help;
  std::string placeholder;  // shown in help for valued flags
  bool hidden = false;
  bool path = false;       // the value is a path, resolved against home and the current folder
  bool negatable = false;  // also --no-<name>; needs an std::optional<bool> target
  std::string group;       // flags of one group exclude one another
  std::vector<std::string> values;  // allowed values; empty means any
  FlagTarget target;
};

struct ArgSpec {
  std::string name;
  std::string help;
  bool required = false;
  std::optional<std::string>* target = nullptr;
};

struct CommandSpec {
  std::string name;
  std::string help;
  std::vector<FlagSpec> flags;
  std::vector<ArgSpec> args;
  std::vector<CommandSpec> commands;
  std::string default_command;  // chosen when none of commands is named
  bool hidden = false;
};

struct Selection {
  // The selected command's words, empty when no command was chosen.
  std::vector<std::string> words;
  // The words with each positional argument the user gave as "<name>", blank-separated.
  std::string path;
};

// "~/x" under HOME, "-" and absolute paths unchanged, anything else made absolute against the
// current folder.
std::string ResolvePath(const std::string& value);

class Parser {
 public:
  // exit is called with the code the parser asks for (help asks for 0).
  Parser(std::string program, std::string description, CommandSpec root, std::ostream& out,
         std::ostream& err, std::function<void(int)> exit);

  // Fills the targets. After help the exit hook has been called and the result is an empty
  // selection.
  base::Result<Selection> Parse(const std::vector<std::string>& args);

 private:
  void PrintHelp(const std::vector<const CommandSpec*>& chain);

  std::string program_;
  std::string description_;
  CommandSpec root_;
  std::ostream& out_;
  std::ostream& err_;
  std::function<void(int)> exit_;
};

}  // namespace oru::cmd::cli
