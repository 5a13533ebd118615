// Grep: expression search over ripgrep's output or the walker's files, scanned on parallel
// threads, as matching lines with context, files with matches, or per-file counts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/utf8.h"
#include "foundation/log/base_logger.h"
#include "foundation/orupath/path.h"
#include "tools/fssearch/internal/engine.h"
#include "tools/fssearch/internal/pool.h"

namespace oru::tools::fssearch {

namespace orupath = foundation::orupath;
using namespace internal;

namespace internal {

namespace {

struct TypeEntry {
  const char* name;
  std::vector<const char*> exts;
};

// Built once on the first call and then shared by reference, so lookups from the walk cost no
// rebuilding. Names and extensions must be lower case and without a dot, because matchesFileType
// lower-cases its input before comparing and stops at the first entry with that name.
const std::vector<TypeEntry>& TypeTable() {
  static const std::vector<TypeEntry> kTypes = {
      {"go", {"go"}},
      {"py", {"py", "pyi"}},
      {"python", {"py", "pyi"}},
      {"js", {"js", "mjs", "cjs", "jsx"}},
      {"ts", {"ts", "tsx", "mts", "cts"}},
      {"jsx", {"jsx"}},
      {"tsx", {"tsx"}},
      {"rust", {"rs"}},
      {"java", {"java"}},
      {"c", {"c", "h"}},
      {"cpp", {"cc", "cpp", "cxx", "hpp", "hh", "hxx"}},
      {"rb", {"rb"}},
      {"ruby", {"rb"}},
      {"php", {"php"}},
      {"cs", {"cs"}},
      {"kt", {"kt", "kts"}},
      {"swift", {"swift"}},
      {"sh", {"sh", "bash", "zsh"}},
      {"yaml", {"yaml", "yml"}},
      {"json", {"json"}},
      {"md", {"md", "markdown"}},
      {"html", {"html", "htm"}},
      {"css", {"css", "scss", "sass", "less"}},
  };
  return kTypes;
}

// Counts over [p, end). Callers pass just the stretch since their last count, so numbering all
// matches of a file reads its text once rather than from the top for each match.
int64_t CountNewlines(const char* p, const char* end) {
  int64_t n = 0;
  while (p < end) {
    const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
    if (nl == nullptr) break;
    ++n;
    p = static_cast<const char*>(nl) + 1;
  }
  return n;
}

void AddLineMatch(std::vector<std::string_view>& lines, size_t i, const std::string& display,
                  const ScanSpec& spec, std::vector<GrepMatch>& out) {
  GrepMatch m;
  m.path = display;
  m.line = static_cast<int64_t>(i) + 1;
  m.text = previewLine(lines[i]);
  size_t b = static_cast<size_t>(std::max<int64_t>(spec.before, 0));
  size_t a = static_cast<size_t>(std::max<int64_t>(spec.after, 0));
  // The indexes are unsigned, so the start is clamped before subtracting: i = 1 with three lines
  // before starts at 0 instead of wrapping round.
  for (size_t k = i >= b ? i - b : 0; k < i; ++k) {
    m.before.push_back({static_cast<int64_t>(k) + 1, previewLine(lines[k])});
  }
  for (size_t k = i + 1; k < lines.size() && k <= i + a; ++k) {
    m.after.push_back({static_cast<int64_t>(k) + 1, previewLine(lines[k])});
  }
  out.push_back(std::move(m));
}

}  // namespace

// An empty type accepts every path. A type found in the table accepts its listed extensions;
// another is taken as an extension itself, so "toml" accepts "a.TOML". A name without a dot, such
// as "Makefile", fails for any non-empty type.
bool matchesFileType(std::string_view path, std::string_view type_in) {
  std::string type = base::ascii::Lower(base::ascii::TrimSpace(type_in));
  if (type.empty()) return true;
  // The dot is looked for in the last path element only, so "v1.go/README" does not count as a
  // "go" file.
  size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = base::ascii::Lower(name.substr(dot + 1));
  for (const auto& t : TypeTable()) {
    if (type != t.name) continue;
    return std::any_of(t.exts.begin(), t.exts.end(), [&](const char* e) { return ext == e; });
  }
  return ext == type;
}

// The limit applies to the trimmed text, and the truncation note is added on top of it, so a cut
// result can be longer than kPreviewBytes.
std::string previewLine(std::string_view text) {
  text = base::utf8::TrimSpace(text);
  if (text.size() <= kPreviewBytes) return std::string(text);
  return std::string(base::CutUtf8(text, kPreviewBytes)) + " (line truncated)";
}

// A colon marks the matching line and a dash marks context: "a.go:5: x" against "a.go-4- y". The
// final newline is dropped so callers can append their own note.
std::string renderMatches(const std::vector<GrepMatch>& matches) {
  std::string out;
  for (const auto& m : matches) {
    for (const auto& c : m.before)
      fmt::format_to(std::back_inserter(out), "{}-{}- {}\n", m.path, c.line, c.text);
    fmt::format_to(std::back_inserter(out), "{}:{}: {}\n", m.path, m.line, m.text);
    for (const auto& c : m.after)
      fmt::format_to(std::back_inserter(out), "{}-{}- {}\n", m.path, c.line, c.text);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Appends to out in text order by one of three routes: whole-text matches, candidate search over
// the whole text, or testing split lines one by one. The last two must report the same lines; the
// candidate route only avoids running the expression on lines that cannot match.
void scanContent(std::string_view content, const std::string& display, const ScanSpec& spec,
                 std::vector<GrepMatch>& out) {
  const RE2& re = *spec.re;
  if (spec.multiline) {
    size_t pos = 0;
    size_t taken = 0;
    int64_t line = 1;
    size_t counted = 0;
    std::optional<size_t> prev_end;
    while (pos <= content.size() && taken < kMaxMatches) {
      re2::StringPiece piece;
      // The full content is passed with a start offset rather than a substring, so "^" and "\b"
      // are still judged against the text before pos.
      if (!re.Match(content, pos, content.size(), RE2::UNANCHORED, &piece, 1)) break;
      std::string_view m(piece.data(), piece.size());
      size_t s = static_cast<size_t>(m.data() - content.data());
      size_t e = s + m.size();
      // An empty match right at the end of the previous one is not reported. For "$" on "ab", the
      // first search finds offset 2 and moves pos there; the second finds offset 2 again and is
      // dropped here, leaving one match.
      if (!(m.empty() && prev_end && *prev_end == s)) {
        line += CountNewlines(content.data() + counted, content.data() + s);
        counted = s;
        GrepMatch g;
        g.path = display;
        g.line = line;
        g.text = previewLine(m);
        out.push_back(std::move(g));
        ++taken;
      }
      prev_end = e;
      // An empty match at pos would be found again for ever, so the search then steps on by one
      // whole character, which also keeps it from starting inside a UTF-8 sequence.
      if (e > pos) {
        pos = e;
      } else {
        if (pos >= content.size()) break;
        size_t w = 1;
        base::DecodeRune(content, pos, &w);
        pos += w;
      }
    }
    return;
  }
  // One more than can be kept, so that Scanner::Finish can tell a full list from an overflowing
  // one.
  const size_t cap = kMaxMatches + 1;
  // Context needs the neighbouring lines, and a '\r' left before the newline would stop "foo$"
  // from matching "foo\r\n". Both cases go to the split route, which strips it.
  bool plain_lines =
      spec.before <= 0 && spec.after <= 0 && content.find('\r') == std::string_view::npos;
  if (spec.candidate && plain_lines) {
    // Find candidates in the whole text, then confirm the line each one starts on.
    const char* base = content.data();
    size_t pos = 0;
    int64_t line = 1;
    size_t counted = 0;
    // pos is the start of a line on each round, and a round consumes the whole line it lands on. A
    // line with several hits is therefore reported once.
    while (pos < content.size() && out.size() < cap) {
      re2::StringPiece piece;
      if (!spec.candidate->Match(content, pos, content.size(), RE2::UNANCHORED, &piece, 1)) break;
      std::string_view m(piece.data(), piece.size());
      size_t s = static_cast<size_t>(m.data() - base);
      // For "^$" on "a\n" the candidate matches after the final newline, where the split route
      // sees no line either.
      if (s >= content.size() && content.back() == '\n') break;  // past the last line
      size_t start = s;
      while (start > pos && base[start - 1] != '\n') --start;
      const void* nl = std::memchr(base + s, '\n', content.size() - s);
      size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - base) : content.size();
      std::string_view text = content.substr(start, end - start);
      // A candidate that ends within its line proves that the line matches. One that crosses the
      // newline does not: "a\s+b" on "a\nb" starts on line "a", which must be tested alone and
      // fails, and the search resumes at "b".
      bool inside = s + m.size() <= end;
      if (inside || RE2::PartialMatch(text, re)) {
        line += CountNewlines(base + counted, base + start);
        counted = start;
        GrepMatch g;
        g.path = display;
        g.line = line;
        g.text = previewLine(text);
        out.push_back(std::move(g));
      }
      // Without a final newline this is one past the size, which ends the loop.
      pos = end + 1;
    }
    return;
  }
  std::vector<std::string_view> lines;
  std::string_view rest = content;
  // A final newline adds no empty last line: "a\nb\n" gives two lines, while the blank line in
  // "a\n\nb" is kept. The views point into content.
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view l = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    lines.push_back(l);
  }
  for (size_t i = 0; i < lines.size() && out.size() < cap; ++i) {
    if (RE2::PartialMatch(lines[i], re)) AddLineMatch(lines, i, display, spec, out);
  }
}

}  // namespace internal

namespace {

// Reads a file whole into buf; false when it cannot be read, is above the size limit or is
// binary.
bool ReadScannable(const std::string& path, std::string& buf) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size > kMaxScanBytes) {
    ::close(fd);
    return false;
  }
  // The spare byte lets a file of the reported size finish without growing the buffer: 100 bytes
  // go into 101, and the next read returns 0.
  buf.resize(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  bool ok = true;
  for (;;) {
    if (got == buf.size()) {
      if (got > static_cast<size_t>(kMaxScanBytes)) {
        ok = false;  // it grew past the limit while we read
        break;
      }
      // Growth stops at one byte above the limit; filling that last byte is how the check above
      // notices a file that is too large.
      buf.resize(std::min(buf.size() * 2, static_cast<size_t>(kMaxScanBytes) + 1));
    }
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (!ok || got > static_cast<size_t>(kMaxScanBytes)) return false;
  buf.resize(got);
  // Only the first kBinaryProbeBytes are checked for a zero byte, so one further on does not
  // exclude the file. An empty file passes.
  return std::memchr(buf.data(), 0, std::min(got, kBinaryProbeBytes)) == nullptr;
}

// Scans files as they are listed, on the pool's threads; results keep list order.
class Scanner {
 public:
  // The context, spec and pool are held by reference and must outlive the scanner.
  Scanner(const base::Context& ctx, const ScanSpec& spec, std::string base, WorkPool& pool)
      : ctx_(ctx), spec_(spec), base_(std::move(base)), pool_(pool) {}
  ~Scanner() { pool_.Wait(); }  // queued scans point into files_

  // False once the first files hold more matches than can be kept: later files cannot count.
  bool Add(std::string path) {
    File* f = nullptr;
    {
      std::lock_guard lock(mu_);
      if (full_) return false;
      files_.push_back({std::move(path), {}, false});
      // Adding to the end of a deque leaves references to its elements valid, so a queued scan can
      // keep this pointer while later files are added.
      f = &files_.back();
    }
    pool_.Submit([this, f] { Scan(*f); });
    return true;
  }

  // Waits for every started scan; the first matches in list order and whether more were found.
  std::pair<std::vector<GrepMatch>, bool> Finish() {
    // After the wait no scan touches files_, so it is read without the lock. The matches are moved
    // out, so the result can be taken once.
    pool_.Wait();
    std::vector<GrepMatch> all;
    for (auto& f : files_) {
      for (auto& m : f.matches) {
        if (all.size() == kMaxMatches) return {std::move(all), true};
        all.push_back(std::move(m));
      }
    }
    return {std::move(all), false};
  }

 private:
  struct File {
    std::string path;
    std::vector<GrepMatch> matches;
    bool done = false;
  };

  // Runs on a pool thread. A skipped or unreadable file is still marked done with no matches,
  // since otherwise the finished prefix could never move past it.
  void Scan(File& f) {
    std::vector<GrepMatch> found;
    bool skip;
    {
      std::lock_guard lock(mu_);
      skip = full_;
    }
    if (!skip && !ctx_.Done()) {
      // Each thread reuses its buffer from file to file. This works because matches hold their own
      // copies of the text.
      thread_local std::string buf;
      if (ReadScannable(f.path, buf)) scanContent(buf, displayPath(base_, f.path), spec_, found);
    }
    std::lock_guard lock(mu_);
    f.matches = std::move(found);
    f.done = true;
    // Only an unbroken run of finished files from the start is counted. If files 1 and 2 finish
    // before file 0, nothing is added until file 0 is done, then all three are. Counting them
    // early could set full_ and skip a file whose matches belong ahead of theirs.
    while (prefix_ < files_.size() && files_[prefix_].done) {
      kept_ += files_[prefix_].matches.size();
      ++prefix_;
    }
    if (kept_ > kMaxMatches) full_ = true;
  }

  const base::Context& ctx_;
  const ScanSpec& spec_;
  std::string base_;
  WorkPool& pool_;
  std::mutex mu_;
  std::deque<File> files_;
  size_t prefix_ = 0;
  size_t kept_ = 0;
  bool full_ = false;
};

std::string Join(const std::vector<std::string>& list, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out += list[i];
  }
  return out;
}

// Lists each path once, in the order of its first match. Totals, offset and limit here count
// files, not matches.
SearchPage FinishGrepFiles(const base::Context& ctx, const GrepOptions& o,
                           const std::vector<GrepMatch>& matches, size_t limit, bool incomplete) {
  std::vector<std::string> order;
  // The keys are views of the paths inside matches, which must stay unchanged while the map is in
  // use.
  std::map<std::string_view, size_t> counts;
  for (const auto& m : matches) {
    auto [it, fresh] = counts.emplace(m.path, 0);
    if (fresh) order.push_back(m.path);
    ++it->second;
  }
  std::vector<std::string> lines;
  lines.reserve(order.size());
  for (const auto& p : order) {
    lines.push_back(o.count ? fmt::format("{}:{}", p, counts[p]) : p);
  }
  SearchPage page;
  size_t f = lines.size();
  page.total = static_cast<int64_t>(f);
  page.incomplete = incomplete;
  // An offset past the end gives an empty page rather than an error. With 20 files, offset 18 and
  // limit 5 the page holds two.
  size_t off = static_cast<size_t>(std::clamp<int64_t>(o.offset, 0, static_cast<int64_t>(f)));
  if (limit < f || off > 0) {
    size_t to = std::min(f, off + limit);
    page.shown = static_cast<int64_t>(to - off);
    page.paged = true;
    Spilled spilled = spill(ctx, o.sink.get(), o.spill_name, lines);
    page.artifact = spilled.ref;
    page.output = Join(lines, off, to) +
                  fmt::format("\n\n(Showing {} of {} {}", page.shown, f,
                              o.count ? "files with their match counts" : "files with matches") +
                  recovery(spilled) + scanNote(incomplete) + ")";
    return page;
  }
  page.output = Join(lines, 0, f);
  page.shown = static_cast<int64_t>(f);
  return page;
}

SearchPage FinishGrep(const base::Context& ctx, const GrepOptions& o,
                      std::vector<GrepMatch> matches, size_t limit, bool incomplete) {
  if (o.count || o.files_only) return FinishGrepFiles(ctx, o, matches, limit, incomplete);
  SearchPage page;
  size_t n = matches.size();
  page.total = static_cast<int64_t>(n);
  page.incomplete = incomplete;
  size_t off = static_cast<size_t>(std::clamp<int64_t>(o.offset, 0, static_cast<int64_t>(n)));
  if (limit < n || off > 0) {
    size_t to = std::min(n, off + limit);
    std::vector<GrepMatch> shown(matches.begin() + static_cast<ptrdiff_t>(off),
                                 matches.begin() + static_cast<ptrdiff_t>(to));
    page.shown = static_cast<int64_t>(shown.size());
    page.paged = true;
    // The full result is spilled, not just the page shown, so the recovery text can refer to all
    // of it.
    Spilled spilled = spill(ctx, o.sink.get(), o.spill_name, renderMatches(matches));
    page.artifact = spilled.ref;
    page.output = renderMatches(shown) +
                  fmt::format("\n\n(Showing {} of {} matches", page.shown, n) + recovery(spilled) +
                  scanNote(incomplete) + ")";
    return page;
  }
  page.output = renderMatches(matches);
  page.shown = static_cast<int64_t>(n);
  return page;
}

struct FastResult {
  std::vector<GrepMatch> matches;
  bool incomplete = false;
};

// No value means the caller should do its own scan, so a ripgrep or parsing failure is not
// reported as an error. An empty match list is a real answer and ends the search.
std::optional<FastResult> GrepFastPath(const base::Context& ctx, const GrepOptions& o,
                                       const std::string& pattern, const std::string& glob,
                                       const std::string& base) {
  if (o.before >= 1 || o.after >= 1 || o.context >= 1 || o.multiline) return std::nullopt;
  if (!base::ascii::TrimSpace(o.file_type).empty()) return std::nullopt;
  if (!ripgrepAllowed(o.disable_ripgrep, o.engine, o.sandbox)) return std::nullopt;
  auto out = runRipgrep(ctx, o.sandbox, o.root, grepArgs(pattern, o.case_sensitive));
  if (!out) return std::nullopt;
  auto parsed = parseGrepOutput(*out, o.root, base, o.readable.get());
  if (!parsed) return std::nullopt;
  foundation::log::Default().Debug(
      "file search accelerated", foundation::log::String("component", "fssearch"),
      foundation::log::String("engine", "ripgrep"), foundation::log::String("kind", "grep"));
  FastResult r;
  const GlobMatcher filter(glob);
  for (auto& m : *parsed) {
    if (!glob.empty() && !filter.Match(m.path)) continue;
    // Checked after the glob filter, so only a surplus match that passes it marks the result
    // incomplete.
    if (r.matches.size() == kMaxMatches) {
      r.incomplete = true;
      break;
    }
    r.matches.push_back(std::move(m));
  }
  return r;
}

// Whole-text candidates read the anchors the way single lines do unless the pattern changes the
// flags itself or anchors to the text's ends.
bool CandidateSafe(std::string_view pattern) {
  // "\A" holds at the start of each split line but only once in the whole text, so candidates
  // would miss lines. The test is coarse and also turns away "(?:a|b)", which costs speed but not
  // matches, as scanContent then splits lines.
  return pattern.find("(?") == std::string_view::npos &&
         pattern.find("\\A") == std::string_view::npos &&
         pattern.find("\\z") == std::string_view::npos;
}

}  // namespace

