// A conservative reading of one shell command: whether it is one simple command of a known
// read-only program, with no option that makes it write or run another command. It never runs
// anything; every doubt is a "no" with a short reason.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace oru::agent::runtime {

struct ShellAnalysis {
  bool readOnly = false;
  std::string reason;                     // why not, when not read-only
  std::vector<std::string> redirections;  // files written through > or >>, when read-only
};

// git counts as read-only only in a trusted project: an untrusted repository's own
// configuration can make git run programs.
ShellAnalysis readOnlyShell(std::string_view command, bool trustedProject);

// Whether the command is one simple command: no separators, pipelines, substitutions or
// subshells (redirections allowed).
bool simpleShellCommand(std::string_view command);

}  // namespace oru::agent::runtime
