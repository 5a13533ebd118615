#include "tools/job/kill/kill.h"

#include <set>

#include <fmt/format.h>

#include "base/ascii.h"
#include "tools/arguments.h"
#include "tools/function_tool.h"
#include "tools/writekit/writekit.h"

namespace oru::tools::job::kill {

namespace {

struct Args {
  std::string job_id;
  template <typename V>
  static void Fields(V& v, Args& a) {
    v("job_id", a.job_id, {.description = "Background job id returned by Bash"});
  }
};

}  // namespace

base::Result<Stopped> Writer::Terminate(ProcessService* processes, const base::Context& ctx,
                                        const sd::SessionID& session, const std::string& job_id) {
  const std::string id(base::ascii::TrimSpace(job_id));
  if (id.empty()) return base::Error::New("KillBash requires a job id");
  if (processes == nullptr || session.Empty()) {
    return base::Error::New("background jobs are not available in this session");
  }
  auto change = ORU_TRY(processes->Terminate(ctx, session, id));
  const auto& t = change.transition;
  static const std::set<sd::ProcessStatus> kStops = {
      sd::kProcessStatusExited,      sd::kProcessStatusFailed, sd::kProcessStatusTerminated,
      sd::kProcessStatusTerminating, sd::kProcessStatusQueued, sd::kProcessStatusRunning};
  Stopped out;
  out.transition = t;
  if (t.before != t.after && !t.after.Empty() && t.after != sd::kProcessStatusUnknown &&
      kStops.contains(t.after)) {
    out.text = fmt::format("Background job {} terminated.", id);
  } else {
    out.text = fmt::format("job {} was already {}; nothing to terminate", id,
                           change.state.status.String());
  }
  return out;
}

sd::ToolDefinition Tool::Definition() const {
  FunctionMeta m;
  m.id = sd::ToolID("KillBash");
  m.name = "KillBash";
  m.description = "Stops a background job by id. Killing a job that already finished is a no-op.";
  m.effect = sd::kToolEffectIdempotentWrite;
  m.risk = sd::kRiskLow;
  m.concurrency = sd::kConcurrencyResourceLocked;
  sd::ToolDefinition def = function_detail::Definition(m, GenerateSchemaJSON<Args>());
  def.always_load = true;
  return def;
}

base::Result<sd::ToolResult> Tool::Execute(const base::Context& ctx,
                                           const sd::ToolRequest& request) {
  const auto start = readkit::Clock::now();
  const std::string_view raw = request.arguments.Bytes();
  if (auto refused = RejectAliases(raw, {"uri", "path"}); !refused) {
    return writekit::Failure(start, refused.error(), tctx_, request);
  }
  auto args = DecodeArguments<Args>(raw);
  if (!args) {
    return writekit::Failure(start, base::Errorf("invalid arguments JSON: {}", args.error()), tctx_,
                             request);
  }
  if (base::ascii::TrimSpace(args->job_id).empty()) {
    return writekit::Failure(start, RequiredArg("job_id"), tctx_, request);
  }
  auto stopped = Writer::Terminate(tctx_.processes.get(), ctx, request.session_id, args->job_id);
  if (!stopped) return writekit::Failure(start, stopped.error(), tctx_, request);
  return writekit::Complete(start, tctx_, request, stopped->text, std::nullopt,
                            stopped->transition);
}

std::shared_ptr<sd::Tool> NewTool(const ToolContext& tctx) { return std::make_shared<Tool>(tctx); }

}  // namespace oru::tools::job::kill
