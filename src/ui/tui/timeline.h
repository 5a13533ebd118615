// The transcript of the terminal UI: an ordered list of blocks, oldest first. The event adapter
// writes it; the screen reads it and keeps its per-block caches in it.
#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <optional>
#include <ranges>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cow.h"
#include "base/time.h"
#include "foundation/standard/ids.h"
#include "foundation/standard/model_request.h"
#include "foundation/standard/tool.h"

namespace oru::ui::tui::markdown {
class Streaming;
}

namespace oru::ui::tui {

namespace standard = foundation::standard;

namespace block {
inline constexpr std::string_view kUser = "user";
inline constexpr std::string_view kAssistant = "assistant";
inline constexpr std::string_view kReasoning = "reasoning";
inline constexpr std::string_view kTool = "tool";
inline constexpr std::string_view kSystem = "system";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kFollowup = "followup";
inline constexpr std::string_view kSteering = "steering";
inline constexpr std::string_view kCompaction = "compaction";
inline constexpr std::string_view kTurnSummary = "turn_summary";
}  // namespace block

inline constexpr size_t kMaxTimelineBlocks = 10000;

// The last drawing of one block, keyed by the block's version: its screen rows (the block's text
// is the rows, each ended by "\n"). The rows are kept end to end in one string, so ten thousand
// blocks do not pay a string and an allocation per row.
struct BlockRenderCache {
  uint64_t key = 0;
  bool valid = false;
  std::string rows;
  std::vector<uint32_t> ends;  // where each row ends in rows
  int height = 0;
  int renders = 0;

  void SetLines(const std::vector<std::string>& lines) {
    rows.clear();
    ends.clear();
    size_t n = 0;
    for (const auto& l : lines) n += l.size();
    rows.reserve(n);
    ends.reserve(lines.size());
    for (const auto& l : lines) {
      rows += l;
      ends.push_back(static_cast<uint32_t>(rows.size()));
    }
  }
  size_t LineCount() const { return ends.size(); }
  std::string_view Line(size_t i) const {
    size_t from = i ? ends[i - 1] : 0;
    return std::string_view(rows).substr(from, ends[i] - from);
  }
};

// What a block's drawing depends on besides the block itself.
struct RenderEnv {
  int width = 0;
  std::string theme = "dark";
  bool dark = true;
  bool show_images = false;
  bool tool_expanded = false;
  bool show_reasoning = true;
  bool hide_thinking = false;
  bool timestamps = false;
  std::string working_directory;
  int image_protocol = 0;  // an ImageProtocol: how the terminal draws images

  // The fields above mixed once, so that a block's version does not hash them again.
  uint64_t Key() const;
};

// A block's text with a stamp that changes on every write: a version can tell a rewrite of
// the same length without reading the text. Equal stamps mean equal texts: copies carry the
// stamp along with the text, and every write takes a stamp never used before.
class BlockText {
 public:
  BlockText() = default;
  BlockText(std::string s) : s_(std::move(s)), stamp_(NextStamp()) {}  // NOLINT
  BlockText(std::string_view s) : BlockText(std::string(s)) {}        // NOLINT
  BlockText(const char* s) : BlockText(std::string(s)) {}             // NOLINT
  BlockText(const BlockText&) = default;
  BlockText(BlockText&& o) noexcept : s_(std::move(o.s_)), stamp_(std::exchange(o.stamp_, 0)) {
    o.s_.clear();
  }
  BlockText& operator=(const BlockText&) = default;
  BlockText& operator=(BlockText&& o) noexcept {
    if (this != &o) {
      s_ = std::move(o.s_);
      stamp_ = std::exchange(o.stamp_, 0);
      o.s_.clear();
    }
    return *this;
  }
  BlockText& operator=(std::string s) {
    s_ = std::move(s);
    stamp_ = NextStamp();
    return *this;
  }
  BlockText& operator=(std::string_view s) { return *this = std::string(s); }
  BlockText& operator=(const char* s) { return *this = std::string(s); }
  BlockText& operator+=(std::string_view s) {
    s_ += s;
    stamp_ = NextStamp();
    return *this;
  }
  void clear() { *this = std::string(); }
  // Changes the text in place.
  template <typename F>
  void Edit(F&& change) {
    change(s_);
    stamp_ = NextStamp();
  }

