// The inline menu stack: pushing, paging, filtering and rebuilding frames, the executors of the
// menu kinds, and the slash menu's tabs.
#include <algorithm>

#include "base/utf8.h"
#include "foundation/standard/slash_menu.h"
#include "ui/tui/internal/runes.h"
#include "ui/tui/menu_browser.h"
#include "ui/tui/model.h"
#include "ui/tui/schedule_menu.h"

namespace oru::ui::tui {

namespace {

// Kind of the frame whose rows come from the typed query and the active tab instead of a stored
// item list.
constexpr std::string_view kSlash = "slash";

// Page size by frame kind. A kind not named here gets 8, so the result is at least 8 and can serve
// as a divisor.
int RowsPerPage(std::string_view kind) {
  if (kind == kSlash) return 12;
  static const std::vector<std::string_view> kTen = {"provider_account", "provider_api_key",
                                                     "provider_logout",  "model",
                                                     "scoped_models",    "session"};
  return std::find(kTen.begin(), kTen.end(), kind) != kTen.end() ? 10 : 8;
}

// Rounds up: 25 items at 12 a page give (25 + 11) / 12 = 3 pages. No items give 0 pages, and a
// page size below 1 gives 0 instead of a division by zero.
int PageCount(int n, int per_page) { return per_page < 1 ? 0 : (n + per_page - 1) / per_page; }

// Starts the frame on its first page. Without stored items total_pages keeps its value: the slash
// root built in PushMenu has none, and its rows are counted later by SyncMenuPagination.
void SetUpPager(MenuFrame& f) {
  f.pager.per_page = RowsPerPage(f.kind);
  f.pager.page = 0;
  if (!f.items.empty()) {
    f.pager.total_pages = PageCount(static_cast<int>(f.items.size()), f.pager.per_page);
  }
}

// Turns to the page that holds the selected row: row 25 at 12 a page is on page 2, counted from 0.
// The floor of 1 covers a frame whose pager has not been set up.
void FollowSelection(MenuFrame& f) {
  f.pager.page = f.selected_idx / std::max(f.pager.per_page, 1);
}

// Built on the first call and kept for the rest of the process. A command's own name is assigned
// and so overwrites an earlier entry, while an alias goes in through try_emplace and gives way to
// a name or alias already there.
const std::map<std::string, std::string>& TabByName() {
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> m;
    for (const auto& e : st::SlashMenu()) {
      m[e.name] = e.tab.String();
      for (const auto& a : e.aliases) m.try_emplace(a, e.tab.String());
    }
    return m;
  }();
  return table;
}

// A name missing from the table falls into the sessions tab, so a suggestion without an entry
// still gets a tab id.
std::string TabOf(const std::string& name) {
  auto it = TabByName().find(name);
  return it == TabByName().end() ? "sessions" : it->second;
}

}  // namespace

// A frame pushed onto an empty stack first gets a slash frame beneath it, which gives esc in
// HandleMenuKey a parent to step back to.
void UIModel::PushMenu(MenuFrame f) {
  menu.dismissed = false;
  if (menu.frames.empty()) {
    MenuFrame root;
    root.kind = std::string(kSlash);
    root.input = SlashQuery();
    root.tab = menu.last_tab;
    // Marks a root whose input was not typed just now. UpdateComposerForMenuSelection leaves the
    // composer alone for it, backspace closes it, and typed text starts a new draft instead of
    // extending its input.
    root.restored = true;
    SetUpPager(root);
    menu.Push(std::move(root));
  }
  SetUpPager(f);
  menu.Push(std::move(f));
  UpdateComposerForMenuSelection();
  focus = std::string(kFocusComposer);
}

// Reuses the saved filter only when it is a bare command prefix: " /mod " comes back as "/mod",
// while "/model x", which has an argument, and text without a slash both fall back to "/".
std::string UIModel::SlashQuery() const {
  std::string_view q = base::utf8::TrimSpace(slash_filter);
  if (!q.empty() && q.starts_with("/") && q.find(' ') == std::string_view::npos) {
    return std::string(q);
  }
  return "/";
}

