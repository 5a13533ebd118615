#include "foundation/log/trace.h"

namespace oru::foundation::log {

namespace {
const base::ContextKey<TraceInfo> kTraceKey{"log.trace"};
}  // namespace

TraceInfo TraceFromContext(const base::Context& ctx) {
  const TraceInfo* info = ctx.Value(kTraceKey);
  return info ? *info : TraceInfo{};
}

base::Context ContextWithTrace(const base::Context& parent, TraceInfo info) {
  return base::WithValue(parent, kTraceKey, std::move(info));
}

base::Result<void> TraceHandler::Handle(const base::Context& ctx, Record record) {
  if (const TraceInfo* t = ctx.Value(kTraceKey)) {
    auto add = [&record](const char* key, const std::string& v) {
      if (!v.empty()) record.attrs.push_back(String(key, v));
    };
    add("session_id", t->SessionID.String());
    add("turn_id", t->TurnID.String());
    add("cycle_id", t->CycleID.String());
    add("request_id", t->RequestID.String());
    add("tool_call_id", t->ToolExecutionID.String());
    add("command_id", t->CommandID.String());
    add("provider", t->ProviderID.String());
    add("protocol_id", t->ProtocolID.String());
    if (!t->Model.model_id.Empty()) {
      if (t->Model.provider_id.Empty()) {
        record.attrs.push_back(String("model", t->Model.model_id.String()));
      } else {
        record.attrs.push_back(
            String("model", t->Model.provider_id.String() + "/" + t->Model.model_id.String()));
      }
    }
  }
  return next_->Handle(ctx, std::move(record));
}

}  // namespace oru::foundation::log
