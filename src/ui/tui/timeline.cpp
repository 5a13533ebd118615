#include "ui/tui/timeline.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <random>

#include "base/gofmt.h"

namespace oru::ui::tui {

namespace {

uint64_t DrawSeed() {
  std::random_device rd;
  uint64_t s = 0;
  while (s == 0) s = (uint64_t{rd()} << 32) ^ rd();
  return s;
}

const uint64_t kSeed = DrawSeed();

uint64_t Mix64(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

bool IsType(const TimelineBlock& b, std::string_view t) { return b.type == t; }

}  // namespace

uint64_t HashString(std::string_view s) {
  uint64_t h = kSeed ^ (s.size() * 0x9e3779b97f4a7c15ULL);
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = std::rotl(h ^ Mix64(w), 27) * 0x9e3779b97f4a7c15ULL;
  }
  uint64_t tail = 0;
  std::memcpy(&tail, s.data() + i, s.size() - i);
  return Mix64(h ^ Mix64(tail ^ (s.size() - i)));
}

VersionMix& VersionMix::Str(std::string_view s) { return Add(HashString(s)); }

std::string_view TimelineBlock::DisplayContent() const {
  if ((IsType(*this, block::kAssistant) || IsType(*this, block::kReasoning)) && streaming &&
      revealed < static_cast<int64_t>(content.size())) {
    return std::string_view(content).substr(0, static_cast<size_t>(std::max<int64_t>(revealed, 0)));
  }
  return content;
}

void TimelineBlock::FinishTiming(standard::Time now) {
  if (duration_ms != 0 || base::IsZeroTime(timestamp)) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - timestamp).count();
  duration_ms = ms < 1 ? 1 : ms;
}

bool TimelineBlock::Finished() const {
  if (IsType(*this, block::kCompaction) && running) return false;
  return !streaming;
}

uint64_t HashPresentationShape(uint64_t h, const standard::Presentation* p) {
  VersionMix m(h);
  if (!p) return m.Add(0).Value();
  m.Add(1).Str(p->title).Str(p->subtitle).Str(p->status.String()).Bool(p->truncated);
  m.Int(static_cast<int64_t>(p->footer.size())).Int(static_cast<int64_t>(p->blocks.size()));
  for (const auto& b : p->blocks) {
    m.Str(b.kind.String()).Str(b.label).Int(static_cast<int64_t>(b.text.size()));
    m.Int(static_cast<int64_t>(b.items.size())).Int(static_cast<int64_t>(b.rows.size()));
  }
  return m.Value();
}

uint64_t HashPresentation(uint64_t h, const standard::Presentation* p) {
  VersionMix m(HashPresentationShape(h, p));
  if (!p) return m.Value();
  m.Str(p->title).Str(p->subtitle);
  for (const auto& f : p->footer) m.Str(f);
  for (const auto& b : p->blocks) {
    m.Str(b.text).Str(b.path).Str(b.ref);
    for (const auto& it : b.items) m.Str(it.text).Str(it.detail);
    for (const auto& row : b.rows)
      for (const auto& cell : row) m.Str(cell);
  }
  return m.Value();
}

namespace {

uint64_t HashResult(uint64_t h, const standard::ToolResult* r, bool full) {
  VersionMix m(h);
  if (!r) return m.Add(0).Value();
  m.Add(1).Bool(r->is_error).Bool(r->truncated).Str(r->output_mode.String()).Int(r->duration_ms);
  m.Int(static_cast<int64_t>(r->content.size()));
  for (const auto& c : r->content) {
    m.Str(c.type.String());
    if (c.text) {
      if (full) {
        m.Str(c.text->text);
      } else {
        m.Int(static_cast<int64_t>(c.text->text.size()));
      }
    }
    if (c.image) m.Str(c.image->media_type).Int(static_cast<int64_t>(c.image->data.size()));
  }
  const standard::Presentation* pres = r->presentation ? &*r->presentation : nullptr;
  uint64_t p = full ? HashPresentation(m.Value(), pres) : HashPresentationShape(m.Value(), pres);
  uint64_t meta = 0;
  for (const auto& [k, v] : r->metadata) meta ^= VersionMix().Add(0).Str(k).Str(v).Value();
  return m.Add(meta).Add(p).Value();
}

}  // namespace

uint64_t HashToolResultShape(uint64_t h, const standard::ToolResult* r) {
  return HashResult(h, r, false);
}
uint64_t HashToolResult(uint64_t h, const standard::ToolResult* r) {
  return HashResult(h, r, true);
}

