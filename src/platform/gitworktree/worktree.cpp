#include "platform/gitworktree/worktree.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/process.h"
#include "base/utf8.h"
#include "foundation/fsstore/fsstore.h"
#include "foundation/orupath/path.h"
#include "platform/gitworktree/git.h"

namespace oru::platform::gitworktree {

namespace orupath = foundation::orupath;
using internal::run;
using internal::runGit;

namespace {

using base::ascii::TrimSpace;

bool Exists(std::string_view path) {
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0;
}

}  // namespace

namespace internal {

base::Result<void> validateBranch(std::string_view branch) {
  std::string_view name = TrimSpace(branch);
  if (name.empty()) return base::Error::New("worktree: branch is required");
  if (name.front() == '-' || name.find_first_of(" \t\r\n") != std::string_view::npos) {
    return base::Errorf("worktree: invalid branch {}", base::Quote(name));
  }
  return base::Ok();
}

std::string sanitize(std::string_view name) {
  constexpr size_t kMax = 40;
  const std::string lowered = base::utf8::Lower(name);
  std::string out;
  for (size_t i = 0; i < lowered.size() && out.size() < kMax;) {
    size_t width = 1;
    char32_t r = base::DecodeRune(lowered, i, &width);
    i += width;
    bool keep = (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == '-' || r == '_';
    out += keep ? static_cast<char>(r) : '-';
  }
  size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return "subagent";
  out = out.substr(b, out.find_last_not_of('-') - b + 1);
  return out;
}

std::string boundOutput(std::string output) {
  if (output.size() <= kMergeCheckOutputLimit) return output;
  output.resize(kMergeCheckOutputLimit);
  output += "\n\u2026 output truncated\n";
  return output;
}

std::string timeStamp(base::TimePoint t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  return fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}.{:06d}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

}  // namespace internal

base::Result<Worktree> Create(const base::Context& ctx, std::string_view folder,
                              std::string_view worktree_root, std::string_view name) {
  auto top_out = run(ctx, folder, {"rev-parse", "--show-toplevel"});
  if (!top_out) {
    return base::Errorf("worktree: {} is not a git repository: {}", folder, top_out.error());
  }
  const std::string top = std::string(TrimSpace(*top_out));
  std::string root =
      worktree_root.empty() ? orupath::Join(top, ".oru", "worktrees") : std::string(worktree_root);
  auto head = run(ctx, top, {"rev-parse", "HEAD"});
  if (!head) {
    return base::Errorf("worktree: the repository has no commit to branch from: {}", head.error());
  }
  const std::string base_commit = std::string(TrimSpace(*head));
  const std::string safe =
      TrimSpace(name).empty() ? std::string("subagent") : internal::sanitize(name);
  const std::string stamp = internal::timeStamp(base::Now());
  Worktree wt;
  wt.branch = fmt::format("oru/{}-{}", safe, stamp);
  wt.path = orupath::Join(root, fmt::format("{}-{}", safe, stamp));
  wt.base_commit = base_commit;

  if (auto made = foundation::fsstore::MkdirAll(root, 0755); !made) {
    return base::Errorf("worktree: {}", made.error());
  }
  if (auto added = run(ctx, top, {"worktree", "add", "-b", wt.branch, wt.path, base_commit});
      !added) {
    return base::Errorf("worktree: could not create {}: {}", wt.path, added.error());
  }
  return wt;
}

base::Result<bool> Changed(const base::Context& ctx, std::string_view worktree_path,
                           std::string_view base_commit) {
  auto status = run(ctx, worktree_path, {"status", "--porcelain", "--untracked-files=all"});
  if (!status) return status.error();
  if (!TrimSpace(*status).empty()) return true;
  std::string_view base = TrimSpace(base_commit);
  if (base.empty()) return false;
  // The base comes from stored session data; as the first revision argument a leading "-"
  // would make git read it as an option.
  if (base.front() == '-') {
    return base::Errorf("worktree: invalid base commit {}", base::Quote(base));
  }
  auto count =
      run(ctx, worktree_path, {"rev-list", "--count", std::string(base_commit) + "..HEAD"});
  if (!count) return count.error();
  return TrimSpace(*count) != "0";
}

base::Result<std::string> Branch(const base::Context& ctx, std::string_view worktree_path) {
  auto out = run(ctx, worktree_path, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!out) return out.error();
  std::string branch = std::string(TrimSpace(*out));
  if (branch.empty() || branch == "HEAD") {
    return base::Errorf("worktree: {} is on a detached HEAD", worktree_path);
  }
  return branch;
}

CommandOutput MergeCheck(const base::Context& ctx, std::string_view folder,
                         const std::vector<std::string>& command, base::Duration limit) {
  if (command.empty()) return {};
  if (TrimSpace(command.front()).empty()) {
    return {"", base::Error::New("worktree: merge check command is empty")};
  }
  base::Context run_ctx = ctx;
  std::optional<base::Canceler> cancel;
  if (limit >= base::Duration(1)) {
    auto [child, c] = base::WithTimeout(ctx, limit);
    run_ctx = child;
    cancel = c;
  }
  base::ProcessSpec spec;
  spec.argv = command;
  spec.dir = std::string(folder);
  spec.env = base::OverrideEnvironment(base::CurrentEnvironment(),
                                       {{"GIT_TERMINAL_PROMPT", "0"}, {"LC_ALL", "C"}});
  spec.merge_stderr = true;
  spec.stdout_cap = internal::kMergeCheckOutputLimit + 1;
  auto res = base::RunProcess(run_ctx, spec);
  const bool ended = run_ctx.Done();
  if (cancel) (*cancel)();

  CommandOutput out;
  if (res) out.output = internal::boundOutput(std::move(res->out));
  if (ended) {
    out.error =
        base::Errorf("worktree: merge check timed out after {}", base::FormatDuration(limit));
  } else if (!res) {
    out.error = base::Errorf("worktree: merge check failed: {}", res.error());
  } else if (auto failed = res->ExitError()) {
    out.error = base::Errorf("worktree: merge check failed: {}", *failed);
  }
  return out;
}

base::Result<void> CanMerge(const base::Context& ctx, std::string_view parent,
                            std::string_view branch) {
  ORU_TRY(internal::validateBranch(branch));
  if (auto out = run(ctx, parent, {"merge-tree", "--write-tree", "HEAD", std::string(branch)});
      !out) {
    return base::Errorf("worktree: {} does not merge cleanly: {}", branch, out.error());
  }
  return base::Ok();
}

base::Result<std::string> Merge(const base::Context& ctx, std::string_view parent,
                                std::string_view branch) {
  ORU_TRY(internal::validateBranch(branch));
  auto out = runGit(ctx, parent, false, {"merge", "--no-ff", "--no-edit", std::string(branch)},
                    internal::Identity::kUser);
  if (!out) {
    // Leave no half-merged parent behind.
    [[maybe_unused]] auto aborted = runGit(ctx, parent, true, {"merge", "--abort"});
    return base::Errorf("worktree: merge {}: {}", branch, out.error());
  }
  return std::move(*out);
}

base::Result<void> Remove(const base::Context& ctx, std::string_view worktree_path,
                          std::string_view branch) {
  if (TrimSpace(worktree_path).empty() || !Exists(worktree_path)) return base::Ok();
  // The branch comes from stored session data: refuse one git could read as an option before
  // anything is removed.
  if (!TrimSpace(branch).empty()) ORU_TRY(internal::validateBranch(branch));
  // An absolute path cannot be mistaken for an option either.
  std::string path(worktree_path);
  if (auto abs = orupath::Abs(path)) path = *abs;
  auto common = run(ctx, path, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  if (auto removed = run(ctx, path, {"worktree", "remove", "--force", path}); !removed) {
    return base::Errorf("worktree: could not remove {}: {}", worktree_path, removed.error());
  }
  if (!TrimSpace(branch).empty() && common) {
    [[maybe_unused]] auto dropped =
        run(ctx, std::string(TrimSpace(*common)), {"branch", "-D", std::string(branch)});
  }
  return base::Ok();
}

}  // namespace oru::platform::gitworktree
