// Turns one session's runtime events into the pi event stream: run, turn and message brackets,
// content-block deltas, tool executions, queue, retry and compaction reports.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/standard/approval.h"
#include "foundation/standard/commands.h"
#include "foundation/standard/envelope.h"
#include "foundation/standard/model.h"
#include "foundation/standard/model_request.h"
#include "foundation/standard/session.h"
#include "foundation/standard/tool.h"
#include "wire/piwire/mappers.h"
#include "wire/piwire/wire.h"

namespace oru::wire::piwire {

// What the translator needs of the session it serves. Implementations lock themselves.
class SessionCoordinator {
 public:
  virtual ~SessionCoordinator() = default;
  virtual std::string CompactionReason() = 0;
  virtual standard::Model CurrentModel() = 0;
  virtual std::optional<SessionEntry> ProjectEntry(const standard::EventEnvelope& env) = 0;
  virtual standard::RuntimeProjection RuntimeProjection() = 0;
  virtual void SetCompacting(bool compacting) = 0;
  virtual void SetStreaming(bool streaming) = 0;
  virtual void TrackModel(const standard::Model& model) = 0;
};

// The assistant message being assembled during one model call.
struct AssistantBuilder {
  std::string thinking;
  std::string text;
  std::vector<ToolCall> tool_calls;
  std::optional<standard::Usage> usage;
  std::string stop_reason;
  standard::Model model;
  int64_t started_at_ms = 0;

  AgentMessage ToPiMessage() const;
};

struct PumpState {
  std::optional<AssistantBuilder> assistant;
  std::map<std::string, ToolCall> tool_calls;
  std::map<std::string, bool> started_tools;
  std::map<std::string, std::string> pending_tool_args;
  std::map<std::string, bool> ended_tool_calls;
  std::map<std::string, std::string> tool_outputs;
  std::string open_kind;  // "", "text", "thinking" or "toolcall"
  std::vector<AgentMessage> tool_results;
  std::vector<AgentMessage> run_msgs;
  std::vector<AgentMessage> pending_user;
  bool turn_open = false;
  bool stream_open = false;
  // A run ended with a follow-up queued: the run goes on, and its next start opens no new
  // agent_start bracket.
  bool run_continues = false;
  std::string cycle_id;  // of the pi turn open now
  // Model deltas that came ahead of their cycle's start, in arrival order.
  std::vector<standard::EventEnvelope> early;
};

struct TranslatorOptions {
  std::function<standard::Time()> now;  // system clock when empty
  std::function<void()> settled;
  std::function<void()> on_compaction;
  std::function<void(const standard::ApprovalRequest&)> on_approval;
};

// Driven by one thread; the emitter and callbacks run on it and must not call back in.
class Translator {
 public:
  Translator(SessionCoordinator& sc, std::function<void(const Event&)> out,
             TranslatorOptions options = {});

  void Handle(const standard::EventEnvelope& env);
  void HandleNodeCreated(const standard::EventEnvelope& env);
  void HandleModelEvent(const standard::ModelEvent& event);
  void CloseStreamBlock();

  const PumpState& State() const { return st_; }

 private:
  void RunStart();
  void PiTurnStart(const standard::EventEnvelope& env);
  void ModelDelta(const standard::EventEnvelope& env);
  void CloseTurn();
  void RunEnd(standard::EventKind kind);
  void RunPause();
  void ToolStart(const standard::EventEnvelope& env);
  void ToolOutput(const standard::EventEnvelope& env);
  void ToolResultCommitted(const standard::EventEnvelope& env);
  void QueueUpdate();
  void Compaction(const standard::EventEnvelope& env);
  void RetryStart(const standard::EventEnvelope& env);
  void EndRun();
  void Reset();
  void AddTurnToolResult(AgentMessage message, bool from_node);
  void EmitUpdate(StreamDelta delta);
  ToolCall& CreateCall(const standard::ToolCallEvent& call);
  int64_t TextIndex() const;
  int64_t ToolIndex(const std::string& id) const;
  void SyncBuilderCalls();
  Object ArgsOf(const std::string& id) const;
  int64_t NowMs() const;

  SessionCoordinator& sc_;
  std::function<void(const Event&)> out_;
  TranslatorOptions options_;
  PumpState st_;
  bool retry_pending_ = false;
  int64_t retry_attempt_ = 0;
  int64_t retry_max_ = 0;
  std::string retry_error_;
  // Follow-ups queued and not yet consumed or cancelled, as this stream has told so far: the
  // live projection runs ahead of the stream and may already have consumed one.
  int64_t followups_ = 0;
};

// The text of a queued steering or follow-up command.
std::string ExtractCommandInput(const standard::CommandEnvelope& command);
// The "result" of a "tool_execution_end".
ToolResult ToolEndResult(const standard::ToolResult& result);

}  // namespace oru::wire::piwire
