// The second start-up stage: the data folder's database, its maintenance under the data-folder
// lock, the session store and its two ports.
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "app/internal/stages.h"
#include "app/storage_location.h"
#include "foundation/orupath/orupath.h"
#include "foundation/orupath/path.h"
#include "store/database/datadir_lock.h"
#include "store/database/migrate.h"
#include "store/database/retention.h"
#include "store/session/store.h"

namespace oru::app {

namespace orupath = foundation::orupath;
namespace db = store::database;
namespace fs = std::filesystem;

namespace {

constexpr auto kComponent = "bootstrap";

// The limits applied at each start: at most 50 sessions and an age of 2160 hours (90 days), and
// for stage-1 outputs 2000 and 720 hours (30 days). The policy only borrows in_use, which must
// stay alive until the prune is done.
db::RetentionPolicy startupRetention(db::SessionUseChecker* in_use) {
  db::RetentionPolicy p;
  p.MaxSessions = 50;
  p.MaxAge = std::chrono::hours(2160);
  p.MaxStage1Outputs = 2000;
  p.MaxStage1Age = std::chrono::hours(720);
  p.PruneLegacyImports = false;
  p.Vacuum = db::VacuumMode::kIncremental;
  p.SessionsInUse = in_use;
  return p;
}

// The file a database location names: the part before "?", without a "file:" scheme.
std::string dsnFile(std::string_view dsn) {
  // Without a "?" find gives npos and the whole text is kept. For example "file:/d/oru.db?x=1" is
  // cut to "file:/d/oru.db" and then to "/d/oru.db".
  std::string_view file = dsn.substr(0, dsn.find('?'));
  if (file.starts_with("file:")) file.remove_prefix(5);
  return std::string(file);
}

// Whether two locations name one file; a file that does not exist yet is compared by its
// absolute, cleaned name.
bool sameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  // Asks the file system first, so a link and its target count as one file. An error, such as a
  // missing file, gives false and leads to the comparison by name.
  if (fs::equivalent(a, b, ec)) return true;
  auto abs = [](const std::string& p) {
    auto r = orupath::Abs(p);
    return r ? *r : orupath::Clean(p);
  };
  return abs(a) == abs(b);
}

// The three layers over one database file: the repository works on the database's handle, and the
// manager on an event store built from the repository. They are kept together so that the lower
// layers live as long as the manager.
struct opened {
  std::shared_ptr<db::Database> database;
  std::shared_ptr<db::SessionRepository> repo;
  std::shared_ptr<store::session::Manager> sessions;
};

// Opens the database and brings its schema up to date, so callers never receive an unmigrated one.
// If the migration fails the database is closed again and the migration's error is returned.
base::Result<std::shared_ptr<db::Database>> openMigrated(std::string_view driver,
                                                         std::string_view dsn,
                                                         const log::BaseLogger& logger) {
  std::shared_ptr<db::Database> database = ORU_TRY(db::Database::Open(driver, dsn, logger));
  if (auto m = db::Migrate(database->DB()); !m) {
    (void)database->Close();
    return m.error();
  }
  return database;
}

// The repository and the session manager over an open database; the database is closed when
// the manager cannot be made.
base::Result<opened> openSessions(std::shared_ptr<db::Database> database,
                                  const std::string& data_dir, const log::BaseLogger& logger) {
  opened o;
  o.database = std::move(database);
  o.repo = db::NewSessionRepository(o.database->DB());
  std::shared_ptr<store::session::EventStore> events = store::session::NewRepositoryStore(*o.repo);
  auto manager = store::session::NewManager(events, data_dir, logger);
  if (!manager) {
    (void)o.database->Close();
    return manager.error();
  }
  o.sessions = *manager;
  return o;
}

}  // namespace

// Removes the artifact folders whose name is not the id of a row in sessions. Trouble with one
// folder is logged and the sweep goes on with the next, and nothing is returned to the caller.
void pruneOrphanArtifacts(const base::Context& ctx, db::Database& database,
                          const std::string& data_dir, const log::BaseLogger& logger) {
  const std::string dir = orupath::ArtifactsDirIn(data_dir);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // A data folder without an artifacts folder is normal and passes silently; other errors are
    // worth a warning.
    if (ec != std::errc::no_such_file_or_directory) {
      logger.Warn("artifact sweep: read directory", log::String("component", kComponent),
                  log::String("path", dir), log::String("error", ec.message()));
    }
    return;
  }
  for (const auto& entry : it) {
    std::error_code type_ec;
    // Plain files are left alone. is_directory follows links, so a link to a folder needs the
    // second test to be skipped too.
    if (!entry.is_directory(type_ec) || entry.is_symlink(type_ec)) continue;
    const std::string id = entry.path().filename().string();
    int64_t count = 0;
    auto q = database.Query(ctx, "SELECT COUNT(*) FROM sessions WHERE id = ?", {id},
                            [&](const db::Row& row) -> base::Result<void> {
                              count = row.Int(0);
                              return base::Ok();
                            });
    // A failed query leaves count at 0, which would look like an orphan. Skipping here keeps a
    // read error from deleting the artifacts of an existing session.
    if (!q) {
      logger.Warn("artifact sweep: read session", log::String("component", kComponent),
                  log::String("session", id), log::Err(q.error()));
      continue;
    }
    if (count >= 1) continue;
    std::error_code rm_ec;
    fs::remove_all(entry.path(), rm_ec);
    if (rm_ec) {
      logger.Warn("artifact sweep: remove", log::String("component", kComponent),
                  log::String("path", entry.path().string()),
                  log::String("error", rm_ec.message()));
    }
  }
}

