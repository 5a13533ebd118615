// A VFS over the platform's own that writes each transaction's log frames to the WAL file in
// one system call instead of two per page.
#pragma once

namespace oru::store::database {

// The name to open connections with; the VFS is registered on first call (thread-safe).
// nullptr when the platform VFS is missing, and connections then use SQLite's default.
const char* WalCombiningVfs();

}  // namespace oru::store::database
