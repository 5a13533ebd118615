// The two small searches: find in the transcript, and the prompt history search.
#include <algorithm>

#include "base/utf8.h"
#include "platform/termui/text.h"
#include "ui/tui/internal/runes.h"
#include "ui/tui/model.h"

namespace oru::ui::tui {

namespace tu = platform::termui;

namespace {

constexpr std::string_view kModalFind = "find";
constexpr std::string_view kModalHistory = "history_search";

std::string LowerTrimmed(std::string_view s) { return base::utf8::Lower(base::utf8::TrimSpace(s)); }

std::string ShowBreaks(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') {
      out += " ⏎ ";
    } else {
      out += c;
    }
  }
  return out;
}

// Window over n rows that keeps the selected one in view.
std::pair<int, int> Window(int selected, int visible, int n) {
  // With 5 visible rows and row 7 of 12 selected, first is 3 and the window covers rows 3 to 7,
  // the selected one last.
  int first = selected < visible ? 0 : selected - visible + 1;
  return {first, std::min(first + visible, n)};
}

}  // namespace

// Cuts about 90 bytes out of the trimmed text, beginning up to 30 bytes before at. For a match at
// byte 100 of 205 that is bytes 70 to 160. Both ends then move outwards to whole characters, and
// an ellipsis marks each side where text was left out.
std::string FindSnippet(std::string_view text, size_t at) {
  std::string_view t = base::utf8::TrimSpace(text);
  if (t.empty()) return {};
  at = std::min(at, t.size());
  size_t start = at > 30 ? at - 30 : 0;
  while (start > 0 && IsContinuationByte(t[start])) --start;
  size_t end = std::min(start + 90, t.size());
  while (end < t.size() && IsContinuationByte(t[end])) ++end;
  std::string out = start > 0 ? "…" : "";
  out += ShowBreaks(t.substr(start, end - start));
  if (end < t.size()) out += "…";
  return out;
}

// Gives back the key's text whole or not at all: one unusable character rejects everything. Tab
// and newline pass, while other control characters and bytes that decode to U+FFFD do not. Text
// that passes this test is still dropped if it looks like terminal chatter.
std::string UsableKeyText(const tu::KeyMsg& key) {
  const std::string& t = key.key.text;
  if (t.empty()) return {};
  for (size_t i = 0; i < t.size();) {
    size_t w = 1;
    char32_t r = base::DecodeRune(t, i, &w);
    i += w;
    if (r == '\t' || r == '\n') continue;
    if (r == 0xFFFD || r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F)) return {};
  }
  if (IsTerminalChatter(t)) return {};
  return t;
}

// Called by both searches before they set modal, so that neither the jobs nor the deliverables
// keep the focus underneath. Other focus values stay as they are.
void UIModel::ReleaseFocusForModal() {
  if (jobs.focused) LeaveJobs();
  if (focus == kFocusJobs || focus == kFocusDeliverables) focus = std::string(kFocusComposer);
}

int UIModel::ModalVisibleRows() const {
  // The modal frame takes its border, title and help rows from the screen.
  int body = std::max(height - 8, 1);
  // A height of 16 gives 16 - 8 - 3 = 5 rows. The lower bound of 1 keeps paging and the window
  // working on a very small screen.
  return std::max(body - 3, 1);
}

void UIModel::OpenFind(std::string query) {
  find.query = std::move(query);
  find.selected = 0;
  ReleaseFocusForModal();
  modal = std::string(kModalFind);
  modal_scroll = 0;
}

std::vector<FindMatch> UIModel::FindMatches() const {
  std::vector<FindMatch> out;
  std::string q = LowerTrimmed(find.query);
  // Without this, an empty query would be found at position 0 of every block.
  if (q.empty()) return out;
  for (size_t i = 0; i < timeline.blocks.size(); ++i) {
    const auto& b = timeline.blocks[i];
    std::string content = base::utf8::Lower(b.content);
    size_t at = content.find(q);
    if (at == std::string::npos) {
      // Title and tool name are tried only when the content has no match. The snippet then starts
      // at the beginning of the content, since the position found belongs to another string.
      if (base::utf8::Lower(b.title + " " + b.tool_name).find(q) == std::string::npos) continue;
      at = 0;
    }
    out.push_back(FindMatch{static_cast<int>(i), b.type, FindSnippet(b.content, at)});
  }
  return out;
}

// Moves the selection for the keys both searches share; true when the key was one of them.
bool UIModel::MoveSearchSelection(const std::string& key, int n, int& selected) {
  int visible = ModalVisibleRows();
  if (key == "up") {
    // Adding n first keeps the remainder from going negative: from row 0 of 3 this gives 2. With
    // no rows the key is still taken, but the selection stays.
    if (n > 0) selected = (selected - 1 + n) % n;
  } else if (key == "down") {
    if (n > 0) selected = (selected + 1) % n;
  } else if (key == "pgup") {
    selected = std::max(selected - visible, 0);
  } else if (key == "pgdown") {
    if (n > 0) selected = std::min(selected + visible, n - 1);
  } else {
    return false;
  }
  return true;
}

