// Fuzzy subsequence ranking of candidate texts against a typed query.
#pragma once

#include <string_view>
#include <vector>

namespace oru::ui::tui::list {

struct Match {
  int Index = 0;             // position of the candidate in the list given to Find
  std::vector<int> Indexes;  // rune positions in the candidate that took the query's runes
  int Score = 0;
};

// One match per candidate that holds the query's runes in order (case ignored), best first;
// equal scores keep the candidates' order. Empty for an empty query.
std::vector<Match> Find(std::string_view query, const std::vector<std::string_view>& candidates);

// Word boundaries of the ranking: space - . / : \ _
bool IsSeparator(char32_t r);

// The runes of s, each lower-cased.
std::vector<char32_t> LowerRunes(std::string_view s);

}  // namespace oru::ui::tui::list
