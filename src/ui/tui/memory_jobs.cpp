/*
 * Builds the commands behind the memory and background-process features and turns memory answers
 * into system lines. Each builder looks up its service from settings and captures it by value
 * along with the context and arguments, so the returned closure works without touching the model.
 * Results and failures alike travel back as a message, and HandleMemory shows the memory ones. The
 * service is held as a raw pointer, so it must outlive any command still waiting to run.
 */
#include "ui/tui/memory_jobs.h"

#include <fmt/format.h>

#include "ui/tui/model.h"

namespace oru::ui::tui {

namespace {
constexpr int kMemoryLimit = 10;
constexpr std::string_view kNoMemoryAdmin = "Memory administration is unavailable";
}  // namespace

// A record {"src2", "", "raw note"} becomes "src2 · raw note"; a tier of "belief" would add "
// [belief]" after the id. The usage hint follows only when there are records.
std::string MemoryResultText(const MemoryMsg& m) {
  if (m.records.empty()) return "No matching memory records";
  std::string out;
  for (const auto& r : m.records) {
    out += r.source_id;
    if (!r.tier.empty()) out += " [" + r.tier + "]";
    out += " · " + r.text + "\n";
  }
  out += "Forget a belief with /memory forget <claim-id>. Clear everything with /memory clear confirm.";
  return out;
}

Cmd UIModel::LoadMemory(std::string query) {
  // The cast yields null when settings is null or its object lacks this interface. The closure
  // tests it, so the failure arrives as a message like any other.
  auto* svc = dynamic_cast<MemorySearchService*>(settings);
  auto c = ctx;
  return [svc, c, query = std::move(query)]() -> Msg {
    if (!svc) return MemoryMsg{query, {}, "", base::Error::New("memory query service is unavailable")};
    auto r = svc->SearchMemory(c, query, kMemoryLimit);
    if (!r) return MemoryMsg{query, {}, "", r.error()};
    return MemoryMsg{query, std::move(*r), "", std::nullopt};
  };
}

Cmd UIModel::ForgetMemory(std::string claim_id) {
  auto* svc = dynamic_cast<MemoryAdminService*>(settings);
  auto c = ctx;
  return [svc, c, claim_id = std::move(claim_id)]() -> Msg {
    // A missing admin service is reported as a notice, so it appears as a system line, whereas a
    // missing search service sets the error.
    if (!svc) return MemoryMsg{"", {}, std::string(kNoMemoryAdmin), std::nullopt};
    auto r = svc->ForgetMemoryClaim(c, claim_id);
    if (!r) return MemoryMsg{"forget " + claim_id, {}, "", r.error()};
    return MemoryMsg{"forget " + claim_id, {}, *r, std::nullopt};
  };
}

Cmd UIModel::ClearMemory() {
  auto* svc = dynamic_cast<MemoryAdminService*>(settings);
  auto c = ctx;
  return [svc, c]() -> Msg {
    if (!svc) return MemoryMsg{"", {}, std::string(kNoMemoryAdmin), std::nullopt};
    // ClearMemory returns no value on success, so the confirmation text is supplied here.
    if (auto r = svc->ClearMemory(c); !r) return MemoryMsg{"clear", {}, "", r.error()};
    return MemoryMsg{"clear", {}, "Long-term memory cleared.", std::nullopt};
  };
}

Cmd UIModel::KillProcess(std::string id) {
  auto* svc = dynamic_cast<ProcessControlService*>(settings);
  auto c = ctx;
  // Copied now, so the request still targets this session if the projection changes before the
  // command runs.
  auto session = projection.session_id;
  return [svc, c, session, id = std::move(id)]() -> Msg {
    if (!svc) return ProcessKillMsg{id, base::Error::New("process control is unavailable")};
    auto r = svc->KillProcess(c, session, id);
    // The explicit optional gives both branches of the conditional a common type.
    return ProcessKillMsg{id, r ? std::nullopt : std::optional<base::Error>(r.error())};
  };
}

Cmd UIModel::LoadProcessDetail(std::string id) {
  auto* svc = dynamic_cast<ProcessControlService*>(settings);
  auto c = ctx;
  auto session = projection.session_id;
  return [svc, c, session, id = std::move(id)]() -> Msg {
    if (!svc) return ProcessDetailMsg{id, {}, base::Error::New("process control is unavailable")};
    auto r = svc->ProcessDetail(c, session, id);
    if (!r) return ProcessDetailMsg{id, {}, r.error()};
    return ProcessDetailMsg{id, std::move(*r), std::nullopt};
  };
}

// The order of the tests matters: an error wins, then a notice, and whatever is left is treated as
// a search answer.
void UIModel::HandleMemory(const MemoryMsg& m) {
  if (m.err) {
    SetError(*m.err);
  } else if (!m.notice.empty()) {
    AppendSystem(m.notice);
  } else {
    AppendSystem(MemoryResultText(m));
  }
}

}  // namespace oru::ui::tui