void UIModel::HandleFindKey(const tu::KeyMsg& msg, const std::string& key) {
  // Searched afresh for each key, so the selection applies to the blocks as they are now; the
  // clamp below covers a list that has become shorter.
  auto matches = FindMatches();
  int n = static_cast<int>(matches.size());
  if (MoveSearchSelection(key, n, find.selected)) return;
  if (key == "esc" || key == "ctrl+c") {
    modal = std::string(kModalNone);
    focus = std::string(kFocusComposer);
    return;
  }
  if (key == "enter") {
    if (n == 0) return;
    const auto& m = matches[static_cast<size_t>(std::clamp(find.selected, 0, n - 1))];
    modal = std::string(kModalNone);
    focus = std::string(kFocusComposer);
    const auto& mt = screen.metrics;
    auto idx = static_cast<size_t>(m.index);
    // Without measured heights for this block, enter closes the dialog and leaves the scroll
    // position alone.
    if (mt.valid && idx < mt.heights.size() && idx < mt.prefix.size()) {
      // The prefix holds the rows above the block within the transcript, so the header's rows are
      // added: 2 + 7 = 9.
      screen.scroll.top = screen.scroll.header_height + mt.prefix[idx];
      screen.scroll.follow = false;
      screen.scroll.initialized = true;
      screen.transcript.selected = m.index;
      screen.transcript.focused = false;
    }
    return;
  }
  if (key == "backspace") {
    if (!find.query.empty()) {
      DropLastRune(find.query);
      find.selected = 0;
    }
    return;
  }
  // Reached only by keys not handled above. A changed query makes a new list, so the selection
  // returns to its top.
  if (auto t = UsableKeyText(msg); !t.empty()) {
    find.query += t;
    find.selected = 0;
  }
}

std::string UIModel::FindBody(int width) {
  std::string out = "find: " + find.query + "\n\n";
  if (base::utf8::TrimSpace(find.query).empty()) return out + "type to search the transcript";
  auto matches = FindMatches();
  if (matches.empty()) return out + "no matches";
  auto [first, last] = Window(find.selected, ModalVisibleRows(), static_cast<int>(matches.size()));
  for (int i = first; i < last; ++i) {
    const auto& m = matches[static_cast<size_t>(i)];
    if (i > first) out += "\n";
    out += i == find.selected ? "› " : "  ";
    out += fmt::format("#{} {} · {}", m.index, m.type,
                       tu::Truncate(m.text, std::max(width - 12, 1), "…"));
  }
  return out;
}

Cmd UIModel::OpenHistorySearch() {
  // With nothing to search, the dialog stays closed and a toast says so.
  if (composer.history.empty()) return ShowToast("No prompt history yet");
  history_search.query.clear();
  history_search.selected = 0;
  ReleaseFocusForModal();
  modal = std::string(kModalHistory);
  modal_scroll = 0;
  return nullptr;
}

std::vector<std::string> UIModel::HistorySearchMatches() const {
  std::string q = LowerTrimmed(history_search.query);
  std::vector<std::string> out;
  const auto& h = composer.history;
  for (auto it = h.rbegin(); it != h.rend(); ++it) {
    // Walking from the newest entry keeps the latest of equal prompts. Equality is exact here,
    // although the filter below ignores case.
    if (it->empty() || std::find(out.begin(), out.end(), *it) != out.end()) continue;
    if (!q.empty() && base::utf8::Lower(*it).find(q) == std::string::npos) continue;
    out.push_back(*it);
  }
  return out;
}

void UIModel::PasteHistorySearchQuery(std::string_view text) {
  std::string t = NormalizeComposerText(text);
  // The query is shown on one line, so pasted line breaks become spaces: "FI\r\nx" is added as "FI
  // x".
  std::replace(t.begin(), t.end(), '\n', ' ');
  if (t.empty()) return;
  history_search.query += t;
  history_search.selected = 0;
}

Cmd UIModel::HandleHistorySearchKey(const tu::KeyMsg& msg, const std::string& key) {
  auto matches = HistorySearchMatches();
  int n = static_cast<int>(matches.size());
  if (MoveSearchSelection(key, n, history_search.selected)) return nullptr;
  if (key == "esc" || key == "ctrl+c") {
    modal = std::string(kModalNone);
    focus = std::string(kFocusComposer);
    return nullptr;
  }
  if (key == "enter") {
    if (n == 0) return nullptr;
    std::string chosen = matches[static_cast<size_t>(std::clamp(history_search.selected, 0, n - 1))];
    modal = std::string(kModalNone);
    focus = std::string(kFocusComposer);
    // Puts back the prompt with its real line breaks, not the one-line form from the list, and
    // replaces what the composer held.
    ComposerChanged(chosen);
    return composer.cursor.Focus();
  }
  if (key == "backspace") {
    if (!history_search.query.empty()) {
      DropLastRune(history_search.query);
      history_search.selected = 0;
    }
    return nullptr;
  }
  if (auto t = UsableKeyText(msg); !t.empty()) {
    history_search.query += t;
    history_search.selected = 0;
  }
  return nullptr;
}

std::string UIModel::HistorySearchBody(int width) {
  std::string out = "filter: " + history_search.query + "\n\n";
  // An empty filter lists the whole history, unlike find, which asks for text first.
  auto matches = HistorySearchMatches();
  if (matches.empty()) return out + "no matching prompt";
  auto [first, last] =
      Window(history_search.selected, ModalVisibleRows(), static_cast<int>(matches.size()));
  for (int i = first; i < last; ++i) {
    if (i > first) out += "\n";
    out += i == history_search.selected ? "› " : "  ";
    // Breaks are replaced before the cut so that each prompt takes one row; the 2 columns taken
    // off belong to the marker.
    out += tu::Truncate(ShowBreaks(matches[static_cast<size_t>(i)]), std::max(width - 2, 1), "…");
  }
  return out;
}

}  // namespace oru::ui::tui
