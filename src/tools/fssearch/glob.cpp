// Glob: the glob language, display paths, spilling, the page notes and the Glob operation.
#include <sys/stat.h>

#include <algorithm>
#include <map>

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

// An unknown name such as "rg" is not an error and means automatic.
Engine ParseEngine(std::string_view setting) {
  std::string s = base::ascii::Lower(base::ascii::TrimSpace(setting));
  if (s == kEngineWalker || s == kEngineRipgrep) return s;
  return std::string(kEngineAuto);
}

namespace internal {

namespace {

std::string Slashed(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Keeps empty pieces: "a//b" gives "a", "" and "b", and an empty string gives one empty piece. The
// views point into s, which has to outlive them.
std::vector<std::string_view> Segments(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
}

std::string_view LastSegment(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A class starting at p[i] == '['; returns the index after ']' or npos when malformed.
size_t MatchClass(std::string_view p, size_t i, char32_t c, bool& matched) {
  ++i;
  // Only '^' negates here; '!' is an ordinary member, unlike in ignore rules.
  bool negate = i < p.size() && p[i] == '^';
  if (negate) ++i;
  bool in = false;
  bool any = false;
  // A ']' in first place is a member and does not close the class, so "[]a]" takes ']' or 'a'.
  while (i < p.size() && (p[i] != ']' || !any)) {
    any = true;
    size_t w = 0;
    char32_t lo = base::DecodeRune(p, i, &w);
    i += w;
    char32_t hi = lo;
    // A '-' right before the closing bracket is a plain character, as in "[a-]". Otherwise it
    // forms a range: for "[a-c]" lo is 'a' and hi becomes 'c'.
    if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
      hi = base::DecodeRune(p, i + 1, &w);
      i += 1 + w;
    }
    if (lo <= c && c <= hi) in = true;
  }
  // The pattern ended before a closing bracket. matched stays untouched, so the caller has to
  // check the returned index first.
  if (i >= p.size() || !any) return std::string_view::npos;
  matched = in != negate;
  return i + 1;
}

// True when the pattern from pi uses up the text from si to its very end. It knows nothing of
// slashes; the callers split paths into segments first. malformed is set when an unclosed class is
// reached, which must be told apart from an ordinary mismatch.
bool MatchFrom(std::string_view p, size_t pi, std::string_view s, size_t si, bool& malformed) {
  while (pi < p.size()) {
    char pc = p[pi];
    if (pc == '*') {
      while (pi < p.size() && p[pi] == '*') ++pi;
      if (pi == p.size()) return true;
      // Lets the star take nothing, then one byte more each time. For "*.go" against "a.go", k = 0
      // fails on 'a' and k = 1 fits the rest.
      for (size_t k = si; k <= s.size(); ++k) {
        if (MatchFrom(p, pi, s, k, malformed)) return true;
        // An unclosed class stays unclosed however much the star takes, so trying further is
        // pointless.
        if (malformed) return false;
      }
      return false;
    }
    if (si >= s.size()) {
      // A malformed class later in the pattern still makes it match nothing.
      return false;
    }
    // "?" and classes use up a whole UTF-8 character, which is why si moves by w and not by 1; for
    // é that is 2.
    size_t w = 0;
    char32_t c = base::DecodeRune(s, si, &w);
    if (pc == '?') {
      ++pi;
      si += w;
      continue;
    }
    if (pc == '[') {
      bool matched = false;
      size_t next = MatchClass(p, pi, c, matched);
      if (next == std::string_view::npos) {
        malformed = true;
        return false;
      }
      if (!matched) return false;
      pi = next;
      si += w;
      continue;
    }
    // Literal text is compared byte by byte, so case matters.
    if (s[si] != pc) return false;
    ++pi;
    ++si;
  }
  return si == s.size();
}

// Matches whole segments from pi and si on. Both lists have to run out together.
bool MatchSegments(const std::vector<std::string_view>& p, size_t pi,
                   const std::vector<std::string_view>& s, size_t si) {
  if (pi == p.size()) return si == s.size();
  if (p[pi] == "**") {
    for (size_t k = si; k <= s.size(); ++k) {
      if (MatchSegments(p, pi + 1, s, k)) return true;
    }
    return false;
  }
  if (si == s.size()) return false;
  return matchSegment(p[pi], s[si]) && MatchSegments(p, pi + 1, s, si + 1);
}

bool MatchGlobSingle(std::string_view alt, std::string_view path) {
  // A pattern without a slash looks only at the file name, so "*.go" fits at any depth.
  if (alt.find('/') == std::string_view::npos) return matchSegment(alt, LastSegment(path));
  if (alt.starts_with("**/")) {
    // The rest against the path with any number of its leading folders removed.
    std::string_view rest = alt.substr(3);
    std::string_view p = path;
    for (;;) {
      if (MatchGlobSingle(rest, p)) return true;
      size_t slash = p.find('/');
      if (slash == std::string_view::npos) return false;
      p.remove_prefix(slash + 1);
    }
  }
  if (alt.size() >= 3 && alt.ends_with("/**")) {
    std::string_view prefix = alt.substr(0, alt.size() - 3);
    return path == prefix ||
           (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/');
  }
  return MatchSegments(Segments(alt), 0, Segments(path), 0);
}

}  // namespace

// No empty, "." or ".." element: Rel would change nothing.
bool isClean(std::string_view p) {
  if (p.find("//") != std::string_view::npos || p.ends_with('/')) return false;
  // Looks at each "/." and accepts it when more of a name follows, so "/.env" and "/..x" are clean
  // while "/./" and "/.." at the end are not.
  for (size_t dot = p.find("/."); dot != std::string_view::npos; dot = p.find("/.", dot + 1)) {
    std::string_view rest = p.substr(dot + 2);
    if (rest.empty() || rest[0] == '/') return false;
    if (rest[0] == '.' && (rest.size() == 1 || rest[1] == '/')) return false;
  }
  return true;
}

bool matchSegment(std::string_view pattern, std::string_view name) {
  if (pattern == "*") return true;
  bool malformed = false;
  bool ok = MatchFrom(pattern, 0, name, 0, malformed);
  if (malformed) return false;
  if (ok) {
    // An unclosed class anywhere makes the whole pattern malformed.
    for (size_t i = 0; i < pattern.size(); ++i) {
      if (pattern[i] != '[') continue;
      size_t close = pattern.find(']', i + 1);
      if (close == std::string_view::npos) return false;
      i = close;
    }
  }
  return ok;
}

// Expands the first brace pair only; "{a, b}/x" gives "a/x" and "b/x" with blanks around the
// choices dropped. Later braces stay in the tail as plain text. The result is never empty: without
// a full pair it is the pattern itself.
std::vector<std::string> expandBraces(std::string_view pattern) {
  size_t open = pattern.find('{');
  if (open == std::string_view::npos) return {std::string(pattern)};
  size_t close = pattern.find('}', open + 1);
  if (close == std::string_view::npos) return {std::string(pattern)};
  std::string_view head = pattern.substr(0, open);
  std::string_view tail = pattern.substr(close + 1);
  std::string_view inner = pattern.substr(open + 1, close - open - 1);
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = inner.find(',', start);
    std::string_view piece = base::ascii::TrimSpace(inner.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    std::string alt;
    alt.reserve(head.size() + piece.size() + tail.size());
    alt.append(head).append(piece).append(tail);
    out.push_back(std::move(alt));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Expands the pattern once, so that testing thousands of paths does not repeat the work. A blank
// pattern leaves no alternatives and then matches nothing.
GlobMatcher::GlobMatcher(std::string_view pattern) {
  std::string p(base::ascii::TrimSpace(Slashed(pattern)));
  if (!p.empty()) alternatives_ = expandBraces(p);
}

bool GlobMatcher::Match(std::string_view path) const {
  if (alternatives_.empty()) return false;
  // Declared outside the if because path is pointed at it and is used until the end of the method.
  // Only a path with a backslash pays for the copy.
  std::string slashed;
  if (path.find('\\') != std::string_view::npos) {
    slashed = Slashed(path);
    path = slashed;
  }
  for (const auto& alt : alternatives_) {
    if (MatchGlobSingle(alt, path)) return true;
  }
  return false;
}

bool matchGlob(std::string_view pattern, std::string_view path) {
  return GlobMatcher(pattern).Match(path);
}

std::string displayPath(std::string_view base, std::string_view path) {
  if (!base.empty()) {
    // The common case: a clean path below a clean base.
    if (path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/' &&
        base.back() != '/' && isClean(path)) {
      std::string_view rel = path.substr(base.size() + 1);
      // A relative path that begins with ".." counts as outside the base, even for a name such as
      // "..x". The slower way below applies the same test, so both give the same answer.
      if (!rel.starts_with("..")) return Slashed(rel);
    }
    // Handles equal paths, unclean ones and those outside. For base "/w", "/other/x" becomes
    // "../other/x", is turned down here and is shown in full.
    if (auto rel = orupath::Rel(base, path); rel && !rel->starts_with("..")) return Slashed(*rel);
  }
  return Slashed(path);
}

Spilled spill(const base::Context& ctx, SpillSink* sink, std::string_view name,
              std::string_view payload) {
  if (sink == nullptr) return {};
  std::string_view n = base::ascii::TrimSpace(name);
  auto ref = sink->PutArtifact(ctx, n.empty() ? std::string_view("search-results") : name,
                               "text/plain", payload);
  // Storing is a convenience: when it fails the search still answers, and recovery() then words
  // the note without an artifact.
  if (!ref) return {};
  return {true, *ref};
}

// Joins with newlines and none at the end. The sink is checked first so a long list is not joined
// for nothing.
Spilled spill(const base::Context& ctx, SpillSink* sink, std::string_view name,
              const std::vector<std::string>& payload) {
  if (sink == nullptr) return {};
  std::string joined;
  for (size_t i = 0; i < payload.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += payload[i];
  }
  return spill(ctx, sink, name, joined);
}

// Begins with a full stop because it continues the sentence the caller has started in the page
// note; scanNote() is then added behind it.
std::string recovery(const Spilled& spilled) {
  if (spilled.stored && spilled.ref) {
    std::string id = base::Quote(spilled.ref->id.String());
    return fmt::format(
        ". The complete result is stored as artifact_id {} — page it with "
        "ReadArtifact({{artifact_id: {}, offset: <byte>, limit: <bytes>}}), or narrow the search "
        "with a path or a glob",
        id, id);
  }
  return ". Narrow the search with a path or a glob to see the rest";
}

std::string scanNote(bool incomplete) {
  return incomplete ? "; the walk stopped at its file budget, so more may exist" : "";
}

// A file directly at the top is its own segment, so it forms a group of one when paths are
// sampled. For "/abs/f" the result is "abs".
std::string topLevelSegment(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  size_t slash = p.find('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(0, slash));
}

// Deals paths out in rounds, one from each top-level entry by name, so one large folder cannot
// fill the page. With groups of 1 and 4 and a limit of 3, it takes one from the first and two from
// the second. Within a group the incoming order holds, so after a time sort the newest go first.
Sample sampleAcrossTopLevel(const std::vector<std::string>& paths, size_t limit) {
  std::map<std::string, std::vector<const std::string*>> groups;
  for (const auto& p : paths) groups[topLevelSegment(p)].push_back(&p);
  Sample out;
  out.top_level_entries = static_cast<int64_t>(groups.size());
  std::vector<size_t> next(groups.size(), 0);
  std::vector<bool> represented(groups.size(), false);
  while (out.paths.size() < limit) {
    bool took = false;
    size_t g = 0;
    for (auto& [name, list] : groups) {
      if (out.paths.size() >= limit) break;
      if (next[g] < list.size()) {
        out.paths.push_back(*list[next[g]++]);
        represented[g] = true;
        took = true;
      }
      ++g;
    }
    // A round that took nothing means the groups are empty. Without this exit a limit above the
    // number of paths would loop forever.
    if (!took) break;
  }
  std::sort(out.paths.begin(), out.paths.end());
  // Lower than top_level_entries when the limit ran out before the first round reached each group.
  out.sampled_entries = std::count(represented.begin(), represented.end(), true);
  return out;
}

}  // namespace internal

namespace {

std::string Join(const std::vector<std::string>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += '\n';
    out += list[i];
  }
  return out;
}

struct Collected {
  std::vector<std::string> paths;
  bool incomplete = false;
};

// Returns matching display paths in path order. ripgrep is asked first; when it gives no usable
// output, control falls through to the walker and the caller is not told.
base::Result<Collected> CollectGlobPaths(const base::Context& ctx, const GlobOptions& o,
                                         const std::string& pattern, const std::string& base) {
  Collected c;
  const GlobMatcher glob(pattern);
  if (ripgrepAllowed(o.disable_ripgrep, o.engine, o.sandbox)) {
    if (auto out = runRipgrep(ctx, o.sandbox, o.root, globArgs())) {
      foundation::log::Default().Debug(
          "file search accelerated", foundation::log::String("component", "fssearch"),
          foundation::log::String("engine", "ripgrep"), foundation::log::String("kind", "glob"));
      for (auto& p : parseGlobOutput(*out, base, o.root, o.readable.get())) {
        if (!glob.Match(p)) continue;
        // Tested before adding, so exactly kMaxPaths matches still count as complete and only one
        // more sets the flag.
        if (c.paths.size() == kMaxPaths) {
          c.incomplete = true;
          break;
        }
        c.paths.push_back(std::move(p));
      }
      return c;
    }
  }
  size_t matched = 0;
  WorkPool pool(SearchThreads());
  auto walked = ORU_TRY(walkFiles(
      o.root, kWalkBudget,
      [&](const std::string& path) {
        // Stops the walk early. The check after the walk turns this into an error, so a cancelled
        // search is not mistaken for a short result.
        if (ctx.Done()) return false;
        std::string display = displayPath(base, path);
        if (!glob.Match(display)) return true;
        // Asked after the glob, so the filter only sees paths that would be listed.
        if (o.readable && !o.readable->MayRead(path)) return true;
        ++matched;
        // There is no lock, which relies on walkFiles calling this from one thread at a time even
        // with a pool.
        c.paths.push_back(std::move(display));
        return true;
      },
      &pool));
  if (auto err = ctx.Err()) return *err;
  // Sorting comes before the cut, so the paths kept are the first ones by name.
  std::sort(c.paths.begin(), c.paths.end());
  if (c.paths.size() > kMaxPaths) c.paths.resize(kMaxPaths);
  c.incomplete = walked.stopped || matched > kMaxPaths;
  return c;
}

void SortGlobMatches(std::vector<std::string>& paths, std::string_view sort,
                     const std::string& base) {
  if (!base::ascii::EqualFold(base::ascii::TrimSpace(sort), "mtime")) return;
  struct Item {
    std::string path;
    // Stays zero when stat fails, for example for a file deleted since the walk, which puts that
    // file after those with a later time.
    struct timespec mod {};
  };
  std::vector<Item> items;
  items.reserve(paths.size());
  // Moves the strings out; paths holds empty shells until the last loop writes them back.
  for (auto& p : paths) items.push_back({std::move(p), {}});
  auto examine = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const std::string& p = items[i].path;
      // Display paths outside the base are already absolute and must not be joined to it.
      std::string full = orupath::IsAbs(p) ? p : orupath::Join(base, p);
      struct stat st;
      if (::stat(full.c_str(), &st) == 0) items[i].mod = st.st_mtim;
    }
  };
  constexpr size_t kChunk = 2048;
  if (items.size() <= kChunk) {
    examine(0, items.size());
  } else {
    WorkPool pool(SearchThreads());
    // Chunks do not overlap, so the tasks write to items without a lock. 5000 paths make three
    // tasks, starting at 0, 2048 and 4096.
    for (size_t from = 0; from < items.size(); from += kChunk) {
      // from is copied because the loop goes on changing it. The references are valid since Wait()
      // returns before they go out of scope.
      pool.Submit([&, from] { examine(from, std::min(items.size(), from + kChunk)); });
    }
    pool.Wait();
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.mod.tv_sec != b.mod.tv_sec) return a.mod.tv_sec > b.mod.tv_sec;
    if (a.mod.tv_nsec != b.mod.tv_nsec) return a.mod.tv_nsec > b.mod.tv_nsec;
    // Equal times fall back to the path, so the same tree pages the same way each time.
    return a.path < b.path;
  });
  for (size_t i = 0; i < items.size(); ++i) paths[i] = std::move(items[i].path);
}

// Gets the list after the offset was cut off, so the total, the sample and the stored artifact all
// count from there.
SearchPage FinishGlob(const base::Context& ctx, const GlobOptions& o,
                      std::vector<std::string> paths, size_t limit, bool incomplete) {
  SearchPage page;
  page.incomplete = incomplete;
  size_t n = paths.size();
  page.total = static_cast<int64_t>(n);
  if (n <= limit) {
    page.output = Join(paths);
    page.shown = static_cast<int64_t>(n);
    return page;
  }
  Sample sample = sampleAcrossTopLevel(paths, limit);
  // Stores the whole list in its sorted order, not the sample.
  Spilled spilled = spill(ctx, o.sink.get(), o.spill_name, paths);
  std::string header =
      fmt::format(" Recursive glob: showing {} of {} paths", sample.paths.size(), n);
  if (sample.top_level_entries >= 1) {
    header += fmt::format(
        ", sampled across {} of the {} top-level entries this pattern matched instead of taking "
        "them in path order",
        sample.sampled_entries, sample.top_level_entries);
  }
  page.output = Join(sample.paths) + "\n\n(" + std::string(base::ascii::TrimSpace(header)) +
                recovery(spilled) + scanNote(incomplete) + ")";
  page.shown = static_cast<int64_t>(sample.paths.size());
  page.artifact = spilled.ref;
  page.paged = true;
  page.sampled_entries = sample.sampled_entries;
  page.top_level_entries = sample.top_level_entries;
  return page;
}

}  // namespace

