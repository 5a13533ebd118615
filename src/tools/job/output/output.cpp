#include "tools/job/output/output.h"

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/utf8.h"
#include "tools/arguments.h"
#include "tools/function_tool.h"
#include "tools/read_errors.h"

namespace oru::tools::job::output {

namespace {

constexpr int64_t kDefaultLimit = 2097152;
constexpr auto kMaxWait = std::chrono::seconds(600);

struct Args {
  std::string job_id;
  bool wait = false;
  template <typename V>
  static void Fields(V& v, Args& a) {
    v("job_id", a.job_id, {.description = "Background job id returned by Bash"});
    v("wait", a.wait,
      {.description = "Wait for the job to finish before returning", .optional = true});
  }
};

std::string jobStatusLine(const sd::ProcessState& st) {
  std::string line = fmt::format("job {} · status={}", st.id, st.status.String());
  if (st.exit_code) line += fmt::format(" · exit={}", *st.exit_code);
  if (st.pid != 0) line += fmt::format(" · pid={}", st.pid);
  if (!st.command.empty()) line += " · " + st.command.substr(0, st.command.find('\n'));
  return line;
}

}  // namespace

base::Result<readkit::Result> Core::Read(const base::Context& ctx, const std::string& job_id,
                                         bool wait, int64_t offset, int64_t limit,
                                         const readkit::Call& call) const {
  const std::string id(base::ascii::TrimSpace(job_id));
  if (id.empty()) return base::Errorf("{}: job id is required", ErrInvalidReadArguments());
  if (!tctx_.processes || call.session_id.Empty()) {
    return base::Errorf("{}: background jobs are not available in this session",
                        ErrResourceForbidden());
  }
  ProcessService& svc = *tctx_.processes;
  if (wait) {
    (void)svc.DisarmSettlement(call.session_id, id);  // an unknown id fails at the read below
    auto [wctx, cancel] = base::WithTimeout(ctx, kMaxWait);
    svc.Wait(wctx, call.session_id, id);
    cancel();
  }
  if (limit < 1) limit = kDefaultLimit;
  auto read = svc.Read(call.session_id, id, offset, limit + 1);
  if (!read) return base::Errorf("{}: {}", ErrResourceNotFound(), read.error());
  const sd::ProcessState& st = read->state;
  const bool live = sd::Live(st.status);
  if (live && wait) {
    (void)svc.ArmSettlement(call.session_id, id);  // the notice follows when it ends
  } else if (!live) {
    (void)svc.DisarmSettlement(call.session_id, id);  // the model has the result now
  }
  const int64_t got = static_cast<int64_t>(read->bytes.size());
  std::string_view shown = std::string_view(read->bytes).substr(0, std::min(limit, got));

  std::string text = jobStatusLine(st);
  if (!shown.empty()) {
    text += "\n";
    text.append(shown);
  } else if (st.status == sd::kProcessStatusQueued) {
    text += "\n[queued; it starts when a job slot frees]";
  } else if (st.status == sd::kProcessStatusRunning || st.status == sd::kProcessStatusStarting) {
    text += "\n[no output yet]";
  }
  std::map<std::string, std::string> attrs = {{"job_id", id}, {"status", st.status.String()}};
  if (st.exit_code) attrs["exit_code"] = fmt::format("{}", *st.exit_code);
  if (st.pid != 0) attrs["pid"] = fmt::format("{}", st.pid);
  if (!st.command.empty()) attrs["command"] = st.command;
  if (live) {
    attrs["next_tool"] = "BashOutput,KillBash";
    attrs["next_reason"] = "the job is still running";
    attrs["hint"] =
        "The job is still running. Read again with wait=true, or stop it with KillBash.";
    text += fmt::format(
        "\n\nNext: oru delivers the result into a turn that is still running; if the turn ends "
        "first, read it here. To block now, call BashOutput({{job_id: {0}, wait: true}}). To "
        "stop it, call KillBash({{job_id: {0}}}).",
        base::Quote(id));
  }
  text = base::ToValidUtf8(tctx_.RedactString(text));

  readkit::Result r;
  r.source = id;
  r.kind = "text";
  r.mime_type = "text/plain; charset=utf-8";
  r.content.push_back(sd::NewTextContent(std::move(text)));
  r.metadata.size = static_cast<int64_t>(shown.size());
  r.metadata.attributes = std::move(attrs);
  r.offset = offset;
  r.eof = limit >= got;
  return r;
}

sd::ToolDefinition Tool::Definition() const {
  FunctionMeta m;
  m.id = sd::ToolID("BashOutput");
  m.name = "BashOutput";
  m.description =
      "Reads a background job's output. Use wait=true to block until it finishes. Do not poll a "
      "background job: oru notifies you when it settles.";
  m.effect = sd::kToolEffectReadOnly;
  m.output.inline_limit = tctx_.artifact_inline_limit;
  m.risk = sd::kRiskLow;
  m.concurrency = sd::kConcurrencyParallel;
  sd::ToolDefinition def = function_detail::Definition(m, GenerateSchemaJSON<Args>());
  def.always_load = true;
  def.timeout_ms = 300000;
  return def;
}

base::Result<sd::ToolResult> Tool::Execute(const base::Context& ctx,
                                           const sd::ToolRequest& request) {
  const auto start = readkit::Clock::now();
  const std::string_view raw = request.arguments.Bytes();
  if (auto refused = RejectAliases(raw, {"uri"}); !refused) {
    return readkit::Failure(start, refused.error(), request);
  }
  auto args = DecodeArguments<Args>(raw);
  if (!args) {
    return readkit::Failure(start, base::Errorf("invalid arguments JSON: {}", args.error()),
                            request);
  }
  if (base::ascii::TrimSpace(args->job_id).empty()) {
    return readkit::Failure(start, RequiredArg("job_id"), request);
  }
  readkit::Call call = readkit::CallFor(ctx, tctx_, request);
  auto read = Core(tctx_).Read(ctx, args->job_id, args->wait, 0, 0, call);
  if (!read) return readkit::Failure(start, read.error(), request);
  return readkit::Complete(ctx, tctx_, request, start, *read, false, "");
}

std::shared_ptr<sd::Tool> NewTool(const ToolContext& tctx) { return std::make_shared<Tool>(tctx); }

}  // namespace oru::tools::job::output
