// The RPC server's view of its bound session: entries projected from the stored events, the
// conversation of the active branch, the state the translator reports, and shell records.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "foundation/standard/envelope.h"
#include "foundation/standard/session.h"
#include "wire/piwire/translator.h"
#include "wire/rpc/bash.h"

namespace oru::wire::rpc {

// What the view needs of the open session handle.
class SessionSource {
 public:
  virtual ~SessionSource() = default;
  virtual base::Result<void> VisitEventsAfter(
      const base::Context& ctx, uint64_t seq,
      const std::function<base::Result<void>(const standard::EventEnvelope&)>& visit) = 0;
  virtual standard::SessionState State() = 0;
  virtual standard::BranchRef ActiveBranch() = 0;
  virtual base::Result<standard::EventEnvelope> AppendCommittedEvent(
      const base::Context& ctx, standard::EventEnvelope event) = 0;
  virtual standard::RuntimeProjection RuntimeProjection() = 0;
  // Appends a durable "session_renamed" event.
  virtual base::Result<void> Rename(const base::Context& ctx, std::string_view name) = 0;
};

class SessionView : public piwire::SessionCoordinator, public BashRecorder {
 public:
  SessionView(standard::SessionID id, std::shared_ptr<SessionSource> source);

  const standard::SessionID& ID() const { return id_; }
  SessionSource& Source() { return *source_; }

  base::Result<void> RebuildEntries(const base::Context& ctx);

  std::vector<standard::Node> VisibleChain();
  // The newest assistant text of the active branch, none when there is none.
  std::optional<std::string> LastAssistantText();
  std::vector<piwire::AgentMessage> Messages();
  int64_t MessageCount();
  std::vector<piwire::ForkMessage> ForkMessages();
  struct Entries {
    std::vector<piwire::SessionEntry> entries;
    std::optional<std::string> leaf_id;
  };
  // Entries after the one with id since (all when empty); "Entry not found: <id>" otherwise.
  base::Result<Entries> EntriesFor(const std::string& since);
  struct Tree {
    std::vector<piwire::SessionTreeNode> roots;
    std::optional<std::string> leaf_id;
  };
  Tree EntryTree();

  // SessionCoordinator
  std::string CompactionReason() override;
  standard::Model CurrentModel() override;
  std::optional<piwire::SessionEntry> ProjectEntry(const standard::EventEnvelope& env) override;
  standard::RuntimeProjection RuntimeProjection() override;
  void SetCompacting(bool compacting) override;
  void SetStreaming(bool streaming) override;
  void TrackModel(const standard::Model& model) override;
  bool IsStreaming();
  bool IsCompacting();
  void SetCompactionReason(std::string reason);
  std::pair<standard::Model, bool> CurrentModelSnapshot();

  // BashRecorder
  base::Result<void> RecordBash(const piwire::BashExecutionMeta& meta,
                                const std::string& output) override;

 private:
  struct Entry {
    std::string id;
    uint64_t seq = 0;
    piwire::SessionEntry entry;
  };
  std::optional<piwire::SessionEntry> AppendEntryLocked(const standard::EventEnvelope& env);
  std::optional<std::string> LastMessageEntryIDLocked() const;
  std::optional<std::string> LeafID();

  standard::SessionID id_;
  std::shared_ptr<SessionSource> source_;
  std::mutex mu_;
  std::vector<Entry> entries_;
  std::map<std::string, size_t> entry_idx_;
  standard::Model model_;
  bool has_model_ = false;
  bool streaming_ = false;
  bool compacting_ = false;
  std::string compaction_reason_;
};

// A node as the pi protocol shows it; assistant replies carry the tracked model when there is one.
std::optional<piwire::AgentMessage> PiMessageFromNode(const standard::Node& node,
                                                      const standard::Model& model, bool has_model);

}  // namespace oru::wire::rpc
