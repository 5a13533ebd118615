// What the session-search tool reads: full-text hits over the stored sessions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "foundation/standard/ids.h"

namespace oru::tools::session::search {

struct Hit {
  std::string SessionID;
  std::string Title;
  uint64_t Seq = 0;
  std::string Kind;  // the event type
  base::TimePoint Timestamp = base::ZeroTime();
  std::string Snippet;  // the match between "[" and "]"

  bool operator==(const Hit&) const = default;
};

class Searcher {
 public:
  virtual ~Searcher() = default;
  // Across the sessions of a workspace folder (every session when empty), one left out.
  virtual base::Result<std::vector<Hit>> SearchSessions(
      const base::Context& ctx, std::string_view query, std::string_view workspace,
      const foundation::standard::SessionID& exclude, int limit) = 0;
  virtual base::Result<std::vector<Hit>> SearchSession(
      const base::Context& ctx, std::string_view query,
      const foundation::standard::SessionID& session, int limit) = 0;
};

}  // namespace oru::tools::session::search