  const std::string& str() const { return s_; }
  operator const std::string&() const { return s_; }  // NOLINT
  operator std::string_view() const { return s_; }    // NOLINT
  size_t size() const { return s_.size(); }
  bool empty() const { return s_.empty(); }
  const char* data() const { return s_.data(); }
  const char* c_str() const { return s_.c_str(); }
  char back() const { return s_.back(); }
  std::string::const_iterator begin() const { return s_.begin(); }
  std::string::const_iterator end() const { return s_.end(); }
  std::string substr(size_t pos, size_t n = std::string::npos) const { return s_.substr(pos, n); }
  size_t find(std::string_view x, size_t pos = 0) const { return s_.find(x, pos); }
  size_t find(char c, size_t pos = 0) const { return s_.find(c, pos); }
  bool starts_with(std::string_view x) const { return s_.starts_with(x); }
  bool ends_with(std::string_view x) const { return s_.ends_with(x); }
  friend bool operator==(const BlockText& a, std::string_view b) { return a.s_ == b; }
  friend std::string operator+(const BlockText& a, std::string_view b) {
    return a.s_ + std::string(b);
  }
  friend std::string operator+(std::string_view a, const BlockText& b) {
    return std::string(a) + b.s_;
  }
  friend std::ostream& operator<<(std::ostream& os, const BlockText& t);
  // 0 for a text never written.
  uint64_t Stamp() const { return stamp_; }

 private:
  static uint64_t NextStamp();
  std::string s_;
  uint64_t stamp_ = 0;
};

struct TimelineBlock {
  // What a finished block's version reads comes first, so that a frame checking the whole
  // transcript touches few cache lines per block.
  standard::Time timestamp = base::ZeroTime();
  // Held on the heap and shared by copies: blocks stay small, so a frame reads the whole
  // transcript's versions quickly.
  base::Cow<standard::ToolResult> tool_res;
  std::string id;
  std::string type;
  BlockText title;
  BlockText content;
  std::string tool_name;
  std::string call_id;
  std::string artifact_ref;
  std::string stage;
  BlockText reason;
  uint64_t rev = 0;
  // The version of a finished block, kept with a fingerprint of the block's inline fields, the
  // stamps of its texts and rev.
  mutable uint64_t version_fp = 0;
  mutable uint64_t version_memo = 0;
  bool running = false;  // compaction card in progress
  bool is_error = false;
  bool streaming = false;
  bool pending = false;
  bool expand_set = false;
  bool expanded = false;
  bool guided = false;
  bool render_streaming = false;
  int64_t duration_ms = 0;
  int64_t token_before = 0;
  int64_t token_after = 0;
  int64_t revealed = 0;  // bytes of content revealed while streaming
  int64_t summary_tokens = 0;
  int64_t summary_budget = 0;
  double percent = 0;
  std::optional<standard::ToolCallEvent> tool_call;
  standard::TurnID turn_id;
  standard::CycleID cycle_id;
  standard::MessageID message_id;
  standard::ToolExecutionID execution_id;
  std::string rendered;      // last Markdown output
  // The text `rendered` was made from, as its length and seeded hash: a copy would double the
  // memory of a long transcript.
  size_t render_input_size = 0;
  uint64_t render_input_hash = 0;
  standard::Time started_at = base::ZeroTime();
  int render_width = 0;
  std::string render_theme;
  // Present only while the block streams.
  std::shared_ptr<markdown::Streaming> md_stream;
  BlockRenderCache render;
  // Numbered from 1 when this program shows the block on its own (an error, a note) rather
  // than from the session's events: a history read asked for before it must not wipe it.
  uint64_t local_seq = 0;

  // The leading bytes holding every field a finished block's version reads.
  static constexpr size_t kVersionBytes = 512;

