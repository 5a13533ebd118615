/*
 * Ranks candidates by how well they hold the query as a subsequence. Both texts are lower-cased
 * rune by rune, Find takes the leftmost place for each query rune, and the score orders the hits.
 * Positions count runes of the candidate, not bytes.
 */
#include "ui/tui/list/list.h"

#include <algorithm>
#include <utf8proc.h>

#include "base/utf8.h"

namespace oru::ui::tui::list {

bool IsSeparator(char32_t r) {
  return r == ' ' || r == '-' || r == '.' || r == '/' || r == ':' || r == '\\' || r == '_';
}

std::vector<char32_t> LowerRunes(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t w = 1;
    char32_t r = base::DecodeRune(s, i, &w);
    out.push_back(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
    i += w;
  }
  return out;
}

namespace {

bool EqualAt(const std::vector<char32_t>& c, size_t at, const std::vector<char32_t>& q) {
  if (at + q.size() > c.size()) return false;
  return std::equal(q.begin(), q.end(), c.begin() + static_cast<ptrdiff_t>(at));
}

// Relies on the candidate already holding the query in order, so equal length means equal text.
// The bands lie 10000 apart while the extras in ScoreMatch stay between -300 and +520, so a better
// band always wins.
int BaseScore(const std::vector<char32_t>& q, const std::vector<char32_t>& c) {
  if (q.size() == c.size()) return 40000;
  if (EqualAt(c, 0, q)) return 30000;
  for (size_t i = 1; i + q.size() <= c.size(); ++i) {
    if (IsSeparator(c[i - 1]) && EqualAt(c, i, q)) return 20000;
  }
  return 10000;
}

// Expects at least one position, which Find ensures by leaving early on an empty query.
int ScoreMatch(const std::vector<char32_t>& q, const std::vector<char32_t>& c,
               const std::vector<int>& pos) {
  int score = BaseScore(q, c);
  int run = 0;
  for (size_t i = 1; i < pos.size(); ++i) {
    if (pos[i] == pos[i - 1] + 1) run += 50;
  }
  score += std::min(run, 400);
  int first = pos.front();
  int last = pos.back();
  if (first == 0) {
    score += 100;
  } else if (IsSeparator(c[static_cast<size_t>(first - 1)])) {
    score += 60;
  }
  if (first < 20) score += 20 - first;
  int qlen = static_cast<int>(q.size());
  score -= std::min(last - first + 1 - qlen, 200);
  score -= std::min(static_cast<int>(c.size()) - qlen, 100);
  return score;
}

}  // namespace

std::vector<Match> Find(std::string_view query, const std::vector<std::string_view>& candidates) {
  std::vector<Match> out;
  auto q = LowerRunes(query);
  if (q.empty()) return out;
  for (size_t ci = 0; ci < candidates.size(); ++ci) {
    auto c = LowerRunes(candidates[ci]);
    std::vector<int> pos;
    pos.reserve(q.size());
    // The search is greedy: "ab" in "xaxab" takes runes 1 and 4, although 3 and 4 adjoin, and
    // scores 10000 + 19 - 2 - 3 = 10014.
    for (size_t i = 0; i < c.size() && pos.size() < q.size(); ++i) {
      if (c[i] == q[pos.size()]) pos.push_back(static_cast<int>(i));
    }
    if (pos.size() < q.size()) continue;
    int score = ScoreMatch(q, c, pos);
    out.push_back(Match{static_cast<int>(ci), std::move(pos), score});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Match& a, const Match& b) { return a.Score > b.Score; });
  return out;
}

}  // namespace oru::ui::tui::list
