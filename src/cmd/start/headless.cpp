/*
 * Turns session events into console output and one turn's exit code. consumeTurnEvents receives
 * envelopes from the channel, drops those of other turns and hands the rest to
 * RenderHeadlessEventTo, which writes a JSON line or the text chosen by RenderText. After printing
 * an end event the loop stops and returns that ending's code. A payload that does not fit its
 * expected record loses or simplifies its own line, and the loop goes on.
 */
#include "cmd/start/headless.h"

#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/json_decode.h"
#include "cmd/start/internal/headless.h"
#include "foundation/standard/message.h"
#include "foundation/standard/model_request.h"
#include "foundation/standard/receipts.h"
#include "foundation/standard/session.h"
#include "foundation/standard/tool.h"

namespace oru::cmd::start {
namespace {

// The decode error is dropped and becomes an empty optional, so RenderText prints nothing for such
// a payload instead of failing the run.
template <typename T>
std::optional<T> Decode(const base::RawJson& payload) {
  auto v = base::DecodeJson<T>(payload.Bytes());
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Calls f with the text of each content block that has some, in order.
template <typename F>
void EachText(const std::vector<standard::Content>& content, F&& f) {
  for (const auto& block : content) {
    if (block.text && !block.text->text.empty()) f(block.text->text);
  }
}

void Write(std::ostream& out, std::string_view text) { out << text; }

// Model text deltas are written raw, without a newline, so consecutive pieces join into running
// text; markers that begin with a newline break away from that line. Kinds not listed print
// nothing.
void RenderText(std::ostream& out, const standard::EventEnvelope& event) {
  using K = standard::EventKind;
  auto kind = standard::EventKindOf(event);
  if (!kind) return;
  switch (*kind) {
    case K::kTurnStarted:
      Write(out, fmt::format("==> [Turn Started] ID: {}\n", event.turn_id.String()));
      return;
    case K::kCycleStarted:
      Write(out, fmt::format("==> [Cycle Started] ID: {}\n", event.cycle_id.String()));
      return;
    case K::kModelTextDelta:
      if (auto e = Decode<standard::ModelEvent>(event.payload)) Write(out, e->data.text);
      return;
    case K::kToolExecutionStarted:
      if (auto r = Decode<standard::ToolExecutionReceipt>(event.payload)) {
        Write(out, fmt::format("\n[Tool Start] {}\n", r->tool_name));
      }
      return;
    case K::kToolResultCommitted:
      if (auto r = Decode<standard::ToolResult>(event.payload)) {
        EachText(r->content, [&](const std::string& text) {
          Write(out, fmt::format("[Tool Result] {}: {}\n", r->name, text));
        });
      }
      return;
    case K::kAssistantMessageCommitted:
      if (auto m = Decode<standard::AssistantMessage>(event.payload)) {
        EachText(m->content, [&](const std::string& text) {
          Write(out, fmt::format("\nAssistant: {}\n", text));
        });
      }
      return;
    case K::kNodeCreated:
      if (auto n = Decode<standard::Node>(event.payload);
          n && n->type == standard::kNodeAssistantMessage && n->message) {
        EachText(n->message->content, [&](const std::string& text) {
          Write(out, fmt::format("\nAssistant: {}\n", text));
        });
      }
      return;
    case K::kTurnCompleted:
      Write(out, "\n==> [Turn Completed] Task finished successfully.\n");
      return;
    case K::kTurnFailed:
      Write(out, fmt::format("\n==> [Turn Failed] {}\n", turnFailureDetail(event.payload)));
      return;
    case K::kTurnPaused:
      Write(out, fmt::format("\n==> [Turn Paused] {}\n", event.payload.Bytes()));
      return;
    case K::kTurnAborted: Write(out, "\n==> [Turn Aborted]\n"); return;
    default: return;
  }
}

// The text members of a payload object; none when it is not an object or one of them is not
// a string.
std::optional<std::map<std::string, std::string>> TextMembers(
    const base::RawJson& payload, std::initializer_list<std::string_view> keys) {
  auto parsed = payload.Parse();
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (auto key : keys) {
    auto it = parsed->find(key);
    // Absent and null members stay out of the map, so a caller reading them with operator[] gets
    // an empty string. A present member of another type rejects the whole payload.
    if (it == parsed->end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    out[std::string(key)] = it->get<std::string>();
  }
  return out;
}

std::string_view RecoveryHint(std::string_view action) {
  if (action == "retry") return "the provider reported a temporary failure; retry";
  if (action == "pause_user") return "check the provider credentials for this provider";
  if (action == "switch_model") return "switch to another model, e.g. with --model or /model";
  if (action == "refresh_retry") return "the credential was refreshed; retrying";
  if (action == "return_to_model") return "the runtime will return to the previous model";
  return "";
}

}  // namespace

void RenderHeadlessEventTo(std::ostream& out, bool json, const standard::EventEnvelope& event) {
  if (json) {
    try {
      out << base::WriteJson(nlohmann::json(event)) << '\n';
    } catch (const std::exception&) {
      return;  // an envelope that cannot be encoded writes nothing
    }
  } else {
    RenderText(out, event);
  }
  out.flush();
  // A stream in a failed state ignores further writes, so the state is reset to let the next event
  // be tried.
  out.clear();  // write errors are dropped
}

// recovery wins; recovery_action counts only when recovery is missing or empty. {"error":"bad
// key","recovery_action":"pause_user"} gives "bad key (check the provider credentials for this
// provider)", while an action without a hint, such as "fail", leaves the error text alone.
std::string turnFailureDetail(const base::RawJson& payload) {
  auto m = TextMembers(payload, {"error", "code", "recovery", "recovery_action"});
  if (!m || (*m)["error"].empty()) return "Error occurred.";
  std::string action = (*m)["recovery"].empty() ? (*m)["recovery_action"] : (*m)["recovery"];
  std::string_view hint = RecoveryHint(action);
  if (hint.empty()) return (*m)["error"];
  return fmt::format("{} ({})", (*m)["error"], hint);
}

// Without a usable reason string the trimmed payload itself is the answer: {"reason":7} is
// returned as it stands, and only an empty or null payload becomes "unknown".
std::string pauseReason(const base::RawJson& payload) {
  if (auto m = TextMembers(payload, {"reason"}); m && !(*m)["reason"].empty()) {
    return (*m)["reason"];
  }
  std::string text(base::ascii::TrimSpace(payload.Bytes()));
  if (text.empty() || text == "null") return "unknown";
  return text;
}

turnEventResult consumeTurnEvents(base::Channel<standard::EventEnvelope>& events,
                                  const standard::TurnID& turn, std::ostream& out,
                                  std::ostream& err, bool json) {
  using K = standard::EventKind;
  // Receive yields nothing once the stream has closed, which leads to the error after the loop.
  while (auto event = events.Receive()) {
    if (event->turn_id != turn) continue;
    // Rendering comes before the kind is examined, so the end event is printed too, and the JSON
    // form also shows envelopes of unknown kind.
    RenderHeadlessEventTo(out, json, *event);
    auto kind = standard::EventKindOf(*event);
    if (!kind) continue;
    switch (*kind) {
      case K::kTurnCompleted: return {kTurnCompletedCode, std::nullopt};
      case K::kTurnFailed: return {kTurnFailedCode, std::nullopt};
      case K::kTurnPaused:
        // The reason goes to err in both forms, which keeps the JSON output to one envelope per
        // line.
        err << fmt::format("turn paused: {}\n", pauseReason(event->payload));
        err.flush();
        return {kTurnPausedCode, std::nullopt};
      case K::kTurnAborted: return {kTurnAbortedCode, std::nullopt};
      default: break;
    }
  }
  // The code 0 does not mean success here; callers must look at err first, as RunWithIO does.
  return {0, base::Error::New("event stream closed unexpectedly before turn finished")};
}

}  // namespace oru::cmd::start
