// Where the history may be cut without separating a kept tool result from its call.
#pragma once

#include <memory>
#include <vector>

#include "agent/context/semantic_unit.h"

namespace oru::agent::context {

class ToolPairingIndex {
 public:
  explicit ToolPairingIndex(const NodeList& nodes);

  // True when cutting right before node i (keeping i..n-1) separates no kept result from its
  // call; a result whose call no node holds blocks nothing.
  bool BalancedBefore(int i) const;

 private:
  int n_ = 0;
  std::vector<int> min_call_from_;
};

std::unique_ptr<ToolPairingIndex> NewToolPairingIndex(const NodeList& nodes);
std::unique_ptr<ToolPairingIndex> NewToolPairingIndex(const std::vector<sd::Node>& nodes);
// A null index answers false.
bool BalancedBefore(const ToolPairingIndex* index, int i);

}  // namespace oru::agent::context
