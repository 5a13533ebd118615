// Reordering of the control listings that the browser and desktop-control tools return, by
// relevance to the user's request, through an installed UI-control ranker. A ranker that can look
// at a picture gets the latest screenshot of the same tab or window taken in the same turn.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "foundation/standard/hooks.h"
#include "foundation/standard/ids.h"
#include "foundation/standard/message.h"

namespace oru::agent::runtime {

namespace st = foundation::standard;

// The remembered screenshot of a session.
struct visualScreenshot {
  st::ArtifactRef ref;
  st::TurnID turnID;
  std::string target;  // uiTargetKey of the screenshot call
};

// The last screenshot per session, for at most 64 sessions.
class screenshotMemory {
 public:
  static constexpr size_t kMaxSessions = 64;
  void remember(const st::SessionID& session, visualScreenshot shot);
  void forget(const st::SessionID& session);
  std::optional<visualScreenshot> get(const st::SessionID& session) const;
  size_t size() const;

 private:
  mutable std::mutex screenshotMu_;
  std::map<st::SessionID, visualScreenshot> screenshots_;
};

// The call's "action" argument, trimmed and lower-cased; empty when the arguments are not an
// object with a text action.
std::string uiAction(const st::ToolCallContent& call);
// "tab:<tab>", "window:<window_id>" or "window:<window>", the first that is given; else empty.
std::string uiTargetKey(const st::ToolCallContent& call);
// "browser" or "computer" for a listing whose lines may be reordered; none otherwise.
std::optional<std::string> rankableUISurface(const st::ToolCallContent& call);
// A trimmed line that starts with "[", with text between the brackets and after them.
bool isUIControlLine(std::string_view line);

using uiRankFunc =
    std::function<base::Result<st::RankedPlaces>(const base::Context&, const st::RankedItems&)>;
// Reorders up to the first 20 control lines of a listing among their own positions; other lines
// stay. The text comes back unchanged (and false) for fewer than 4 controls or a failing rank.
std::pair<std::string, bool> rankUIControlTextWith(const base::Context& ctx, std::string_view text,
                                                   const uiRankFunc& rank);

}  // namespace oru::agent::runtime