// The rows as shown, which are what selected_idx counts into. Slash rows are computed anew on each
// call; other frames give their items, narrowed by ItemMatches while a filter is set. The result
// is a copy, so a caller can go on using it after the stack has changed.
std::vector<MenuItem> UIModel::CurrentMenuItems() const {
  const MenuFrame* f = menu.Current();
  if (!f) return {};
  if (f->kind == kSlash) return SlashTabRows(ActiveSlashTab(*f));
  if (f->filter.empty()) return f->items;
  std::vector<MenuItem> out;
  for (const auto& it : f->items) {
    if (ItemMatches(f->filter, it.label, it.current)) out.push_back(it);
  }
  return out;
}

// Goes back to the first row, because the old index counted into a differently filtered list.
// Slash frames are narrowed by their input and ignore this.
void UIModel::SetMenuFilter(MenuFrame& f, std::string filter) {
  if (f.kind == kSlash) return;
  f.filter = std::move(filter);
  f.selected_idx = 0;
  f.pager.page = 0;
  int n = 0;
  for (const auto& it : f.items) n += ItemMatches(f.filter, it.label, it.current) ? 1 : 0;
  // A filter that matches nothing leaves the old page count in place, as SyncMenuPagination does
  // for n of 0.
  if (n > 0) f.pager.total_pages = PageCount(n, std::max(f.pager.per_page, 1));
}

// Fits the pager to n shown rows: with 30 rows at 12 a page and page 5 selected, it sets 3 pages
// and clamps to page 2. With no pages at all the page becomes 0.
void UIModel::SyncMenuPagination(MenuFrame& f, int n) const {
  if (f.pager.per_page < 1) SetUpPager(f);
  if (n > 0) f.pager.total_pages = PageCount(n, f.pager.per_page);
  f.pager.page = std::clamp(f.pager.page, 0, std::max(f.pager.total_pages - 1, 0));
}

// Pulls the selection back into the current rows and writes the frame's input, not the selected
// row's value, to the composer. With no rows it returns before touching either.
void UIModel::UpdateComposerForMenuSelection() {
  MenuFrame* f = menu.Current();
  if (!f || f->kind != kSlash) return;
  auto rows = CurrentMenuItems();
  if (rows.empty()) return;
  f->selected_idx = std::min(f->selected_idx, static_cast<int>(rows.size()) - 1);
  if (!f->restored) composer.SetText(f->input);
}

// Rebuilds the top frame from current state: pops it, runs the opener for its kind, then puts back
// the notice and selection. A kind without an opener keeps its frame. The filter and the held row
// are not put back here.
void UIModel::RefreshOpenMenu() {
  MenuFrame* top = menu.Current();
  if (!top) return;
  // Copies, since top points into menu.frames and dangles after the pop_back below.
  const int selected = top->selected_idx;
  const std::string notice = top->notice;
  const std::string kind = top->kind;
  std::function<void()> opener;
  if (kind == "model") opener = [this] { OpenModelMenu(); };
  if (kind == "scoped_models") opener = [this] { OpenScopedModelsMenu(); };
  if (kind == "settings") opener = [this] { OpenSettingsMenu(); };
  if (kind == "theme") opener = [this] { OpenThemeMenu(); };
  if (kind == "thinking_level") opener = [this] { OpenThinkingLevelMenu(); };
  if (kind == "session") opener = [this] { OpenSessionMenu(); };
  if (kind == "provider_logout") opener = [this] { OpenProviderLogoutMenu(); };
  if (kind == "browser" || kind == "computer") {
    // Captured by value because the frame is gone when the opener runs. The title also carries the
    // service text, which ReopenBrowserFrame cuts out again, so a refresh makes no new service
    // call.
    opener = [this, input = top->input, title = top->title] {
      ReopenBrowserFrame(*this, input, title);
    };
  }
  if (kind == "schedules" || kind == "schedule_detail") {
    opener = [this, kind] { ReopenScheduleFrame(*this, kind); };
  }
  if (kind == "a2a_console") opener = [this] { OpenA2AConsoleMenu(); };
  if (kind == "a2a_topology") opener = [this] { OpenA2ATopologyMenu(); };
  if (kind == "a2a_tasks") opener = [this] { OpenA2ATasksMenu(); };
  if (!opener) return;
  menu.frames.pop_back();
  // Counted after the pop, so one pushed frame is enough to exceed it. When nothing is pushed, the
  // old frame stays gone and its parent is on top.
  const size_t before = menu.frames.size();
  opener();
  if (menu.frames.size() <= before) return;  // the opener found nothing to show
  MenuFrame& f = menu.frames.back();
  f.notice = notice;
  auto rows = CurrentMenuItems();
  if (!rows.empty()) {
    // The new list may be shorter: selection 7 in a list now 5 rows long becomes row 4.
    f.selected_idx = std::min(selected, static_cast<int>(rows.size()) - 1);
    FollowSelection(f);
    UpdateComposerForMenuSelection();
  }
}