  void Touch() { ++rev; }
  // The revealed part of a streaming assistant or reasoning block, else the whole content.
  std::string_view DisplayContent() const;
  // Sets the duration from the time stamp once; a finished block never shows 0 ms.
  void FinishTiming(standard::Time now);
  bool Finished() const;
  uint64_t ShapeVersion(const RenderEnv& env) const;
  uint64_t Version(const RenderEnv& env, standard::Time now) const;
  // The same with the environment's key computed once by the caller.
  uint64_t ShapeVersion(const RenderEnv& env, uint64_t env_key) const;
  uint64_t Version(const RenderEnv& env, uint64_t env_key, standard::Time now) const;
};

// The blocks of a transcript, oldest first. Every way of reaching a block to write it (a
// non-const index, front(), back() or iterator, an insert or erase) notes its position, so that
// a frame checks again only the blocks written since it last looked, not the whole transcript.
// Reading through a const reference notes nothing.
class TimelineBlocks {
 public:
  using Store = std::deque<TimelineBlock>;
  using value_type = TimelineBlock;
  using iterator = Store::iterator;
  using const_iterator = Store::const_iterator;
  using reverse_iterator = Store::reverse_iterator;
  using const_reverse_iterator = Store::const_reverse_iterator;

  TimelineBlocks() = default;
  TimelineBlocks(const TimelineBlocks& o) : store_(o.store_) {}
  TimelineBlocks(TimelineBlocks&& o) noexcept : store_(std::move(o.store_)) { o.Replaced(); }
  TimelineBlocks& operator=(const TimelineBlocks& o);
  TimelineBlocks& operator=(TimelineBlocks&& o) noexcept;
  TimelineBlocks& operator=(std::initializer_list<TimelineBlock> l);

  size_t size() const { return store_.size(); }
  bool empty() const { return store_.empty(); }
  const TimelineBlock& operator[](size_t i) const { return store_[i]; }
  TimelineBlock& operator[](size_t i) {
    Note(i);
    return store_[i];
  }
  const TimelineBlock& front() const { return store_.front(); }
  const TimelineBlock& back() const { return store_.back(); }
  TimelineBlock& front() { return (*this)[0]; }
  TimelineBlock& back() { return (*this)[store_.size() - 1]; }
  const_iterator begin() const { return store_.begin(); }
  const_iterator end() const { return store_.end(); }
  const_reverse_iterator rbegin() const { return store_.rbegin(); }
  const_reverse_iterator rend() const { return store_.rend(); }
  iterator begin() { return Note(0), store_.begin(); }
  iterator end() { return Note(0), store_.end(); }
  reverse_iterator rbegin() { return Note(0), store_.rbegin(); }
  reverse_iterator rend() { return Note(0), store_.rend(); }

  void push_back(TimelineBlock b) {
    Note(store_.size());
    store_.push_back(std::move(b));
  }
  void pop_front() {
    store_.pop_front();
    ++front_;
  }
  iterator insert(const_iterator at, TimelineBlock b);
  iterator erase(const_iterator at) { return erase(at, at + 1); }
  iterator erase(const_iterator from, const_iterator to);
  void clear() {
    store_.clear();
    Replaced();
  }

  // The block at i, to fill its drawing caches (render, rendered, md_stream and the render_
  // fields) and nothing else: nothing is noted.
  TimelineBlock& ForCaches(size_t i) { return store_[i]; }

  // Where a reader stands after looking at every block.
  struct Mark {
    uint64_t id = 0;
    uint64_t stamp = 0;
    uint64_t front = 0;
  };
  Mark Look() const { return {id_, stamp_, front_}; }
  // What changed since a mark: the blocks taken off the front, and the first index (of the
  // blocks as they are now) that may have been written or moved; nothing is known of blocks
  // replaced as a whole, or of a mark of other blocks.
  struct Changes {
    bool whole = false;
    size_t dropped = 0;
    size_t from = 0;
  };
  Changes Since(const Mark& m) const;
  // A block's position counted from the first block these blocks ever held: it stays with the
  // block while older ones are taken off the front.
  uint64_t Position(size_t i) const { return front_ + i; }

 private:
  friend class TimelineModel;
  struct Write {
    uint64_t stamp;
    uint64_t from;  // a Position
  };
  static constexpr size_t kWrites = 8;
  static uint64_t NewId();
  void Note(size_t i);
  void Replaced();

  Store store_;
  uint64_t id_ = NewId();
  uint64_t stamp_ = 0;
  uint64_t front_ = 0;
  // Positions from which blocks were written, oldest first, both rising: a reader's first
  // written block is the first entry after its stamp.
  std::vector<Write> writes_;
};

// Writers that make an existing block pending or streaming again call NoteLive, and those that
// give a tool block new ids or move a block to another turn or cycle call NoteKeys: the finds
// below skip the settled front of the transcript and ids never seen, so that a long transcript
// costs them nothing.
class TimelineModel {
 public:
  TimelineBlocks blocks;
  uint64_t dropped = 0;  // appends that trimmed the oldest block

