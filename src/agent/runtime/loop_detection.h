// Watches the tool calls of a turn's cycles for a model that is stuck: chains of identical
// calls, and cycles or sequences of cycles that keep repeating with the same results.
#pragma once

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "foundation/standard/message.h"
#include "foundation/standard/tool.h"

namespace oru::agent::runtime {

class toolLoopDetector {
 public:
  enum Outcome {
    kNothing = 0,
    kChainAdvisory = 1,
    kSequenceAdvisory = 2,
    kLoop = 3,
    kSequenceLoop = 4
  };

  // (outcome, label, count) for one cycle.
  std::tuple<Outcome, std::string, int> observe(
      const std::vector<foundation::standard::ToolCallContent>& calls,
      const std::vector<foundation::standard::ToolResult>& results);
  // After a corrective nudge: the newer half of the window stays, the chain starts afresh.
  void trimAfterNudge();
  size_t windowSize() const { return window_.size(); }

 private:
  struct entry {
    std::string signature;
    std::string label;
  };
  std::pair<std::string, int> advanceChain(
      const std::vector<foundation::standard::ToolCallContent>& calls);
  std::pair<std::vector<std::string>, int> detectCycle() const;

  std::vector<entry> window_;
  std::string chainKey_;
  std::string chainTool_;
  int chainCount_ = 0;
  bool advised_ = false;
  bool cycleAdvised_ = false;
};

std::string toolInteractionSignature(
    const std::vector<foundation::standard::ToolCallContent>& calls,
    const std::vector<foundation::standard::ToolResult>& results);
std::string sequenceSummary(const std::vector<std::string>& labels, int repetitions);

}  // namespace oru::agent::runtime
