// The start-up stages and the small operations the later steps share.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "foundation/invariant/registry.h"
#include "foundation/log/rotating_file.h"
#include "modeladmin/credentials.h"
#include "modeladmin/service.h"
#include "ports/artifact_router.h"

namespace oru::app {

namespace log = foundation::log;

// What the foundation stage yields; the option part is filled by the caller.
struct foundationStage {
  BootstrapOptions options;

  std::string WorkspaceDir;
  std::string ProjectDir;
  std::string UserHome;
  std::string OruHome;
  config::AppConfig UserConfig;
  config::AppConfig Config;
  modeladmin::Facts Facts;
  std::shared_ptr<store::credentials::AggregateResolver> Credentials;
  std::map<std::string, modeladmin::CredentialState> CredentialCache;
  std::shared_ptr<log::MemoryRedactor> Redactor;
  std::shared_ptr<log::Logger> AppLogger;
  log::BaseLogger Logger;
  std::function<base::Result<void>()> LogCloser;
  uint64_t Revision = 0;

  // The provider's credential value, resolved once per start and cached (also when empty).
  std::string credentialFor(const base::Context& ctx, const std::string& provider_id);
};

// Fills the result part of stage; on error it stays zero and nothing needs releasing. warnings
// receives the lines meant for standard error (null: standard error).
base::Result<void> loadFoundationStage(const base::Context& ctx, foundationStage& stage,
                                       std::ostream* warnings = nullptr);

std::optional<log::FileConfig> bootstrapLogFileConfig(const std::string& project_dir,
                                                      const std::string& home,
                                                      const config::AppConfig& cfg,
                                                      const BootstrapOptions& options);
// Falls back to oru-logs of the system's temporary folder (a private folder of the user), then
// to standard error, with a warning each time.
base::Result<std::shared_ptr<log::Logger>> newFoundationLogger(
    const std::optional<log::FileConfig>& file, std::shared_ptr<log::MemoryRedactor> redactor,
    std::ostream& warnings, const config::LoggingConfig& logging);
// file with Path moved into the user's private oru-logs folder of the system's temporary
// folder; an error when no such folder can be had.
base::Result<log::FileConfig> fallbackLogFileConfig(const log::FileConfig& file);

// A leading ~ expanded; absolute paths cleaned; relative ones joined to base.
std::string resolveConfiguredPath(std::string_view base, std::string_view path);
// The same for each non-empty entry, order kept.
std::vector<std::string> resolveConfiguredPaths(std::string_view base,
                                                const std::vector<std::string>& paths);
// True when an empty regular file at path was replaced by a folder.
bool repairSkillsPlaceholder(const std::string& path);

struct storageStage {
  std::string DataDir;
  std::string ConfiguredDataDir;
  std::shared_ptr<store::database::Database> Database;
  std::shared_ptr<store::session::Manager> Sessions;
  std::shared_ptr<ports::SessionAdapter> SessionPorts;
  std::shared_ptr<ports::ArtifactRouter> Artifacts;
  std::shared_ptr<store::database::SessionRepository> SessionRepo;
};

base::Result<storageStage> loadStorageStage(const base::Context& ctx,
                                            const std::string& project_dir, const std::string& home,
                                            const log::BaseLogger& logger,
                                            const BootstrapOptions& options,
                                            const config::AppConfig& cfg);
// Retention and the artifact sweep under the data-folder lock of db_dir; the sweep only when
// the database is data_dir's own oru.db.
void runPersistenceMaintenance(const base::Context& ctx, store::database::Database& db,
                               store::database::SessionUseChecker* in_use,
                               const std::string& db_dir, const std::string& data_dir,
                               bool own_database, const log::BaseLogger& logger);
void pruneOrphanArtifacts(const base::Context& ctx, store::database::Database& db,
                          const std::string& data_dir, const log::BaseLogger& logger);
void logLegacySessionImport(store::session::Manager& manager, const log::BaseLogger& logger);

// The program's event checks, registered in a fixed order.
std::shared_ptr<foundation::invariant::Registry> installedInvariants();
void installInvariants(store::session::Manager& manager,
                       std::shared_ptr<foundation::invariant::Registry> registry);

// Undo actions of a failed start-up, run last first; each tolerates having run already.
class cleanupStack {
 public:
  void push(std::function<void()> fn) { actions_.push_back(std::move(fn)); }
  void run() {
    while (!actions_.empty()) {
      auto fn = std::move(actions_.back());
      actions_.pop_back();
      fn();
    }
  }
  void drop() { actions_.clear(); }

 private:
  std::vector<std::function<void()>> actions_;
};

// "oru-sandbox-" plus a random suffix in the system's temporary folder, else in tmp of the home
// folder; the second result is the system error when the fallback was used.
struct privateTemp {
  std::string path;
  std::optional<base::Error> system_error;
};
base::Result<privateTemp> makePrivateTemp(const std::string& system_tmp,
                                          const std::string& oru_home);

// One step of Close: its name and what it does; an error is collected, never stops the rest.
struct closeStep {
  std::string name;
  std::function<std::optional<base::Error>()> run;
};
// The steps of Close for the services app has, in shut-down order.
std::vector<closeStep> closeSteps(App& app, const base::Context& ctx);
// Runs every step in order and joins their errors in that order; logs the outcome.
std::optional<base::Error> runCloseSteps(const std::vector<closeStep>& steps,
                                         const log::BaseLogger& logger);

// TMPDIR when set, else /tmp.
std::string systemTempDir();

// Whether dir or a folder above it holds a git folder.
bool inGitWorkTree(const std::string& dir);

}  // namespace oru::app