  // At the cap the oldest block goes and dropped grows by one.
  void AppendBlock(TimelineBlock b);
  TimelineBlock* LastBlock();
  TimelineBlock* FindByID(std::string_view id);
  TimelineBlock* FindPending(std::string_view type, const standard::TurnID& turn,
                             const standard::CycleID& cycle);
  // Provisional output of other cycles of this turn that was never committed.
  void DropPendingOutsideCycle(const standard::TurnID& turn, const standard::CycleID& cycle);
  // An execution id always wins; a call id finds only a block no other execution claimed.
  TimelineBlock* FindTool(std::string_view call_id, std::string_view execution_id);
  void Clear();
  void RemoveBlock(const TimelineBlock* b);
  // Inserts before the first block of the turn and cycle whose type is listed (answer,
  // reasoning or tool types), else appends.
  void InsertBeforeScopeType(const standard::TurnID& turn, const standard::CycleID& cycle,
                             std::span<const std::string_view> types, TimelineBlock b);
  size_t Size() const { return blocks.size(); }

  void NoteLive(const TimelineBlock* b);
  void NoteKeys(const TimelineBlock& b);
  // Every block pending, streaming or running lies at or after this index.
  size_t LiveFrom() const { return std::min(live_from_, blocks.size()); }
  auto LiveBlocks() {
    if (LiveFrom() < blocks.size()) blocks.Note(LiveFrom());
    return std::ranges::subrange(blocks.store_.begin() + static_cast<long>(LiveFrom()),
                                 blocks.store_.end());
  }
  auto LiveBlocks() const {
    return std::ranges::subrange(blocks.begin() + static_cast<long>(LiveFrom()), blocks.end());
  }
  // Clears streaming and pending on every block.
  void SettleAll();
  // The newest compaction block still running.
  TimelineBlock* RunningCompaction();
  // False when no tool result with a presentation was ever stored.
  bool MayHavePresentation() const { return presented_; }
  void NotePresentation() { presented_ = true; }
  // False when no finished block can hold image bytes that an artifact keeps: writers that store
  // such bytes outside NoteKeys call NoteImageBytes.
  bool MayHoldImageBytes() const { return image_bytes_; }
  void NoteImageBytes(bool held = true) { image_bytes_ = held; }

 private:
  void Shifted(size_t at, int delta);
  // NoteKeys for a block that is at index `at`, or will be once added.
  void NoteKeysAt(const TimelineBlock& b, size_t at);
  // Where the first answer, reasoning or tool block of the scope may start: no such block lies
  // before it.
  std::optional<size_t> ScopeFrom(const standard::TurnID& turn,
                                  const standard::CycleID& cycle) const;

  size_t live_from_ = 0;
  bool presented_ = false;
  bool image_bytes_ = false;
  // Hashes only: a collision costs a scan, never a wrong answer.
  std::unordered_set<uint64_t> tool_ids_;
  // Per scope, the index of its first block when noted plus the blocks removed until then: less
  // the blocks removed since, it stays at or before the scope's first block.
  std::unordered_map<uint64_t, uint64_t> scope_from_;
  uint64_t removed_ = 0;
};

// The running 64-bit version mix; strings enter through a per-process seeded hash.
class VersionMix {
 public:
  explicit VersionMix(uint64_t start = 0) : h_(start) {}
  VersionMix& Add(uint64_t v) {
    h_ ^= v + 0x9e3779b97f4a7c15ULL + (h_ << 6) + (h_ >> 2);
    return *this;
  }
  VersionMix& Str(std::string_view s);
  VersionMix& Bool(bool b) { return Add(b ? 1 : 0); }
  VersionMix& Int(int64_t v) { return Add(static_cast<uint64_t>(v)); }
  uint64_t Value() const { return h_; }

 private:
  uint64_t h_;
};
uint64_t HashString(std::string_view s);

uint64_t HashToolResultShape(uint64_t h, const standard::ToolResult* r);
uint64_t HashToolResult(uint64_t h, const standard::ToolResult* r);
uint64_t HashPresentationShape(uint64_t h, const standard::Presentation* p);
uint64_t HashPresentation(uint64_t h, const standard::Presentation* p);

}  // namespace oru::ui::tui