// Prunes old rows and then sweeps artifact folders, both under one hold of the data-folder lock.
// The sweep comes second so that folders of sessions just pruned go in the same run. Every failure
// is logged and none is returned, so maintenance cannot stop the start-up.
void runPersistenceMaintenance(const base::Context& ctx, db::Database& database,
                               db::SessionUseChecker* in_use, const std::string& db_dir,
                               const std::string& data_dir, bool own_database,
                               const log::BaseLogger& logger) {
  // The lock belongs to the folder of the database file, which differs from data_dir when the
  // configuration puts the database elsewhere.
  auto release = database.LockDataDir(db_dir);
  if (!release) {
    if (release.error().Is(db::ErrDataDirLocked())) {
      logger.Info("persistence maintenance skipped: another oru process owns the data directory",
                  log::String("component", kComponent), log::String("data_dir", db_dir));
    } else {
      logger.Warn("persistence maintenance skipped: data directory lock unavailable",
                  log::String("component", kComponent), log::Err(release.error()));
    }
    return;
  }
  // Releases the lock on every return below, after the prune and the sweep. It refers to release
  // and logger, which both outlive it. A destructor cannot return the error, so it is logged.
  struct unlock {
    db::ReleaseFunc& fn;
    const log::BaseLogger& logger;
    ~unlock() {
      if (auto r = fn(); !r) {
        logger.Warn("release data directory lock", log::String("component", kComponent),
                    log::Err(r.error()));
      }
    }
  } guard{*release, logger};

  db::PruneResult pruned = database.Prune(ctx, startupRetention(in_use));
  // A failed prune also skips the sweep.
  if (pruned.error) {
    logger.Warn("retention prune failed", log::String("component", kComponent),
                log::Err(*pruned.error));
    return;
  }
  // Folders under another database's data folder are not this database's to judge.
  if (own_database) pruneOrphanArtifacts(ctx, database, data_dir, logger);
  const auto& r = pruned.report;
  // A start that deleted no sessions, stage-1 outputs or memory jobs stays quiet, whatever the
  // byte counts say.
  if (r.SessionsDeleted == 0 && r.Stage1OutputsDeleted == 0 && r.MemoryJobsDeleted == 0) return;
  logger.Info("retention prune complete", log::String("component", kComponent),
              log::Int64("sessions_deleted", r.SessionsDeleted),
              log::Int64("events_deleted", r.EventsDeleted),
              log::Int64("stage1_outputs_deleted", r.Stage1OutputsDeleted),
              log::Int64("memory_jobs_deleted", r.MemoryJobsDeleted),
              log::Int64("freed_bytes", r.FreedBytes),
              log::Int64("reclaimed_bytes", r.ReclaimedBytes), log::Bool("vacuumed", r.Vacuumed));
}

// Imports older sessions through the given manager and reports the outcome only in the log, so a
// failed import does not fail the start-up. Issues are logged one by one, even when nothing was
// imported.
void logLegacySessionImport(store::session::Manager& manager, const log::BaseLogger& logger) {
  auto report = manager.ImportLegacySessions(base::Context::Background());
  if (report.error) {
    logger.Warn("legacy session migration failed", log::Err(*report.error));
    return;
  }
  if (report.imported > 0) {
    logger.Info("legacy session migration complete", log::Int("sessions", report.imported));
  }
  for (const auto& issue : report.issues) {
    logger.Warn("legacy_session_issue", log::String("session_id", issue.SessionID),
                log::String("path", issue.SourcePath), log::String("status", issue.Status),
                log::String("reason", issue.Reason), log::String("message", issue.Message));
  }
}

