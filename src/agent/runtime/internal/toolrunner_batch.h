// One batch of tool calls: added in the model's order, authorised one at a time, run in
// parallel, answered exactly once each.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/runtime/toolrunner.h"

namespace oru::agent::runtime {

class batchRun : public std::enable_shared_from_this<batchRun> {
 public:
  batchRun(std::shared_ptr<ToolRunnerImpl> runner, base::Context ctx, base::Context runCtx,
           st::RequestID request, st::TurnSnapshot turn, st::CycleSnapshot cycle);

  int add(const std::string& id, const std::string& name, const base::RawJson& arguments,
          int modelIndex);
  // True: stop authorising and end the turn with haltReason.
  base::Result<bool> authorize(int index);
  void launch(int index);
  base::Result<ToolBatchOutcome> finish(const std::vector<st::ToolCallContent>& calls,
                                        const std::string& notRunText);
  std::vector<int> authorizedIndices() const { return authorized_; }
  const std::string& haltReason() const { return haltReason_; }
  void recordFirstError(const base::Error& err);
  // Waits for the launched calls, at most 3 s once the run context has ended.
  void waitRunning() { wait(); }
  int size() const { return static_cast<int>(calls_.size()); }

 private:
  struct refusal {
    int index;
    st::ToolResult result;
    std::string reason;
  };
  base::Result<void> refuse(int index, std::string_view text, const std::string& reason);
  void wait();

  std::shared_ptr<ToolRunnerImpl> runner_;
  base::Context ctx_;
  base::Context runCtx_;
  st::RequestID request_;
  st::TurnSnapshot turn_;
  st::CycleSnapshot cycle_;

  std::vector<st::ToolCallContent> calls_;
  std::vector<st::ToolExecutionID> executionIDs_;
  std::map<int, st::ExecutionPolicySnapshot> policies_;
  std::vector<bool> callApproved_;
  std::map<int, std::string> hookContexts_;
  std::vector<int> authorized_;
  std::string haltReason_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<st::ToolResult>> results_;
  std::map<int, bool> cancelled_;
  std::map<int, bool> started_;
  std::optional<base::Error> firstErr_;
  int running_ = 0;
  int slots_ = -1;  // free execution slots; -1: no limit
};

}  // namespace oru::agent::runtime
