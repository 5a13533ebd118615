/*
 * Compares two lists of lines and also reads unified-diff text back into before and after texts.
 * For a comparison, OpBuilder trims equal ends, splits the rest at a run both sides share and
 * recurses, then puts deletions ahead of insertions; hunksOf cuts the result into hunks with
 * context. Parsing goes line by line, with the counts in each hunk header deciding where its body
 * ends. The two halves share little more than SplitLines.
 */
#include "ui/tui/diff/diff.h"

#include <re2/re2.h>

#include <algorithm>
#include <optional>

#include "base/ascii.h"

namespace oru::ui::tui::diff {
namespace {

using Strings = std::vector<std::string>;

// A run of equal lines from (xs, ys) up to but not including (xe, ye), as indexes into the whole
// lists. It may be empty, and both sides have the same length.
struct Snake {
  int xs, ys, xe, ye;
};

// Keeps references to both lists, so they must outlive it. Call diffRange over the full ranges
// first, then groupChanges once, since that moves the ops out.
class OpBuilder {
 public:
  OpBuilder(const Strings& a, const Strings& b) : a_(a), b_(b) { ops_.reserve(a.size() + b.size()); }

  // Line numbers in an op start at 1; Delete and Insert put 0 for the side that has no such line.
  void Equal(int x, int y) { ops_.push_back({OpEqual, a_[static_cast<size_t>(x)], x + 1, y + 1}); }
  void Delete(int x) { ops_.push_back({OpDelete, a_[static_cast<size_t>(x)], x + 1, 0}); }
  void Insert(int y) { ops_.push_back({OpInsert, b_[static_cast<size_t>(y)], 0, y + 1}); }

  // Appends the ops for a[aLo, aHi) against b[bLo, bHi) in line order, which the recursion relies
  // on: the left part, the shared run, then the right part.
  void diffRange(int aLo, int bLo, int aHi, int bHi) {
    while (aLo < aHi && bLo < bHi && a_[static_cast<size_t>(aLo)] == b_[static_cast<size_t>(bLo)]) {
      Equal(aLo++, bLo++);
    }
    // The equal tail is only counted here and is emitted last, because ops must be appended in
    // order.
    int suffix = 0;
    while (aLo < aHi && bLo < bHi && a_[static_cast<size_t>(aHi - 1)] == b_[static_cast<size_t>(bHi - 1)]) {
      --aHi;
      --bHi;
      ++suffix;
    }
    if (aLo == aHi) {
      for (int y = bLo; y < bHi; ++y) Insert(y);
    } else if (bLo == bHi) {
      for (int x = aLo; x < aHi; ++x) Delete(x);
    } else if (auto s = middleSnake(aLo, bLo, aHi, bHi)) {
      // Neither half can be the whole range again, since accept refuses such splits; that is what
      // ends the recursion.
      diffRange(aLo, bLo, s->xs, s->ys);
      for (int i = 0; i < s->xe - s->xs; ++i) Equal(s->xs + i, s->ys + i);
      diffRange(s->xe, s->ye, aHi, bHi);
    } else {
      // With no usable split the whole range is replaced: still a correct edit, though not always
      // the shortest.
      for (int x = aLo; x < aHi; ++x) Delete(x);
      for (int y = bLo; y < bHi; ++y) Insert(y);
    }
    for (int i = 0; i < suffix; ++i) Equal(aHi + i, bHi + i);
  }

  // Deletions before insertions within each run of changes.
  std::vector<Op> groupChanges() {
    bool needed = false;
    for (size_t i = 1; i < ops_.size(); ++i) {
      // If any insertion precedes a deletion within a run, some neighbouring pair shows it, so
      // checking neighbours is enough.
      if (ops_[i].Kind == OpDelete && ops_[i - 1].Kind == OpInsert) needed = true;
    }
    if (!needed) return std::move(ops_);
    std::vector<Op> out;
    out.reserve(ops_.size());
    size_t i = 0;
    while (i < ops_.size()) {
      if (ops_[i].Kind == OpEqual) {
        out.push_back(std::move(ops_[i++]));
        continue;
      }
      size_t end = i;
      while (end < ops_.size() && ops_[end].Kind != OpEqual) ++end;
      // Two passes over the run keep the line order within the deletions and within the
      // insertions.
      for (size_t k = i; k < end; ++k) {
        if (ops_[k].Kind == OpDelete) out.push_back(std::move(ops_[k]));
      }
      for (size_t k = i; k < end; ++k) {
        if (ops_[k].Kind == OpInsert) out.push_back(std::move(ops_[k]));
      }
      i = end;
    }
    return out;
  }

