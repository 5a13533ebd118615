// The management commands: those that need no application (version facts, the update check,
// the platform listing) and those that build it for one run (providers, model, config, skill,
// mcp, probe).
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "base/context.h"
#include "cmd/cli/cli.h"
#include "cmd/manage/a2a.h"
#include "cmd/manage/auth.h"
#include "foundation/update/update.h"
#include "model/provider/platform/platform.h"

namespace oru::cmd::manage {

// The services of other subsystems that some commands run on; the commands of an absent one end
// with exit 1 and a line naming it.
struct Services {
  AccountServiceFactory Accounts;
  std::shared_ptr<A2AServices> A2A;
};

// Binds the commands of this package into the entry's handlers.
void Register(cli::Handlers& handlers, Services services = {});

int runUpdateCheck(const base::Context& ctx, bool json, bool verbose, std::ostream& out,
                   std::ostream& err);
void renderUpdateCheck(std::ostream& out, std::ostream& err,
                       const foundation::update::CheckResult& result);
// providers platforms: the built-in platform profiles, filtered, as text or JSON.
base::Result<void> runPlatforms(const cli::CLI& cli, std::ostream& out);
// Each builds the application from the configuration path, prints, closes it and returns the
// exit code.
int runProviders(const base::Context& ctx, const std::string& config_path, bool json,
                 std::ostream& out, std::ostream& err);
int runModel(const base::Context& ctx, const std::string& config_path, std::ostream& out,
             std::ostream& err);
int runConfig(const base::Context& ctx, const std::string& config_path, bool show_secrets,
              std::ostream& out, std::ostream& err);
int runSkill(const base::Context& ctx, const std::string& config_path, bool json, std::ostream& out,
             std::ostream& err);
int runMCP(const base::Context& ctx, const std::string& config_path, bool json, std::ostream& out,
           std::ostream& err);
// The provider smoke probe: 0 when no probe failed, 1 when one did or the application could not
// be built, 2 for a bad timeout or an unknown target.
int runProbeTo(const base::Context& ctx, const std::optional<std::string>& target,
               int64_t timeout_seconds, bool verbose, const std::string& config_path,
               std::ostream& out, std::ostream& err);
// RFC 3339, or empty for the zero time.
std::string formatPublishedAt(base::TimePoint t);
// "-" for none, else each patch as path=value joined by blanks.
std::string patchPaths(const std::vector<model::provider::platform::Patch>& patches);

}  // namespace oru::cmd::manage
