// The application as the control-plane facade reaches it.
#pragma once

#include <memory>

#include "app/app.h"
#include "ui/controlplane/app.h"

namespace oru::app {

// The port holds app; it does not close it.
std::unique_ptr<ui::controlplane::App> NewControlPlaneApp(App& app);

}  // namespace oru::app
