#include "platform/sandbox/violations.h"

#include <algorithm>

#include <fmt/format.h>

namespace oru::platform::sandbox {

void ViolationStore::Add(const ViolationKind& kind, std::string target, std::string reason,
                         std::string command) {
  std::lock_guard lock(mu_);
  records_.push_back(
      {clock_->Now(), kind, std::move(target), std::move(reason), std::move(command)});
  if (records_.size() > capacity_) {
    size_t drop = std::max<size_t>(capacity_ / 10, 1);
    records_.erase(records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(drop));
  }
}

std::vector<ViolationRecord> ViolationStore::Since(base::TimePoint t) const {
  std::lock_guard lock(mu_);
  std::vector<ViolationRecord> out;
  for (const auto& r : records_) {
    if (r.time > t) out.push_back(r);
  }
  return out;
}

namespace {

std::string_view HintFor(const ViolationKind& kind) {
  if (kind == kViolationRead || kind == kViolationWrite) {
    return "  the path is protected by the sandbox policy; a workspace path or an approval "
           "covers legitimate work\n";
  }
  if (kind == kViolationSpawn) return "  the command itself was refused before it ran\n";
  if (kind == kViolationConnect) {
    return "  network egress is judged per destination; a host on the allow list (or approved "
           "for this command) would pass\n";
  }
  if (kind == kViolationDegraded) {
    return "  the kernel sandbox could not run: this command executed with the permission policy "
           "only; its filesystem and network effects were not confined by the OS\n";
  }
  return "";
}

}  // namespace

std::string RenderForModel(const std::vector<ViolationRecord>& records) {
  if (records.empty()) return "";
  std::string out = "<sandbox_violations>\n";
  for (const auto& r : records) {
    out += fmt::format("{} {}: {}", r.kind.String(), r.target, r.reason);
    if (!r.command.empty()) out += fmt::format(" (during {})", r.command);
    out += '\n';
    out += HintFor(r.kind);
  }
  out += "</sandbox_violations>";
  return out;
}

}  // namespace oru::platform::sandbox
