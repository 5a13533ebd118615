// The sandbox's own record of what it left on disk for which oru process: the deny roots whose
// placeholders it made. Bookkeeping only; withdrawing a record changes nothing on disk.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/time.h"

namespace oru::platform::sandbox {

struct GrantRecord {
  std::vector<std::string> paths;
  int64_t holder_pid = 0;
  base::TimePoint stamped;
  std::string kind;  // "grant", "deny"
};

class GrantLedger {
 public:
  explicit GrantLedger(std::string path);
  void Record(const std::string& kind, std::vector<std::string> paths, int64_t holder_pid);
  void Reclaim(int64_t holder_pid);
  std::vector<GrantRecord> Records() const;
  const std::string& Path() const { return path_; }

 private:
  void saveLocked();
  std::string path_;
  mutable std::mutex mu_;
  std::vector<GrantRecord> records_;
};

// "sandbox" under ORU_HOME, else under ~/.oru; empty when neither is known.
std::string SandboxStateDir();
// The process's ledger, opened on first use; null without a state folder.
std::shared_ptr<GrantLedger> GrantLedgerForSession();

}  // namespace oru::platform::sandbox
