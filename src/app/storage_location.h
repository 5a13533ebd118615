// Where the storage stage keeps its data, for those who open the same database without building
// the application (the account commands).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "foundation/config/config.h"
#include "foundation/log/base_logger.h"
#include "store/database/database.h"

namespace oru::app {

struct StorageLocation {
  std::string DataDir;
  // The configured DSN unchanged, else oru.db in DataDir.
  std::string Database;
  // The file the location names, and its folder: the one the data-folder lock is taken in.
  std::string DatabaseFile;
  std::string DatabaseDir;
  std::string Driver;  // database.driver
};

// storage.data_dir with a leading ~ expanded, joined to project_dir when relative; home when
// unset.
StorageLocation ResolveStorageLocation(std::string_view project_dir, std::string_view home,
                                       const foundation::config::AppConfig& cfg);

// Creates the database's folder (0700), opens and migrates the database; its file is 0600.
base::Result<std::shared_ptr<store::database::Database>> OpenStorageDatabase(
    const StorageLocation& where, const foundation::log::BaseLogger& logger);

}  // namespace oru::app