 private:
  // Myers' middle-snake search: one path grows from the start and one from the end, a change per
  // round, until they overlap. For A, B against B, C, round 1 of the backward search returns (1,
  // 0) to (2, 1), the shared B, so the caller deletes A, keeps B and inserts C.
  std::optional<Snake> middleSnake(int aLo, int bLo, int aHi, int bHi) const {
    const int N = aHi - aLo, M = bHi - bLo, delta = N - M, max = (N + M + 1) / 2;
    const int off = max + 1;
    // Diagonals run from -(max + 1) to max + 1, because start also reads the neighbours of the
    // outermost ones.
    const size_t size = static_cast<size_t>(2 * max + 3);
    std::vector<int> fwd(size, 0), rev(size, 0), fcopy, rcopy;
    auto at = [&](std::vector<int>& v, int k) -> int& { return v[static_cast<size_t>(k + off)]; };
    // Each slot holds the furthest x on diagonal k = x - y. A path enters k from k + 1 by an
    // insertion, x unchanged, or from k - 1 by a deletion, x plus one; the further one wins.
    auto start = [&](std::vector<int>& v, int k, int d) {
      return (k == -d || (k != d && at(v, k - 1) < at(v, k + 1))) ? at(v, k + 1) : at(v, k - 1) + 1;
    };
    // A candidate that cannot split the range (or leaves it) is passed over.
    auto accept = [&](const Snake& s) {
      if (s.xs == aHi && s.ys == bHi) return false;
      if (s.xe == aLo && s.ye == bLo) return false;
      return s.xs >= aLo && s.ys >= bLo && s.xe <= aHi && s.ye <= bHi && s.xs <= s.xe;
    };
    // The parity of the length difference decides which search can find the overlap: forward when
    // odd, backward when even.
    const bool odd = (delta & 1) != 0;
    for (int d = 0; d <= max; ++d) {
      fcopy = fwd;
      for (int k = -d; k <= d; k += 2) {
        int x = start(fwd, k, d);
        int y = x - k;
        // A path may step beyond either list, so the bounds are tested before the lines are read.
        while (x >= 0 && y >= 0 && x < N && y < M &&
               a_[static_cast<size_t>(aLo + x)] == b_[static_cast<size_t>(bLo + y)]) {
          ++x;
          ++y;
        }
        at(fwd, k) = x;
        // The backward search has finished d - 1 rounds, so only its diagonals within that reach
        // are compared. Its x counts from the end, so the paths meet once the two add up to N.
        if (odd && k >= delta - (d - 1) && k <= delta + (d - 1) && x + at(rev, delta - k) >= N) {
          int x0 = start(fcopy, k, d);
          Snake s{aLo + x0, bLo + x0 - k, aLo + x, bLo + y};
          if (accept(s)) return s;
        }
      }
      rcopy = rev;
      for (int k = -d; k <= d; k += 2) {
        int x = start(rev, k, d);
        int y = x - k;
        while (x >= 0 && y >= 0 && x < N && y < M &&
               a_[static_cast<size_t>(aHi - x - 1)] == b_[static_cast<size_t>(bHi - y - 1)]) {
          ++x;
          ++y;
        }
        at(rev, k) = x;
        if (!odd && delta - k >= -d && delta - k <= d && x + at(fwd, delta - k) >= N) {
          int x0 = start(rcopy, k, d);
          // Searching backward, the point reached is where the run starts and x0 is where it ends,
          // hence the swapped order.
          Snake s{aHi - x, bHi - y, aHi - x0, bHi - (x0 - k)};
          if (accept(s)) return s;
        }
      }
    }
    return std::nullopt;
  }

