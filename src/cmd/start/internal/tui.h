// StartTUI with the terminal program handed in, so the session it settles can be checked.
#pragma once

#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "cmd/start/start.h"
#include "ui/tui/app.h"

namespace oru::cmd::start {

using TUIProgram = std::function<base::Result<void>(const base::Context&, ui::tui::AppServices&,
                                                    const ui::tui::StartOptions&)>;

base::Result<void> startTUIWith(const base::Context& ctx, App& start, const TUIRequest& request,
                                const TUIProgram& program);

}  // namespace oru::cmd::start
