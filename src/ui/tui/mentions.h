// "@" file mentions in the composer: the mention token, the cached workspace file list and the
// walk that fills it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace oru::ui::tui {

inline constexpr size_t kMentionFileLimit = 20000;
inline constexpr size_t kMentionPathLimit = 200;
inline constexpr base::Duration kMentionIndexTTL = std::chrono::seconds(30);

struct MentionToken {
  size_t start = 0;  // byte offset of the "@"
  std::string query;
};

// The mention at the end of the composer text, when there is one.
std::optional<MentionToken> CompletionToken(std::string_view text);

struct WorkspaceWalk {
  std::vector<std::string> paths;  // relative, "/"-separated, byte order
  bool partial = false;            // stopped at the file limit
};
WorkspaceWalk WalkWorkspace(const std::string& root);

struct FileIndex {
  std::string root;
  base::TimePoint at{};
  std::vector<std::string> paths;
  bool partial = false;
};

}  // namespace oru::ui::tui
