// The pickers of the menu stack: models and the quick-switch ring, thinking level, theme,
// sessions, provider sign-out, the settings menu and its confirmations.
#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/utf8.h"
#include "ui/tui/model.h"

namespace oru::ui::tui {

namespace {

// This text is the key that menu values, scoped_models entries and duplicate checks all share, and
// st::ParseModelRef turns a menu value back into a reference. Without a provider it is the bare
// model id, with no leading slash.
std::string RefText(const st::ModelRef& r) {
  if (r.provider_id.String().empty()) return r.model_id.String();
  return r.provider_id.String() + "/" + r.model_id.String();
}

bool SameRef(const st::ModelRef& a, const st::ModelRef& b) {
  return a.provider_id == b.provider_id && a.model_id == b.model_id;
}

// A provider is usable when it has a credential or needs none. If an id is listed twice, the later
// entry decides.
std::map<std::string, bool> UsableProviders(const SettingsSnapshot& c) {
  std::map<std::string, bool> out;
  for (const auto& p : c.providers) out[p.id] = p.configured || p.credential_free;
  return out;
}

// A model whose provider is not in the map counts as unusable. The lookup goes through find
// because the map is const and operator[] would have to insert.
bool Usable(const std::map<std::string, bool>& usable, const st::Model& m) {
  auto it = usable.find(m.ref.provider_id.String());
  return it != usable.end() && it->second;
}

// Keeps the order of config.models and drops models with an empty id; the callers that want a
// sorted list sort it themselves.
std::vector<st::Model> AvailableModels(const SettingsSnapshot& c) {
  auto usable = UsableProviders(c);
  std::vector<st::Model> out;
  for (const auto& m : c.models) {
    if (!m.ref.model_id.String().empty() && Usable(usable, m)) out.push_back(m);
  }
  return out;
}

// "*" and "?" cross every character but a backslash; classes with ranges and "^"; no escapes.
// A malformed pattern matches nothing.
bool GlobMatch(std::string_view p, std::string_view s) {
  // Greedy matching with a single point to go back to: star_p is the latest star, star_s the place
  // in the text from which it was last resumed. For "a*c" against "abc", 'a' matches and the star
  // first takes nothing; 'c' against 'b' fails, so the star swallows 'b', and 'c' then matches.
  size_t pi = 0, si = 0, star_p = std::string_view::npos, star_s = 0;
  // Tests c against the class whose '[' stands at index at, and sets *end just past the closing
  // ']'. The result is empty when the bracket is never closed. A ']' in first place, also after
  // '^', is an ordinary member, so "[]a]" holds ']' and 'a'.
  auto class_match = [&](size_t at, char c, size_t* end) -> std::optional<bool> {
    size_t i = at + 1;
    bool neg = i < p.size() && p[i] == '^';
    if (neg) ++i;
    bool hit = false, first = true;
    while (i < p.size() && (p[i] != ']' || first)) {
      first = false;
      char lo = p[i];
      // A range needs a character after the dash that is not the closing bracket. "[a-c]"
      // therefore spans a to c, while "[a-]" holds just 'a' and '-'.
      if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
        if (lo <= c && c <= p[i + 2]) hit = true;
        i += 3;
      } else {
        if (lo == c) hit = true;
        ++i;
      }
    }
    if (i >= p.size()) return std::nullopt;
    *end = i + 1;
    return hit != neg;
  };
  while (si < s.size()) {
    // The star has to be tested before the literal comparison. It is recorded as matching nothing
    // at first, and a later star replaces an earlier one as the place to go back to.
    if (pi < p.size() && p[pi] == '*') {
      star_p = pi++;
      star_s = si;
      continue;
    }
    bool ok = false;
    size_t next = pi + 1;
    // Matching goes byte by byte, so one "?" covers one byte and a character of two bytes in UTF-8
    // needs two. A backslash in the text fails every case here.
    if (pi < p.size() && s[si] != '\\') {
      if (p[pi] == '?') {
        ok = true;
      } else if (p[pi] == '[') {
        auto r = class_match(pi, s[si], &next);
        // An unclosed class ends the whole match at once; going back to a star could not repair
        // the pattern.
        if (!r) return false;
        ok = *r;
      } else {
        ok = p[pi] == s[si];
      }
    }
    if (ok) {
      pi = next;
      ++si;
      continue;
    }
    // On a mismatch the last star takes one more byte and the pattern resumes right after it. With
    // no star to go back to, or with a backslash as the byte to be swallowed, the match fails.
    if (star_p == std::string_view::npos || s[star_s] == '\\') return false;
    pi = star_p + 1;
    si = ++star_s;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // The text is used up here, so trailing stars match nothing and anything else left in the
  // pattern means failure.
  return pi == p.size();
}

// Units are cut off, not rounded: 119 seconds give "1m ago" and 47 hours give "1d ago". A time in
// the future makes d negative and so reads "just now". From seven days on, the date is shown
// instead.
std::string RelativeAgeAt(st::Time t, st::Time now) {
  const auto d = now - t;
  using namespace std::chrono;
  if (d < seconds(60)) return "just now";
  if (d < hours(1)) return fmt::format("{}m ago", duration_cast<minutes>(d).count());
  if (d < hours(24)) return fmt::format("{}h ago", duration_cast<hours>(d).count());
  if (d < hours(24 * 7)) return fmt::format("{}d ago", duration_cast<hours>(d).count() / 24);
  std::time_t tt = system_clock::to_time_t(time_point_cast<system_clock::duration>(t));
  std::tm tm{};
  // The date is in the machine's local time zone. tm_year counts from 1900 and tm_mon from 0,
  // hence the additions below.
  localtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// The key goes into value, which ExecuteSettingsMenuItem hands to SettingsCyclePatch along with
// current and values. Because values is filled, choosing the row cycles it instead of opening a
// picker.
MenuItem BoolRow(std::string label, std::string key, bool v, std::string detail) {
  return {.label = std::move(label),
          .detail = std::move(detail),
          .value = std::move(key),
          .current = v ? "true" : "false",
          .values = {"true", "false"}};
}

}  // namespace

bool MatchesScopePattern(std::string_view reference, const std::vector<std::string>& patterns) {
  if (patterns.empty()) return true;
  const std::string ref = base::utf8::Lower(reference);
  const size_t slash = ref.find('/');
  // The split is at the first slash, so a model id may contain slashes itself: "a/b/c" gives head
  // "a" and tail "b/c". Without a slash the head is the whole reference and the tests on the tail
  // are skipped.
  const std::string head = slash == std::string::npos ? ref : ref.substr(0, slash);
  const std::string tail = slash == std::string::npos ? "" : ref.substr(slash + 1);
  for (const auto& raw : patterns) {
    const std::string p = base::utf8::Lower(base::utf8::TrimSpace(raw));
    if (p.empty()) continue;
    if (p == ref || (!tail.empty() && p == tail)) return true;
    if (p.size() >= 2 && p.ends_with("/*") ? head == p.substr(0, p.size() - 2) : head == p) {
      return true;
    }
    // Only patterns with a star go on to the wildcard tests, so "?" and "[...]" have their special
    // meaning only when a "*" stands somewhere in the same pattern.
    if (p.find('*') == std::string::npos) continue;
    // The text between the outer stars is searched for literally. When that finds nothing, as with
    // "*f?st*", the glob below still gets its turn; a pattern made of stars alone leaves inner
    // empty and is decided there too.
    if (p.size() >= 2 && p.starts_with("*") && p.ends_with("*")) {
      std::string_view inner = p;
      while (!inner.empty() && inner.front() == '*') inner.remove_prefix(1);
      while (!inner.empty() && inner.back() == '*') inner.remove_suffix(1);
      if (!inner.empty() && ref.find(inner) != std::string::npos) return true;
    }
    // The tail is tried as well, so that "fast*" finds "acme/fast-1" without naming the provider.
    if (GlobMatch(p, ref) || (!tail.empty() && GlobMatch(p, tail))) return true;
  }
  return false;
}

std::string RelativeAge(st::Time t, st::Time now) { return RelativeAgeAt(t, now); }

// The model picker and the quick-switch ring.

void UIModel::OpenModelMenu() {
  auto usable = UsableProviders(config);
  auto models = AvailableModels(config);
  std::stable_sort(models.begin(), models.end(), [](const st::Model& a, const st::Model& b) {
    return RefText(a.ref) < RefText(b.ref);
  });
  // The hint appears only when no provider is usable. A usable provider that offers no models yet
  // leads to an empty picker instead.
  if (models.empty() &&
      std::none_of(usable.begin(), usable.end(), [](const auto& kv) { return kv.second; })) {
    AppendSystem(
        "⚠ No platform is configured yet — add a provider key in /settings, then pick "
        "a model here.");
    return;
  }
  MenuFrame f{.kind = "model", .input = "/model", .title = "Select model:"};
  for (const auto& m : models) {
    const std::string pid = m.ref.provider_id.String();
    std::string label = m.display_name;
    // The provider is shown in brackets beside the label, so a display name such as "acme/Fast 1"
    // is cut to "Fast 1". If nothing is left, the next line falls back to the model id.
    if (label.starts_with(pid + "/")) label = label.substr(pid.size() + 1);
    if (label.empty()) label = m.ref.model_id.String();
    MenuItem it{.label = label,
                .detail = m.description,
                .value = RefText(m.ref),
                .current = "[" + pid + "]"};
    // Two separate marks: "default" is the configured model, while the check mark is the model the
    // current session runs on. They can sit on different rows.
    if (SameRef(m.ref, config.default_model)) it.current += " · default";
    it.checked = projection.model && SameRef(projection.model->ref, m.ref);
    f.items.push_back(std::move(it));
  }
  PushMenu(std::move(f));
}

// Only sends the command; the projection, and with it the check mark in the picker, is not touched
// here.
Cmd UIModel::SwitchModel(const st::ModelRef& ref) {
  st::SwitchModelPayload p{ref};
  return SendCommand(st::CommandType("switch_model"), base::RawJson::FromJson(nlohmann::json(p)));
}

Cmd UIModel::ExecuteModelMenuItem(const MenuItem& item) {
  menu.Close();
  ComposerChanged("");
  return SwitchModel(st::ParseModelRef(item.value));
}

void UIModel::OpenScopedModelsMenu() {
  auto models = AvailableModels(config);
  std::set<std::string> in_scope;
  // The guard is needed because MatchesScopePattern accepts everything for an empty list. With no
  // scope saved, the menu thus opens with no row checked.
  if (!config.scoped_models.empty()) {
    for (const auto& m : models) {
      if (MatchesScopePattern(RefText(m.ref), config.scoped_models))
        in_scope.insert(RefText(m.ref));
    }
  }
  MenuFrame f{.kind = "scoped_models",
              .input = "/scoped-models",
              .title = "Models available for quick-cycle (Ctrl+P):"};
  std::set<std::string> listed;
  auto row = [](const st::Model& m, bool checked) {
    return MenuItem{.label = RefText(m.ref),
                    .value = RefText(m.ref),
                    .current = " [" + m.ref.provider_id.String() + "]",
                    .checked = checked};
  };
  for (const auto& entry : config.scoped_models) {
    for (const auto& m : models) {
      // The comparison is exact and case-sensitive. A pattern gets no row of its own; the models
      // it matches are found through in_scope below.
      if (RefText(m.ref) == entry && !listed.contains(entry)) {
        f.items.push_back(row(m, true));
        listed.insert(entry);
        break;
      }
    }
  }
  std::vector<st::Model> rest;
  for (const auto& m : models) {
    if (!listed.contains(RefText(m.ref))) rest.push_back(m);
  }
  std::stable_sort(rest.begin(), rest.end(), [](const st::Model& a, const st::Model& b) {
    return RefText(a.ref) < RefText(b.ref);
  });
  for (const auto& m : rest) {
    // The insert also drops a second model with the same reference, so values stay unique.
    // HandleScopedModelsKey relies on that when it looks rows up by value.
    if (listed.insert(RefText(m.ref)).second) {
      f.items.push_back(row(m, in_scope.contains(RefText(m.ref))));
    }
  }
  PushMenu(std::move(f));
}

// With the scoped-models menu on top, this flips the mark in its row and saves nothing until
// ctrl+s. Otherwise, or when the menu has no such row, it adds the value to a copy of the
// configured list or removes it, and saves that at once.
Cmd UIModel::ToggleScopedModel(const std::string& value) {
  if (MenuFrame* top = menu.Current(); top && top->kind == "scoped_models") {
    for (auto& it : top->items) {
      if (it.value == value) {
        it.checked = !it.checked;
        return nullptr;
      }
    }
  }
  auto list = config.scoped_models;
  if (auto it = std::find(list.begin(), list.end(), value); it != list.end()) {
    list.erase(it);
  } else {
    list.push_back(value);
  }
  SettingsPatch p;
  p.scoped_models = std::move(list);
  return ApplySettings(std::move(p));
}

Cmd UIModel::HandleScopedModelsKey(const std::string& key, bool* taken) {
  *taken = true;
  // The caller must have a menu open, as the pointer is not checked. selected_idx counts in the
  // rows from CurrentMenuItems, which a filter can make fewer than f.items, so the selected row is
  // carried over by its value and looked up again in f.items.
  MenuFrame& f = *menu.Current();
  auto shown = CurrentMenuItems();
  const bool has_row = f.selected_idx >= 0 && f.selected_idx < static_cast<int>(shown.size());
  const std::string selected = has_row ? shown[static_cast<size_t>(f.selected_idx)].value : "";
  auto find = [&](const std::string& v) {
    return std::find_if(f.items.begin(), f.items.end(),
                        [&](const MenuItem& it) { return it.value == v; });
  };
  if (key == "enter") {
    if (has_row) find(selected)->checked = !find(selected)->checked;
    return nullptr;
  }
  if (key == "ctrl+a" || key == "ctrl+x") {
    // This runs over f.items and so also marks or clears rows that the filter hides.
    for (auto& it : f.items) it.checked = key == "ctrl+a";
    return nullptr;
  }
  if (key == "ctrl+p") {
    if (!has_row) return nullptr;
    const auto provider = st::ParseModelRef(selected).provider_id;
    auto of_provider = [&](const MenuItem& it) {
      return st::ParseModelRef(it.value).provider_id == provider;
    };
    // Decided before any mark changes, so that all of the provider's rows end up alike. With two
    // of three marked, the first press marks all three and the next clears them.
    bool any_unmarked = std::any_of(f.items.begin(), f.items.end(), [&](const MenuItem& it) {
      return of_provider(it) && !it.checked;
    });
    for (auto& it : f.items) {
      if (of_provider(it)) it.checked = any_unmarked;
    }
    return nullptr;
  }
  if (key == "alt+up" || key == "alt+down") {
    // Under a filter the neighbour in f.items may be hidden, and the index set below would not fit
    // the shown list, so moving is refused.
    if (!f.filter.empty() || !has_row) return nullptr;
    const int i = static_cast<int>(find(selected) - f.items.begin());
    const int j = i + (key == "alt+up" ? -1 : 1);
    if (j < 0 || j >= static_cast<int>(f.items.size())) return nullptr;
    std::swap(f.items[static_cast<size_t>(i)], f.items[static_cast<size_t>(j)]);
    f.selected_idx = j;
    return nullptr;
  }
  if (key == "ctrl+s") {
    // Takes the marked rows in menu order, which becomes the switching order. A pattern is thereby
    // replaced by the models it matched. Saving with nothing marked empties the list, and
    // CycleScopedModel then goes through all usable models.
    std::vector<std::string> saved;
    for (const auto& it : f.items) {
      if (it.checked) saved.push_back(it.value);
    }
    menu.Close();
    ComposerChanged("");
    focus = std::string(kFocusComposer);
    // Set right away so that a quick switch uses the new list without waiting for ApplySettings.
    // The message below has to read the size before saved is moved into the patch.
    config.scoped_models = saved;
    AppendSystem(fmt::format("✓ Saved scoped models ({} enabled)", saved.size()));
    SettingsPatch p;
    p.scoped_models = std::move(saved);
    return ApplySettings(std::move(p));
  }
  // Marks and moves live only in the menu frame, so closing it discards them.
  if (key == "esc") {
    menu.Close();
    ComposerChanged("");
    focus = std::string(kFocusComposer);
    return nullptr;
  }
  *taken = false;
  return nullptr;
}

Cmd UIModel::CycleScopedModel() {
  auto usable = UsableProviders(config);
  // Lets an entry that is a full reference find its model directly; unusable models are left out,
  // so such an entry can name one without bringing it into the ring.
  std::map<std::string, st::Model> index;
  for (const auto& m : config.models) {
    if (Usable(usable, m)) index[RefText(m.ref)] = m;
  }
  std::vector<st::Model> ring;
  std::set<std::string> in_ring;
  auto add = [&](const st::Model& m) {
    if (in_ring.insert(RefText(m.ref)).second) ring.push_back(m);
  };
  if (!config.scoped_models.empty()) {
    for (const auto& entry : config.scoped_models) {
      if (auto it = index.find(entry); it != index.end()) {
        // An exact reference, when first met, adds just its own model and skips the pattern pass.
        // Without the skip, "acme/fast" would also bring in "x/acme/fast", whose tail equals it.
        if (!in_ring.contains(entry)) {
          add(it->second);
          continue;
        }
      }
      // Entries are tried one at a time so that the ring follows the order of the scoped list;
      // models matched by the same pattern keep the order of config.models.
      for (const auto& m : config.models) {
        if (Usable(usable, m) && MatchesScopePattern(RefText(m.ref), {entry})) add(m);
      }
    }
  } else {
    for (const auto& m : config.models) {
      if (Usable(usable, m)) add(m);
    }
  }
  if (ring.empty()) {
    AppendSystem("⚠ No configured models available to switch");
    return nullptr;
  }
  if (ring.size() == 1) {
    AppendSystem(fmt::format("Current model {} is the only available model", RefText(ring[0].ref)));
    return nullptr;
  }
  // A current model outside the ring leaves pos at -1, so the switch starts at the first model. In
  // a ring of three, position 2 gives 3 % 3 = 0 and wraps around.
  int pos = -1;
  for (size_t i = 0; i < ring.size(); ++i) {
    if (projection.model && SameRef(projection.model->ref, ring[i].ref)) pos = static_cast<int>(i);
  }
  const auto& next = ring[static_cast<size_t>(pos + 1) % ring.size()];
  AppendSystem("✓ Switched model: " + RefText(next.ref));
  return SwitchModel(next.ref);
}

// Thinking level, theme and session pickers.

std::vector<std::string> UIModel::ThinkingLevels() const {
  // The levels belong to the model the session runs on; the configured default counts only while
  // the session has no model with an id.
  st::ModelRef target = config.default_model;
  if (projection.model && !projection.model->ref.model_id.String().empty()) {
    target = projection.model->ref;
  }
  const st::Model* model = nullptr;
  for (const auto& m : config.models) {
    if (SameRef(m.ref, target)) {
      model = &m;
      break;
    }
  }
  // The entry in config.models is preferred; the session's own record stands in when the list
  // lacks that model. The pointer refers into config or projection and is not kept past this call.
  if (!model && projection.model && SameRef(projection.model->ref, target)) {
    model = &*projection.model;
  }
  if (!model || !model->capabilities.reasoning) return {};
  // The first "effort" option with values wins. An empty result keeps OpenThinkingLevelMenu from
  // opening and leaves the row out of the settings menu.
  for (const auto& o : model->capabilities.reasoning_options) {
    if (o.type == "effort" && !o.values.empty()) return o.values;
  }
  return {};
}

void UIModel::OpenThinkingLevelMenu() {
  auto levels = ThinkingLevels();
  if (levels.empty()) return;
  MenuFrame f{.kind = "thinking_level",
              .input = "/settings thinking-level",
              .title = "Select thinking level:"};
  for (const auto& l : levels) {
    f.items.push_back({.label = l, .value = l, .checked = l == config.reasoning_effort});
  }
  PushMenu(std::move(f));
}

void UIModel::OpenThemeMenu() {
  MenuFrame f{.kind = "theme",
              .input = "/settings theme",
              .title = "Select a theme, or choose Automatic to follow terminal appearance."};
  f.items = {
      {.label = "Automatic",
       .detail = "Use separate themes for light and dark terminal appearance",
       .value = "automatic",
       .checked = config.theme == "automatic"},
      {.label = "dark", .value = "dark", .checked = config.theme == "dark"},
      {.label = "light", .value = "light", .checked = config.theme == "light"},
  };
  PushMenu(std::move(f));
}

void UIModel::OpenSessionMenu() {
  MenuFrame f{.kind = "session", .input = "/session", .title = "Select session:"};
  // Read once so that all rows measure their age from the same moment.
  const st::Time now = Now();
  for (const auto& s : config.sessions) {
    MenuItem it{.label = s.title.empty() ? "Untitled session" : s.title,
                .value = s.id.String(),
                .current = s.id.String(),
                .checked = s.id == projection.session_id};
    // A session without an update time gets no age text; the zero time would otherwise come out as
    // a meaningless old date.
    if (s.updated_at != base::ZeroTime()) it.detail = "updated " + RelativeAgeAt(s.updated_at, now);
    f.items.push_back(std::move(it));
  }
  PushMenu(std::move(f));
}

// Deleting takes two presses on the same row. The first stores the session's id and the time, the
// second calls DeleteSession. Pressing on another row arms that one instead, so going A, B, A
// deletes nothing.
Cmd UIModel::ArmSessionDelete() {
  MenuFrame* f = menu.Current();
  auto rows = CurrentMenuItems();
  // A filter can leave no rows, so the index is checked against the shown list before use.
  if (!f || f->selected_idx < 0 || f->selected_idx >= static_cast<int>(rows.size())) return nullptr;
  const MenuItem& row = rows[static_cast<size_t>(f->selected_idx)];
  if (row.value.empty()) return nullptr;
  const st::SessionID id(row.value);
  const auto now = Now();
  // The session in use is never deleted from here; trying it also disarms a delete prepared on
  // another row.
  if (id == projection.session_id) {
    session_delete_id = {};
    f->notice = "Cannot delete the session you are in";
    return nullptr;
  }
  // A press exactly at the end of the window still counts; a later one only arms again. Disarming
  // before the call makes a further press start over.
  if (id == session_delete_id && now - session_delete_at <= kSessionDeleteWindow) {
    session_delete_id = {};
    return DeleteSession(id);
  }
  session_delete_id = id;
  session_delete_at = now;
  f->notice = "Press delete again to remove " + base::Quote(row.label);
  return nullptr;
}

// Deletion is optional for the settings object, so the cast may give null. The command keeps the
// raw pointer, which means that object must outlive it.
Cmd UIModel::DeleteSession(const st::SessionID& id) {
  auto* admin = dynamic_cast<SessionAdmin*>(settings);
  if (!admin) return ShowToast("Session deletion is unavailable");
  // A deletion under way outlives the window closing.
  base::Context c = base::Context::Background();
  // The command works on its own copies and leaves the model alone; its outcome travels back in
  // the message for HandleSessionDeleted.
  return [admin, c, id]() -> Msg {
    SessionDeletedMsg m{id, std::nullopt};
    if (auto r = admin->DeleteSession(c, id); !r) m.err = r.error();
    return m;
  };
}

Cmd UIModel::HandleSessionDeleted(const SessionDeletedMsg& m) {
  if (m.err) {
    SetError(*m.err);
    return nullptr;
  }
  // The row is taken out of the local list because the reply carries no fresh snapshot. After a
  // failure, the list and the open menu stay as they were.
  std::erase_if(config.sessions, [&](const st::Session& s) { return s.id == m.id; });
  session_delete_id = {};
  menu.Close();
  focus = std::string(kFocusComposer);
  return ShowToast("Session deleted");
}

// Provider sign-out.

void UIModel::OpenProviderLogoutMenu() {
  MenuFrame f{
      .kind = "provider_logout", .input = "/logout", .title = "Select provider to sign out:"};
  for (const auto& p : config.providers) {
    if (!p.can_logout) continue;
    f.items.push_back({.label = p.name,
                       .value = p.id,
                       .current = p.credential_source,
                       .configured = true});
  }
  // Lower-casing puts "acme" before "Zeta"; plain byte order would do the reverse. Equal names
  // keep the order of the providers list.
  std::stable_sort(f.items.begin(), f.items.end(), [](const MenuItem& a, const MenuItem& b) {
    return base::utf8::Lower(a.label) < base::utf8::Lower(b.label);
  });
  PushMenu(std::move(f));
}

// Unlike DeleteSession, this runs under the UI's own context and can end with it. A missing
// service is reported as an error in the message, so HandleProviderLogout handles both kinds of
// failure in one place.
Cmd UIModel::LogoutProvider(const std::string& provider_id) {
  auto* svc = dynamic_cast<ProviderLogoutService*>(settings);
  base::Context c = ctx;
  return [svc, c, provider_id]() -> Msg {
    ProviderLogoutMsg m{provider_id, {}, std::nullopt};
    if (!svc) {
      m.err = base::Error::New("provider logout service is unavailable");
      return m;
    }
    auto r = svc->LogoutProvider(c, provider_id);
    if (r) {
      m.settings = std::move(*r);
    } else {
      m.err = r.error();
    }
    return m;
  };
}

Cmd UIModel::HandleProviderLogout(const ProviderLogoutMsg& m) {
  if (m.err) {
    SetError(*m.err);
    return nullptr;
  }
  menu.Close();
  // The reply brings the settings as they are after the sign-out, so nothing has to be patched by
  // hand here.
  AdoptSettingsSnapshot(m.settings);
  AppendSystem("✓ Signed out from " + m.provider_id);
  return nullptr;
}

// The settings menu and its confirmations.

void UIModel::OpenSettingsMenu() {
  const auto& c = config;
  // Shows the default for an unset value, so that current is one of the row's choices and cycling
  // has a place to start from.
  auto or_default = [](const std::string& v, const std::string& d) { return v.empty() ? d : v; };
  MenuFrame f{.kind = "settings", .input = "/settings", .title = "Settings:"};
  auto& rows = f.items;
  rows.push_back(BoolRow("Show reasoning", "show_reasoning", c.show_reasoning,
                         "Show reasoning summaries from thinking-capable models"));
  rows.push_back({.label = "Steering mode",
                  .detail = "Alt+Enter while streaming queues steering messages. "
                            "'one-at-a-time': deliver one, wait for response. 'all': deliver all "
                            "at once.",
                  .value = "steering_mode",
                  .current = or_default(c.steering_mode, "one-at-a-time"),
                  .values = {"one-at-a-time", "all"}});
  rows.push_back({.label = "Follow-up mode",
                  .detail = "Queued follow-up messages are delivered when the agent stops. "
                            "'one-at-a-time': deliver one, wait for response. 'all': deliver all "
                            "at once.",
                  .value = "follow_up_mode",
                  .current = or_default(c.follow_up_mode, "one-at-a-time"),
                  .values = {"one-at-a-time", "all"}});
  rows.push_back({.label = "Theme",
                  .detail = "Choose Automatic to follow terminal appearance",
                  .value = "theme",
                  .current = c.theme});
  // Shows the UI's live mouse state, not the mouse field of the settings snapshot.
  rows.push_back(BoolRow("Mouse", "mouse", mouse_enabled,
                         "Capture the mouse for wheel scrolling and in-app text selection. Off "
                         "lets the terminal handle selection and copy/paste."));
  // An unknown value is shown as "default", which again keeps current among the listed choices.
  const bool known_bar =
      c.scrollbar == "default" || c.scrollbar == "always" || c.scrollbar == "never";
  rows.push_back({.label = "Scrollbar",
                  .detail = "'default' reveals it while scrolling and hides it after a pause; "
                            "'always' keeps it; 'never' hides it.",
                  .value = "scrollbar",
                  .current = known_bar ? c.scrollbar : "default",
                  .values = {"default", "always", "never"}});
  rows.push_back({.label = "Motion",
                  .detail = "'full' types streaming answers out as they arrive; 'reduced' shows "
                            "each delta whole and leaves only spinners and the streaming cursor "
                            "moving.",
                  .value = "motion",
                  .current = c.motion == "reduced" ? "reduced" : "full",
                  .values = {"full", "reduced"}});
  rows.push_back(BoolRow("Confirm on quit", "confirm_on_quit", c.confirm_on_quit,
                         "Ask for confirmation before exiting"));
  rows.push_back({.label = "Send key",
                  .detail = "'enter' sends and ctrl+j inserts a newline; 'ctrl+enter' makes a "
                            "bare Enter insert a newline and ctrl+enter send.",
                  .value = "send_key",
                  .current = c.send_key == "ctrl+enter" ? "ctrl+enter" : "enter",
                  .values = {"enter", "ctrl+enter"}});
  rows.push_back(BoolRow("Timestamps", "timestamps", c.timestamps,
                         "Show each user and assistant message's wall-clock time"));
  rows.push_back({.label = "Notifications",
                  .detail = "Report finished turns and pending approvals when the terminal is "
                            "not focused. 'auto' picks a backend from the terminal's capabilities.",
                  .value = "notifications",
                  .current = or_default(c.notifications, "auto"),
                  .values = {"auto", "native", "osc", "bell", "disabled"}});
  rows.push_back(
      BoolRow("Show images", "show_images", c.show_images, "Render images inline in terminal"));
  rows.push_back(BoolRow("Hide thinking", "hide_thinking", c.hide_thinking,
                         "Hide thinking blocks in assistant responses"));
  if (auto levels = ThinkingLevels(); !levels.empty()) {
    rows.push_back({.label = "Thinking level",
                    .detail = "Reasoning depth this model accepts: " +
                              fmt::format("{}", fmt::join(levels, ", ")),
                    .value = "thinking_level",
                    .current = c.reasoning_effort});
  }
  // The launch workspace's preset, when set, takes precedence over the general one.
  const std::string preset =
      c.workspace_execution_preset.empty() ? c.execution_preset : c.workspace_execution_preset;
  std::string preset_detail =
      preset == "full-access"
          ? "Full access (DANGER) — allow host filesystem and network access without the OS "
            "sandbox"
      : preset == "request-approval"
          ? "Request approval — ask me before needing extra permissions or running high-risk "
            "operations"
          : "Auto-approve (Default) — run automatically within the safe workspace without "
            "approval prompts";
  // Full access works without the OS sandbox anyway, so the reason for its absence is added only
  // to the other presets.
  if (!c.sandbox_reason.empty() && preset != "full-access") {
    preset_detail += " · no OS sandbox right now: " + c.sandbox_reason + " (/sandbox)";
  }
  rows.push_back({.label = "Execution Permissions",
                  .detail = preset_detail,
                  .value = "execution_preset",
                  .current = preset,
                  .values = {"request-approval", "auto-approve", "full-access"}});
  rows.push_back(BoolRow("Memory", "memory", c.memory_enabled,
                         "Long-term memory: automatic background extraction plus the memory "
                         "summary read path and memory tools"));
  rows.push_back(BoolRow("Memory learning", "memory_generate", c.memory_generate,
                         "Extract and consolidate new memories in the background. Off keeps "
                         "existing memory readable and forgettable."));
  rows.push_back(BoolRow("Long-task finalization", "long_task_finalization",
                         c.long_task_finalization,
                         "Run one tool-disabled summary cycle when a long task stalls or exhausts "
                         "its budget"));
  rows.push_back(BoolRow("Background processes", "process_enabled", c.process_enabled,
                         "Let long bash commands keep running as background jobs while oru runs "
                         "(takes effect after restart: the job manager is built at startup)"));
  rows.push_back(BoolRow("OTLP tracing", "tracing_enabled", c.tracing_enabled,
                         "Export metadata-only OpenTelemetry traces and metrics after restart"));
  PushMenu(std::move(f));
}

// Rows with values move on to another value through a patch; the theme and thinking-level rows
// have none and open their own picker.
Cmd UIModel::ExecuteSettingsMenuItem(const MenuItem& item) {
  if (!item.values.empty()) {
    auto patch = SettingsCyclePatch({item.value, item.current, item.values});
    // No patch for a move to full access: its confirmation decides.
    if (!patch && item.value == "execution_preset") OpenFullAccessConfirmation();
    return patch ? ApplySettings(std::move(*patch)) : nullptr;
  }
  if (item.value == "theme") OpenThemeMenu();
  if (item.value == "thinking_level") OpenThinkingLevelMenu();
  return nullptr;
}

// Opening this changes no setting. The rows only carry "enable" or "cancel" for whatever handles
// the choice.
void UIModel::OpenFullAccessConfirmation() {
  MenuFrame f{.kind = "full_access_confirm", .input = "/settings", .title = "⚠ Full access"};
  f.items = {
      {.label = "Enable full access",
       .detail = "Read and write files outside the workspace, access credential locations, use "
                 "the full network, and run any command the current user can run",
       .value = "enable"},
      {.label = "Cancel",
       .detail = "Keep the current safe execution permissions",
       .value = "cancel"},
  };
  PushMenu(std::move(f));
}

void UIModel::OpenQuitConfirmation() {
  MenuFrame f{.kind = "quit_confirm", .input = "/quit", .title = "Quit oru?"};
  f.items = {
      {.label = "Quit",
       .detail = "Close this session; the transcript stays in the terminal",
       .value = "quit"},
      {.label = "Cancel", .detail = "Keep working in this session", .value = "cancel"},
  };
  PushMenu(std::move(f));
}

}  // namespace oru::ui::tui
