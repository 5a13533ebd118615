// The prompt in the user's editor: the editor's command line and the private prompt file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace oru::ui::tui {

// The editor command line: VISUAL, else EDITOR (split at white space, no quoting), else
// sensible-editor when it is on the search path, else vi.
std::vector<std::string> EditorCommand(const base::Environment& env);

// A private folder (0700) of this process for its temporary files, made on first use.
base::Result<std::string> PrivateTempDir();
// A new file "oru-prompt-XXXXXX.md" (0600) in dir holding text; its path.
base::Result<std::string> WritePromptFile(const std::string& dir, std::string_view text);

}  // namespace oru::ui::tui
