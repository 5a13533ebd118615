// What the terminal UI starts on the host: the system clipboard and the browser for a web
// address.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "platform/termui/program.h"

namespace oru::ui::tui {

// The label of the local shell's blocks.
inline constexpr std::string_view kPlatformShellName = "bash";

// Only web addresses with a host are handed to the browser opener.
bool OpenableURL(std::string_view url);
// Opens an http or https address with xdg-open; refuses every other scheme.
base::Result<void> PlatformOpenURL(const base::Context& ctx, std::string_view url);

// The clipboard programs to try for the environment, in order: wl-copy under Wayland, then
// xclip and xsel under X.
std::vector<std::vector<std::string>> ClipboardCommands(const base::Environment& env);
// The text to the terminal's clipboard (OSC 52) and to the first clipboard program that takes
// it; no message comes back.
platform::termui::Cmd CopyToSystemClipboard(std::string text);

}  // namespace oru::ui::tui
