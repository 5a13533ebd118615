/*
 * Filters a list of completion items by a typed query, tracks the selected one and draws the popup
 * rows. Filter finds fuzzy matches and reorders them by how well the file name fits; Update turns
 * keys into selection moves and messages; Render shows a window of rows around the selection.
 * Changes to query, items, selection or styles go through Bump, which drops the rows cached by
 * width, so new state that affects drawing must do the same.
 */
#include "ui/tui/completions/completions.h"

#include <algorithm>

#include "base/utf8.h"
#include "platform/termui/style.h"
#include "platform/termui/text.h"

namespace oru::ui::tui::completions {

namespace tu = platform::termui;

namespace {

bool IsSegmentSeparator(char c) { return c == '-' || c == '.' || c == '/' || c == ' '; }

// Compares whole segments between '-', '.', '/' and space. An underscore does not split, so
// "format" is not a segment of "my_format.h".
bool HasPathSegment(std::string_view path, std::string_view query) {
  size_t i = 0;
  while (i < path.size()) {
    size_t j = i;
    while (j < path.size() && !IsSegmentSeparator(path[j])) ++j;
    if (j > i && path.substr(i, j - i) == query) return true;
    i = j + 1;
  }
  return false;
}

}  // namespace

// Lower is better. For "format": "src/format.cpp" is 0 (name or stem equal), "src/formatter.cpp" 1
// (name prefix), "ui/format/x.h" 2 (a path segment), "reformat.cpp" 3. The label is lowered here
// but the query is not, so the caller must pass it in lower case.
int NamePriorityTier(std::string_view label, std::string_view query) {
  if (query.empty()) return 3;
  std::string path(label);
  std::replace(path.begin(), path.end(), '\\', '/');
  path = base::utf8::Lower(path);
  std::string_view p = path;
  size_t slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  std::string_view stem = name;
  size_t dot = name.rfind('.');
  // A leading dot does not start an extension, so ".bashrc" keeps its full name as stem.
  if (dot != std::string_view::npos && dot > 0) stem = name.substr(0, dot);
  if (name == query || stem == query) return 0;
  if (name.starts_with(query)) return 1;
  if (HasPathSegment(p, query)) return 2;
  return 3;
}

// Turns ascending rune indexes into half-open cell ranges, merging neighbours. For "a界b" with
// positions 1 and 2 the rune bounds are [0,1), [1,3) and [3,4), giving the single range [1,4).
// Cells from limit on are cut off.
std::vector<std::pair<int, int>> MatchedCellRanges(std::string_view label,
                                                   const std::vector<int>& positions, int limit) {
  std::vector<std::pair<int, int>> out;
  if (positions.empty() || limit <= 0) return out;
  // Every rune of a cluster spans the cells of its whole cluster.
  std::vector<std::pair<int, int>> bounds;
  int cell = 0;
  for (size_t i = 0; i < label.size();) {
    size_t end = tu::NextGrapheme(label, i);
    if (end <= i) end = i + 1;
    std::string_view cluster = label.substr(i, end - i);
    // Zero-width clusters count as one cell; RenderRow advances its cell counter by the same rule,
    // and the two must agree or highlights drift.
    int w = std::max(tu::GraphemeWidth(cluster), 1);
    size_t runes = base::RuneCount(cluster);
    for (size_t r = 0; r < runes; ++r) bounds.emplace_back(cell, cell + w);
    cell += w;
    i = end;
  }
  if (bounds.empty()) return out;
  int last = static_cast<int>(bounds.size()) - 1;
  for (size_t k = 0; k < positions.size();) {
    int a = positions[k];
    int b = a;
    ++k;
    while (k < positions.size() && positions[k] == b + 1) b = positions[k++];
    // Positions ascend, so once one lies past the last rune the rest do too.
    if (a > last) break;
    b = std::min(b, last);
    int start = bounds[static_cast<size_t>(a)].first;
    int end = std::min(bounds[static_cast<size_t>(b)].second, limit);
    if (end > start) out.emplace_back(start, end);
  }
  return out;
}

std::string RenderRow(const Styles& styles, const std::vector<int>& positions,
                      std::string_view label, std::string_view detail, bool selected, int width) {
  if (width < 1) return {};
  std::string text(label);
  if (!detail.empty()) {
    text += ' ';
    text += detail;
  }
  const tu::Style& row = selected ? styles.Focused : styles.Normal;
  // From width 3 on, one column is kept free on either side; narrower rows use all their width for
  // text and get no padding.
  std::string shown = tu::Truncate(text, width <= 2 ? width : width - 2, "…");
  int t = tu::StringWidth(shown);
  int pad = width > 2 ? 1 : 0;
  std::string line = shown;
  if (width >= 3) {
    line = " " + shown;
    int used = 1 + t;
    if (used < width) line.append(static_cast<size_t>(width - used), ' ');
  }

  struct Span {
    int start, end;
    tu::Style style;
  };
  std::vector<Span> spans;
  tu::Style hl = styles.Match;
  hl.attrs |= tu::kUnderline;
  // Highlights take the row's background, so the selection bar is not broken by matched or detail
  // text.
  hl.bg = row.bg;
  for (auto [s, e] : MatchedCellRanges(label, positions, t)) spans.push_back({s + pad, e + pad, hl});
  if (!detail.empty()) {
    int lw = tu::StringWidth(label);
    int s = lw + 1;
    // One cell separates label and detail. With a label of 5 cells and a detail of 4, the span is
    // [6,10) before padding, clipped to the text that survived truncation.
    int e = std::min(lw + tu::StringWidth(detail) + 1, t);
    if (e > s) {
      tu::Style d = styles.Detail;
      d.bg = row.bg;
      spans.push_back({s + pad, e + pad, d});
    }
  }

  // Cells take their span's style, else the row's; runs of one style become one styled piece.
  std::string out;
  std::string piece;
  tu::Style current = row;
  int cell = 0;
  auto flush = [&] {
    if (!piece.empty()) out += tu::Styled(current, piece);
    piece.clear();
  };
  for (size_t i = 0; i < line.size();) {
    size_t end = tu::NextGrapheme(line, i);
    if (end <= i) end = i + 1;
    std::string_view cluster(line.data() + i, end - i);
    tu::Style st = row;
    for (const auto& sp : spans) {
      // The first span covering a cell wins, and match spans were added before the detail span.
      if (cell >= sp.start && cell < sp.end) {
        st = sp.style;
        break;
      }
    }
    if (!(st == current)) {
      flush();
      current = st;
    }
    piece.append(cluster);
    cell += std::max(tu::GraphemeWidth(cluster), 1);
    i = end;
  }
  flush();
  return out;
}

void Model::SetStyles(const Styles* styles) {
  styles_ = styles ? *styles : Styles{};
  Bump();
}

void Model::Open(std::string query) {
  open_ = true;
  Filter(std::move(query));
}

// The current query is applied again to the new items, which also moves the selection back to the
// first row.
void Model::SetItems(std::vector<Item> items) {
  items_ = std::move(items);
  Filter(query_);
}

void Model::Filter(std::string query) {
  query_ = std::move(query);
  Bump();
  selected_ = 0;
  std::string q = base::utf8::Lower(base::utf8::TrimSpace(query_));
  filtered_.clear();
  if (q.empty()) {
    // An empty query keeps the items in their given order and without match positions, so nothing
    // is highlighted.
    for (const auto& it : items_) filtered_.push_back(Item{it.value, {}});
    return;
  }
  std::vector<std::string> labels;
  labels.reserve(items_.size());
  // An item without a value gets an empty label instead of being left out, so match indexes still
  // line up with items_.
  for (const auto& it : items_) labels.push_back(it.value ? it.value->Label() : std::string());
  std::vector<std::string_view> views(labels.begin(), labels.end());
  std::vector<int> tiers;
  for (auto& m : list::Find(q, views)) {
    auto idx = static_cast<size_t>(m.Index);
    tiers.push_back(NamePriorityTier(labels[idx], q));
    filtered_.push_back(Item{items_[idx].value, std::move(m)});
  }
  std::vector<size_t> order(filtered_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorting indexes keeps tiers aligned with filtered_ while comparing. The sort is stable, so
  // within a tier the order from Find is kept.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return tiers[a] < tiers[b]; });
  std::vector<Item> sorted;
  sorted.reserve(order.size());
  for (size_t i : order) sorted.push_back(std::move(filtered_[i]));
  filtered_ = std::move(sorted);
}

int Model::Height() const {
  // At least 1 even without matches, although Render then returns nothing.
  return std::clamp(static_cast<int>(filtered_.size()), 1, kMaxRows);
}

void Model::Bump() {
  ++version_;
  rows_.clear();
  rows_valid_ = false;
}

void Model::SelectNext() {
  if (filtered_.empty()) return;
  selected_ = (selected_ + 1) % static_cast<int>(filtered_.size());
  Bump();
}

void Model::SelectPrev() {
  if (filtered_.empty()) return;
  int n = static_cast<int>(filtered_.size());
  // Adding n first keeps the remainder from going negative: from row 0 of 5, (0 - 1 + 5) % 5 is 4.
  selected_ = (selected_ - 1 + n) % n;
  Bump();
}

// Returns an empty message when there is no valid row or its item has no value; Update relies on
// that to tell whether something was chosen.
tu::Msg Model::SelectCurrent(bool keep_open) const {
  if (filtered_.empty() || selected_ < 0 || selected_ >= static_cast<int>(filtered_.size())) {
    return {};
  }
  const auto& v = filtered_[static_cast<size_t>(selected_)].value;
  if (!v) return {};
  return SelectionMsg{v, keep_open};
}

// The bool says whether the key was consumed. A closed popup, a message that is not a key, and
// keys not handled below give false, so the caller can use them elsewhere.
std::pair<tu::Msg, bool> Model::Update(const tu::Msg& msg) {
  const auto* key = std::any_cast<tu::KeyMsg>(&msg);
  if (!open_ || !key) return {tu::Msg{}, false};
  std::string k = key->String();
  if (k == "up") {
    SelectPrev();
    return {tu::Msg{}, true};
  }
  if (k == "down") {
    SelectNext();
    return {tu::Msg{}, true};
  }
  if (k == "ctrl+p") {
    SelectPrev();
    // Unlike the arrow keys, ctrl+p and ctrl+n also report the new selection at once, with
    // keep_open set, and the popup stays open.
    return {SelectCurrent(true), true};
  }
  if (k == "ctrl+n") {
    SelectNext();
    return {SelectCurrent(true), true};
  }
  if (k == "tab" || k == "enter") {
    tu::Msg sel = SelectCurrent(false);
    // With nothing to choose, the popup stays open, yet the key still counts as consumed.
    if (sel.has_value()) open_ = false;
    return {sel, true};
  }
  if (k == "esc" || k == "alt+esc") {
    open_ = false;
    return {ClosedMsg{}, true};
  }
  return {tu::Msg{}, false};
}

// Draws all filtered rows, not just the visible ones, and keeps them per width, so a repeated
// Render reuses them. The returned reference points into rows_ and is invalid once Bump clears it.
const std::vector<std::string>& Model::RenderRows(int width) {
  if (!rows_valid_ || rows_for_ != version_) {
    rows_.clear();
    rows_for_ = version_;
    rows_valid_ = true;
  }
  auto it = rows_.find(width);
  if (it != rows_.end()) return it->second;
  std::vector<std::string> rows;
  rows.reserve(filtered_.size());
  for (size_t i = 0; i < filtered_.size(); ++i) {
    const auto& item = filtered_[i];
    std::string label = item.value ? item.value->Label() : std::string();
    std::string detail = item.value ? item.value->Detail() : std::string();
    rows.push_back(RenderRow(styles_, item.match.Indexes, label, detail,
                             static_cast<int>(i) == selected_, width));
  }
  return rows_[width] = std::move(rows);
}

std::string Model::Render(int width) {
  if (!open_ || filtered_.empty()) return {};
  if (width < 1) width = width_;
  if (width < 1) return {};
  const auto& rows = RenderRows(width);
  int h = Height();
  // Scrolls just far enough to keep the selection on the last visible row: with 5 rows and row 7
  // selected, first is 3 and rows 3 to 7 are shown.
  int first = selected_ < h ? 0 : selected_ - h + 1;
  int n = static_cast<int>(rows.size());
  if (n < first + h) first = std::max(n - h, 0);
  std::string out;
  for (int i = first; i < std::min(first + h, n); ++i) {
    if (i > first) out += '\n';
    out += rows[static_cast<size_t>(i)];
  }
  return out;
}

}  // namespace oru::ui::tui::completions
