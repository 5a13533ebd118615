// Per session and file, the revision the session last read or wrote, so that writes can refuse
// a file the session has not read or that changed since.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/time.h"
#include "foundation/standard/ids.h"

namespace oru::tools::filetrack {

inline constexpr int kMaxEntries = 4096;

class Tracker {
 public:
  // Ignores an empty session, path or revision; a new key at a full map evicts the oldest.
  void Record(const foundation::standard::SessionID& session, std::string_view path,
              std::string_view revision);
  std::optional<std::string> Revision(const foundation::standard::SessionID& session,
                                      std::string_view path) const;
  size_t Size() const;

 private:
  struct Entry {
    std::string revision;
    base::TimePoint seen;
    uint64_t order = 0;  // ties of seen go to the earlier record
  };
  void evictOldestLocked();

  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  uint64_t next_order_ = 0;
};

}  // namespace oru::tools::filetrack
