// SQLite's page cache, set up so that a commit after a page split stays cheap.
#pragma once

namespace oru::store::database {

// Installs the page cache for every connection the process opens later. It must run before
// SQLite is first initialised (the first connection or VFS lookup does that); true when it was
// installed, false when SQLite was already running and keeps its own.
bool InstallPageCache();

}  // namespace oru::store::database
