// The management commands that need no application: the update check and the platform listing.
#pragma once

#include <ostream>

#include "base/context.h"
#include "cmd/cli/cli.h"
#include "foundation/update/update.h"
#include "model/provider/platform/platform.h"

namespace oru::cmd::manage {

// Binds the commands of this package into the entry's handlers.
void Register(cli::Handlers& handlers);

int runUpdateCheck(const base::Context& ctx, bool json, bool verbose, std::ostream& out,
                   std::ostream& err);
void renderUpdateCheck(std::ostream& out, std::ostream& err,
                       const foundation::update::CheckResult& result);
// providers platforms: the built-in platform profiles, filtered, as text or JSON.
base::Result<void> runPlatforms(const cli::CLI& cli, std::ostream& out);
// RFC 3339, or empty for the zero time.
std::string formatPublishedAt(base::TimePoint t);
// "-" for none, else each patch as path=value joined by blanks.
std::string patchPaths(const std::vector<model::provider::platform::Patch>& patches);

}  // namespace oru::cmd::manage
