// What the shell tool reads from a command before it runs it: a refusal for the few commands
// only the user may run, a hint naming the dedicated tool, and a warning for searches that
// walk the whole disk or home folder.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace oru::tools::bash {

struct ruleHit {
  std::string message;
  bool hit = false;
};

using destructiveRule = std::function<ruleHit(std::string_view word, std::string_view rest)>;

class destructivePolicy {
 public:
  virtual ~destructivePolicy() = default;
  virtual const std::vector<destructiveRule>& rules() const = 0;
  virtual bool ampersandSeparates() const = 0;
};

// The rules for POSIX shells, the one policy in force here.
const destructivePolicy& posixPolicy();

// The message and true when the command must be left to the user.
ruleHit destructiveCommandError(std::string_view command);

// "Use the dedicated tool instead of bash: ..." or nothing.
ruleHit shellEquivalentHint(std::string_view command);

// The reminder for a search that starts at the filesystem root or the home folder.
ruleHit unboundedSearchWarning(std::string_view command);

}  // namespace oru::tools::bash