// Collects, sorts, skips the offset and then pages. Sorting has to come before the offset, or the
// pages of a newest-first search would not follow on from each other.
base::Result<SearchPage> Glob(const base::Context& ctx, const GlobOptions& o) {
  std::string pattern(base::ascii::TrimSpace(o.pattern));
  if (pattern.empty()) return base::Error::New("pattern is required");
  std::string base = o.work_dir.empty() ? o.root : o.work_dir;
  Collected c = ORU_TRY(CollectGlobPaths(ctx, o, pattern, base));
  SearchPage page;
  page.incomplete = c.incomplete;
  if (c.paths.empty()) {
    page.output = "No files found";
    return page;
  }
  SortGlobMatches(c.paths, o.sort, base);
  if (o.offset > 0) {
    // Has to be checked before the erase, since an iterator moved past the end is undefined. The
    // total stays 0 on this page.
    if (static_cast<size_t>(o.offset) >= c.paths.size()) {
      page.output = "No files found at this offset";
      return page;
    }
    c.paths.erase(c.paths.begin(), c.paths.begin() + o.offset);
  }
  size_t limit = o.limit < 1 ? kDefaultPageSize : static_cast<size_t>(o.limit);
  return FinishGlob(ctx, o, std::move(c.paths), limit, c.incomplete);
}

}  // namespace oru::tools::fssearch