// Works out the paths without touching the disk. With project "/p", data_dir "data" and no dsn,
// the data folder is "/p/data" and the database "/p/data/oru.db". A dsn "/x/sub/e.db?k=1" leaves
// the data folder as it is, while the database file becomes "/x/sub/e.db" and its folder "/x/sub";
// Database keeps the query part for the driver.
StorageLocation ResolveStorageLocation(std::string_view project_dir, std::string_view home,
                                       const config::AppConfig& cfg) {
  StorageLocation where;
  where.DataDir = cfg.storage.data_dir.empty()
                      ? std::string(home)
                      : resolveConfiguredPath(project_dir, cfg.storage.data_dir);
  const std::string own_db = orupath::Join(where.DataDir, "oru.db");
  where.Database = cfg.database.dsn.empty() ? own_db : cfg.database.dsn;
  where.DatabaseFile = dsnFile(where.Database);
  where.DatabaseDir = orupath::Dir(where.DatabaseFile);
  where.Driver = cfg.database.driver;
  return where;
}

// Creates the folder, tightens the modes, then opens and migrates. The folder must come first
// because the file is created inside it.
base::Result<std::shared_ptr<db::Database>> OpenStorageDatabase(const StorageLocation& where,
                                                                const log::BaseLogger& logger) {
  const std::string& file = where.DatabaseFile;
  const std::string& db_dir = where.DatabaseDir;
  std::error_code ec;
  fs::create_directories(db_dir, ec);
  if (ec) return base::Errorf("create data dir: {}", ec.message());
  // "." is the current working folder, whose mode is not changed. The file's mode is set here in
  // case it already exists; on a missing file chmod merely fails, and the call after the open does
  // the work.
  if (db_dir != ".") {
    (void)::chmod(db_dir.c_str(), 0700);
    if (!file.empty()) (void)::chmod(file.c_str(), 0600);
  }
  std::shared_ptr<db::Database> database =
      ORU_TRY(openMigrated(where.Driver, where.Database, logger));
  // A database file created by the open gets the private mode too.
  if (db_dir != "." && !file.empty()) (void)::chmod(file.c_str(), 0600);
  return database;
}

// Resolves the location, opens the database and its sessions, runs the maintenance, and switches
// to a separate session folder if the options name one. The import and the ports come last, so
// they work on whichever database was finally chosen.
base::Result<storageStage> loadStorageStage(const base::Context& ctx,
                                            const std::string& project_dir, const std::string& home,
                                            const log::BaseLogger& logger,
                                            const BootstrapOptions& options,
                                            const config::AppConfig& cfg) {
  storageStage out;
  const StorageLocation where = ResolveStorageLocation(project_dir, home, cfg);
  out.DataDir = where.DataDir;
  // Keeps the configured folder, because DataDir is replaced below when a session folder is given.
  out.ConfiguredDataDir = out.DataDir;
  const std::string& db_dir = where.DatabaseDir;
  std::shared_ptr<db::Database> database = ORU_TRY(OpenStorageDatabase(where, logger));
  logger.Info("storage initialized", log::String("component", kComponent));

  auto sessions = openSessions(database, out.DataDir, logger);
  if (!sessions) return sessions.error().Wrap("session manager init");
  // Needs the open session manager, which tells the prune which sessions are in use. The sweep is
  // allowed only if the database is the data folder's own oru.db, since another database would
  // know none of the sessions there.
  runPersistenceMaintenance(ctx, *sessions->database, sessions->sessions.get(), db_dir, out.DataDir,
                            sameFile(where.DatabaseFile, orupath::Join(where.DataDir, "oru.db")),
                            logger);

  // The configured database has already been opened, migrated and maintained at this point. It is
  // closed before the one in the session folder is opened, and that second one gets no maintenance
  // in this start.
  if (!options.SessionDir.empty()) {
    std::error_code ec;
    (void)sessions->sessions->CloseAll();
    (void)sessions->database->Close();
    fs::create_directories(options.SessionDir, ec);
    if (ec) {
      return base::Errorf("create session dir {}: {}", options.SessionDir, ec.message());
    }
    (void)::chmod(options.SessionDir.c_str(), 0700);
    // The session folder always uses SQLite and the name oru.db, regardless of the configured
    // driver and dsn.
    auto moved = openMigrated("sqlite", orupath::Join(options.SessionDir, "oru.db"), logger);
    if (!moved) return moved.error();
    // Replaces database, repository and manager together, so none of the three still refers to the
    // closed database.
    sessions = ORU_TRY(openSessions(*moved, options.SessionDir, logger));
    logger.Info("storage initialized", log::String("component", kComponent),
                log::String("override", options.SessionDir));
    out.DataDir = options.SessionDir;
  }

  logLegacySessionImport(*sessions->sessions, logger);
  out.Database = sessions->database;
  out.Sessions = sessions->sessions;
  out.SessionRepo = sessions->repo;
  // The session port and the artifact router share this one manager.
  out.SessionPorts = std::make_shared<ports::SessionAdapter>(out.Sessions);
  out.Artifacts = ORU_TRY(ports::ArtifactRouter::New(out.Sessions));
  return out;
}

}  // namespace oru::app
