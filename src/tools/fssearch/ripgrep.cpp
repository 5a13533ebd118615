// The ripgrep back end: runs rg through the command sandbox and reads its output.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/process.h"
#include "foundation/orupath/path.h"
#include "tools/fssearch/internal/engine.h"

namespace oru::tools::fssearch::internal {

namespace orupath = foundation::orupath;

namespace {

// A longer line ends the parsing of a file listing; the paths read before it are kept.
constexpr size_t kMaxListLine = 4 << 20;
constexpr base::Duration kRipgrepTimeout = std::chrono::seconds(20);

std::string ExceededError() {
  return fmt::format("ripgrep output exceeded {} bytes", kRipgrepOutputLimit);
}

std::string AbsoluteIn(std::string_view root, std::string_view p) {
  if (orupath::IsAbs(p)) return std::string(p);
  return orupath::Join(root, p);
}

}  // namespace

// The lookup runs once per process and its outcome is kept, so a later change of PATH goes
// unnoticed. An empty string means rg was not found, which ripgrepAllowed reads as unavailable.
const std::string& ripgrepPath() {
  static std::once_flag once;
  static std::string path;
  std::call_once(once, [] {
    if (auto found = base::LookPath("rg")) path = *found;
  });
  return path;
}

bool ripgrepAllowed(bool disabled, std::string_view engine, const Sandbox& sandbox) {
  return !disabled && engine != kEngineWalker && sandbox.exec != nullptr && !ripgrepPath().empty();
}

// Each skipped name gets two globs, one for the entry itself and one for what lies below it. With
// --no-require-git, .gitignore files count outside a repository too, as they do in the built-in
// walker.
std::vector<std::string> globArgs() {
  std::vector<std::string> a = {"--files", "--color=never", "--hidden", "--no-require-git"};
  for (const auto& n : skippedDirectoryNames()) {
    a.push_back("--glob=!**/" + n);
    a.push_back("--glob=!**/" + n + "/**");
  }
  return a;
}

// The output flags fix the record shape that parseGrepOutput reads; --null ends the path with a
// NUL, so a path may hold colons. Joining the pattern to --regexp= keeps one that starts with a
// dash from being taken for an option.
std::vector<std::string> grepArgs(std::string_view pattern, bool case_sensitive) {
  std::vector<std::string> a = {
      "--null",        "--line-number", "--with-filename",  "--no-heading",
      "--color=never", "--hidden",      "--no-require-git", "--regexp=" + std::string(pattern)};
  if (!case_sensitive) a.push_back("--ignore-case");
  for (const auto& n : skippedDirectoryNames()) {
    a.push_back("--glob=!**/" + n);
    a.push_back("--glob=!**/" + n + "/**");
  }
  return a;
}

std::string firstLine(std::string_view text) {
  std::string_view t = base::ascii::TrimSpace(text);
  size_t nl = t.find('\n');
  if (nl != std::string_view::npos) return std::string(t.substr(0, nl));
  return std::string(t.size() <= 200 ? t : t.substr(0, 200));
}

base::Result<std::string> runRipgrep(const base::Context& ctx, const Sandbox& sandbox,
                                     const std::string& dir, std::vector<std::string> args) {
  if (!sandbox.exec) return base::Error::New("no execution service");
  // The sandbox keeps only the head of a stream in its result, so the output is gathered from
  // the stream itself; past the limit it is refused anyway, so the run stops there.
  auto [run_ctx, cancel] = base::WithCancel(ctx);
  struct Gathered {
    std::mutex mu;
    std::string out;
    bool over = false;
  };
  // Shared with the output callback, which holds its own reference, so the buffer lives as long as
  // either side needs it.
  auto gathered = std::make_shared<Gathered>();
  sd::ExecRequest req;
  req.Command = ripgrepPath();
  req.Args.reserve(args.size() + 1);
  // A user's ripgrep configuration could add flags that change the output the parsers rely on.
  req.Args.push_back("--no-config");
  for (auto& a : args) req.Args.push_back(std::move(a));
  req.Dir = dir;
  req.Env = {{"RIPGREP_CONFIG_PATH", ""}};
  req.Timeout = kRipgrepTimeout;
  req.Risk = sd::kRiskLow;
  req.Effect = sd::kToolEffectReadOnly;
  req.Requested.ReadPaths = {dir};
  req.Stdout = [gathered, cancel = cancel](std::string_view chunk) {
    std::lock_guard lock(gathered->mu);
    if (gathered->over) return;
    gathered->out.append(chunk);
    // Reaching the limit exactly already counts as over. The swap gives the memory back at once,
    // and the cancel ends a run whose output would be refused.
    if (gathered->out.size() >= kRipgrepOutputLimit) {
      gathered->over = true;
      std::string().swap(gathered->out);
      cancel();
    }
  };
  sd::ExecResult result;
  auto ran = sandbox.exec->Run(run_ctx, std::move(req), sandbox.policy, result);
  cancel();
  std::lock_guard lock(gathered->mu);
  // Checked before the run's own outcome: the cancel above can make the run fail, and that error
  // would hide the real cause.
  if (gathered->over) return base::Error::New(ExceededError());
  if (!ran) {
    // rg exits with 1 when nothing matched, which is an empty result and not a failure.
    bool nothing_found = result.ExitCode == 1 && ran.error().Message() == "exit status 1";
    if (!nothing_found) return ran.error();
  } else if (result.ExitCode != 0 && result.ExitCode != 1) {
    return base::Errorf("ripgrep exited {}: {}", result.ExitCode, firstLine(result.Stderr));
  }
  return std::move(gathered->out);
}

// Turns one path per line into sorted display paths. Each line is made absolute for the read check
// and for displayPath; a plain line is already in display form and is copied as it stands, which
// without a filter also saves building the absolute path.
std::vector<std::string> parseGlobOutput(std::string_view out, std::string_view base,
                                         std::string_view root, const ReadFilter* readable) {
  std::vector<std::string> paths;
  std::string clean_base = base.empty() ? std::string() : orupath::Clean(base);
  const bool same_base = !clean_base.empty() && clean_base == orupath::Clean(root);
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxListLine) break;
    line = base::ascii::TrimSpace(line);
    if (line.empty()) continue;
    // The usual line: a clean path below the root, which is also the display base.
    bool plain = same_base && !orupath::IsAbs(line) && isClean(line) && !line.starts_with("..") &&
                 line.find('\\') == std::string_view::npos;
    if (plain && !readable) {
      paths.emplace_back(line);
      continue;
    }
    std::string abs = AbsoluteIn(root, line);
    if (readable && !readable->MayRead(abs)) continue;
    paths.push_back(plain ? std::string(line) : displayPath(clean_base, abs));
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

base::Result<std::vector<GrepMatch>> parseGrepOutput(std::string_view out, std::string_view root,
                                                     std::string_view base,
                                                     const ReadFilter* readable) {
  std::vector<GrepMatch> matches;
  std::string clean_base = base.empty() ? std::string() : orupath::Clean(base);
  std::string last_path;
  bool last_readable = true;
  std::string last_display;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view rec = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    if (base::ascii::TrimSpace(rec).empty()) continue;
    size_t nul = rec.find('\0');
    if (nul == std::string_view::npos) {
      return base::Error::New("unreadable ripgrep record: no path separator");
    }
    std::string_view path = rec.substr(0, nul);
    std::string_view rest = rec.substr(nul + 1);
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos) {
      return base::Error::New("unreadable ripgrep record: no line separator");
    }
    std::string_view num = rest.substr(0, colon);
    int64_t line = 0;
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), line);
    // Digits must fill the whole field: for "12x" the conversion stops at 'x' without an error
    // code, and the end check rejects it.
    if (ec != std::errc() || end != num.data() + num.size() || num.empty()) {
      std::string why =
          ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
      return base::Errorf("unreadable ripgrep record: line {}: {}", base::Quote(num),
                          base::Error::New(fmt::format("parsing {}: {}", base::Quote(num), why)));
    }
    std::string_view text = rest.substr(colon + 1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    // Matches of one file normally follow each other, so the read check and the display path are
    // worked out once per run of equal paths and reused.
    if (path != last_path) {
      last_path = std::string(path);
      std::string abs = AbsoluteIn(root, path);
      last_readable = !readable || readable->MayRead(abs);
      last_display = displayPath(clean_base, abs);
    }
    if (!last_readable) continue;
    GrepMatch m;
    m.path = last_display;
    m.line = line;
    m.text = previewLine(text);
    matches.push_back(std::move(m));
  }
  std::stable_sort(matches.begin(), matches.end(), [](const GrepMatch& a, const GrepMatch& b) {
    if (a.path != b.path) return a.path < b.path;
    return a.line < b.line;
  });
  return matches;
}

}  // namespace oru::tools::fssearch::internal
