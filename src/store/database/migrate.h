// The numbered migrations that bring a database's schema up to date, each in a transaction of
// its own together with its row in schema_version.
#pragma once

#include "base/error.h"
#include "store/database/sqlite.h"

namespace oru::store::database {

// Runs every migration whose version is not yet recorded, in list order; stops at the first
// failure. With every version recorded it only reads schema_version.
base::Result<void> Migrate(Handle& db);

}  // namespace oru::store::database
