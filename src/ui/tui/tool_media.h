// Media of tool results: bytes and artifact references carried over when a result arrives
// again, and images that arrive only as artifact references loaded in the background.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "foundation/standard/commands.h"
#include "foundation/standard/tool.h"
#include "platform/termui/program.h"
#include "ui/tui/timeline.h"

namespace oru::ui::tui {

inline constexpr int64_t kImageReadLimit = 33554432;

struct ToolResultImagesMsg {
  std::string block_id;
  std::map<int, std::string> images;  // content index -> bytes
  std::optional<base::Error> err;
};

// Called with the block's current result before the incoming one replaces it.
void PreserveToolResultMedia(const standard::ToolResult* old_result,
                             standard::ToolResult* new_result);
void PreserveContentMedia(const std::vector<standard::Content>& old_content,
                          std::vector<standard::Content>& new_content);
// Loads the images that carry only an artifact reference; none without a query service or
// without such images.
platform::termui::Cmd HydrateToolResultImages(standard::QueryService* queries,
                                              const base::Context& ctx, const TimelineBlock& b,
                                              const standard::ToolResult& result);
// Stores the loaded bytes in the newest block with that id and touches it; errors change nothing.
void ApplyToolResultImages(TimelineModel& t, const ToolResultImagesMsg& msg);
// Loads again the images whose bytes were released (a resize or a toggle redraws the blocks),
// one command per block, batched.
platform::termui::Cmd ReloadReleasedImages(TimelineModel& t, standard::QueryService* queries,
                                           const base::Context& ctx);

}  // namespace oru::ui::tui
