// The sandbox's own record of what it left on disk for which oru process: the deny roots whose
// placeholders it made. Bookkeeping only; withdrawing a record changes nothing on disk.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"

namespace oru::platform::sandbox {

struct GrantRecord {
  std::vector<std::string> paths;
  int64_t holder_pid = 0;
  base::TimePoint stamped;
  std::string kind;  // "grant", "deny"
};

// Records change in memory at once; the file follows on a thread of the ledger's own, so that
// no command waits for the disk before it starts.
class GrantLedger {
 public:
  explicit GrantLedger(std::string path);
  // Writes what is still pending.
  ~GrantLedger();
  GrantLedger(const GrantLedger&) = delete;
  GrantLedger& operator=(const GrantLedger&) = delete;

  void Record(const std::string& kind, std::vector<std::string> paths, int64_t holder_pid);
  void Reclaim(int64_t holder_pid);
  std::vector<GrantRecord> Records() const;
  const std::string& Path() const { return path_; }
  // Returns once the file holds every change made before the call.
  void Flush();

 private:
  void changedLocked();
  void writeLoop();
  void save(const std::string& text);
  std::string path_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<GrantRecord> records_;
  uint64_t changed_ = 0;  // changes made
  uint64_t written_ = 0;  // changes the file holds
  bool stop_ = false;
  std::thread writer_;
};

// "sandbox" under ORU_HOME, else under ~/.oru; empty when neither is known.
std::string SandboxStateDir();
// The process's ledger, opened on first use and never destroyed (what it has not written when
// the process exits is lost: flush it first); null without a state folder.
std::shared_ptr<GrantLedger> GrantLedgerForSession();

}  // namespace oru::platform::sandbox
