// The application as RPC mode and JSON mode see it: their declared App interfaces bound to the
// built services.
#pragma once

#include <memory>

#include "app/app.h"
#include "ui/jsonmode/jsonmode.h"
#include "wire/rpc/server.h"

namespace oru::app {

// The adapters hold app; they do not close it.
std::unique_ptr<wire::rpc::App> NewRPCApp(std::shared_ptr<App> app);
std::unique_ptr<ui::jsonmode::App> NewJSONApp(std::shared_ptr<App> app);

}  // namespace oru::app
