// The A2A tab's menus and actions: the reply of a gateway, test or probe command, the texts of
// single rows, the typed "/a2a key=value" grammar and the topology drawing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "foundation/config/a2a_patch.h"
#include "ui/tui/services.h"

namespace oru::ui::tui {

// The one reply of a gateway, registry test or card probe command.
struct A2AGatewayMsg {
  std::string action;  // "start", "stop", "restart", "test-registry" or "probe"
  A2AServeView gateway;
  std::optional<A2ARegistryProbeView> registry_probe;
  std::optional<A2APeerProbeView> card;
  SettingsSnapshot settings;  // fresh only when loaded
  bool loaded = false;
  std::optional<base::Error> err;
};

// Texts of single rows; an absent view gives the "absent" wording the menus show.
std::string A2ARegistryValue(const std::vector<std::string>& effective,
                             const foundation::config::OptionalList& configured);
std::string A2AGatewayDetail(const std::optional<A2AServeView>& gateway);
std::string A2ASelfStatus(const std::optional<A2AServeView>& gateway,
                          const A2ATopologyView* topology);
std::string A2ARegistryProbeDetail(const std::optional<A2ARegistryProbeView>& probe);
std::string A2ACardDetail(const std::optional<A2APeerProbeView>& card);

// Text for one row: no escape sequence or control that could drive the terminal, line breaks
// and tabs as blanks. Registry and peer texts pass through it before they are shown.
std::string A2AOneLine(std::string_view text);

// Cut at every ",", pieces trimmed, blanks dropped.
std::vector<std::string> SplitA2AURLList(std::string_view text);

// The one-field patch a typed "/a2a" argument asks for, or the usage, time-out, listen or
// unknown-key error.
base::Result<foundation::config::A2APatch> ParseA2ACommand(std::string_view arg);

// The cluster as text lines: one box per trust group at 40 columns or more, one line per group
// below that, then one line per observed call. No nodes, no lines.
std::vector<std::string> A2ATopologyCanvas(const A2ATopologyView* view, int width);

}  // namespace oru::ui::tui
