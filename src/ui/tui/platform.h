// What the terminal UI starts on the host: the system clipboard, the browser for a web
// address, and the editor for the prompt.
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

// The editor command line: VISUAL, else EDITOR (split at white space, no quoting), else
// sensible-editor when it is on the search path, else vi.
std::vector<std::string> EditorCommand(const base::Environment& env);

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

// A private folder (0700) of this process for its temporary files, made on first use.
base::Result<std::string> PrivateTempDir();
// A new file "oru-prompt-XXXXXX.md" (0600) in dir holding text; its path.
base::Result<std::string> WritePromptFile(const std::string& dir, std::string_view text);

}  // namespace oru::ui::tui
