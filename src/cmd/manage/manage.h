// The management commands that need no application: the update check.
#pragma once

#include <ostream>

#include "base/context.h"
#include "cmd/cli/cli.h"
#include "foundation/update/update.h"

namespace oru::cmd::manage {

// Binds the commands of this package into the entry's handlers.
void Register(cli::Handlers& handlers);

int runUpdateCheck(const base::Context& ctx, bool json, bool verbose, std::ostream& out, std::ostream& err);
void renderUpdateCheck(std::ostream& out, std::ostream& err, const foundation::update::CheckResult& result);
// RFC 3339, or empty for the zero time.
std::string formatPublishedAt(base::TimePoint t);

}  // namespace oru::cmd::manage