// Picks the executor by frame kind; an unknown kind does nothing. HandleMenuKey passes the open
// frame's own kind field by reference, so a branch must not read kind after popping or closing
// that frame. The item comes from a local copy of the rows and stays valid.
Cmd UIModel::ExecuteInlineMenuItem(const std::string& kind, const MenuItem& item) {
  if (kind == kSlash) return ExecuteSlashMenuItem(item);
  if (kind == "model") return ExecuteModelMenuItem(item);
  if (kind == "scoped_models") return ToggleScopedModel(item.value);
  if (kind == "settings") return ExecuteSettingsMenuItem(item);
  if (kind == "full_access_confirm") {
    if (item.value == "enable") {
      SettingsPatch p;
      p.execution_preset = "full-access";
      return ApplySettings(std::move(p));
    }
    // Any value but "enable" cancels and returns to the frame below; the size check keeps the last
    // frame from being popped.
    if (menu.frames.size() > 1) menu.frames.pop_back();
    return nullptr;
  }
  if (kind == "quit_confirm") {
    menu.Close();
    focus = std::string(kFocusComposer);
    return item.value == "quit" ? QuitSession() : nullptr;
  }
  if (kind == "theme" || kind == "thinking_level") {
    // One branch serves both menus: the kind picks the single patch field that takes the value.
    SettingsPatch p;
    (kind == "theme" ? p.theme : p.thinking_level) = item.value;
    return ApplySettings(std::move(p));
  }
  if (kind == "trust") {
    menu.Close();
    return ExecuteStoredSlash("trust", item.value, "");
  }
  if (kind == "session") return OpenSelectedSession(st::SessionID(item.value));
  if (kind == "provider_logout") return LogoutProvider(item.value);
  if (kind == "provider_auth") return ExecuteProviderAuthMenuItem(item);
  if (kind == "provider_account") return ExecuteProviderCredentialMenuItem("account", item);
  if (kind == "provider_api_key") return ExecuteProviderCredentialMenuItem("api_key", item);
  if (kind == "schedules" || kind == "schedule_detail" || kind == "schedule_delete") {
    return ExecuteScheduleMenuItem(*this, kind, item);
  }
  if (kind == "browser") return ExecuteBrowserMenuItem(*this, item);
  if (kind == "computer") return ExecuteComputerMenuItem(*this, item);
  if (kind == "a2a_console" || kind == "a2a_topology" || kind == "a2a_tasks") {
    return ExecuteA2ASectionItem(item);
  }
  return nullptr;
}

// The value's prefix decides what a row does. The "a2a:section-" test must come before the plain
// "a2a:" one, which would match those rows too and treat them as toggles. An empty value only
// closes the menu, and a value with none of the prefixes runs as a command.
Cmd UIModel::ExecuteSlashMenuItem(const MenuItem& item) {
  const std::string& v = item.value;
  if (v.starts_with("ctx:")) return ExecuteContextPanelItem(std::string_view(v).substr(4));
  if (v.starts_with("a2a:section-")) {
    OpenA2ASection(v);
    return nullptr;
  }
  if (v.starts_with("a2a:")) {
    menu.Close();
    ComposerChanged("");
    return ApplyA2AToggle(v);
  }
  if (v.empty()) {
    menu.Close();
    ComposerChanged("");
    return nullptr;
  }
  composer.history.push_back(v);
  // Saved before the composer text is replaced, because SlashQuery reads it when PushMenu next
  // builds a root frame.
  slash_filter = composer.input;
  menu.Close();
  ComposerChanged("");
  return HandleSlashCommand(v);
}

