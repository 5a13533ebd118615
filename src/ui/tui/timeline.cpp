/*
 * Stores the transcript and works out cheaply which blocks need drawing again. A block's Version
 * hashes its fields with the RenderEnv, and a finished block keeps the result behind a fingerprint
 * of sizes and stamps. TimelineBlocks logs the positions of writes, so that a reader holding a
 * Mark can ask Since where to start looking. TimelineModel adds the shortcuts live_from_,
 * scope_from_ and tool_ids_, which stay right only if keys are noted when blocks enter or gain
 * ids, and if removals and insertions adjust the stored positions.
 */
#include "ui/tui/timeline.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <ostream>
#include <random>

#include "base/gofmt.h"

namespace oru::ui::tui {

namespace {

// Drawn on first use, not at program start: most runs never hash a block.
uint64_t Seed() {
  // The seed differs between runs, so hashes and versions built on it hold only within one process
  // and must not be stored.
  static const uint64_t seed = [] {
    std::random_device rd;
    uint64_t s = 0;
    while (s == 0) s = (uint64_t{rd()} << 32) ^ rd();
    return s;
  }();
  return seed;
}

// Each step can be undone, as the multipliers are odd, so two different inputs never give the same
// output.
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

uint64_t BlockText::NextStamp() {
  // Relaxed order is enough because the numbers only have to be distinct; they order no other
  // memory.
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

std::ostream& operator<<(std::ostream& os, const BlockText& t) { return os << t.s_; }

// Reads eight bytes at a time and then the rest: 19 bytes are two words and a tail of 3. The
// memcpy calls allow data at any alignment.
uint64_t HashString(std::string_view s) {
  uint64_t h = Seed() ^ (s.size() * 0x9e3779b97f4a7c15ULL);
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = std::rotl(h ^ Mix64(w), 27) * 0x9e3779b97f4a7c15ULL;
  }
  uint64_t tail = 0;
  std::memcpy(&tail, s.data() + i, s.size() - i);
  // The tail is padded with zeros, so its length is mixed in to tell real zero bytes from padding.
  return Mix64(h ^ Mix64(tail ^ (s.size() - i)));
}

VersionMix& VersionMix::Str(std::string_view s) { return Add(HashString(s)); }

// A streaming answer or reasoning block shows only its first revealed bytes, and none when
// revealed is negative. The view points into content and is valid only until that text changes.
std::string_view TimelineBlock::DisplayContent() const {
  if ((IsType(*this, block::kAssistant) || IsType(*this, block::kReasoning)) && streaming &&
      revealed < static_cast<int64_t>(content.size())) {
    return std::string_view(content).substr(0, static_cast<size_t>(std::max<int64_t>(revealed, 0)));
  }
  return content;
}

void TimelineBlock::FinishTiming(standard::Time now) {
  // Zero means not yet timed, so the first call wins and later ones change nothing. That is also
  // why a span below one millisecond, or a clock that went backwards, is stored as 1.
  if (duration_ms != 0 || base::IsZeroTime(timestamp)) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - timestamp).count();
  duration_ms = ms < 1 ? 1 : ms;
}

bool TimelineBlock::Finished() const {
  // A running compaction stays unfinished even when it is not streaming, so that Version keeps
  // following its clock.
  if (running && IsType(*this, block::kCompaction)) return false;
  return !streaming;
}

// Covers titles, labels, counts and text lengths without reading the block texts, which keeps it
// cheap for long output. A text replaced by another of equal length goes unnoticed here;
// HashPresentation adds the contents.
uint64_t HashPresentationShape(uint64_t h, const standard::Presentation* p) {
  VersionMix m(h);
  // Zero for a missing presentation and 1 for a present one keep a missing and an empty one apart.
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

// With full set, texts and presentation contents are hashed; otherwise only their lengths and
// counts are. Image data counts by size in both modes.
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
  // Each pair is hashed alone and combined with XOR, so the order in which the metadata is walked
  // does not matter.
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

// A new setting that changes how blocks look has to be added here, or finished blocks would keep
// their old version after it changes.
uint64_t RenderEnv::Key() const {
  return VersionMix()
      .Int(width)
      .Str(theme)
      .Bool(dark)
      .Bool(show_images)
      .Bool(tool_expanded)
      .Bool(show_reasoning)
      .Bool(hide_thinking)
      .Bool(timestamps)
      .Str(working_directory)
      .Int(image_protocol)
      .Value();
}

uint64_t TimelineBlock::ShapeVersion(const RenderEnv& env) const {
  return ShapeVersion(env, env.Key());
}

// env_key must be env.Key(); passing it in lets a caller compute it once for many blocks. Content
// counts by length only, so Version adds what is needed to notice an edit of equal length.
uint64_t TimelineBlock::ShapeVersion(const RenderEnv& env, uint64_t env_key) const {
  VersionMix m;
  m.Str(type).Str(title).Str(tool_name).Str(id).Str(call_id).Str(artifact_ref);
  m.Bool(is_error).Bool(streaming).Bool(pending);
  m.Int(duration_ms).Int(static_cast<int64_t>(content.size())).Int(revealed).Bool(running);
  m.Str(stage).Add(std::bit_cast<uint64_t>(percent)).Int(summary_tokens).Int(summary_budget);
  m.Str(reason).Int(token_before).Int(token_after);
  if (tool_call) m.Str(tool_call->name).Str(tool_call->arguments);
  m = VersionMix(HashToolResultShape(m.Value(), tool_res ? &*tool_res : nullptr));
  m.Add(env_key).Bool(expand_set).Bool(expanded);
  // The timestamp counts only where it is displayed, and in whole seconds.
  if (env.timestamps && (IsType(*this, block::kUser) || IsType(*this, block::kAssistant))) {
    m.Int(std::chrono::duration_cast<std::chrono::seconds>(timestamp.time_since_epoch()).count());
  }
  return m.Value();
}

uint64_t TimelineBlock::Version(const RenderEnv& env, standard::Time now) const {
  return Version(env, env.Key(), now);
}

// Finished blocks take the memoized path; others hash content and tool result in full on each
// call. In the finished path, a change inside tool_res that keeps its number of contents is
// noticed only through rev, so whoever makes such a change must also change rev.
uint64_t TimelineBlock::Version(const RenderEnv& env, uint64_t env_key, standard::Time now) const {
  if (Finished()) {
    // A weighted sum with odd weights: any one field changing changes it, and the products do
    // not wait on each other as a chained mix would, so the whole transcript is checked fast.
    auto sz = [](const std::string& s) { return static_cast<uint64_t>(s.size()); };
    auto u = [](int64_t v) { return static_cast<uint64_t>(v); };
    const uint64_t fields[] = {
        rev, sz(type), title.Stamp(), sz(tool_name), sz(id), sz(call_id), sz(artifact_ref),
        content.Stamp(), sz(stage), reason.Stamp(),
        uint64_t{is_error} | uint64_t{streaming} << 1 | uint64_t{pending} << 2 |
            uint64_t{running} << 3 | uint64_t{expand_set} << 4 | uint64_t{expanded} << 5 |
            uint64_t{tool_call.has_value()} << 6 | uint64_t{tool_res.has_value()} << 7,
        u(duration_ms), u(revealed), std::bit_cast<uint64_t>(percent), u(summary_tokens),
        u(summary_budget), u(token_before), u(token_after), u(timestamp.time_since_epoch().count()),
        tool_call ? sz(tool_call->arguments) : ~uint64_t{0},
        tool_res ? static_cast<uint64_t>(tool_res->content.size()) : ~uint64_t{0}};
    uint64_t a = env_key, b = 0;
    uint64_t w = 0x9e3779b97f4a7c15ULL;
#pragma GCC unroll 32
    for (size_t i = 0; i < std::size(fields); ++i) {
      (i % 2 ? b : a) += fields[i] * w;
      w += 0x6a09e667f3bcc90aULL;  // even step: the weights stay odd and distinct
    }
    VersionMix fp(a);
    fp.Add(b);
    uint64_t f = fp.Value() | 1;  // never 0, the empty memo
    if (version_fp == f) return version_memo;
    version_memo =
        VersionMix(ShapeVersion(env, env_key)).Add(1).Add(rev).Add(content.Stamp()).Value();
    version_fp = f;
    return version_memo;
  }
  VersionMix m(ShapeVersion(env, env_key));
  m.Add(0).Str(content);
  m = VersionMix(HashToolResult(m.Value(), tool_res ? &*tool_res : nullptr));
  // Only tool and compaction cards draw the clock: a streaming answer is not drawn again for it.
  if (!base::IsZeroTime(timestamp) &&
      (IsType(*this, block::kTool) || IsType(*this, block::kCompaction))) {
    // Dividing keeps the version steady between clock steps: ages of 250,000,000 and 299,999,999
    // counts both give 2.
    m.Int((now - timestamp).count() / 100'000'000);
  }
  return m.Value();
}

namespace {
// If two scopes ever share a key, the smaller position is kept and the ids are compared during the
// scan, so the cost is only a longer search.
uint64_t ScopeKey(const standard::TurnID& turn, const standard::CycleID& cycle) {
  return VersionMix().Str(turn.String()).Str(cycle.String()).Value();
}
}  // namespace

uint64_t TimelineBlocks::NewId() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

TimelineBlocks& TimelineBlocks::operator=(const TimelineBlocks& o) {
  if (this != &o) {
    store_ = o.store_;
    Replaced();
  }
  return *this;
}

TimelineBlocks& TimelineBlocks::operator=(TimelineBlocks&& o) noexcept {
  if (this != &o) {
    store_ = std::move(o.store_);
    // The new id makes marks taken on the old contents fail the check in Since, which then reports
    // everything as changed.
    Replaced();
    // The source has lost its blocks too, so its old marks must also stop matching.
    o.Replaced();
  }
  return *this;
}

TimelineBlocks& TimelineBlocks::operator=(std::initializer_list<TimelineBlock> l) {
  store_ = l;
  Replaced();
  return *this;
}

TimelineBlocks::iterator TimelineBlocks::insert(const_iterator at, TimelineBlock b) {
  // Noted before the insertion, which may invalidate the iterator at.
  Note(static_cast<size_t>(at - store_.cbegin()));
  return store_.insert(at, std::move(b));
}

TimelineBlocks::iterator TimelineBlocks::erase(const_iterator from, const_iterator to) {
  Note(static_cast<size_t>(from - store_.cbegin()));
  return store_.erase(from, to);
}

// Records that blocks from i onwards may have changed. Older entries at or behind that position
// are dropped as covered, so writes_ rises in both stamp and position: a write at 7 followed by
// one at 3 leaves only the 3.
void TimelineBlocks::Note(size_t i) {
  const uint64_t from = Position(i);
  ++stamp_;
  while (!writes_.empty() && writes_.back().from >= from) writes_.pop_back();
  writes_.push_back({stamp_, from});
  if (writes_.size() > kWrites) {
    // The two oldest become one: a reader between them looks again at a few more blocks.
    writes_[1].from = writes_[0].from;
    writes_.erase(writes_.begin());
  }
}

void TimelineBlocks::Replaced() {
  id_ = NewId();
  stamp_ = 0;
  front_ = 0;
  writes_.clear();
}

TimelineBlocks::Changes TimelineBlocks::Since(const Mark& m) const {
  Changes c;
  // A mark with another id, or one ahead of this container, says nothing about its history.
  if (m.id != id_ || m.stamp > stamp_ || m.front > front_) {
    c.whole = true;
    return c;
  }
  c.dropped = static_cast<size_t>(front_ - m.front);
  c.from = store_.size();
  for (const Write& w : writes_) {
    if (w.stamp <= m.stamp) continue;
    // Positions count from the first block ever held, so front_ is taken off; a write to a block
    // that has since been dropped becomes 0. As writes_ is sorted, the first entry newer than the
    // mark has the lowest position, and the loop can stop there.
    c.from = std::min<size_t>(c.from, w.from > front_ ? static_cast<size_t>(w.from - front_) : 0);
    break;
  }
  return c;
}

// The block is matched by address, so b must be the stored element and not a copy. If it is not
// found, it is treated as standing at the end.
void TimelineModel::NoteKeys(const TimelineBlock& b) {
  // Writers note blocks near the end: look for it from there.
  const auto& all = blocks.store_;
  size_t at = all.size();
  for (size_t i = all.size(); i-- > 0;) {
    if (&all[i] == &b) {
      at = i;
      break;
    }
  }
  NoteKeysAt(b, at);
}

void TimelineModel::NoteKeysAt(const TimelineBlock& b, size_t at) {
  bool tool = IsType(b, block::kTool);
  // Scoped inserts look for answer, reasoning and tool blocks only.
  if (tool || IsType(b, block::kAssistant) || IsType(b, block::kReasoning)) {
    // Adding removed_ gives a position that outlasts removals at the front: a block noted at 5 is
    // looked for from 2 after three have gone. Insertions and later removals can only leave this
    // start too early, never past the scope's first block.
    const uint64_t from = at + removed_;
    auto [it, added] = scope_from_.emplace(ScopeKey(b.turn_id, b.cycle_id), from);
    if (!added) it->second = std::min(it->second, from);
  }
  if (tool) {
    // A tool block can be found under any of its three ids, so ids set later need another call to
    // NoteKeys.
    for (const std::string* id : {&b.id, &b.call_id, &b.execution_id.String()}) {
      if (!id->empty()) tool_ids_.insert(HashString(*id));
    }
  }
  if (b.tool_res && b.tool_res->presentation) presented_ = true;
  if (b.tool_res) {
    for (const auto& c : b.tool_res->content) {
      if (c.image && c.image->artifact && !c.image->data.empty()) image_bytes_ = true;
    }
  }
}

std::optional<size_t> TimelineModel::ScopeFrom(const standard::TurnID& turn,
                                               const standard::CycleID& cycle) const {
  auto it = scope_from_.find(ScopeKey(turn, cycle));
  if (it == scope_from_.end()) return std::nullopt;
  return it->second > removed_ ? static_cast<size_t>(it->second - removed_) : 0;
}

// Lowers live_from_ to the position of b, found by address. Blocks before live_from_ are skipped
// by searches for pending or running ones, so a block that becomes live again must be noted.
void TimelineModel::NoteLive(const TimelineBlock* b) {
  const auto& all = blocks.store_;
  for (size_t i = all.size(); i-- > 0;) {
    if (&all[i] == b) {
      live_from_ = std::min(live_from_, i);
      return;
    }
  }
}

void TimelineModel::Shifted(size_t at, int delta) {
  // Only a change before live_from_ moves it. With live_from_ at 10, four blocks dropped from the
  // front give 6; with it at 2 the result is held at 0.
  if (at < live_from_) {
    live_from_ = delta < 0 && live_from_ < static_cast<size_t>(-delta)
                     ? 0
                     : static_cast<size_t>(static_cast<int64_t>(live_from_) + delta);
  }
}

void TimelineModel::SettleAll() {
  size_t first_running = blocks.size();
  // The loop writes through store_, so the change is logged here by hand.
  if (LiveFrom() < blocks.size()) blocks.Note(LiveFrom());
  for (size_t i = LiveFrom(); i < blocks.size(); ++i) {
    auto& b = blocks.store_[i];
    b.streaming = false;
    b.pending = false;
    if (b.running && IsType(b, block::kCompaction)) first_running = std::min(first_running, i);
  }
  // A running compaction is still live and becomes the new start; without one, live_from_ moves to
  // the end.
  live_from_ = first_running;
}

TimelineBlock* TimelineModel::RunningCompaction() {
  const auto& all = blocks.store_;
  for (size_t i = all.size(); i-- > LiveFrom();) {
    if (IsType(all[i], block::kCompaction) && all[i].running) return &blocks[i];
  }
  return nullptr;
}

void TimelineModel::AppendBlock(TimelineBlock b) {
  if (blocks.size() >= kMaxTimelineBlocks) {
    // Makes room for exactly one block: a full list drops one from the front.
    size_t n = blocks.size() - (kMaxTimelineBlocks - 1);
    for (size_t i = 0; i < n; ++i) blocks.pop_front();
    Shifted(0, -static_cast<int>(n));
    removed_ += n;
    ++dropped;
  }
  // Comes after the drop, so that size and removed_ agree, and before b is moved from.
  NoteKeysAt(b, blocks.size());
  blocks.push_back(std::move(b));
}

TimelineBlock* TimelineModel::LastBlock() { return blocks.empty() ? nullptr : &blocks.back(); }

// Searches from the end, so the newest block wins when an id occurs twice.
TimelineBlock* TimelineModel::FindByID(std::string_view id) {
  const auto& all = blocks.store_;
  for (size_t i = all.size(); i-- > 0;)
    if (all[i].id == id) return &blocks[i];
  return nullptr;
}

TimelineBlock* TimelineModel::FindPending(std::string_view type, const standard::TurnID& turn,
                                          const standard::CycleID& cycle) {
  const auto& all = blocks.store_;
  for (size_t i = all.size(); i-- > LiveFrom();) {
    const auto& b = all[i];
    if (b.pending && b.type == type && b.turn_id == turn && b.cycle_id == cycle) return &blocks[i];
  }
  return nullptr;
}

void TimelineModel::DropPendingOutsideCycle(const standard::TurnID& turn,
                                            const standard::CycleID& cycle) {
  if (turn.String().empty()) return;
  if (LiveFrom() >= blocks.size()) return;
  // Needed because the blocks below are removed straight from store_, not through erase.
  blocks.Note(LiveFrom());
  auto& all = blocks.store_;
  auto keep_from = all.begin() + static_cast<long>(LiveFrom());
  auto end = std::remove_if(keep_from, all.end(), [&](const TimelineBlock& b) {
    return b.pending && b.turn_id == turn && b.cycle_id != cycle &&
           (IsType(b, block::kTool) || IsType(b, block::kAssistant) ||
            IsType(b, block::kReasoning));
  });
  // Counted before the erase, while the leftover range still exists. live_from_ stays, as nothing
  // before it is removed.
  removed_ += static_cast<uint64_t>(all.end() - end);
  all.erase(end, all.end());
}

// The execution id is tried first, then the call id. tool_ids_ spares a full scan for ids never
// noted; a hit may belong to a block that is gone, so the scan decides.
TimelineBlock* TimelineModel::FindTool(std::string_view call_id, std::string_view execution_id) {
  auto seen = [&](std::string_view id) { return tool_ids_.contains(HashString(id)); };
  const auto& all = blocks.store_;
  if (!execution_id.empty() && seen(execution_id)) {
    for (size_t i = all.size(); i-- > 0;) {
      const auto& b = all[i];
      if (IsType(b, block::kTool) &&
          (b.execution_id.String() == execution_id || b.id == execution_id)) {
        return &blocks[i];
      }
    }
  }
  if (!call_id.empty() && seen(call_id)) {
    for (size_t i = all.size(); i-- > 0;) {
      const auto& b = all[i];
      if (!IsType(b, block::kTool)) continue;
      // A block with an execution id was already refused above. Looking for call c1 with execution
      // e2 thus passes over a c1 block of e1, but accepts one that has no execution id yet.
      if (!execution_id.empty() && !b.execution_id.String().empty()) continue;
      if (b.call_id == call_id || b.id == call_id) return &blocks[i];
    }
  }
  return nullptr;
}

// Removed positions and the scope and tool shortcuts must be reset together with the blocks, since
// they describe the old ones.
void TimelineModel::Clear() {
  blocks.clear();
  dropped = 0;
  live_from_ = 0;
  presented_ = false;
  image_bytes_ = false;
  tool_ids_.clear();
  scope_from_.clear();
  removed_ = 0;
}

void TimelineModel::RemoveBlock(const TimelineBlock* b) {
  const auto& all = blocks.store_;
  for (size_t i = all.size(); i-- > 0;) {
    if (&all[i] == b) {
      // Erasing ends the life of what b points to, so the pointer must not be used after this
      // call.
      blocks.erase(all.begin() + static_cast<long>(i));
      Shifted(i, -1);
      ++removed_;
      return;
    }
  }
}

// Places b before the first block of the scope that has one of the given types, or at the end when
// there is none. ScopeFrom gives only an early enough start, so both ids are still compared for
// each block.
void TimelineModel::InsertBeforeScopeType(const standard::TurnID& turn,
                                          const standard::CycleID& cycle,
                                          std::span<const std::string_view> types,
                                          TimelineBlock b) {
  if (auto from = ScopeFrom(turn, cycle)) {
    const auto& all = blocks.store_;
    for (size_t i = *from; i < all.size(); ++i) {
      const auto& it = all[i];
      if (it.turn_id == turn && it.cycle_id == cycle &&
          std::find(types.begin(), types.end(), std::string_view(it.type)) != types.end()) {
        // Read before b is moved into the list.
        bool live = b.pending || b.streaming || b.running;
        NoteKeysAt(b, i);
        blocks.insert(all.begin() + static_cast<long>(i), std::move(b));
        Shifted(i, 1);
        // Must follow Shifted: with live_from_ at 4, inserting at 2 first moves it to 5, and a
        // live block then pulls it down to 2.
        if (live) live_from_ = std::min(live_from_, i);
        return;
      }
    }
  }
  AppendBlock(std::move(b));
}

}  // namespace oru::ui::tui
