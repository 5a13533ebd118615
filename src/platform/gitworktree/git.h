// The git runner of the package: git started in a folder with an isolated environment (no
// global or system configuration, no optional locks, no prompts, English messages), a time
// limit per command and a cap on what it may print. No repository's configuration starts a
// program: hooks, fsmonitor, signing and the filter, merge and diff drivers it names are
// switched off for every command.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace oru::platform::gitworktree {

// "not a git work tree": the folder is outside any working tree, or git cannot be found.
const base::Error& ErrNotWorkTree();

namespace internal {

inline constexpr base::Duration kGitTimeout = std::chrono::seconds(15);
inline constexpr size_t kGitOutputCap = 8u << 20;

// Whether a command that writes commits gets the user's name and e-mail address from the
// user's git configuration (nothing else of it is read).
enum class Identity { kNone, kUser };

// git's standard output exactly as written. With accept_exit_one, an exit code of 1 with output
// counts as success (diff --no-index reports differences that way).
base::Result<std::string> runGit(const base::Context& ctx, std::string_view dir,
                                 bool accept_exit_one, const std::vector<std::string>& args,
                                 Identity identity = Identity::kNone);
base::Result<std::string> run(const base::Context& ctx, std::string_view dir,
                              const std::vector<std::string>& args);
// For a command that writes nothing (no lock file, no object): when ctx ends, its process group
// is killed at once rather than given time to clean up.
base::Result<std::string> runReadOnly(const base::Context& ctx, std::string_view dir,
                                      const std::vector<std::string>& args);

// Runs commands in one repository, its driver settings read once for all of them: for a series
// of commands run back to back, with no change to the repository's configuration in between.
class Reader {
 public:
  Reader(const base::Context& ctx, std::string_view dir);
  base::Result<std::string> Run(const base::Context& ctx, std::string_view dir,
                                const std::vector<std::string>& args) const;

 private:
  std::vector<std::pair<std::string, std::string>> drivers_;
};

}  // namespace internal
}  // namespace oru::platform::gitworktree
