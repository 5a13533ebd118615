// Project trust: the user's decision whether a project folder's own configuration may start
// programs and steer requests. Kept in one JSON file in the per-user configuration folder,
// outside every project and outside the program's home folder.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace oru::foundation::config {

struct ProjectTrust {
  bool trusted = false;
  bool decided = false;
};

// Records the decision for the project that holds path. The project is the nearest folder at or
// above path with .oru/config.yaml (else path itself), by its real location: links are resolved,
// so every spelling of a folder shares one entry and a re-pointed link does not inherit trust.
base::Result<void> SetProjectTrust(std::string_view path, bool trusted);

// The recorded decision for the project that holds path; undecided when there is none or
// anything on the way fails. Only the project's own entry counts, never a parent's.
ProjectTrust ProjectTrustDecision(std::string_view path);

namespace internal {
// trust.json in the folder "oru" of the per-user configuration folder.
base::Result<std::string> projectTrustFile();
// The entry name of the project holding path.
base::Result<std::string> projectTrustKey(std::string_view path);
}  // namespace internal

}  // namespace oru::foundation::config
