// Project instruction files that users keep for agents, found in the home folder and in every
// folder from the root down to the workspace.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/standard/prompt_records.h"

namespace oru::agent::context {

namespace sd = foundation::standard;

// Instruction and rules files are read up to this many bytes, cut at a character boundary.
inline constexpr size_t kContextFileReadLimit = 256 * 1024;

// The content of a regular file, at most kContextFileReadLimit bytes without splitting a
// UTF-8 character; nothing when it is missing, not a regular file or unreadable.
std::optional<std::string> ReadContextFile(const std::string& path);

struct FoundContextFile {
  std::string path;  // absolute and cleaned
  std::string content;
};
// The first of AGENTS.override.md, AGENTS.md, AGENTS.MD, CLAUDE.md, CLAUDE.MD that is readable.
std::optional<FoundContextFile> LoadContextFileFromDirectory(const std::string& folder);

// The home folder's file first, then the outermost to the innermost folder's; never fails.
std::vector<sd::ProjectInstruction> LoadProjectContextFiles(const std::string& workspace,
                                                            const std::string& home);

// The folder made absolute and cleaned, and its parents up to the root, innermost first.
std::optional<std::vector<std::string>> FolderAndParents(const std::string& folder);

}  // namespace oru::agent::context
