// The terminal UI start mode: settles the session it shows, then runs the terminal program.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "cmd/start/start.h"

namespace oru::cmd::start {

base::Result<void> StartTUI(const base::Context& ctx, App& app, const TUIRequest& request);

}  // namespace oru::cmd::start
