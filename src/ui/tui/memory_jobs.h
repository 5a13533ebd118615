// The memory command's background work and the stop and detail loads of background processes,
// through services the control-plane facade offers on the settings service.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "foundation/standard/ids.h"

namespace oru::ui::tui {

// MemoryResultText prints these fields in order, one line per record.
struct MemoryRecord {
  std::string source_id;
  std::string tier;  // claim tier; empty for a raw record
  std::string text;
};

// The model finds this interface by dynamic_cast from its settings pointer, so the object behind
// that pointer must implement it too.
class MemorySearchService {
 public:
  virtual ~MemorySearchService() = default;
  virtual base::Result<std::vector<MemoryRecord>> SearchMemory(const base::Context& ctx,
                                                               const std::string& query,
                                                               int limit) = 0;
};

class MemoryAdminService {
 public:
  virtual ~MemoryAdminService() = default;
  virtual base::Result<void> ClearMemory(const base::Context& ctx) = 0;
  // On success the returned string becomes the notice shown to the user as it stands.
  virtual base::Result<std::string> ForgetMemoryClaim(const base::Context& ctx,
                                                      const std::string& claim_id) = 0;
};

// Filled by position in places, as in JobDetail{id, "running"}, so reordering the fields would
// silently change their meaning.
struct JobDetail {
  std::string id, status;
  int pid = 0;
  std::string command, cwd;
  std::string started, ended;
  // Unset is distinct from 0, which is itself a valid exit code.
  std::optional<int> exit_code;
  std::string output;
};

class ProcessControlService {
 public:
  virtual ~ProcessControlService() = default;
  virtual base::Result<void> KillProcess(const base::Context& ctx,
                                         const foundation::standard::SessionID& session,
                                         const std::string& id) = 0;
  virtual base::Result<JobDetail> ProcessDetail(const base::Context& ctx,
                                                const foundation::standard::SessionID& session,
                                                const std::string& id) = 0;
};

// Shared by search, forget and clear. Search fills records, the other two fill notice, and a set
// err takes precedence over both.
struct MemoryMsg {
  std::string query;
  std::vector<MemoryRecord> records;
  std::string notice;
  std::optional<base::Error> err;
};
// An empty err means the service accepted the stop request.
struct ProcessKillMsg {
  std::string id;
  std::optional<base::Error> err;
};
// When err is set, detail is default-constructed and carries no information, so test err first.
struct ProcessDetailMsg {
  std::string id;
  JobDetail detail;
  std::optional<base::Error> err;
};

// The system line a memory answer shows.
std::string MemoryResultText(const MemoryMsg& m);

}  // namespace oru::ui::tui
