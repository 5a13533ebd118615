// Where the program keeps its files: the user's home, the program's home folder and every fixed
// location inside it, the per-project .oru folder, default skill folders and tilde forms. Only
// reads the file system; the folders are created by whoever writes into them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "foundation/orupath/path.h"

namespace oru::foundation::orupath {

struct GlobalPaths {
  std::string UserHome;
  std::string OruHome;
  std::string SkillsDir;
  std::string MemoriesDir;
  std::string LogsDir;
  std::string ArtifactsDir;
  std::string PromptsDir;
  std::string BrowserDir;
  std::string BinDir;
  std::string SessionsDir;
  std::string ConfigFile;
  std::string MCPConfigFile;
  std::string DatabaseFile;
  std::string LogFile;
  std::string PairingSecretFile;
  std::string RelayFile;
};

// The cached layout, recomputed when ORU_HOME, HOME or USERPROFILE change. The reference stays
// valid for the life of the process.
const GlobalPaths& getPaths();

// OruHome joined with the elements (OruHome itself for none).
template <typename... T>
std::string OruHomePath(const T&... elems) {
  return JoinAll({std::string_view(getPaths().OruHome), std::string_view(elems)...});
}

// The cached folder when data_dir is empty or equal to OruHome, else data_dir joined with the
// fixed name.
std::string SkillsDirIn(std::string_view data_dir);
std::string MemoriesDirIn(std::string_view data_dir);
std::string LogsDirIn(std::string_view data_dir);
std::string ArtifactsDirIn(std::string_view data_dir);
std::string SessionsDirIn(std::string_view data_dir);
std::string MCPConfigFileIn(std::string_view data_dir);
std::string SessionArtifactsDir(std::string_view data_dir, std::string_view session_id);

std::string ProjectSkillsDir(std::string_view project_dir);
std::string ProjectConfigFile(std::string_view project_dir);
std::string ProjectMCPConfigFile(std::string_view project_dir);
std::string ProjectRulesFile(std::string_view project_dir);

std::vector<std::string> DefaultUserSkillDirs(std::string_view home);
std::vector<std::string> DefaultWorkspaceSkillDirs(std::string_view workspace);
// Trimmed, expanded, made relative to base, cleaned; blanks and repeats dropped.
std::vector<std::string> ResolveSkillDirs(std::string_view base,
                                          const std::vector<std::string>& dirs);

// "~" is the user's home; "~/.oru" (or "~\.oru") and paths below it follow OruHome; other "~/"
// forms go below the user's home; anything else is returned unchanged.
std::string ExpandHome(std::string_view path);
// The path for display, with "~" forms where it lies in the user's home.
std::string ShortenPath(std::string_view path);
// The nearest folder at or above start holding a regular .oru/config.yaml that is not the user's
// own configuration; the cleaned start when there is none. Never climbs above the user's home.
std::string FindProjectDir(std::string_view start);
// The folder whose config.yaml a settings change writes.
std::string TargetConfigOruDir(std::string_view project_dir,
                               const std::vector<std::string>& fallbacks);
// The absolute workspace folder; empty means the current folder.
base::Result<std::string> ResolveWorkspace(std::string_view dir);
// "oru-<yyyy-mm-dd>-<pid>.log" with the local date of t.
std::string ProcessLogFileName(base::TimePoint t, int pid);

// The per-user configuration folder: $XDG_CONFIG_HOME, else $HOME/.config.
base::Result<std::string> UserConfigDir();

namespace internal {
// The portable home for an executable at exe_path: "data" beside a non-folder entry named
// "portable" in the executable's folder or the one above it; "" when there is none.
std::string portableOruHomeFor(std::string_view exe_path);
}  // namespace internal

}  // namespace oru::foundation::orupath
