#include "platform/process/output.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

namespace oru::platform::process {

LockedBuffer::LockedBuffer(int64_t limit) {
  limit = std::max<int64_t>(limit, 2);
  head_cap_ = static_cast<size_t>(limit / 2);
  tail_cap_ = static_cast<size_t>(limit) - head_cap_;
}

void LockedBuffer::Write(std::string_view p) {
  std::unique_lock lock(mu_);
  written_ += p.size();
  if (head_.size() < head_cap_) {
    size_t n = std::min(head_cap_ - head_.size(), p.size());
    head_.append(p.substr(0, n));
    p.remove_prefix(n);
  }
  if (p.empty()) return;
  if (p.size() >= tail_cap_) {
    tail_.assign(p.substr(p.size() - tail_cap_));
    return;
  }
  size_t keep = std::min(tail_.size(), tail_cap_ - p.size());
  if (keep < tail_.size()) tail_.erase(0, tail_.size() - keep);
  tail_.append(p);
}

std::string LockedBuffer::Bytes() const {
  std::shared_lock lock(mu_);
  std::string out = head_;
  uint64_t dropped = written_ - head_.size() - tail_.size();
  if (dropped > 0) out += fmt::format("\n… [output truncated: {} bytes dropped] …\n", dropped);
  out += tail_;
  return out;
}

std::string JoinOutput(const std::string& out, const std::string& err) {
  if (err.empty()) return out;
  std::string joined = out;
  if (!joined.empty() && joined.back() != '\n') joined += '\n';
  joined += "--- STDERR ---\n";
  joined += err;
  return joined;
}

}  // namespace oru::platform::process
