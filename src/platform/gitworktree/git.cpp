#include "platform/gitworktree/git.h"

#include <optional>

#include "base/ascii.h"
#include "base/process.h"

namespace oru::platform::gitworktree {

const base::Error& ErrNotWorkTree() {
  static const base::Error err = base::Error::Sentinel("not a git work tree");
  return err;
}

namespace internal {
namespace {

using ConfigList = std::vector<std::pair<std::string, std::string>>;

// Settings that would let a repository's own configuration start a program.
const ConfigList& LockedConfig() {
  static const ConfigList list = {
      {"core.hooksPath", "/dev/null"},     {"core.fsmonitor", "false"},
      {"core.sshCommand", "ssh"},          {"commit.gpgSign", "false"},
      {"merge.verifySignatures", "false"},
  };
  return list;
}

// The filter, merge and diff driver commands a repository can name.
constexpr const char* kDriverKeys =
    "^(filter|merge|diff)\\..+\\.(clean|smudge|process|driver|command|textconv)$";

std::string JoinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// The process environment without git's own variables (an inherited GIT_DIR or
// GIT_CONFIG_PARAMETERS would send every command elsewhere), then the runner's.
base::Environment GitEnvironment(bool global_config, const ConfigList& config) {
  base::Environment env;
  for (auto& entry : base::CurrentEnvironment()) {
    if (!entry.first.starts_with("GIT_")) env.push_back(std::move(entry));
  }
  if (!global_config) env.emplace_back("GIT_CONFIG_GLOBAL", "/dev/null");
  env.emplace_back("GIT_CONFIG_SYSTEM", "/dev/null");
  env.emplace_back("GIT_CONFIG_NOSYSTEM", "1");
  env.emplace_back("GIT_OPTIONAL_LOCKS", "0");
  env.emplace_back("GIT_TERMINAL_PROMPT", "0");
  env = base::OverrideEnvironment(std::move(env), {{"LC_ALL", "C"}});
  // Command-line configuration that no configuration file can override.
  env.emplace_back("GIT_CONFIG_COUNT", std::to_string(config.size()));
  for (size_t i = 0; i < config.size(); ++i) {
    env.emplace_back(fmt::format("GIT_CONFIG_KEY_{}", i), config[i].first);
    env.emplace_back(fmt::format("GIT_CONFIG_VALUE_{}", i), config[i].second);
  }
  return env;
}

// Configuration reads write nothing: a cancelled one is killed at once.
constexpr base::Duration kReadKillGrace = base::Duration::zero();

// Commands that show diffs run a repository's diff.external program or textconv filters
// unless told not to.
bool ShowsDiffs(std::string_view command) {
  return command == "diff" || command == "log" || command == "show" ||
         command == "format-patch" || command == "whatchanged";
}

base::Result<base::ProcessResult> Exec(const base::Context& ctx, std::string_view dir,
                                       const std::vector<std::string>& args, bool global_config,
                                       const ConfigList& config,
                                       std::optional<base::Duration> kill_grace = std::nullopt) {
  base::ProcessSpec spec;
  spec.argv.push_back("git");
  if (!args.empty() && ShowsDiffs(args[0])) {
    spec.argv.push_back(args[0]);
    spec.argv.push_back("--no-ext-diff");
    spec.argv.push_back("--no-textconv");
    spec.argv.insert(spec.argv.end(), args.begin() + 1, args.end());
  } else {
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  }
  spec.dir = std::string(dir);
  spec.env = GitEnvironment(global_config, config);
  // One byte over the cap is enough to know it was exceeded.
  spec.stdout_cap = kGitOutputCap + 1;
  spec.stderr_cap = 64 << 10;
  if (kill_grace) spec.kill_grace = *kill_grace;
  return base::RunProcess(ctx, spec);
}

// "key\0key\0..." or "key value\n..." lines of git config into names or pairs.
std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t end = text.find(sep);
    if (end > 0) out.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// Every driver command the repository's configuration names, emptied (git runs no empty one).
ConfigList DriverOverrides(const base::Context& ctx, std::string_view dir) {
  ConfigList out;
  auto res = Exec(ctx, dir, {"config", "-z", "--name-only", "--get-regexp", kDriverKeys}, false,
                  LockedConfig(), kReadKillGrace);
  if (!res || res->exit_code != 0) return out;
  for (auto& name : Split(res->out, '\0')) out.emplace_back(std::move(name), "");
  return out;
}

// user.name and user.email as git would find them for this folder, the user's global files
// included; nothing else of those files is passed on.
ConfigList UserIdentity(const base::Context& ctx, std::string_view dir) {
  ConfigList out;
  auto res = Exec(ctx, dir, {"config", "--includes", "--get-regexp", "^user\\.(name|email)$"}, true,
                  LockedConfig(), kReadKillGrace);
  if (!res || res->exit_code != 0) return out;
  for (const auto& line : Split(res->out, '\n')) {
    size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    std::string key = line.substr(0, space);
    std::string value = line.substr(space + 1);
    // Later files (the repository's own) win, as in git.
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == key; });
    if (it != out.end()) {
      it->second = std::move(value);
    } else {
      out.emplace_back(std::move(key), std::move(value));
    }
  }
  return out;
}

// drivers: the folder's DriverOverrides when read already; none: read for this command.
base::Result<std::string> runWith(const base::Context& ctx, std::string_view dir,
                                  bool accept_exit_one, const std::vector<std::string>& args,
                                  Identity identity, std::optional<base::Duration> kill_grace,
                                  const ConfigList* drivers = nullptr) {
  auto [child, cancel] = base::WithTimeout(ctx, kGitTimeout);
  ConfigList config = LockedConfig();
  if (drivers) {
    config.insert(config.end(), drivers->begin(), drivers->end());
  } else {
    for (auto& entry : DriverOverrides(child, dir)) config.push_back(std::move(entry));
  }
  if (identity == Identity::kUser) {
    for (auto& entry : UserIdentity(child, dir)) config.push_back(std::move(entry));
  }
  auto res = Exec(child, dir, args, false, config, kill_grace);
  std::optional<base::Error> ctx_err = child.Err();
  cancel();

  if (!res && res.error().Is(base::ErrProgramNotFound())) return ErrNotWorkTree();
  if (ctx_err) return base::Errorf("git {}: {}", JoinArgs(args), *ctx_err);
  if (!res) return base::Errorf("git {}: {}", JoinArgs(args), res.error());
  if (res->out_bytes > kGitOutputCap) {
    return base::Error::New(
        fmt::format("git {} produced {} bytes of output", JoinArgs(args), res->out_bytes));
  }
  if (auto failed = res->ExitError()) {
    if (accept_exit_one && res->exit_code == 1 && !res->out.empty()) return std::move(res->out);
    std::string_view stderr_text = base::ascii::TrimSpace(res->err);
    if (stderr_text.find("not a git repository") != std::string_view::npos ||
        stderr_text.find("Not a git repository") != std::string_view::npos ||
        stderr_text.find("outside repository") != std::string_view::npos) {
      return ErrNotWorkTree();
    }
    return base::Errorf("git {}: {}: {}", JoinArgs(args), *failed, stderr_text);
  }
  return std::move(res->out);
}

}  // namespace

base::Result<std::string> runGit(const base::Context& ctx, std::string_view dir,
                                 bool accept_exit_one, const std::vector<std::string>& args,
                                 Identity identity) {
  return runWith(ctx, dir, accept_exit_one, args, identity, std::nullopt);
}

base::Result<std::string> run(const base::Context& ctx, std::string_view dir,
                              const std::vector<std::string>& args) {
  return runGit(ctx, dir, false, args);
}

Reader::Reader(const base::Context& ctx, std::string_view dir) {
  auto [child, cancel] = base::WithTimeout(ctx, kGitTimeout);
  drivers_ = DriverOverrides(child, dir);
}

base::Result<std::string> Reader::Run(const base::Context& ctx, std::string_view dir,
                                      const std::vector<std::string>& args) const {
  return runWith(ctx, dir, false, args, Identity::kNone, std::nullopt, &drivers_);
}

base::Result<std::string> runReadOnly(const base::Context& ctx, std::string_view dir,
                                      const std::vector<std::string>& args) {
  return runWith(ctx, dir, false, args, Identity::kNone, kReadKillGrace);
}

}  // namespace internal
}  // namespace oru::platform::gitworktree
