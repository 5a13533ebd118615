// Program-wide identifier types and the small reference records built from them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/gofmt.h"
#include "base/time.h"
#include "foundation/standard/typed_string.h"

namespace oru::foundation::standard {

// Instants in every record of this package; the zero value is base::ZeroTime().
using Time = base::TimePoint;

using SessionID = TypedString<struct SessionIDTag>;
using BranchID = TypedString<struct BranchIDTag>;
using NodeID = TypedString<struct NodeIDTag>;
using TurnID = TypedString<struct TurnIDTag>;
using CycleID = TypedString<struct CycleIDTag>;
using RequestID = TypedString<struct RequestIDTag>;
using MessageID = TypedString<struct MessageIDTag>;
using EventID = TypedString<struct EventIDTag>;
using CommandID = TypedString<struct CommandIDTag>;
using ApprovalID = TypedString<struct ApprovalIDTag>;
using ArtifactID = TypedString<struct ArtifactIDTag>;
using ToolExecutionID = TypedString<struct ToolExecutionIDTag>;
using CompactionID = TypedString<struct CompactionIDTag>;
using GoalID = TypedString<struct GoalIDTag>;
using ProjectID = TypedString<struct ProjectIDTag>;
using TaskID = TypedString<struct TaskIDTag>;
using ToolID = TypedString<struct ToolIDTag>;
using SkillID = TypedString<struct SkillIDTag>;
using MemoryID = TypedString<struct MemoryIDTag>;
using ProviderID = TypedString<struct ProviderIDTag>;
using ModelID = TypedString<struct ModelIDTag>;
using ProtocolID = TypedString<struct ProtocolIDTag>;

// The branch every new session starts with (id and name).
inline constexpr std::string_view kMainBranch = "main";

// A workspace named by the registry's row id (0 is the default workspace) and its directory.
struct WorkspaceRef {
  int64_t id = 0;
  std::string path;

  bool Empty() const { return id == 0 && path.empty(); }
  bool operator==(const WorkspaceRef&) const = default;
};

// The workspace a session runs in, as the runtime carries it; never serialised.
struct WorkspaceScope {
  int64_t workspace_id = 0;
  std::string root;

  bool Valid() const { return !root.empty(); }
  const std::string& WorkingDir() const { return root; }
  bool operator==(const WorkspaceScope&) const = default;
};

// A workspace as the registry returns it.
struct Workspace {
  int64_t id = 0;
  std::string path;
  std::string title;
  std::string status;  // "active", or "deleting" while its sessions are removed
  Time created_at = base::ZeroTime();
  Time updated_at = base::ZeroTime();
  bool collapsed = false;
  std::string execution_preset;
  std::string branch;
  std::string config_path;
  bool has_config = false;
  bool missing = false;
  std::vector<std::string> session_ids;

  bool operator==(const Workspace&) const = default;
};

struct BranchRef {
  BranchID id;
  std::string name;
  NodeID head;
  NodeID created_from;
  Time created_at = base::ZeroTime();

  bool operator==(const BranchRef&) const = default;
};

struct Goal;

// A goal as it was read, for optimistic concurrency.
struct GoalRef {
  GoalID id;
  uint64_t revision = 0;

  // True when the goal is present and has this id and revision.
  bool Matches(const Goal* goal) const;
  bool operator==(const GoalRef&) const = default;
};

struct ArtifactRef {
  ArtifactID id;
  std::string media_type;
  int64_t size = 0;
  std::string sha256;
  std::string name;
  std::string path;

  bool operator==(const ArtifactRef&) const = default;
};

// The project id a directory had before workspaces were numbered: base name, "-", and the
// first 8 hex digits of the SHA-256 of the cleaned, absolute, link-resolved path.
ProjectID LegacyProjectIDForPath(std::string_view dir);

void to_json(nlohmann::json& j, const WorkspaceRef& v);
void from_json(const nlohmann::json& j, WorkspaceRef& v);
void to_json(nlohmann::json& j, const Workspace& v);
void from_json(const nlohmann::json& j, Workspace& v);
void to_json(nlohmann::json& j, const BranchRef& v);
void from_json(const nlohmann::json& j, BranchRef& v);
void to_json(nlohmann::json& j, const GoalRef& v);
void from_json(const nlohmann::json& j, GoalRef& v);
void to_json(nlohmann::json& j, const ArtifactRef& v);
void from_json(const nlohmann::json& j, ArtifactRef& v);

}  // namespace oru::foundation::standard