base::Result<SearchPage> Grep(const base::Context& ctx, const GrepOptions& o) {
  std::string pattern(base::ascii::TrimSpace(o.pattern));
  if (pattern.empty()) return base::Error::New("pattern is required");
  std::string expr = pattern;
  if (!o.case_sensitive) expr = "(?i)" + expr;
  if (o.multiline) expr = "(?s)" + expr;
  RE2::Options options;
  options.set_log_errors(false);
  RE2 re(expr, options);
  if (!re.ok()) {
    return base::Errorf("invalid pattern {}: {}", base::Quote(pattern),
                        base::Error::New(re.error()));
  }
  // Declared at function level because spec keeps a pointer into it while scans run. If it does
  // not compile, the search goes on without it.
  std::optional<RE2> candidate;
  if (!o.multiline && CandidateSafe(pattern)) {
    candidate.emplace("(?m)" + expr, options);
    if (!candidate->ok()) candidate.reset();
  }
  std::string glob(base::ascii::TrimSpace(o.glob));
  std::string base = orupath::Clean(o.work_dir.empty() ? o.root : o.work_dir);
  size_t limit = o.limit < 1 ? kDefaultPageSize : static_cast<size_t>(o.limit);

  if (auto fast = GrepFastPath(ctx, o, pattern, glob, base)) {
    if (fast->matches.empty()) {
      SearchPage page;
      page.output = "No matches found";
      page.incomplete = fast->incomplete;
      return page;
    }
    return FinishGrep(ctx, o, std::move(fast->matches), limit, fast->incomplete);
  }

  struct stat st;
  if (::stat(o.root.c_str(), &st) != 0) {
    return base::Errorf("stat {}: {}", o.root, std::strerror(errno));
  }
  ScanSpec spec;
  spec.re = &re;
  spec.candidate = candidate ? &*candidate : nullptr;
  spec.multiline = o.multiline;
  // A context of 1 or more replaces both sides: context 2 with before 5 gives two lines each way.
  spec.before = o.context >= 1 ? o.context : o.before;
  spec.after = o.context >= 1 ? o.context : o.after;
  WorkPool pool(SearchThreads());
  // Declared after the expressions, spec and pool, so it is destroyed first and its destructor
  // waits for running scans while those still exist.
  Scanner scanner(ctx, spec, base, pool);
  bool incomplete = false;
  if (S_ISDIR(st.st_mode)) {
    const GlobMatcher filter(glob);
    auto walked = walkFiles(
        o.root, kWalkBudget,
        [&](const std::string& path) {
          if (ctx.Done()) return false;
          if (!matchesFileType(path, o.file_type)) return true;
          if (!glob.empty() && !filter.Match(displayPath(base, path))) return true;
          if (o.readable && !o.readable->MayRead(path)) return true;
          return scanner.Add(path);
        },
        &pool);
    if (!walked) {
      scanner.Finish();
      return walked.error();
    }
    incomplete = walked->stopped;  // at the budget; a cancelled walk is an error below
  } else if (matchesFileType(o.root, o.file_type)) {
    scanner.Add(o.root);
  }
  if (auto err = ctx.Err()) {
    scanner.Finish();
    return *err;
  }
  auto [matches, more] = scanner.Finish();
  // Incomplete covers two cases: the walk stopped early, or more matches were found than are kept.
  incomplete = incomplete || more;
  if (matches.empty()) {
    SearchPage page;
    page.output = "No matches found";
    page.incomplete = incomplete;
    return page;
  }
  return FinishGrep(ctx, o, std::move(matches), limit, incomplete);
}

}  // namespace oru::tools::fssearch
