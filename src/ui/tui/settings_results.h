// Answers of the slash commands that the application executes.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "foundation/standard/session.h"
#include "ui/tui/services.h"

namespace oru::ui::tui {

struct SlashResult {
  std::string message;
  std::string open_url;
  std::shared_ptr<const foundation::standard::RuntimeProjection> projection;
  std::shared_ptr<const SettingsSnapshot> settings;
};

struct SlashResultMsg {
  SlashResult result;
  std::optional<base::Error> err;
};

}  // namespace oru::ui::tui
