// The slash-command suggestions that follow the composer while a "/" line is typed, and the
// keys of the slash menu.
#include <algorithm>

#include "base/utf8.h"
#include "ui/tui/model.h"

namespace oru::ui::tui {

namespace {

constexpr std::string_view kSlashKind = "slash";

bool HasBlank(std::string_view s) { return s.find_first_of(" \t\r\n") != std::string_view::npos; }

}  // namespace

bool ItemMatches(std::string_view filter, std::string_view label, std::string_view current) {
  if (filter.empty()) return true;
  std::string f = base::utf8::Lower(filter);
  return base::utf8::Lower(label).find(f) != std::string::npos ||
         base::utf8::Lower(current).find(f) != std::string::npos;
}

// The text must already be lower-case and include the slash, as SlashSuggestions passes it; just
// the template names are lowered here. A lone "/" selects every template. Since the slash is part
// of the search, "/re" finds "/review" but "/view" does not.
std::vector<st::SlashMenuEntry> UIModel::PromptTemplateSuggestions(std::string_view text) const {
  std::vector<st::SlashMenuEntry> out;
  for (const auto& t : config.prompt_templates) {
    std::string name = "/" + t.name;
    std::string lower = base::utf8::Lower(name);
    if (text != "/" && lower.find(text) == std::string::npos) continue;
    st::SlashMenuEntry e;
    e.action = t.name;
    e.name = name;
    e.description = t.description;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<st::SlashMenuEntry> UIModel::SlashSuggestions() const {
  std::string text = composer.input;
  // An open slash frame with input takes precedence over the composer, so the two have to be kept
  // in step by whoever edits the text.
  if (const MenuFrame* top = menu.Current(); top && top->kind == kSlashKind && !top->input.empty()) {
    text = top->input;
  }
  std::string_view t = base::utf8::TrimSpace(text);
  // The text is trimmed before the blank check, so "/model " still gets suggestions while "/model
  // x" has moved on to its argument and gets none.
  if (menu.dismissed || !t.starts_with("/") || t.starts_with("//") || HasBlank(t)) return {};
  std::string q = base::utf8::Lower(t);
  std::vector<st::SlashMenuEntry> candidates = slash_specs;
  for (auto& e : PromptTemplateSuggestions(q)) candidates.push_back(std::move(e));
  if (q == "/") return candidates;
  std::vector<st::SlashMenuEntry> prefix, inner;
  std::vector<std::string> taken;
  for (const auto& c : candidates) {
    // The first candidate of a name wins. The built-in rows come before the templates, so a
    // template that shares a command's name is left out.
    if (std::find(taken.begin(), taken.end(), c.name) != taken.end()) continue;
    bool starts = c.name.starts_with(q);
    bool contains = c.name.find(q) != std::string::npos;
    for (const auto& a : c.aliases) {
      starts = starts || a.starts_with(q);
      contains = contains || a.find(q) != std::string::npos;
    }
    if (starts) {
      prefix.push_back(c);
    } else if (contains) {
      inner.push_back(c);
    } else {
      continue;
    }
    taken.push_back(c.name);
  }
  // Matches at the start of a name or alias rank above those further in; both groups keep the
  // candidates' order.
  prefix.insert(prefix.end(), inner.begin(), inner.end());
  return prefix;
}

// Gives the lowered command name if the whole text is one known command, and an empty string for
// anything else, such as a prompt template or a command with an argument.
std::string UIModel::ExactSlashName(std::string_view text) const {
  std::string t = base::utf8::Lower(base::utf8::TrimSpace(text));
  if (t.empty() || HasBlank(t) || !slash_by_name.contains(t)) return {};
  return t;
}

void UIModel::ComposerContentChanged() {
  screen.transcript.selecting = false;
  screen.transcript.has_selection = false;
  draft_dirty = true;
  // An edit reopens a dismissed menu. This has to come before SlashSuggestions is called, which
  // returns nothing while the flag is set.
  menu.dismissed = false;
  MenuFrame* top = menu.Current();
  if (top && top->kind == kSlashKind) top->held.clear();

  const std::string& text = composer.input;
  // A line break ends the command even at the end, where trimming would hide it: shift+enter
  // in the popup must leave it closed.
  bool slash = !text.empty() && text.starts_with("/") && !text.starts_with("//") &&
               !HasBlank(base::utf8::TrimSpace(text)) && text.find('\n') == std::string::npos;
  if (slash) {
    if (top && top->kind == kSlashKind) {
      // SlashSuggestions prefers the frame's input, so without this update the list would be
      // filtered by the text before the edit.
      top->input = text;
      top->selected_idx = 0;
    } else {
      menu.frames.clear();
      menu.frames.push_back(MenuFrame{std::string(kSlashKind), "", text});
    }
    auto rows = SlashSuggestions();
    if (rows.empty()) {
      menu.Close();
      return;
    }
    // The composer already holds the frame's input.
    MenuFrame* f = menu.Current();
    int n = static_cast<int>(CurrentMenuItems().size());
    // The inner max keeps the upper bound at 0 when there are no items; with five items the index
    // stays within 0 to 4.
    f->selected_idx = std::clamp(f->selected_idx, 0, std::max(n - 1, 0));
  } else if (top && top->kind == kSlashKind) {
    menu.Close();
  }
  UpdateFileCompletion();
}

}  // namespace oru::ui::tui
