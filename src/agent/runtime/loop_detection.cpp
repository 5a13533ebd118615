#include "agent/runtime/loop_detection.h"

#include <map>

#include <fmt/format.h>

#include "base/crypto.h"
#include "foundation/standard/approval.h"

namespace oru::agent::runtime {

namespace st = foundation::standard;

namespace {

constexpr size_t kWindow = 12;
constexpr int kChain = 10;
constexpr int kLoopShare = 10;

std::string argsHash(const st::ToolCallContent& c) {
  return c.arguments.Empty() ? "" : st::CanonicalArgumentsHash(c.arguments.Bytes());
}

void field(std::string& buf, std::string_view s) {
  buf.append(s);
  buf.push_back('\0');
}

std::string repeatKey(const st::ToolCallContent& c) {
  if (c.name.empty()) return "";
  std::string buf;
  field(buf, c.name);
  field(buf, argsHash(c));
  return base::Sha256Hex(buf);
}

std::string cycleLabel(const std::vector<st::ToolCallContent>& calls) {
  std::vector<std::string> names;
  for (const auto& c : calls)
    if (!c.name.empty() && std::find(names.begin(), names.end(), c.name) == names.end())
      names.push_back(c.name);
  return fmt::format("{}", fmt::join(names, " → "));
}

}  // namespace

std::string toolInteractionSignature(const std::vector<st::ToolCallContent>& calls,
                                     const std::vector<st::ToolResult>& results) {
  if (calls.empty()) return "";
  std::map<std::string, const st::ToolResult*> byID;
  for (const auto& r : results) byID[r.call_id] = &r;
  std::string buf;
  for (const auto& c : calls) {
    field(buf, c.name);
    field(buf, argsHash(c));
    auto it = byID.find(c.id);
    const st::ToolResult* r = it == byID.end() ? nullptr : it->second;
    field(buf, r && r->is_error ? "error" : "ok");
    std::string text;
    if (r)
      for (const auto& content : r->content)
        if (content.text) text += content.text->text;
    field(buf, text);
  }
  return base::Sha256Hex(buf);
}

std::string sequenceSummary(const std::vector<std::string>& labels, int repetitions) {
  return fmt::format("{} × {}", fmt::join(labels, " → "), repetitions);
}

std::pair<std::string, int> toolLoopDetector::advanceChain(
    const std::vector<st::ToolCallContent>& calls) {
  for (const auto& c : calls) {
    std::string key = repeatKey(c);
    if (key.empty()) continue;
    if (key == chainKey_) {
      chainCount_++;
    } else {
      chainKey_ = key;
      chainTool_ = c.name;
      chainCount_ = 1;
      advised_ = false;
    }
  }
  if (chainCount_ >= kChain) return {chainTool_, chainCount_};
  return {"", chainCount_};
}

std::pair<std::vector<std::string>, int> toolLoopDetector::detectCycle() const {
  size_t n = window_.size();
  std::pair<std::vector<std::string>, int> kept{{}, 0};
  auto same = [&](size_t a, size_t b, size_t len) {
    for (size_t i = 0; i < len; i++)
      if (window_[a + i].signature != window_[b + i].signature) return false;
    return true;
  };
  for (size_t p = 2; p <= n / 2; p++) {
    size_t tail = n - p;
    bool periodic = false;
    for (size_t k = 1; k < p && !periodic; k++) {
      if (p % k != 0) continue;
      bool ok = true;
      for (size_t i = k; i < p && ok; i++)
        ok = window_[tail + i].signature == window_[tail + i - k].signature;
      periodic = ok;
    }
    if (periodic) continue;
    std::vector<std::string> labels;
    for (size_t i = tail; i < n; i++) labels.push_back(window_[i].label);
    if (n >= 3 * p && same(n - 3 * p, n - p, p) && same(n - 2 * p, n - p, p)) return {labels, 3};
    if (kept.second == 0 && same(n - 2 * p, n - p, p)) kept = {labels, 2};
  }
  return kept;
}

std::tuple<toolLoopDetector::Outcome, std::string, int> toolLoopDetector::observe(
    const std::vector<st::ToolCallContent>& calls, const std::vector<st::ToolResult>& results) {
  std::string sig = toolInteractionSignature(calls, results);
  if (sig.empty()) return {kNothing, "", 0};
  if (window_.size() >= kWindow) window_.erase(window_.begin());
  window_.push_back({sig, cycleLabel(calls)});
  auto [chainLabel, chainCount] = advanceChain(calls);
  if (window_.size() == kWindow) {
    std::map<std::string, int> counts;
    for (const auto& e : window_)
      if (++counts[e.signature] > kLoopShare) return {kLoop, chainLabel, chainCount};
  }
  auto [labels, reps] = detectCycle();
  if (reps == 0) cycleAdvised_ = false;
  if (reps == 3) return {kSequenceLoop, sequenceSummary(labels, 3), 3};
  if (!chainLabel.empty() && !advised_) {
    advised_ = true;
    return {kChainAdvisory, chainLabel, chainCount};
  }
  if (reps == 2 && !cycleAdvised_) {
    cycleAdvised_ = true;
    return {kSequenceAdvisory, sequenceSummary(labels, 2), 2};
  }
  return {kNothing, chainLabel, chainCount};
}

void toolLoopDetector::trimAfterNudge() {
  size_t n = window_.size();
  if (n >= 2) window_.erase(window_.begin(), window_.begin() + static_cast<long>(n / 2));
  chainKey_.clear();
  chainTool_.clear();
  chainCount_ = 0;
  advised_ = false;
  cycleAdvised_ = false;
}

}  // namespace oru::agent::runtime