  const Strings& a_;
  const Strings& b_;
  std::vector<Op> ops_;
};

std::vector<Hunk> hunksOf(const std::vector<Op>& ops, int context) {
  context = std::max(context, 0);
  const size_t n = ops.size();
  // before[i] and after[i] count the lines of each side used up by the ops ahead of i, so a hunk's
  // sizes are plain differences.
  std::vector<int> before(n + 1, 0), after(n + 1, 0);
  for (size_t i = 0; i < n; ++i) {
    before[i + 1] = before[i] + (ops[i].Kind != OpInsert);
    after[i + 1] = after[i] + (ops[i].Kind != OpDelete);
  }
  std::vector<Hunk> hunks;
  size_t i = 0;
  while (i < n) {
    if (ops[i].Kind == OpEqual) {
      ++i;
      continue;
    }
    size_t s = i >= static_cast<size_t>(context) ? i - static_cast<size_t>(context) : 0;
    size_t run_end = i;
    while (true) {
      while (run_end < n && ops[run_end].Kind != OpEqual) ++run_end;
      size_t next = run_end;
      while (next < n && ops[next].Kind == OpEqual) ++next;
      // Changes whose contexts would touch or overlap share a hunk. With a context of 3, six equal
      // lines between them merge and seven split.
      if (next >= n || next - run_end > static_cast<size_t>(2 * context)) break;
      run_end = next;
    }
    size_t e = std::min(run_end + static_cast<size_t>(context), n);
    Hunk h;
    h.BeforeCount = before[e] - before[s];
    h.AfterCount = after[e] - after[s];
    // An empty side gives the line before the hunk, as unified diffs do: two lines added to an
    // empty text read -0,0 +1,2.
    h.BeforeStart = before[s] + (h.BeforeCount ? 1 : 0);
    h.AfterStart = after[s] + (h.AfterCount ? 1 : 0);
    h.Ops.assign(ops.begin() + static_cast<long>(s), ops.begin() + static_cast<long>(e));
    hunks.push_back(std::move(h));
    i = e;
  }
  return hunks;
}

// --- unified-diff parsing --------------------------------------------------------------------

struct FileBuilder {
  std::string path;
  Strings before, after;
  bool beforeNoEOL = false, afterNoEOL = false;
  // Which sides the latest body line belonged to, so that a following backslash line knows what it
  // applies to.
  bool lastBefore = false, lastAfter = false;
  int hunks = 0;
  // Set when both counts in the hunk header were readable. Otherwise Full stays false and the hunk
  // runs on until another header.
  bool bounded = false;
  int beforeLeft = 0, afterLeft = 0;

  bool Full() const { return bounded && beforeLeft == 0 && afterLeft == 0; }

