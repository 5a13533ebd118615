// Bounded whole-file reads with errors shaped like the system's ("open <path>: <reason>"),
// shared by the file tools.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace oru::tools::file::read {

// "<op> <path>: <reason>" carrying the errno value for ErrnoOf.
base::Error PathError(std::string_view op, std::string_view path, int err);
// The errno value a PathError carries, through wraps; 0 for other errors.
int ErrnoOf(const base::Error& err);

struct FileData {
  std::string bytes;
  struct stat st {};
};

// Opens path (links followed, no controlling terminal, no wait on a FIFO), checks that it is a
// regular file and reads it. More than limit bytes fails with EFBIG, also for a file that
// grows while it is read. A folder fails with EISDIR.
base::Result<FileData> ReadRegularFile(std::string_view path, int64_t limit);

}  // namespace oru::tools::file::read
