// The slash-command menu shared by the terminal and web UIs: entries grouped in tabs.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/standard/typed_string.h"

namespace oru::foundation::standard {

using SlashTabID = TypedString<struct SlashTabIDTag>;

struct SlashMenuEntry {
  std::string action;  // handler key: the name without "/"
  std::string name;
  std::string description;
  std::string argument;  // "<...>" required, "[...]" optional, "|" alternatives
  std::vector<std::string> aliases;
  SlashTabID tab;
  std::vector<std::string> keys;
  bool hidden = false;
  bool tui_only = false;

  bool operator==(const SlashMenuEntry&) const = default;
};

struct SlashTab {
  SlashTabID id;
  std::string label;
  std::string blurb;
  bool panel = false;  // opens a panel of its own instead of a command list

  bool operator==(const SlashTab&) const = default;
};

// Copies of the tables, in menu order.
std::vector<SlashMenuEntry> SlashMenu();
std::vector<SlashTab> SlashTabs();
// The entries of one tab in table order, hidden and terminal-only ones included.
std::vector<SlashMenuEntry> SlashMenuTab(const SlashTabID& tab);

void to_json(nlohmann::json& j, const SlashMenuEntry& v);
void from_json(const nlohmann::json& j, SlashMenuEntry& v);

}  // namespace oru::foundation::standard
