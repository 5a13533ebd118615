// Per-session lock files, "locks/<id>.lock" in the data folder, with two independent
// open-file-description locks (foundation/fsstore), so a holder in this process excludes another
// opener here as surely as one in another process, and a crashed holder's locks vanish with it:
// - byte 0, the writer lock: exclusive, held while a turn runs;
// - byte 1, the use lock: shared by every open session handle, and taken exclusively by
//   maintenance that deletes the session, which therefore never deletes one that is open anywhere.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "foundation/fsstore/fsstore.h"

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

// The use lock of an open handle, shared; waits while maintenance holds it. An empty data folder
// or session id gives an empty pointer.
base::Result<std::unique_ptr<foundation::fsstore::FileLock>> acquireUseLock(
    const base::Context& ctx, std::string_view data_dir, std::string_view session_id);
// The use lock taken exclusively, for deleting the session: an empty pointer while a handle
// anywhere has the session open or its writer lock is held. Errors count as in use.
std::unique_ptr<foundation::fsstore::FileLock> claimUnusedSession(std::string_view data_dir,
                                                                  std::string_view session_id);

// Not empty, no separator, colon or reserved device name, and not "..": one file-name element
// that stays inside its folder ("." included).
bool LocalPathElement(std::string_view element);
// A session id that names exactly one file-name element inside its folder; otherwise
// "invalid session id %q".
base::Result<void> CheckSessionIDElement(std::string_view session_id);

}  // namespace oru::store::session
