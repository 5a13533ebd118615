// Activating a settings row with a list of values: the next value, sent as a one-field patch.
#include <algorithm>
#include <array>

#include "ui/tui/model.h"

namespace oru::ui::tui {

// Steps to the entry after the current one and wraps at the end: with {"a", "b"}, "a" gives "b"
// and "b" gives "a". A value not in the list gives the first entry, and an empty list gives the
// value back unchanged.
std::string NextIn(const std::vector<std::string>& list, const std::string& current) {
  if (list.empty()) return current;
  auto it = std::find(list.begin(), list.end(), current);
  // The iterator moves only when the value was found, as the first test short-circuits; end() must
  // not be incremented.
  if (it == list.end() || ++it == list.end()) return list.front();
  return *it;
}

namespace {

// Anything other than a, an empty string included, turns into a, so an unset mode goes to "all"
// first.
std::string Toggle(const std::string& v, const std::string& a, const std::string& b) {
  return v == a ? b : a;
}

}  // namespace

// Sets one field of the patch, chosen by the row's value. Returns nullopt for an unknown key or a
// refused preset, which CycleSettingValue turns into no command.
std::optional<SettingsPatch> UIModel::SettingsCyclePatch(const SettingRow& row) {
  const auto& c = config;
  SettingsPatch p;
  const std::string& key = row.value;
  if (key == "mouse") {
    // Unlike the other branches, this one also changes the model: the new mouse state holds at
    // once, and turning it off drops any transcript selection.
    p.mouse = !mouse_enabled;
    mouse_enabled = *p.mouse;
    if (!mouse_enabled) {
      screen.transcript.selecting = false;
      screen.transcript.has_selection = false;
    }
  } else if (key == "memory") {
    p.memory_enabled = !c.memory_enabled;
  } else if (key == "motion") {
    p.motion = NextIn({"full", "reduced"}, c.motion == "reduced" ? "reduced" : "full");
  } else if (key == "send_key") {
    p.send_key = NextIn({"enter", "ctrl+enter"}, c.send_key == "ctrl+enter" ? "ctrl+enter" : "enter");
  } else if (key == "scrollbar") {
    // An unknown value counts as "default", so the step from "weird" is to "always" and not to the
    // front of the list.
    bool known = c.scrollbar == "never" || c.scrollbar == "always" || c.scrollbar == "default";
    p.scrollbar = NextIn({"default", "always", "never"}, known ? c.scrollbar : "default");
  } else if (key == "timestamps") {
    p.timestamps = !c.timestamps;
  } else if (key == "auto_resize") {
    p.auto_resize_images = !c.auto_resize_images;
  } else if (key == "search_mode" || key == "mode") {
    p.search_mode = c.search_mode == "parallel" ? "priority" : "parallel";
  } else if (key == "show_images") {
    p.show_images = !c.show_images;
  } else if (key == "auto_compact") {
    p.auto_compact = !c.auto_compact;
  } else if (key == "hide_thinking") {
    p.hide_thinking = !c.hide_thinking;
  } else if (key == "notifications") {
    p.notifications = NextIn({"auto", "native", "osc", "bell", "disabled"},
                             c.notifications.empty() ? "auto" : c.notifications);
  } else if (key == "steering_mode") {
    p.steering_mode = Toggle(c.steering_mode, "all", "one-at-a-time");
  } else if (key == "follow_up_mode") {
    p.follow_up_mode = Toggle(c.follow_up_mode, "all", "one-at-a-time");
  } else if (key == "show_reasoning") {
    p.show_reasoning = !c.show_reasoning;
  } else if (key == "process_enabled") {
    p.process_enabled = !c.process_enabled;
  } else if (key == "tracing_enabled") {
    p.tracing_enabled = !c.tracing_enabled;
  } else if (key == "confirm_on_quit") {
    p.confirm_on_quit = !c.confirm_on_quit;
  } else if (key == "memory_generate") {
    p.memory_generate = !c.memory_generate;
  } else if (key == "execution_preset") {
    // Steps from the value the row shows, not from the config; a row without values yields its
    // current one again.
    std::string next = row.values.empty() ? row.current : NextIn(row.values, row.current);
    // A workspace preset, when set, overrides the general one.
    const std::string& in_force =
        c.workspace_execution_preset.empty() ? c.execution_preset : c.workspace_execution_preset;
    // Full access is only ever granted through its confirmation menu.
    if (next == "full-access" && in_force != "full-access") return std::nullopt;
    p.execution_preset = next;
  } else if (key == "long_task_finalization") {
    p.long_task_finalization = !c.long_task_finalization;
  } else {
    return std::nullopt;
  }
  return p;
}

Cmd UIModel::CycleSettingValue(const SettingRow& row) {
  auto patch = SettingsCyclePatch(row);
  if (!patch) return nullptr;
  return ApplySettings(std::move(*patch));
}

}  // namespace oru::ui::tui
