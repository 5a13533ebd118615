// A VFS over the platform's own that writes each transaction's log frames to the WAL file in
// one system call instead of two per page.
#pragma once

struct sqlite3;

namespace oru::store::database {

// The name to open connections with; the VFS is registered on first call (thread-safe).
// nullptr when the platform VFS is missing, and connections then use SQLite's default.
const char* WalCombiningVfs();

// Drops the frames held for a transaction of db that ended without its commit (rolled back,
// or failed): written later they could land over frames other connections committed since.
// To be called whenever db has no transaction open.
void DropUncommittedFrames(sqlite3* db);

}  // namespace oru::store::database