// Moves the selection and lets the page follow. It stops at both ends: 3 lines down from row 10 of
// 12 lands on row 11. A held row is let go first.
void UIModel::ScrollMenu(int lines) {
  MenuFrame* f = menu.Current();
  const int n = static_cast<int>(CurrentMenuItems().size());
  if (!f || n == 0) return;
  f->held.clear();
  f->selected_idx = std::clamp(f->selected_idx + lines, 0, n - 1);
  FollowSelection(*f);
  UpdateComposerForMenuSelection();
}

void UIModel::StartFreshDraft(std::string text) {
  menu.Close();
  ComposerChanged(text);
}

// Tabs of the slash frame.

std::string UIModel::SlashQueryText() const {
  // The input of an open slash frame wins over the composer, which may hold other text when the
  // frame is a restored one. Outer space goes first, then one slash: " /mod " gives "mod".
  std::string text = composer.input;
  if (const MenuFrame* top = menu.Current(); top && top->kind == kSlash && !top->input.empty()) {
    text = top->input;
  }
  std::string_view t = base::utf8::TrimSpace(text);
  if (t.starts_with("/")) t.remove_prefix(1);
  return std::string(t);
}

std::vector<MenuItem> UIModel::SlashTabRows(const std::string& tab) const {
  return SlashTabRowsOf(tab, SlashSuggestions());
}

// Panel rows come first, then the suggestions that belong to the tab. The a2a tab shows its panel
// alone and ignores the suggestions.
std::vector<MenuItem> UIModel::SlashTabRowsOf(
    const std::string& tab, const std::vector<st::SlashMenuEntry>& suggestions) const {
  if (tab.empty()) return {};
  if (tab == "a2a") return A2APanelItems();
  std::vector<MenuItem> rows;
  if (tab == "context") rows = ContextPanelItems(SlashQueryText());
  if (tab == "integrations") rows = IntegrationPanelItems(SlashQueryText());
  // Marks where the panel rows end. The duplicate check below looks only at these, not at command
  // rows added by the loop, and it takes begin() anew on each pass because push_back may move the
  // rows.
  const size_t panel = rows.size();
  for (const auto& s : suggestions) {
    if (TabOf(s.name) != tab) continue;
    // A panel row that runs the command stands for it.
    if (std::any_of(rows.begin(), rows.begin() + static_cast<long>(panel),
                    [&](const MenuItem& r) { return r.value == s.name; })) {
      continue;
    }
    MenuItem it;
    // The label drops the slash while value keeps the whole command to run: "/model" is shown as
    // "model". The name must not be empty, or substr(1) throws.
    it.label = s.name.substr(1);
    it.detail = s.description;
    it.value = s.name;
    it.tab = tab;
    rows.push_back(std::move(it));
  }
  return rows;
}

// A tab stored on the frame wins. Otherwise the first suggestion decides, so the tab follows the
// query, and with no suggestions the first tab of the list is taken.
std::string UIModel::ActiveSlashTab(const MenuFrame& f) const {
  if (!f.tab.empty()) return f.tab;
  auto s = SlashSuggestions();
  if (!s.empty()) return TabOf(s.front().name);
  auto tabs = st::SlashTabs();
  return tabs.empty() ? "" : tabs.front().id.String();
}

// Storing the new id in f.tab pins the tab, after which ActiveSlashTab no longer follows the
// suggestions. An active id that is not in the list counts as the first tab.
void UIModel::SwitchSlashTab(MenuFrame& f, const std::string& key) {
  auto tabs = st::SlashTabs();
  if (tabs.empty()) return;
  const std::string active = ActiveSlashTab(f);
  int i = 0;
  for (size_t k = 0; k < tabs.size(); ++k) {
    if (tabs[k].id.String() == active) i = static_cast<int>(k);
  }
  const int n = static_cast<int>(tabs.size());
  // Adding n keeps the left side from going negative: left from tab 0 of 5 is (0 - 1 + 5) % 5 = 4.
  // Testing the key's end lets "shift+left" work like "left".
  i = (i + (key.ends_with("left") ? -1 : 1) + n) % n;
  f.tab = tabs[static_cast<size_t>(i)].id.String();
  f.selected_idx = 0;
  f.pager.page = 0;
}

