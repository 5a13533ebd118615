#include "tools/readkit/readkit.h"

#include "base/ascii.h"
#include "base/utf8.h"
#include "foundation/standard/cycle_snapshot.h"
#include "tools/envelope.h"
#include "tools/spill.h"

namespace oru::tools::readkit {

Call CallFor(const base::Context& ctx, const ToolContext& tctx, const sd::ToolRequest& request) {
  Call c;
  c.policy = tctx.Policy(ctx);
  if (auto snap = sd::CycleSnapshotFromContext(ctx)) {
    c.capabilities = modelcap::FromModel(snap->model);
    c.policy = snap->execution_policy;
    c.skill_revision = snap->skill_revision;
  }
  c.session_id = request.session_id;
  c.turn_id = request.turn_id;
  c.workspace = tctx.work_dir;
  c.execution_id = request.execution_id;
  c.tool_call_id = request.call_id;
  c.arguments = request.arguments;
  c.tool_request = request;
  return c;
}

Result TextResult(std::string source, std::string_view text) {
  Result r;
  r.source = std::move(source);
  r.kind = "text";
  r.mime_type = "text/plain";
  r.content.push_back(sd::NewTextContent(base::ToValidUtf8(text)));
  r.eof = true;
  return r;
}

sd::ToolDefinition ReadOnlyDefinition(std::string name, std::string description,
                                      std::string parameters, const ToolContext& tctx) {
  sd::ToolDefinition d;
  d.id = sd::ToolID(name);
  d.name = std::move(name);
  d.description = std::move(description);
  d.parameters = base::RawJson::Unchecked(std::move(parameters));
  d.source = sd::kToolSourceNative;
  d.effect = sd::kToolEffectReadOnly;
  d.effects = sd::ToolEffectRead;
  d.idempotency = sd::kToolIdempotencyPure;
  d.output.inline_limit = tctx.artifact_inline_limit;
  d.risk = sd::kRiskLow;
  d.concurrency = sd::kConcurrencyParallel;
  return d;
}

sd::ToolResult Envelope(const sd::ToolRequest& request, Clock::time_point start) {
  return ResultFor(request, start);
}

namespace {

std::string SpillName(std::string_view source) {
  std::string s = DropInvalidUtf8(base::ascii::TrimSpace(source));
  // The last element under either separator, so Windows-style sources name well too.
  while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  size_t cut = s.find_last_of("/\\");
  std::string base = (cut == std::string::npos || s.size() == 1) ? s : s.substr(cut + 1);
  if (base.empty() || base == "." || base == "/") return "read";
  return base + "-read";
}

std::string PagingToolName(std::string_view page_with) {
  std::string_view p = base::ascii::TrimSpace(page_with);
  size_t open = p.find('(');
  if (open == std::string_view::npos) return "";
  return std::string(base::ascii::TrimSpace(p.substr(0, open)));
}

bool IsMedia(const sd::Content& c) {
  return c.type == sd::kContentImage || c.type == sd::kContentAudio ||
         c.type == sd::kContentVideo || c.type == sd::kContentFile;
}

}  // namespace

sd::ToolResult Complete(const base::Context& ctx, const ToolContext& tctx,
                        const sd::ToolRequest& request, Clock::time_point start,
                        const Result& result, bool skip_output_policy, std::string_view page_with) {
  sd::ToolResult out = Envelope(request, start);
  out.content = result.content;
  if (!skip_output_policy) {
    std::string buffer;
    std::vector<sd::Content> media;
    for (const auto& part : result.content) {
      if (part.text) {
        buffer += part.text->text;
        buffer += '\n';
      }
      if (IsMedia(part)) media.push_back(part);
    }
    if (!buffer.empty() && buffer.back() == '\n') buffer.pop_back();
    if (auto spiller = tctx.SpillStore()) {
      SpillPolicy policy;
      policy.inline_limit = tctx.artifact_inline_limit;
      policy.name = SpillName(result.source);
      policy.page_with = std::string(page_with);
      auto spilled = spiller->Spill(ctx, request.session_id, policy, buffer);
      if (spilled.truncated && spilled.stored) {
        out.content = {sd::NewTextContent(base::ToValidUtf8(spilled.text))};
        out.content.insert(out.content.end(), media.begin(), media.end());
        out.artifact = spilled.ref;
        out.truncated = true;
      }
    }
  }
  std::map<std::string, std::string> meta = result.metadata.attributes;
  std::string source = base::ToValidUtf8(base::ascii::TrimSpace(result.source));
  if (!source.empty()) meta["source"] = source;
  std::string pager = PagingToolName(page_with);
  if (out.truncated && out.artifact && !pager.empty()) {
    meta["next_tool"] = pager;
    meta["next_reason"] = "the full result is paged with the same tool";
    meta["hint"] = "continue with " + pager;
  }
  out.metadata = std::move(meta);
  out.duration_ms = MillisSince(start);
  return out;
}

sd::ToolResult Failure(Clock::time_point start, const base::Error& err,
                       const sd::ToolRequest& request) {
  sd::ToolResult out = Envelope(request, start);
  out.is_error = true;
  out.content = {sd::NewTextContent(base::ToValidUtf8("Tool error: " + err.Message()))};
  return out;
}

sd::ToolResult FailureWithAttributes(Clock::time_point start, const base::Error& err,
                                     const sd::ToolRequest& request,
                                     const std::map<std::string, std::string>& attributes) {
  sd::ToolResult out = Failure(start, err, request);
  out.metadata = attributes;
  return out;
}

}  // namespace oru::tools::readkit
