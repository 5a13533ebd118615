// Per-session writer lock files: an exclusive lock on the first byte of "locks/<id>.lock" in
// the data folder, held through one open file description, so a second holder is refused
// whether it is another process or another opener in this one, and the lock vanishes with a
// crashed holder.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"

namespace oru::store::session {

// Gives a held lock up; running it more than once does nothing more.
using ReleaseFunc = std::function<void()>;

struct FileLockAttempt {
  ReleaseFunc release;  // empty when not acquired
  bool acquired = false;
};

// Never waits. A lock held elsewhere is an answer (acquired false), not an error. An empty data
// folder or session id "acquires" a lock that guards nothing.
base::Result<FileLockAttempt> acquireFileLock(std::string_view data_dir,
                                              std::string_view session_id);
// Whether somebody holds the session's lock right now; errors count as free.
bool isSessionLocked(std::string_view data_dir, std::string_view session_id);

// Not empty, no separator, colon or reserved device name, and not "..": one file-name element
// that stays inside its folder ("." included).
bool LocalPathElement(std::string_view element);
// A session id that names exactly one file-name element inside its folder; otherwise
// "invalid session id %q".
base::Result<void> CheckSessionIDElement(std::string_view session_id);

}  // namespace oru::store::session
