#include "platform/gitworktree/git.h"

#include <optional>

#include "platform/gitworktree/process.h"

namespace oru::platform::gitworktree {

const base::Error& ErrNotWorkTree() {
  static const base::Error err = base::Error::Sentinel("not a git work tree");
  return err;
}

namespace internal {
namespace {

std::string JoinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

base::Result<std::string> runGit(const base::Context& ctx, std::string_view dir,
                                 bool accept_exit_one, const std::vector<std::string>& args) {
  auto [child, cancel] = base::WithTimeout(ctx, kGitTimeout);
  ProcessSpec spec;
  spec.argv.push_back("git");
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.dir = std::string(dir);
  spec.env = {{"GIT_CONFIG_GLOBAL", "/dev/null"},
              {"GIT_CONFIG_SYSTEM", "/dev/null"},
              {"GIT_OPTIONAL_LOCKS", "0"},
              {"GIT_TERMINAL_PROMPT", "0"},
              {"LC_ALL", "C"}};
  // One byte over the cap is enough to know it was exceeded.
  spec.keep_stdout = kGitOutputCap + 1;
  spec.keep_stderr = 64 << 10;
  ProcessResult res = RunProcess(child, spec);
  std::optional<base::Error> ctx_err = child.Err();
  cancel();

  if (res.not_found) return ErrNotWorkTree();
  if (ctx_err) return base::Errorf("git {}: {}", JoinArgs(args), *ctx_err);
  if (res.out_bytes > kGitOutputCap) {
    return base::Error::New(
        fmt::format("git {} produced {} bytes of output", JoinArgs(args), res.out_bytes));
  }
  if (res.error) {
    if (accept_exit_one && res.exit_code == 1 && !res.out.empty()) return std::move(res.out);
    std::string_view stderr_text = TrimSpace(res.err);
    if (stderr_text.find("not a git repository") != std::string_view::npos ||
        stderr_text.find("Not a git repository") != std::string_view::npos ||
        stderr_text.find("outside repository") != std::string_view::npos) {
      return ErrNotWorkTree();
    }
    return base::Errorf("git {}: {}: {}", JoinArgs(args), *res.error, stderr_text);
  }
  return std::move(res.out);
}

base::Result<std::string> run(const base::Context& ctx, std::string_view dir,
                              const std::vector<std::string>& args) {
  return runGit(ctx, dir, false, args);
}

}  // namespace internal
}  // namespace oru::platform::gitworktree
