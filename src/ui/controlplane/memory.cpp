/*
 * Serves memory search, forgetting and clearing for the control plane, each call passing through
 * to the application's memory service. Every method fetches that service afresh and returns the
 * same error when the application or the service is null, so nothing after that check needs to
 * test app_ again.
 */
#include <fmt/format.h>

#include "ui/controlplane/facade.h"

namespace oru::ui::controlplane {

namespace {

base::Error MemoryUnavailable() { return base::Error::New("memory service is unavailable"); }

}  // namespace

base::Result<std::vector<tui::MemoryRecord>> Facade::SearchMemory(const base::Context& ctx,
                                                                  const std::string& query,
                                                                  int limit) {
  auto* svc = app_ ? app_->MemorySvc() : nullptr;
  if (!svc) return MemoryUnavailable();
  // The setting is tested only for searching; ForgetMemoryClaim and ClearMemory go ahead without
  // it.
  if (!app_->ConfigStateSnapshot().first.memory.enabled) {
    return base::Error::New("memory system is disabled; enable it in /settings");
  }
  auto results = ORU_TRY(svc->SearchFor(ctx, "", query, limit));
  std::vector<tui::MemoryRecord> out;
  out.reserve(results.size());
  // The results are local and not used again, so their strings are moved out.
  for (auto& r : results) {
    out.push_back({.source_id = std::move(r.source_id),
                   .tier = std::move(r.claim_tier),
                   .text = std::move(r.raw_memory)});
  }
  return out;
}

base::Result<std::string> Facade::ForgetMemoryClaim(const base::Context& ctx,
                                                    const std::string& claim_id) {
  auto* svc = app_ ? app_->MemorySvc() : nullptr;
  if (!svc) return MemoryUnavailable();
  auto r = ORU_TRY(svc->ForgetClaim(ctx, "", claim_id));
  // An empty claim id marks an unknown memory, so this test must come before the id is quoted as
  // forgotten.
  if (r.claim.id.empty()) return base::Errorf("memory {} was not found", claim_id);
  if (r.change == "unchanged") return std::string("Memory was already forgotten");
  return fmt::format("Forgot memory {}", r.claim.id);
}

base::Result<void> Facade::ClearMemory(const base::Context& ctx) {
  auto* svc = app_ ? app_->MemorySvc() : nullptr;
  if (!svc) return MemoryUnavailable();
  return svc->ClearAll(ctx);
}

}  // namespace oru::ui::controlplane
