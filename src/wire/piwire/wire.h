// The records of the headless protocols' wire: responses, events, messages and session records,
// each written as one compact JSON line with its keys in a fixed order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace oru::wire::piwire {

// Free-form objects (tool arguments, raw command data) keep the order they were built in.
using Object = nlohmann::ordered_json;

// ---- content blocks ----

struct TextContent {
  std::string text;
};
struct ThinkingContent {
  std::string thinking;
};
struct ToolCall {
  std::string id;
  std::string name;
  Object arguments = Object::object();
};
struct Image {
  std::string data;  // standard Base64; empty when the image has no inline bytes
  std::string mime_type;
};
using ContentBlock = std::variant<TextContent, ThinkingContent, ToolCall, Image>;

// ---- token use ----

struct UsageCost {
  double input = 0;
  double output = 0;
  double cache_read = 0;
  double cache_write = 0;
  double total = 0;
  std::string source;

  bool operator==(const UsageCost&) const = default;
};

struct Usage {
  int64_t input = 0;
  int64_t output = 0;
  int64_t cache_read = 0;
  int64_t cache_write = 0;
  std::optional<int64_t> reasoning;
  int64_t total_tokens = 0;
  UsageCost cost;

  bool operator==(const Usage&) const = default;
};

// ---- messages ----

inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleAssistant = "assistant";
inline constexpr std::string_view kRoleToolResult = "toolResult";
inline constexpr std::string_view kRoleBashExecution = "bashExecution";

// A user's content is plain text or a list of blocks; the other roles hold a list.
using MessageContent = std::variant<std::monostate, std::string, std::vector<ContentBlock>>;

struct AgentMessage {
  MessageContent content;
  std::optional<Usage> usage;
  std::optional<int64_t> exit_code;
  std::string role;
  std::string api;
  std::string provider;
  std::string model;
  std::string stop_reason;
  std::string error_message;
  std::string tool_call_id;
  std::string tool_name;
  std::string command;
  std::string output;
  std::string full_output_path;
  int64_t timestamp = 0;  // milliseconds since the Unix epoch
  bool is_error = false;
  bool cancelled = false;
  bool truncated = false;
  bool exclude_from_context = false;
};

// ---- tool results inside events ----

struct ProcessTransition {
  std::string process_id;
  std::string before;
  std::string after;
};

struct ToolPartialDetails {};  // "truncation" and "fullOutputPath", both written as null

struct ToolResult {
  std::vector<ContentBlock> content;
  Object details;  // omitted when null or empty
  std::vector<std::pair<std::string, std::string>> metadata;
  std::optional<ProcessTransition> process_transition;
};

// ---- session records ----

struct SessionEntry {
  std::string type;
  std::string id;
  std::optional<std::string> parent_id;
  std::string timestamp;
  std::optional<AgentMessage> message;
  std::string thinking_level;
  std::string provider;
  std::string model_id;
  std::string summary;
  std::string first_kept_entry_id;
  int64_t tokens_before = 0;
  Object details;
  std::optional<Usage> usage;
  std::optional<bool> from_hook;
  std::string name;
};

struct SessionHeader {
  int64_t version = 0;
  std::string id;
  std::string timestamp;
  std::string cwd;
  std::string parent_session;
};

struct SessionTreeNode {
  SessionEntry entry;
  std::vector<SessionTreeNode> children;
};

struct ForkMessage {
  std::string entry_id;
  std::string text;
};

struct ModelCostTier {
  double input = 0;
  double output = 0;
  double cache_read = 0;
  double cache_write = 0;
  int64_t input_tokens_above = 0;
};

struct ModelCost {
  double input = 0;
  double output = 0;
  double cache_read = 0;
  double cache_write = 0;
  std::vector<ModelCostTier> tiers;
};

struct ModelCompat {
  std::optional<bool> supports_store;
  std::optional<bool> supports_developer_role;
  std::optional<bool> supports_reasoning_effort;
  std::optional<bool> supports_usage_in_streaming;
  std::string max_tokens_field;
};

struct Model {
  std::string id;
  std::string name;
  std::string api;
  std::string provider;
  std::string base_url;
  bool reasoning = false;
  std::vector<std::string> input;
  ModelCost cost;
  int64_t context_window = 0;
  int64_t max_tokens = 0;
  std::optional<ModelCompat> compat;
};

struct SessionState {
  std::optional<Model> model;
  std::optional<std::string> session_file;
  std::optional<std::string> session_name;
  std::string thinking_level;
  std::string steering_mode;
  std::string follow_up_mode;
  std::string session_id;
  int64_t message_count = 0;
  int64_t pending_message_count = 0;
  bool is_streaming = false;
  bool is_compacting = false;
  bool auto_compaction_enabled = false;
};