uint64_t TimelineBlock::ShapeVersion(const RenderEnv& env) const {
  VersionMix m;
  m.Str(type).Str(title).Str(tool_name).Str(id).Str(call_id).Str(artifact_ref);
  m.Bool(is_error).Bool(streaming).Bool(pending);
  m.Int(duration_ms).Int(static_cast<int64_t>(content.size())).Int(revealed).Bool(running);
  m.Str(stage).Add(std::bit_cast<uint64_t>(percent)).Int(summary_tokens).Int(summary_budget);
  m.Str(reason).Int(token_before).Int(token_after);
  if (tool_call) m.Str(tool_call->name).Str(tool_call->arguments);
  m = VersionMix(HashToolResultShape(m.Value(), tool_res ? &*tool_res : nullptr));
  m.Int(env.width).Str(env.theme).Bool(env.dark).Bool(env.show_images).Bool(env.tool_expanded);
  m.Bool(expand_set).Bool(expanded).Bool(env.show_reasoning).Bool(env.hide_thinking);
  m.Bool(env.timestamps);
  if (env.timestamps && (IsType(*this, block::kUser) || IsType(*this, block::kAssistant))) {
    m.Int(std::chrono::duration_cast<std::chrono::seconds>(timestamp.time_since_epoch()).count());
  }
  m.Str(env.working_directory);
  return m.Value();
}

uint64_t TimelineBlock::Version(const RenderEnv& env, standard::Time now) const {
  VersionMix m(ShapeVersion(env));
  if (Finished()) return m.Add(1).Add(rev).Value();
  m.Add(0).Str(content);
  m = VersionMix(HashToolResult(m.Value(), tool_res ? &*tool_res : nullptr));
  if (!base::IsZeroTime(timestamp)) m.Int((now - timestamp).count() / 100'000'000);
  return m.Value();
}

void TimelineModel::AppendBlock(TimelineBlock b) {
  if (blocks.size() >= kMaxTimelineBlocks) {
    while (blocks.size() > kMaxTimelineBlocks - 1) blocks.pop_front();
    ++dropped;
  }
  blocks.push_back(std::move(b));
}

TimelineBlock* TimelineModel::LastBlock() { return blocks.empty() ? nullptr : &blocks.back(); }

TimelineBlock* TimelineModel::FindByID(std::string_view id) {
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it)
    if (it->id == id) return &*it;
  return nullptr;
}

TimelineBlock* TimelineModel::FindPending(std::string_view type, const standard::TurnID& turn,
                                          const standard::CycleID& cycle) {
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    if (it->pending && it->type == type && it->turn_id == turn && it->cycle_id == cycle) {
      return &*it;
    }
  }
  return nullptr;
}

void TimelineModel::DropPendingOutsideCycle(const standard::TurnID& turn,
                                            const standard::CycleID& cycle) {
  if (turn.String().empty()) return;
  std::erase_if(blocks, [&](const TimelineBlock& b) {
    return b.pending && b.turn_id == turn && b.cycle_id != cycle &&
           (IsType(b, block::kTool) || IsType(b, block::kAssistant) ||
            IsType(b, block::kReasoning));
  });
}

TimelineBlock* TimelineModel::FindTool(std::string_view call_id, std::string_view execution_id) {
  if (!execution_id.empty()) {
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
      if (IsType(*it, block::kTool) &&
          (it->execution_id.String() == execution_id || it->id == execution_id)) {
        return &*it;
      }
    }
  }
  if (!call_id.empty()) {
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
      if (!IsType(*it, block::kTool)) continue;
      if (!execution_id.empty() && !it->execution_id.String().empty()) continue;
      if (it->call_id == call_id || it->id == call_id) return &*it;
    }
  }
  return nullptr;
}

void TimelineModel::Clear() {
  blocks.clear();
  dropped = 0;
}

void TimelineModel::RemoveBlock(const TimelineBlock* b) {
  for (auto it = blocks.begin(); it != blocks.end(); ++it) {
    if (&*it == b) {
      blocks.erase(it);
      return;
    }
  }
}

void TimelineModel::InsertBeforeScopeType(const standard::TurnID& turn,
                                          const standard::CycleID& cycle,
                                          std::span<const std::string_view> types,
                                          TimelineBlock b) {
  for (auto it = blocks.begin(); it != blocks.end(); ++it) {
    if (it->turn_id == turn && it->cycle_id == cycle &&
        std::find(types.begin(), types.end(), std::string_view(it->type)) != types.end()) {
      blocks.insert(it, std::move(b));
      return;
    }
  }
  AppendBlock(std::move(b));
}

}  // namespace oru::ui::tui
