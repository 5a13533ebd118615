// Compactions (a stretch of older nodes replaced by a summary and a structured digest), the
// progress of a running compaction, a long task's progress note and the summary checkpoint of
// a conversation up to a node.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "foundation/standard/ids.h"
#include "foundation/standard/usage.h"

namespace oru::foundation::standard {

// Mode of a summary the emergency fallback produced; reason of one the user asked for.
inline constexpr std::string_view kCompactionModeEmergency = "emergency";
inline constexpr std::string_view kCompactionReasonManual = "manual";

// Which revision of a skill's text was loaded into the conversation.
struct LoadedSkillRef {
  SkillID id;
  uint64_t revision = 0;
  std::string content_hash;

  bool operator==(const LoadedSkillRef&) const = default;
};

// The structured digest of the state of the work at a compaction.
struct CompactedState {
  std::vector<std::string> objective;
  std::vector<std::string> constraints;
  std::vector<std::string> decisions;
  std::vector<std::string> completed;
  std::vector<std::string> current_state;
  std::vector<std::string> modified_files;
  std::vector<std::string> important_results;
  std::vector<std::string> open_tasks;
  std::vector<std::string> errors;
  std::vector<MemoryID> memory_refs;
  std::vector<LoadedSkillRef> loaded_skills;
  std::vector<std::string> important_ids;
  std::string narrative_summary;

  bool operator==(const CompactedState&) const = default;
};

struct Compaction {
  CompactionID id;  // "cmp_" + 16 hex digits
  SessionID session_id;
  BranchID branch_id;
  NodeID from;               // first node covered
  NodeID through;            // last node covered
  std::vector<NodeID> keep;  // nodes inside the stretch kept verbatim
  std::string summary;
  CompactedState state;
  int64_t token_before = 0;
  int64_t token_after = 0;
  std::string model;
  std::string mode;
  std::string reason;
  std::optional<Usage> usage;  // of the summarising call
  Time created_at = base::ZeroTime();

  Compaction Clone() const { return *this; }
  bool operator==(const Compaction&) const = default;
};

using CompactionProgressStage = TypedString<struct CompactionProgressStageTag>;
inline constexpr CompactionProgressStage::Literal kCompactionSelecting{"selecting"};
inline constexpr CompactionProgressStage::Literal kCompactionSummarizing{"summarizing"};
inline constexpr CompactionProgressStage::Literal kCompactionBuilding{"building"};
inline constexpr CompactionProgressStage::Literal kCompactionPersisting{"persisting"};
inline constexpr CompactionProgressStage::Literal kCompactionDone{"done"};

struct CompactionProgress {
  CompactionProgressStage stage;
  double percent = 0;
  int64_t token_before = 0;
  int64_t summary_tokens = 0;  // written so far
  int64_t summary_budget = 0;
  std::string reason;
  std::string model;
  int64_t elapsed_ms = 0;

  bool operator==(const CompactionProgress&) const = default;
};

// The agent's flat progress note on a long task.
struct TaskProgress {
  std::string current;
  std::vector<std::string> problems;
  Time updated_at = base::ZeroTime();
  std::string goal;
  std::vector<std::string> completed;
  std::vector<std::string> pending;

  TaskProgress Clone() const { return *this; }
  bool operator==(const TaskProgress&) const = default;
};

// The summary of the conversation up to a node.
struct ContextCheckpoint {
  std::string summary;
  NodeID through_node;
  Time created_at = base::ZeroTime();

  bool operator==(const ContextCheckpoint&) const = default;
};

void to_json(nlohmann::json& j, const LoadedSkillRef& v);
void from_json(const nlohmann::json& j, LoadedSkillRef& v);
void to_json(nlohmann::json& j, const CompactedState& v);
void from_json(const nlohmann::json& j, CompactedState& v);
void to_json(nlohmann::json& j, const Compaction& v);
void from_json(const nlohmann::json& j, Compaction& v);
void to_json(nlohmann::json& j, const CompactionProgress& v);
void from_json(const nlohmann::json& j, CompactionProgress& v);
void to_json(nlohmann::json& j, const TaskProgress& v);
void from_json(const nlohmann::json& j, TaskProgress& v);
void to_json(nlohmann::json& j, const ContextCheckpoint& v);
void from_json(const nlohmann::json& j, ContextCheckpoint& v);

}  // namespace oru::foundation::standard