  // The texts hold just the lines the hunks showed; the gaps between hunks leave no mark.
  FileDiff build() const {
    auto join = [](const Strings& lines, bool no_eol) {
      std::string s;
      for (const auto& l : lines) {
        s += l;
        s += '\n';
      }
      if (no_eol && !s.empty()) s.pop_back();
      return s;
    };
    return {path, join(before, beforeNoEOL), join(after, afterNoEOL)};
  }
};

std::pair<int, int> hunkCounts(std::string_view line) {
  static const RE2 re(R"(^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@)");
  std::string b, bc, a, ac;
  if (!RE2::PartialMatch(line, re, &b, &bc, &a, &ac)) return {-1, -1};
  // A count left out means 1, so "@@ -3 +3,2 @@" gives 1 and 2. One too large for an int gives -1,
  // which leaves the hunk unbounded.
  auto num = [](const std::string& s) {
    if (s.empty()) return 1;
    try {
      return std::stoi(s);
    } catch (...) {
      return -1;
    }
  };
  return {num(bc), num(ac)};
}

// The path of a "---", "+++" or "diff --git" header: cut at the first tab (a time stamp
// follows), trimmed, the side prefix removed.
std::string headerPath(std::string_view text, std::string_view prefix) {
  text = text.substr(0, text.find('\t'));
  text = base::ascii::TrimSpace(text);
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return std::string(text);
}

}  // namespace

// A final newline adds no empty line, so "a" and "a\n" both give one line. One carriage return is
// dropped from each line's end.
std::vector<std::string> SplitLines(std::string_view text) {
  if (text.empty()) return {};
  auto pieces = base::ascii::Split(text, '\n');
  if (pieces.back().empty()) pieces.pop_back();
  std::vector<std::string> out;
  out.reserve(pieces.size());
  for (auto p : pieces) {
    if (!p.empty() && p.back() == '\r') p.remove_suffix(1);
    out.emplace_back(p);
  }
  return out;
}

// Each tab becomes the same number of spaces whatever its column; it does not advance to a tab
// stop.
std::string ExpandTabs(std::string_view text, int width) {
  if (width < 1 || text.find('\t') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + static_cast<size_t>(width) * 4);
  for (char c : text) {
    if (c == '\t') {
      out.append(static_cast<size_t>(width), ' ');
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<Op> Lines(const Strings& before, const Strings& after) {
  OpBuilder b(before, after);
  b.diffRange(0, 0, static_cast<int>(before.size()), static_cast<int>(after.size()));
  return b.groupChanges();
}

std::vector<Hunk> Unified(const Strings& before, const Strings& after, int context) {
  return hunksOf(Lines(before, after), context);
}

base::Result<std::vector<FileDiff>> ParseUnified(std::string_view text) {
  Strings lines = SplitLines(text);
  std::vector<FileBuilder> files;
  FileBuilder* cur = nullptr;
  bool in_hunk = false;
  auto start_file = [&] {
    files.emplace_back();
    // Growing the vector can move its elements, so cur is taken again after each addition.
    cur = &files.back();
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.size() >= 11 && line.starts_with("diff --git ")) {
      start_file();
      std::vector<std::string_view> fields;
      size_t pos = 0;
      // Splits off the first three words; the rest of the line is the new path, so "diff --git
      // a/x.c b/x.c" gives x.c.
      while (fields.size() < 3) {
        size_t sp = line.find(' ', pos);
        if (sp == std::string_view::npos) break;
        fields.push_back(line.substr(pos, sp - pos));
        pos = sp + 1;
      }
      if (fields.size() == 3) cur->path = headerPath(line.substr(pos), "b/");
      // Inside a hunk, "--- " may be a deleted line whose text starts with "-- ", so it counts as
      // a header only when a "+++ " line follows.
      in_hunk = false;
    } else if (line.starts_with("--- ") &&
               (!in_hunk || (i + 1 < lines.size() && lines[i + 1].starts_with("+++ ")))) {
      // A file that has no hunks yet was just opened by its git line, and this header belongs to
      // it.
      if (!cur || cur->hunks > 0) start_file();
      std::string p = headerPath(line.substr(4), "a/");
      if (p != "/dev/null") cur->path = p;
      in_hunk = false;
    } else if (line.starts_with("+++ ") && !in_hunk) {
      if (!cur) start_file();
      std::string p = headerPath(line.substr(4), "b/");
      // The path from the earlier headers wins; this one fills in when they gave none, as for a
      // new file without a git line.
      if (p != "/dev/null" && cur->path.empty()) cur->path = p;
    } else if (line.starts_with("@@")) {
      if (!cur) start_file();
      auto [bc, ac] = hunkCounts(line);
      ++cur->hunks;
      cur->bounded = bc >= 0 && ac >= 0;
      cur->beforeLeft = cur->bounded ? bc : 0;
      cur->afterLeft = cur->bounded ? ac : 0;
      cur->lastBefore = cur->lastAfter = false;
      in_hunk = !(cur->bounded && bc == 0 && ac == 0);
    } else if (line.starts_with("\\") && cur && (cur->lastBefore || cur->lastAfter)) {
      if (cur->lastBefore) cur->beforeNoEOL = true;
      if (cur->lastAfter) cur->afterNoEOL = true;
    } else if (in_hunk && cur && !cur->Full()) {
      // A wholly empty line is read as an empty context line that lost its leading space.
      char marker = line.empty() ? ' ' : line[0];
      if (marker != ' ' && marker != '+' && marker != '-') continue;
      std::string body(line.empty() ? line : line.substr(1));
      cur->lastBefore = marker != '+';
      cur->lastAfter = marker != '-';
      if (cur->lastBefore) {
        cur->before.push_back(body);
        // A further line on this side shows that the earlier one did end in a newline.
        cur->beforeNoEOL = false;
        cur->beforeLeft = std::max(cur->beforeLeft - 1, 0);
      }
      if (cur->lastAfter) {
        cur->after.push_back(std::move(body));
        cur->afterNoEOL = false;
        cur->afterLeft = std::max(cur->afterLeft - 1, 0);
      }
      // Closing on the counts lets the next "--- " line be read as a header without looking ahead.
      in_hunk = !cur->Full();
    }
  }
  std::vector<FileDiff> out;
  for (const auto& f : files) {
    // Entries with headers but no hunks are left out; if nothing remains, as with empty text, the
    // result is an error.
    if (f.hunks > 0) out.push_back(f.build());
  }
  if (out.empty()) return std::unexpected(base::Error::New("diff: text is not a unified diff"));
  return out;
}

}  // namespace oru::ui::tui::diff
