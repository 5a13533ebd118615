// What the command line contributed to a run, kept so that a reload reads the configuration the
// way the launch did.
#pragma once

#include <string>

#include "app/app.h"

namespace oru::app {

config::StartupOptions launchOptions(const BootstrapOptions& options,
                                     const std::string& workspace_dir, const base::Context& ctx);

}  // namespace oru::app