// Fetches the suggestions once for all the tabs; calling SlashTabRows in the loop would compute
// them again for each one.
std::map<std::string, int> UIModel::SlashTabCounts() const {
  std::map<std::string, int> out;
  const auto suggestions = SlashSuggestions();
  for (const auto& t : st::SlashTabs()) {
    out[t.id.String()] = static_cast<int>(SlashTabRowsOf(t.id.String(), suggestions).size());
  }
  return out;
}

// Labels of the other tabs that have rows, in tab order; the active tab is left out even when it
// has some.
std::vector<std::string> UIModel::SlashTabsWithMatches(const MenuFrame& f) const {
  const std::string active = ActiveSlashTab(f);
  auto counts = SlashTabCounts();
  std::vector<std::string> out;
  for (const auto& t : st::SlashTabs()) {
    if (t.id.String() != active && counts[t.id.String()] > 0) out.push_back(t.label);
  }
  return out;
}

// Keys of the open menu.

Cmd UIModel::HandleMenuKey(const platform::termui::KeyMsg& msg, const std::string& key) {
  namespace tu = platform::termui;
  // A frame must be open when this is called, since fp is read at once.
  MenuFrame* fp = menu.Current();
  const bool slash = fp->kind == kSlash;
  auto rows = CurrentMenuItems();
  const int n = static_cast<int>(rows.size());
  // The list may have shrunk since the last key. With no rows the index becomes 0, which is still
  // out of range, so each read of rows below checks n first.
  fp->selected_idx = std::clamp(fp->selected_idx, 0, std::max(n - 1, 0));
  MenuFrame& f = *fp;

  // This frame sees the key before the shared handling does; taken tells whether it used it, as
  // the returned command may be null either way.
  if (f.kind == "scoped_models") {
    bool taken = false;
    Cmd c = HandleScopedModelsKey(key, &taken);
    if (taken) return c;
  }
  if (f.kind == "session" && key == "delete") return ArmSessionDelete();

  auto move_to = [&](int idx) {
    f.held.clear();
    f.selected_idx = std::clamp(idx, 0, std::max(n - 1, 0));
    FollowSelection(f);
    UpdateComposerForMenuSelection();
  };
  // Selects the first row of the new page: one step from page 0 at 12 a page selects row 12. It
  // does not wrap, so a step past the last page stays there and goes to that page's first row.
  auto page_step = [&](int step) {
    SyncMenuPagination(f, n);
    const int per = std::max(f.pager.per_page, 1);
    const int page = std::clamp(f.pager.page + step, 0, std::max(f.pager.total_pages - 1, 0));
    f.pager.page = page;
    f.selected_idx = std::clamp(page * per, 0, std::max(n - 1, 0));
    UpdateComposerForMenuSelection();
  };
  if (key == "up" || key == "down") {
    move_to(f.selected_idx + (key == "up" ? -1 : 1));
    return nullptr;
  }
  if (key == "pgup" || key == "pgdown") {
    page_step(key == "pgup" ? -1 : 1);
    return nullptr;
  }
  // In a slash frame the arrows move the compaction slider while that row is held, and change the
  // tab otherwise. In other frames the plain arrows turn pages and the shift forms do nothing.
  if (key == "left" || key == "right" || key == "shift+left" || key == "shift+right") {
    if (slash) {
      if (f.held == "ctx:compaction") {
        NudgeCompactionSlider(key);
      } else {
        SwitchSlashTab(f, key);
      }
      return nullptr;
    }
    if (!key.starts_with("shift+")) page_step(key == "left" ? -1 : 1);
    return nullptr;
  }
  // Completes the composer to the selected command. Panel rows whose value has no leading slash,
  // such as "ctx:" ones, are not commands to type, so the key does nothing there.
  if (key == "tab") {
    if (slash && n > 0 && rows[static_cast<size_t>(f.selected_idx)].value.starts_with("/")) {
      ComposerChanged(rows[static_cast<size_t>(f.selected_idx)].value);
    }
    return nullptr;
  }
  if (key == "enter") {
    if (slash) {
      if (f.held == "ctx:compaction") return SaveCompactionSlider();
      // A command typed in full runs even when another row is selected. If the selected row is
      // that same command, compared without case, control falls through to the row's executor
      // below.
      std::string exact = ExactSlashName(f.input);
      if (!exact.empty() &&
          !(n > 0 &&
            base::utf8::EqualFold(
                base::utf8::TrimSpace(rows[static_cast<size_t>(f.selected_idx)].value), exact))) {
        composer.history.push_back(exact);
        slash_filter = composer.input;
        menu.Drop();
        ComposerChanged("");
        return HandleSlashCommand(exact);
      }
    }
    if (n == 0) return nullptr;
    return ExecuteInlineMenuItem(f.kind, rows[static_cast<size_t>(f.selected_idx)]);
  }
  // In a slash frame space activates a selected "ctx:" row and is otherwise typed further down. In
  // the two settings kinds it acts like enter; in the remaining frames it is swallowed and does
  // not reach the filter.
  const bool space = key == "space" || msg.key.text == " ";
  if (space) {
    if (slash) {
      if (n > 0 && rows[static_cast<size_t>(f.selected_idx)].value.starts_with("ctx:")) {
        return ExecuteInlineMenuItem(f.kind, rows[static_cast<size_t>(f.selected_idx)]);
      }
    } else {
      if ((f.kind == "settings" || f.kind == "search_settings") && n > 0) {
        return ExecuteInlineMenuItem(f.kind, rows[static_cast<size_t>(f.selected_idx)]);
      }
      return nullptr;
    }
  }
  if (key == "backspace") {
    if (slash) {
      if (f.restored) {
        menu.Close();
        return nullptr;
      }
      std::string text = f.input;
      DropLastRune(text);
      ComposerChanged(text);
      return nullptr;
    }
    std::string filter = f.filter;
    DropLastRune(filter);
    SetMenuFilter(f, std::move(filter));
    return nullptr;
  }
  if (key == "esc") {
    if (slash) {
      if (f.held == "ctx:compaction") {
        f.held.clear();
        return nullptr;
      }
      menu.Close();
      focus = std::string(kFocusComposer);
      return nullptr;
    }
    // The first frame of a browser or computer tree leaves the menus altogether.
    const bool tree_root = (f.kind == "browser" || f.kind == "computer") &&
                           menu.frames.size() >= 2 &&
                           menu.frames[menu.frames.size() - 2].kind != f.kind;
    // With "/browser" directly over the slash root, esc closes everything; with "/browser
    // behavior" over "/browser" the kinds are equal and it goes back one step.
    if (f.kind == "quit_confirm" || menu.frames.size() < 2 || tree_root) {
      menu.Close();
      focus = std::string(kFocusComposer);
      return nullptr;
    }
    menu.frames.pop_back();
    // Rebuilds the parent so that it shows changes made in the frame just left. The reference f is
    // dangling from the pop on.
    RefreshOpenMenu();
    UpdateComposerForMenuSelection();
    return nullptr;
  }
  if (key == "ctrl+k") {
    menu.Close();
    ComposerChanged("");
    return nullptr;
  }
  std::string typed = space ? std::string(" ") : msg.key.text;
  if (typed.empty() || msg.key.mod & (tu::kModCtrl | tu::kModAlt)) return nullptr;
  // A lowercase h or l turns pages only while the filter is empty. After another first letter both
  // are ordinary filter text, so a typed filter cannot begin with either.
  if (!slash && f.filter.empty() && (typed == "h" || typed == "l")) {
    page_step(typed == "h" ? -1 : 1);
    return nullptr;
  }
  if (slash) {
    if (f.restored) {
      StartFreshDraft(typed);
      return nullptr;
    }
    ComposerChanged(f.input + typed);
    return nullptr;
  }
  SetMenuFilter(f, f.filter + typed);
  return nullptr;
}

// The flag says whether the key was taken, which the command alone cannot tell since it may be
// null. With a frame other than the slash one on top, the shortcuts are not taken.
std::pair<Cmd, bool> UIModel::HandleSlashShortcut(const std::string& key) {
  static const std::map<std::string, std::string> kShortcuts = {
      {"ctrl+n", "/new"},
      {"ctrl+g", "/settings"},
      {"ctrl+l", "/compact"},
      {"ctrl+h", "/hotkeys"},
  };
  auto it = kShortcuts.find(key);
  if (it == kShortcuts.end()) return {nullptr, false};
  if (const MenuFrame* top = menu.Current(); top && top->kind != kSlash) return {nullptr, false};
  return {HandleSlashCommand(it->second), true};
}

}  // namespace oru::ui::tui
