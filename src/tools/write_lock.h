// Serialises writes to one file across tool calls and processes of the same user.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace oru::tools {

// Call once when the write is done.
using ReleaseFunc = std::function<void()>;

// Waits for the exclusive lock of the file's lock file, or until ctx ends.
base::Result<ReleaseFunc> LockWriteTarget(const base::Context& ctx, std::string_view path);

// The private (0700, owned by us) folder of the lock files: "oru-write-locks-<uid>" in the
// temporary folder; created when missing, refused when someone else could have planted it.
base::Result<std::string> writeLockDir();
// SHA-256 of the path with its existing prefix's links resolved, in hex, plus ".lock".
std::string writeLockName(std::string_view path);

}  // namespace oru::tools
