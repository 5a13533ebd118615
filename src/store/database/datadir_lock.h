// The data-folder lock: an exclusive, non-waiting lock on oru.lock that claims a data folder for
// maintenance, so that no two processes run it at once.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"
#include "foundation/log/base_logger.h"
#include "store/database/database.h"

namespace oru::store::database {

// "database: data directory is locked by another process"
const base::Error& ErrDataDirLocked();

using ReleaseFunc = Database::ReleaseFunc;

// Takes the lock of data_dir; logs through the process's default logger. The release function
// acts once; later calls return the first call's result.
base::Result<ReleaseFunc> AcquireDataDirLock(std::string_view data_dir);

namespace internal {
base::Result<ReleaseFunc> acquireDataDirLock(std::string_view data_dir,
                                             const foundation::log::BaseLogger& logger);
// The holder's process id recorded in the lock file, when it names one.
std::optional<int64_t> recordedHolderPID(const std::string& lock_path);
}  // namespace internal

}  // namespace oru::store::database