struct StatsTokens {
  int64_t input = 0;
  int64_t output = 0;
  int64_t cache_read = 0;
  int64_t cache_write = 0;
  int64_t total = 0;
};

struct ContextUsage {
  std::optional<int64_t> tokens;
  int64_t context_window = 0;
  std::optional<double> percent;
};

struct SessionStats {
  std::optional<std::string> session_file;
  std::string session_id;
  int64_t user_messages = 0;
  int64_t assistant_messages = 0;
  int64_t tool_calls = 0;
  int64_t tool_results = 0;
  int64_t total_messages = 0;
  StatsTokens tokens;
  double cost = 0;
  std::optional<ContextUsage> context_usage;
};

struct BashResult {
  std::string output;
  std::optional<int64_t> exit_code;
  bool cancelled = false;
  bool truncated = false;
  std::string full_output_path;
};

// Kept in stored sessions under "pi_rpc_bash": its keys are fixed.
struct BashExecutionMeta {
  std::optional<int64_t> exit_code;
  std::string command;
  std::string full_output_path;
  bool cancelled = false;
  bool truncated = false;
  bool exclude_from_context = false;
};

struct SourceInfo {
  std::string path;
  std::string source;
  std::string scope;
  std::string origin;
  std::string base_dir;
};

struct SlashCommand {
  std::string name;
  std::string description;
  std::string source;
  SourceInfo source_info;
};

struct CompactionResult {
  std::string summary;
  std::string first_kept_entry_id;
  int64_t tokens_before = 0;
  std::optional<int64_t> estimated_tokens_after;
  std::optional<Usage> usage;
  bool skipped = false;
  std::string skip_reason;
};

// ---- stream deltas (the "assistantMessageEvent" of a "message_update") ----

struct TextStartDelta {
  int64_t content_index = 0;
};
struct TextDelta {
  int64_t content_index = 0;
  std::string delta;
};
struct TextEndDelta {
  int64_t content_index = 0;
  std::string content;
};
struct ThinkingStartDelta {
  int64_t content_index = 0;
};
struct ThinkingDelta {
  int64_t content_index = 0;
  std::string delta;
};
struct ThinkingEndDelta {
  int64_t content_index = 0;
  std::string content;
};
struct ToolcallStartDelta {
  int64_t content_index = 0;
  std::string id;
  std::string tool_name;
};
struct ToolcallDelta {
  int64_t content_index = 0;
  std::string delta;
};
struct ToolcallEndDelta {
  int64_t content_index = 0;
  std::optional<ToolCall> tool_call;
};
using StreamDelta =
    std::variant<TextStartDelta, TextDelta, TextEndDelta, ThinkingStartDelta, ThinkingDelta,
                 ThinkingEndDelta, ToolcallStartDelta, ToolcallDelta, ToolcallEndDelta>;

// ---- events ----

struct AgentStartEvent {};
struct AgentEndEvent {
  std::vector<AgentMessage> messages;
  bool will_retry = false;
};
struct AgentSettledEvent {};
struct TurnStartEvent {};
struct TurnEndEvent {
  std::optional<AgentMessage> message;
  std::vector<AgentMessage> tool_results;
};
struct MessageStartEvent {
  AgentMessage message;
};
struct MessageUpdateEvent {
  std::optional<Usage> usage;
  StreamDelta assistant_message_event;
};
struct MessageEndEvent {
  std::optional<AgentMessage> message;
};
struct ToolExecutionStartEvent {
  std::string tool_call_id;
  std::string tool_name;
  Object args = Object::object();
};
struct ToolExecutionUpdateEvent {
  std::string tool_call_id;
  std::string tool_name;
  Object args = Object::object();
  ToolResult partial_result;
};
struct ToolExecutionEndEvent {
  std::string tool_call_id;
  std::string tool_name;
  ToolResult result;
  bool is_error = false;
};
struct QueueUpdateEvent {
  std::vector<std::string> steering;
  std::vector<std::string> follow_up;
};
struct CompactionStartEvent {
  std::string reason;
};
struct CompactionEndEvent {
  std::string reason;
  std::optional<CompactionResult> result;
  bool aborted = false;
  bool will_retry = false;
  std::string error_message;
};
struct AutoRetryStartEvent {
  int64_t attempt = 0;
  int64_t max_attempts = 0;
  int64_t delay_ms = 0;
  std::string error_message;
};
struct AutoRetryEndEvent {
  bool success = false;
  int64_t attempt = 0;
  std::string final_error;
};
struct SessionInfoChangedEvent {
  std::optional<std::string> name;
};
struct EntryAppendedEvent {
  SessionEntry entry;
};
struct ThinkingLevelChangedEvent {
  std::string level;
};
struct BashExecutionUpdateEvent {
  std::string id;
  std::string delta;
};
struct ExtensionUIRequest {
  std::string id;
  std::string method;  // "confirm", "select" or "input"
  std::string title;
  std::vector<std::string> options;
  std::string message;
  std::string placeholder;
  std::string prefill;
  int64_t timeout = 0;
  std::string notify_type;
  std::string status_key;
  std::string status_text;
  std::string widget_key;
  std::vector<std::string> widget_lines;
  std::string widget_placement;
  std::string text;
};

