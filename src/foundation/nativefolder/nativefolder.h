// Asks the user for a folder through the desktop's folder dialog.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace oru::foundation::nativefolder {

// "folder selection cancelled"
const base::Error& ErrFolderSelectionCancelled();
// "no native folder dialog is available on this host"
const base::Error& ErrNoNativeFolderDialog();

// A folder picker: (context, initial folder) → chosen folder. Pick is the program's; a server
// holds a Picker so another can stand in.
using Picker = std::function<base::Result<std::string>(const base::Context&, std::string_view)>;

// Shows the desktop's folder dialog (zenity) starting at initial_dir when it is not blank. Fails
// with ErrNoNativeFolderDialog when there is no dialog program or no display, and with
// ErrFolderSelectionCancelled when the user closes it without a choice. Only ctx limits the wait.
base::Result<std::string> Pick(const base::Context& ctx, std::string_view initial_dir);

}  // namespace oru::foundation::nativefolder
