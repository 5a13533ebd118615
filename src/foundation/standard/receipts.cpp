#include "foundation/standard/receipts.h"

#include <utility>

#include "base/utf8.h"
#include "foundation/standard/json_util.h"

namespace oru::foundation::standard {

namespace {

const base::ContextKey<ToolOutputReporter> kReporterKey{"tool-output-reporter"};

nlohmann::json ReceiptMap(const std::map<ToolExecutionID, ToolExecutionReceipt>& m) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [id, receipt] : m) out[id.String()] = receipt;
  return out;
}

void GetReceiptMap(const nlohmann::json& j, const char* key,
                   std::map<ToolExecutionID, ToolExecutionReceipt>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_object()) jsonutil::Fail(*it, std::string(key) + " must be an object");
  out.clear();
  for (auto m = it->begin(); m != it->end(); ++m) {
    out[ToolExecutionID(m.key())] = m.value().get<ToolExecutionReceipt>();
  }
}

}  // namespace

base::Context WithToolOutputReporter(const base::Context& ctx, ToolOutputReporter reporter) {
  if (!reporter) return ctx;
  return base::WithValue(ctx, kReporterKey, std::move(reporter));
}

void ReportToolOutput(const base::Context& ctx, std::string_view text) {
  if (text.empty()) return;
  const ToolOutputReporter* reporter = ctx.Value(kReporterKey);
  if (reporter == nullptr || !*reporter) return;
  if (base::ValidUtf8(text)) {
    (*reporter)(text);
  } else {
    std::string fixed = base::ToValidUtf8(text);
    (*reporter)(fixed);
  }
}

void to_json(nlohmann::json& j, const ToolExecutionReceipt& v) {
  using namespace jsonutil;
  j = nlohmann::json{
      {"execution_id", v.execution_id}, {"turn_id", v.turn_id},       {"cycle_id", v.cycle_id},
      {"call_id", v.call_id},           {"call_index", v.call_index}, {"tool_name", v.tool_name},
  };
  if (!v.nested_of.Empty()) j["nested_of"] = v.nested_of;
  j["effect"] = v.effect;
  j["status"] = v.status;
  if (!v.args.empty()) j["args"] = v.args;
  if (!v.refusal.empty()) j["refusal"] = v.refusal;
  j["started_at"] = TimeText(v.started_at);
  if (v.completed_at) j["completed_at"] = TimeText(*v.completed_at);
  if (!v.reconcile_ref.empty()) j["reconcile_ref"] = v.reconcile_ref;
}

void from_json(const nlohmann::json& j, ToolExecutionReceipt& v) {
  using namespace jsonutil;
  RequireObject(j, "tool execution receipt");
  Get(j, "execution_id", v.execution_id);
  Get(j, "turn_id", v.turn_id);
  Get(j, "cycle_id", v.cycle_id);
  Get(j, "call_id", v.call_id);
  Get(j, "call_index", v.call_index);
  Get(j, "tool_name", v.tool_name);
  Get(j, "nested_of", v.nested_of);
  Get(j, "effect", v.effect);
  Get(j, "status", v.status);
  Get(j, "args", v.args);
  Get(j, "refusal", v.refusal);
  GetTime(j, "started_at", v.started_at);
  GetTime(j, "completed_at", v.completed_at);
  Get(j, "reconcile_ref", v.reconcile_ref);
}

namespace {

bool ReadReceipt(std::string_view text, ToolExecutionReceipt& v) {
  using jsonutil::Plain;
  using jsonutil::PlainTime;
  return jsonutil::ReadPlainFields(
      text,
      {Plain("execution_id", v.execution_id), Plain("turn_id", v.turn_id),
       Plain("cycle_id", v.cycle_id), Plain("call_id", v.call_id),
       Plain("call_index", v.call_index), Plain("tool_name", v.tool_name),
       Plain("nested_of", v.nested_of), Plain("effect", v.effect), Plain("status", v.status),
       Plain("args", v.args), Plain("refusal", v.refusal), PlainTime("started_at", v.started_at),
       PlainTime("completed_at", v.completed_at), Plain("reconcile_ref", v.reconcile_ref)});
}

}  // namespace

std::optional<ToolExecutionReceipt> ReceiptFromStrictObject(std::string_view text) {
  return jsonutil::ReadPlainRecord<ReadReceipt, ToolExecutionReceipt>(text);
}

void to_json(nlohmann::json& j, const ToolExecutionProjection& v) {
  j = nlohmann::json::object();
  if (!v.pending.empty()) j["pending"] = ReceiptMap(v.pending);
  if (!v.uncertain.empty()) j["uncertain"] = ReceiptMap(v.uncertain);
}

void from_json(const nlohmann::json& j, ToolExecutionProjection& v) {
  jsonutil::RequireObject(j, "tool execution projection");
  GetReceiptMap(j, "pending", v.pending);
  GetReceiptMap(j, "uncertain", v.uncertain);
}

void to_json(nlohmann::json& j, const ToolOutputDelta& v) {
  j = nlohmann::json{
      {"execution_id", v.execution_id}, {"call_id", v.call_id}, {"name", v.name}, {"text", v.text}};
}

void from_json(const nlohmann::json& j, ToolOutputDelta& v) {
  using namespace jsonutil;
  RequireObject(j, "tool output delta");
  Get(j, "execution_id", v.execution_id);
  Get(j, "call_id", v.call_id);
  Get(j, "name", v.name);
  Get(j, "text", v.text);
}

}  // namespace oru::foundation::standard