using Event =
    std::variant<AgentStartEvent, AgentEndEvent, AgentSettledEvent, TurnStartEvent, TurnEndEvent,
                 MessageStartEvent, MessageUpdateEvent, MessageEndEvent, ToolExecutionStartEvent,
                 ToolExecutionUpdateEvent, ToolExecutionEndEvent, QueueUpdateEvent,
                 CompactionStartEvent, CompactionEndEvent, AutoRetryStartEvent, AutoRetryEndEvent,
                 SessionInfoChangedEvent, EntryAppendedEvent, ThinkingLevelChangedEvent,
                 BashExecutionUpdateEvent, ExtensionUIRequest>;

// The "type" key of an event.
std::string_view EventType(const Event& event);

// ---- command response ----

struct Response {
  std::optional<std::string> id;
  std::string command;
  bool success = false;
  std::optional<Object> data;  // absent: no "data" key; a null value is written as null
  std::string error;
};

// A success carrying data; data that cannot be encoded gives a failure with the encoder's text.
Response SuccessResponseData(std::optional<std::string> id, std::string command,
                             const Object& data);
Response ErrorResponse(std::optional<std::string> id, std::string command, std::string error);

// ---- encoding ----

#define ORU_PIWIRE_RECORDS(X)                                                                     \
  X(TextContent)                                                                                  \
  X(ThinkingContent) X(ToolCall) X(Image) X(ContentBlock) X(UsageCost) X(Usage) X(AgentMessage)   \
      X(ProcessTransition) X(ToolPartialDetails) X(ToolResult) X(SessionEntry) X(SessionHeader)   \
          X(SessionTreeNode) X(ForkMessage) X(ModelCostTier) X(ModelCost) X(ModelCompat) X(Model) \
              X(SessionState) X(StatsTokens) X(ContextUsage) X(SessionStats) X(BashResult)        \
                  X(BashExecutionMeta) X(SourceInfo) X(SlashCommand) X(CompactionResult)          \
                      X(StreamDelta) X(Event) X(Response)

#define ORU_PIWIRE_DECLARE_TO_JSON(T) void to_json(Object& j, const T& v);
ORU_PIWIRE_RECORDS(ORU_PIWIRE_DECLARE_TO_JSON)
#undef ORU_PIWIRE_DECLARE_TO_JSON

// Compact text of a JSON value. Text that is not valid UTF-8 is repaired (each bad run becomes
// U+FFFD) rather than failing, so a stray byte in tool output never loses a whole record.
base::Result<std::string> EncodeJson(const Object& value);

template <typename T>
base::Result<std::string> Encode(const T& record) {
  Object j;
  to_json(j, record);
  return EncodeJson(j);
}
// The same text; a streamed text piece, one per delta, is written without building a document.
base::Result<std::string> Encode(const Event& record);

// Reads the stored bash record back; nullopt for text that is not one.
std::optional<BashExecutionMeta> ParseBashExecutionMeta(std::string_view text);

// Where encoded lines go.
class Output {
 public:
  virtual ~Output() = default;
  virtual base::Result<void> WriteAll(std::string_view bytes) = 0;
};

// Writes all bytes to a file descriptor, retrying short writes and interruptions.
class FdOutput : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  base::Result<void> WriteAll(std::string_view bytes) override;

 private:
  int fd_;
};

// One record per line, each on the stream when Write returns. Not locked: one thread writes.
class LineWriter {
 public:
  explicit LineWriter(Output& out) : out_(out) {}

  template <typename T>
  base::Result<void> Write(const T& record) {
    std::string line = ORU_TRY(Encode(record));
    line.push_back('\n');
    return out_.WriteAll(line);
  }
  base::Result<void> WriteJson(const Object& value);

 private:
  Output& out_;
};

}  // namespace oru::wire::piwire
