// The numbered migrations that bring a database's schema up to date, each together with its row
// in schema_version; the pending ones share one transaction.
#pragma once

#include "base/error.h"
#include "store/database/sqlite.h"

namespace oru::store::database {

// Runs every migration whose version is not yet recorded, in list order; stops at the first
// failure. With every version recorded it only reads schema_version.
base::Result<void> Migrate(Handle& db);

}  // namespace oru::store::database
