// The open menu drawn as one framed popup above the input block: title with notice, the slash
// menu's tab strip, the filter line, one page of rows, the position, the detail and key hints.
#include <algorithm>

#include <fmt/format.h>

#include "base/ascii.h"
#include "foundation/standard/slash_menu.h"
#include "platform/termui/text.h"
#include "ui/tui/dialog/frame.h"
#include "ui/tui/model.h"
#include "ui/tui/view.h"

namespace oru::ui::tui {

namespace tu = platform::termui;

namespace {

constexpr int kMaxPageRows = 14;

// Keyed by MenuFrame::kind. A kind with no entry is not an error: PopupTitle then falls back to
// the frame's own title.
const std::map<std::string, std::string>& MenuTitles() {
  static const std::map<std::string, std::string> titles = {
      {"slash", "Commands"},
      {"model", "Models"},
      {"provider_auth", "Provider auth"},
      {"provider_account", "Provider account"},
      {"provider_api_key", "API key"},
      {"settings", "Settings"},
      {"full_access_confirm", "Full access"},
      {"quit_confirm", "Quit"},
      {"theme", "Theme"},
      {"thinking_level", "Thinking level"},
      {"session", "Sessions"},
      {"mcp", "MCP"},
      {"scoped_models", "Scoped models"},
      {"provider_logout", "Sign out"},
      {"trust", "Trust"},
      {"browser", "Browser"},
      {"computer", "Computer"},
      {"a2a_console", "A2A / Console"},
      {"a2a_topology", "A2A / Topology"},
      {"a2a_tasks", "A2A / Tasks"},
      {"search_settings", "Web search"},
      {"search_providers", "Search providers"},
      {"skill_routing", "Decision"},
      {"schedules", "Schedules"},
      {"schedule_detail", "Schedule"},
      {"schedule_delete", "Delete schedule"},
  };
  return titles;
}

// Built from the slash menu on the first call and kept for the life of the process. Only a
// command's first key is stored, and a command without keys gets no entry, so its row keeps its
// current text.
const std::map<std::string, std::string>& SlashKeyHints() {
  static const std::map<std::string, std::string> hints = [] {
    std::map<std::string, std::string> m;
    for (const auto& e : st::SlashMenu()) {
      if (!e.keys.empty()) m[e.name] = e.keys.front();
    }
    return m;
  }();
  return hints;
}

// The table wins over the frame's title. Otherwise one closing colon is dropped and the rest
// trimmed and cut to 24 cells, so "Pick one:" becomes "Pick one"; an empty result becomes "Menu".
std::string PopupTitle(const MenuFrame& f) {
  if (auto it = MenuTitles().find(f.kind); it != MenuTitles().end()) return it->second;
  std::string_view t = f.title;
  if (t.ends_with(":")) t.remove_suffix(1);
  std::string cut = tu::Truncate(base::ascii::TrimSpace(t), 24, "…");
  return cut.empty() ? "Menu" : cut;
}

std::string HintText(const MenuFrame& f) {
  const std::string& k = f.kind;
  if (k == "slash") {
    return f.held.empty() ? "←/→ tab • tab complete • ↑/↓ choose • enter run • esc cancel"
                          : "←/→ slider • ↑/↓ choose • enter save • esc release";
  }
  if (k == "scoped_models") {
    int checked = 0;
    // Counted over f.items, not over the list from CurrentMenuItems that is drawn, so the numbers
    // are those of the whole frame.
    for (const auto& it : f.items) checked += it.checked ? 1 : 0;
    // The decoder reports the key as Alt on every terminal.
    return fmt::format(
        "Enter toggle • Ctrl+A all • Ctrl+X clear • Ctrl+P provider • Alt+Up/Alt+Down reorder • "
        "Ctrl+S save • {}/{} enabled",
        checked, f.items.size());
  }
  if (k == "mcp") return "Enter to enable/disable · Esc to go back";
  if (k == "settings") return "Enter/Space to change · Esc to cancel";
  if (k == "browser" || k == "computer" || k == "skill_routing" || k == "search_settings" ||
      k == "search_providers") {
    return "Enter to change · Esc to go back";
  }
  if (k == "schedules") return "Enter to open · Esc to close";
  if (k == "a2a_console" || k == "a2a_topology" || k == "a2a_tasks" || k == "schedule_detail") {
    return "Enter to act · Esc to go back";
  }
  if (k == "quit_confirm" || k == "schedule_delete") return "Enter to answer · Esc to cancel";
  return "Enter to select · Esc to go back";
}

// Text for the selected row: its detail, else its description, else the frame's title. s must be a
// valid index unless items is empty, which is why the empty check comes first.
std::string DetailText(const MenuFrame& f, const std::vector<MenuItem>& items, int s) {
  if (items.empty()) return "";
  const MenuItem& it = items[static_cast<size_t>(s)];
  if (!it.detail.empty()) return it.detail;
  if (!it.description.empty()) return it.description;
  if (f.kind == "slash" || f.title.ends_with(":")) return "";
  return f.title;
}

// The piece's style on the row's background, when the row style sets one.
tu::Style OnRow(const styles::TermStyle& piece, const styles::TermStyle& row) {
  // A default Color stands for no background, so the piece then keeps its own. Without the copy,
  // the tick and the right-hand text would leave gaps in a focused row's background.
  tu::Style s = piece.CellStyle();
  if (row.CellStyle().bg != tu::Color{}) s.bg = row.CellStyle().bg;
  return s;
}

// Glyphs of the three-row strip.
struct StripGlyphs {
  std::string tl = "╭", tr = "╮", side = "│", top = "─", tee = "┴", ljoin = "┘", rjoin = "└";
};

struct StripCell {
  std::string text;
  tu::Style style;
  bool border = false;
};

}  // namespace

// Row at which the input block starts, and so the room above it for the popup. The fallback takes
// off the four rows named below: height 24 gives 20, and a height under 4 gives 0.
int UIModel::PopupInputStart() const {
  // Before the first frame: a blank row, the status row, one composer row and the model line.
  return popup_input_start > 0 ? popup_input_start : std::max(height - 4, 0);
}

// Works in a fixed order: measure the hints and split the height, build header, rows and detail,
// drop parts until the whole fits, then place the box. Returns an empty string when no menu is
// open. Drawing also writes the frame's pager, so a call changes the menu's state.
std::string UIModel::RenderInlineMenu(int w) {
  MenuFrame* fp = menu.Current();
  if (!fp) return "";
  MenuFrame& f = *fp;
  const UiStyles& ui = screen.styles.Get(config.theme, dark_background);
  const styles::Styles& st = *ui.full;
  const dialog::FrameStyles fs = dialog::BuiltinFrameStyles(
      ui.colors.border, ui.colors.accent, ui.colors.muted, ui.colors.success, ui.colors.text);
  dialog::RenderContext rc{.styles = &fs,
                           .width = std::clamp(w, 24, 80),
                           .gap = 1,
                           .title_grad_from = st.Modal.TitleGradFromColor,
                           .title_grad_to = st.Modal.TitleGradToColor,
                           .border_phase = popup_border_phase};
  const int C = rc.ContentWidth();
  const int S = PopupInputStart();
  const int H = std::max(std::min(S - 5, 22), 6);
  const int L = rc.ListSize(H);
  const bool slash = f.kind == "slash";

  // Wrapped before the list is sized, because the number of hint rows h comes out of its room.
  std::vector<std::string> hints;
  for (const auto& line : WrapWords(HintText(f), std::max(C, 8))) hints.push_back(rc.Help(line));
  const int h = static_cast<int>(hints.size());
  // The boxed tabs are two rows taller than the compact line, so they are used only when at least
  // 8 rows remain after the 7 fixed ones and the hints. With h = 2, L must be 17 or more.
  const bool full_strip = slash && C >= 18 && L - h - 7 >= 8;
  const int F = !slash ? 4 : (full_strip ? 7 : 5);
  const int A = L - F - h;
  // D and P share the A rows, and both stay at 1 or more even when A is negative. L = 17 and h = 1
  // in a plain menu give A = 12, D = 1, P = 12; in the model menu D = 3 and P = 10.
  const int D = std::min(std::max(A, 1), f.kind == "model" ? 3 : 1);
  const int P = std::min(std::max(A - D + 1, 1), kMaxPageRows);

  auto items = CurrentMenuItems();
  const int n = static_cast<int>(items.size());
  // A selection past the end of a shortened list is drawn on the last row: index 9 of 3 items
  // gives s = 2.
  const int s = n == 0 ? 0 : std::min(f.selected_idx, n - 1);

  // Title and header.
  const std::string title = rc.TitleWithStatus(PopupTitle(f), f.notice);
  std::vector<std::string> header;
  if (slash) {
    const std::string active = ActiveSlashTab(f);
    const auto counts = SlashTabCounts();
    const auto tabs = st::SlashTabs();
    auto label_style = [&](const std::string& id, bool compact) {
      if (id == active) {
        tu::Style a = st.Accent.CellStyle();
        if (compact) a.attrs |= tu::kBold;
        return a;
      }
      auto it = counts.find(id);
      return (it != counts.end() && it->second > 0) ? st.Muted.CellStyle() : st.Dim.CellStyle();
    };
    const tu::Style border = st.Border.CellStyle();
    auto rule = [&](int len) {
      std::string r;
      for (int i = 0; i < len; ++i) r += "─";
      return len < 1 ? std::string() : tu::Styled(border, r);
    };
    if (full_strip && !tabs.empty()) {
      // Labels at padding 1, else 0, else cut to fit.
      std::vector<std::string> labels;
      for (const auto& t : tabs) labels.push_back(t.label);
      // Cells taken by the boxes: each label, its padding on both sides and two borders. A 4-cell
      // label at padding 1 takes 8.
      auto cells = [&](const std::vector<std::string>& ls, int p) {
        int sum = 0;
        for (const auto& l : ls) sum += tu::StringWidth(l) + 2 * p + 2;
        return sum;
      };
      int pad = -1;
      if (cells(labels, 1) <= C) {
        pad = 1;
      } else if (cells(labels, 0) <= C) {
        pad = 0;
      } else if (int q = C / static_cast<int>(tabs.size()); q - 2 >= 1) {
        // Each box gets an equal share q and loses two cells to its borders. C = 40 with 8 tabs
        // gives q = 5 and labels of at most 3 cells, ellipsis included.
        std::vector<std::string> cut;
        for (const auto& l : labels) cut.push_back(tu::Truncate(l, q - 2, "…"));
        if (cells(cut, 0) <= C) {
          labels = std::move(cut);
          pad = 0;
        }
      }
      // pad is still -1 when there is no room for even a one-cell label per tab. The strip is then
      // left out and the header is just the filter line.
      if (pad >= 0) {
        StripGlyphs g;
        std::vector<StripCell> top, mid, bottom;
        const std::string space(static_cast<size_t>(pad), ' ');
        int used = 0;
        for (size_t i = 0; i < tabs.size(); ++i) {
          const bool is_active = tabs[i].id.String() == active;
          // Inner width of the box. Each of the three rows must add t + 2 cells per tab, or the
          // borders stop lining up.
          const int t = tu::StringWidth(labels[i]) + 2 * pad;
          std::string edge;
          for (int k = 0; k < t; ++k) edge += g.top;
          top.push_back({g.tl, {}, true});
          top.push_back({edge, {}, true});
          top.push_back({g.tr, {}, true});
          mid.push_back({g.side, {}, true});
          mid.push_back({space, {}, false});
          mid.push_back({labels[i], label_style(tabs[i].id.String(), false), false});
          mid.push_back({space, {}, false});
          mid.push_back({g.side, {}, true});
          // The active tab is open at the bottom, so its floor is blank and the line turns up at
          // its sides. Two one-cell labels at padding 1, the first active, give four blanks, then
          // └┴───┴ and the line on to the right edge.
          if (i == 0) {
            bottom.push_back(is_active ? StripCell{" ", {}, false} : StripCell{g.rjoin, {}, true});
          } else {
            bottom.push_back({is_active ? g.ljoin : g.tee, {}, true});
          }
          bottom.push_back(is_active
                               ? StripCell{std::string(static_cast<size_t>(t), ' '), {}, false}
                               : StripCell{edge, {}, true});
          bottom.push_back({is_active ? g.rjoin : g.tee, {}, true});
          used += t + 2;
        }
        const int rest = std::max(C - used, 0);
        top.push_back({std::string(static_cast<size_t>(rest), ' '), {}, false});
        mid.push_back({std::string(static_cast<size_t>(rest), ' '), {}, false});
        std::string tail;
        for (int k = 0; k < rest; ++k) tail += g.top;
        bottom.push_back({tail, {}, true});
        auto draw = [&](const std::vector<StripCell>& row) {
          std::string out;
          for (const auto& c : row) {
            if (c.text.empty()) continue;
            tu::Style style = c.border ? border : c.style;
            if (st.Modal.View.CellStyle().bg != tu::Color{})
              style.bg = st.Modal.View.CellStyle().bg;
            out += style == tu::Style{} ? c.text : tu::Styled(style, c.text);
          }
          return out;
        };
        header = {draw(top), draw(mid), draw(bottom)};
      }
    } else if (!tabs.empty()) {
      // Returns the width along with the line, since the line holds escapes and its length says
      // nothing about cells. The active label costs 4 extra cells, the others 2.
      auto compact = [&](int gap) {
        std::string line;
        int width_used = 0;
        for (size_t i = 0; i < tabs.size(); ++i) {
          if (i > 0) {
            line += rule(gap);
            width_used += gap;
          }
          const std::string& label = tabs[i].label;
          if (tabs[i].id.String() == active) {
            line += tu::Styled(border, "╭ ") + tu::Styled(label_style(active, true), label) +
                    tu::Styled(border, " ╮");
            width_used += tu::StringWidth(label) + 4;
          } else {
            line += " " + tu::Styled(label_style(tabs[i].id.String(), true), label) + " ";
            width_used += tu::StringWidth(label) + 2;
          }
        }
        return std::pair{line, width_used};
      };
      std::string line;
      // The wider gap is tried first and the remainder filled with a rule. If neither fits, line
      // stays empty and the tighter version is cut to C below.
      for (int gap : {2, 1}) {
        auto [l, used] = compact(gap);
        if (used <= C) {
          line = l + rule(C - used);
          break;
        }
      }
      if (line.empty()) line = tu::Truncate(compact(1).first, C, "…");
      header.push_back(std::move(line));
    }
  }
  {
    std::string query;
    if (slash) {
      // The menu's own input is shown once it has text; until then the composer's is, so "/mo"
      // typed there reads as "mo".
      query = base::ascii::TrimSpace(f.input).empty() ? composer.input : f.input;
      if (query.starts_with("/")) query.erase(0, 1);
    } else {
      query = f.filter;
    }
    const std::string placeholder = slash ? "Type to filter" : "Type to search";
    std::string line = tu::Styled(st.Editor.Prompt.CellStyle(), "> ");
    if (!base::ascii::TrimSpace(query).empty()) {
      // Of the 4 cells kept back, the prompt takes two and the cursor one, which leaves one spare
      // at the right edge.
      line += tu::Styled(st.Assistant.CellStyle(), tu::Truncate(query, std::max(C - 4, 1), "…")) +
              tu::Styled(st.Accent.CellStyle(), "█");
    } else {
      tu::Style cursor = st.Accent.CellStyle();
      cursor.attrs |= tu::kReverse;
      line += tu::Styled(cursor, " ") + tu::Styled(st.Editor.Placeholder.CellStyle(), placeholder);
    }
    header.push_back(std::move(line));
  }

  // One page of rows.
  std::vector<std::string> rows;
  if (n > 0) {
    // The size is set first so that SyncMenuPagination sees the current one. The page is then
    // worked out from s, which keeps the selection in view: s = 17 with 7 per page gives page 2,
    // rows 14 to 20.
    f.pager.per_page = P;
    SyncMenuPagination(f, n);
    f.pager.page = s / std::max(f.pager.per_page, 1);
    const int from = f.pager.page * f.pager.per_page;
    for (int i = from; i < std::min(n, from + P); ++i) {
      const MenuItem& it = items[static_cast<size_t>(i)];
      const bool selected = i == s;
      const styles::TermStyle& row = selected ? st.Completion.RowFocused : st.Completion.Row;
      const int frame = row.FrameWidth();
      const int I = std::max(C - frame, 1);
      // A slash row shows its command's shortcut; a panel row of the slash menu its value.
      std::string R = it.current;
      if (slash) {
        if (auto k = SlashKeyHints().find(it.value); k != SlashKeyHints().end()) R = k->second;
      }
      // The right-hand text with its two spaces may take half the row at most. I = 58 allows 29
      // cells, so longer text is cut to 27.
      if (!R.empty() && tu::StringWidth(R) + 2 > I / 2)
        R = tu::Truncate(R, std::max(I / 2 - 2, 0), "…");
      const int r = R.empty() ? 0 : tu::StringWidth(R) + 2;
      const std::string mark = it.configured || it.checked ? " ✓" : "";
      const int m = tu::StringWidth(mark);
      // The label gets what the right-hand text and the tick leave. With I = 58, r = 10 and m = 2
      // that is 46 cells, and a 5-cell label is followed by 41 blanks.
      const std::string label = tu::Truncate(it.label, std::max(I - r - m, 0), "…");
      const int pad = std::max(I - tu::StringWidth(label) - m - r, 0);
      const tu::Style rs = row.CellStyle();
      const std::string lpad(static_cast<size_t>(frame / 2), ' ');
      const std::string rpad(static_cast<size_t>(frame - frame / 2), ' ');
      std::string text = tu::Styled(rs, lpad + label);
      if (!mark.empty()) text += tu::Styled(OnRow(st.Success, row), mark);
      text += tu::Styled(rs, std::string(static_cast<size_t>(pad), ' '));
      if (!R.empty()) text += tu::Styled(OnRow(st.Completion.Item, row), " " + R + " ");
      // The row is exactly C cells: padding, the inner width, padding.
      const int drawn = frame + tu::StringWidth(label) + m + pad + r;
      text += tu::Styled(rs, std::string(static_cast<size_t>(std::max(C - drawn, 0)), ' ') + rpad);
      rows.push_back(std::move(text));
    }
  } else {
    std::string hint;
    if (f.kind == "mcp") {
      hint =
          "No MCP servers configured — declare them in ~/.oru/mcp.json or point "
          "mcp.config_files at a file";
    } else if (slash) {
      auto others = SlashTabsWithMatches(f);
      if (!others.empty()) {
        std::string active_label;
        for (const auto& t : st::SlashTabs()) {
          if (t.id.String() == ActiveSlashTab(f)) active_label = t.label;
        }
        std::string joined;
        for (size_t i = 0; i < others.size(); ++i) joined += (i ? ", " : "") + others[i];
        hint = "No match in " + active_label + " — try " + joined;
      } else {
        hint = "No matches";
      }
    } else {
      hint = f.filter.empty() ? "No available options" : "No matches";
    }
    // Wrapped two cells short of C for the indent, and held to P rows so that the box keeps its
    // height.
    for (const auto& l : WrapWords(hint, C - 2)) {
      if (static_cast<int>(rows.size()) == P) break;
      rows.push_back(tu::Styled(st.Muted.CellStyle(), "  " + l));
    }
  }
  while (static_cast<int>(rows.size()) < P) rows.emplace_back();

  // Shown only when the list runs over one page, counting from 1. The empty string still takes up
  // its row in assemble, so the layout does not jump.
  const std::string position =
      n > P ? tu::Styled(st.Muted.CellStyle(),
                         tu::Truncate(fmt::format("  ({}/{})", s + 1, n), C, "…"))
            : "";
  std::vector<std::string> detail;
  if (std::string text = DetailText(f, items, s); !text.empty() && D >= 1) {
    auto lines = WrapWords(text, C);
    // Marks text that was cut. The mark can push a full last line past C, so that line is
    // shortened again.
    if (static_cast<int>(lines.size()) > D) {
      lines.resize(static_cast<size_t>(D));
      lines.back() = tu::Truncate(lines.back() + " …", C, "…");
    }
    for (const auto& l : lines) {
      detail.push_back(tu::Styled(st.Menu.Description.CellStyle(), tu::Truncate(l, C, "…")));
    }
  }
  while (static_cast<int>(detail.size()) < D) detail.emplace_back();

  // Level 0 has four blank spacer rows, level 1 drops them, and level 2 also drops the position
  // and the detail. Title, header, rows and hints stay at each level, and level 2 is used even if
  // it is still too tall.
  auto assemble = [&](int level) {
    std::vector<std::string> out;
    auto add = [&](const std::vector<std::string>& part) {
      out.insert(out.end(), part.begin(), part.end());
    };
    out.push_back(title);
    if (level == 0) out.emplace_back();
    add(header);
    if (level == 0) out.emplace_back();
    add(rows);
    if (level < 2) {
      out.push_back(position);
      if (level == 0) out.emplace_back();
      add(detail);
      if (level == 0) out.emplace_back();
    }
    add(hints);
    return out;
  };
  auto fits = [&](int count) {
    return std::max(S - 2, 0) >= fs.view.FrameHeight() + std::max(count, 0);
  };
  std::vector<std::string> lines = assemble(0);
  if (!fits(static_cast<int>(lines.size()))) lines = assemble(1);
  if (!fits(static_cast<int>(lines.size()))) lines = assemble(2);

  // Placement: centred across w, lifted towards the middle of the screen when there is room.
  const std::string framed = rc.Frame(lines);
  auto box = base::ascii::Split(framed, '\n');
  int widest = 0;
  for (auto l : box) widest = std::max(widest, tu::StringWidth(l));
  const std::string margin(static_cast<size_t>(std::max((w - widest) / 2, 0)), ' ');
  const int count = static_cast<int>(box.size());
  // Blank rows to put under the box so that its top stands at the middle position, but with at
  // least 2 rows above it. height = 40, S = 36 and a box of 20 rows give 36 - 20 - 10 = 6. Zero or
  // less leaves the box right on the input.
  const int lift = S - count - std::max((height - count) / 2, 2);
  std::string out;
  for (size_t i = 0; i < box.size(); ++i) {
    if (i > 0) out += "\n";
    out += margin + std::string(box[i]);
  }
  // One newline ends the last box row; the other lift newlines are the blank rows.
  if (lift > 0) out += std::string(static_cast<size_t>(lift + 1), '\n');
  return out;
}

}  // namespace oru::ui::tui
