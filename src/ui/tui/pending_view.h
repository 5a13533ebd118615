// The transcript's blocks as far as the controller writes them, with a plain adapter and view
// that serve until the timeline and screen packages take their place.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/time.h"

namespace oru::ui::tui {

struct TimelineBlock {
  base::TimePoint timestamp{};
  std::string id;
  std::string type;  // "system", "error", "tool", "user", "assistant", "reasoning", ...
  std::string title;
  std::string content;
  std::string tool_name;
  int64_t duration_ms = 0;
  bool is_error = false;
  bool streaming = false;
  bool pending = false;
  bool running = false;
  bool guided = false;
  size_t revealed = 0;
  uint64_t rev = 0;
};

struct TimelineModel {
  static constexpr size_t kMaxBlocks = 10000;

  std::vector<TimelineBlock> blocks;
  uint64_t dropped = 0;

  void AppendBlock(TimelineBlock b) {
    if (blocks.size() >= kMaxBlocks) {
      blocks.erase(blocks.begin(), blocks.end() - static_cast<long>(kMaxBlocks - 1));
      ++dropped;
    }
    blocks.push_back(std::move(b));
  }
  TimelineBlock* FindByID(std::string_view id) {
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
      if (it->id == id) return &*it;
    }
    return nullptr;
  }
  void Clear() {
    blocks.clear();
    dropped = 0;
  }
};

}  // namespace oru::ui::tui
