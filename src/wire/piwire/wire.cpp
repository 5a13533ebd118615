/*
 * Builds the JSON text of pi protocol records and writes it out as lines. The to_json overloads
 * turn each record into an Object, and EncodeJson cleans a copy of it with Normalize and dumps it.
 * Encode is the entry for events and writes streamed pieces directly as text, since a reply
 * consists of many of them. LineWriter adds the newline and FdOutput puts the bytes on a
 * descriptor. Keys appear in the order they are assigned here, and the translator tests compare
 * that text exactly, so moving an assignment changes the output.
 */
#include "wire/piwire/wire.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "base/json.h"
#include "base/utf8.h"

namespace oru::wire::piwire {
namespace {

// Merges the call operators of several lambdas into one object, so that std::visit picks the one
// matching the variant's current type. Where the list has no generic lambda, a new alternative in
// the variant stops the build until it is handled.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// Helpers for the omit rules: a key is written only when its value is not empty/zero.
void PutText(Object& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
// A reader cannot tell a zero from a missing value with this helper. Where zero means something,
// the key is assigned directly or held in an optional.
void PutInt(Object& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}
void PutFlag(Object& j, const char* key, bool v) {
  if (v) j[key] = true;
}
// Goes by presence, not by value: an optional holding 0, false or "" is still written, unlike with
// PutInt, PutFlag and PutText.
template <typename T>
void PutOptional(Object& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}
// The key is written in both cases, so a reader finds null instead of a missing key.
template <typename T>
void PutNullable(Object& j, const char* key, const std::optional<T>& v) {
  if (v) {
    j[key] = *v;
  } else {
    j[key] = nullptr;
  }
}
// Null, "", [] and {} count as empty. Numbers and booleans do not, so 0 and false are kept.
bool EmptyValue(const Object& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
         ((v.is_array() || v.is_object()) && v.empty());
}
void PutValue(Object& j, const char* key, const Object& v) {
  if (!EmptyValue(v)) j[key] = v;
}
template <typename T>
Object List(const std::vector<T>& items) {
  // Starts as an array rather than a null value, so an empty vector comes out as [].
  Object a = Object::array();
  for (const auto& item : items) a.push_back(item);
  return a;
}

// Repairs text and writes integral reals without a fraction, in place.
void Normalize(Object& v) {
  switch (v.type()) {
    case Object::value_t::string: {
      auto& s = v.get_ref<std::string&>();
      if (!base::ValidUtf8(s)) s = base::ToValidUtf8(s);
      break;
    }
    case Object::value_t::number_float: {
      double d = v.get<double>();
      // 3.0 becomes 3, while 2.5 stays as it is. The bound is 2 to the power of 53: below it a
      // double holds whole numbers exactly and the cast to int64_t cannot overflow. A larger value
      // such as 1e300 remains a real.
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9007199254740992.0) {
        v = static_cast<int64_t>(d);
      }
      break;
    }
    case Object::value_t::array:
      for (auto& item : v) Normalize(item);
      break;
    case Object::value_t::object: {
      // A key cannot be changed while it sits in the object, so the loop repairs the values and
      // merely notes a bad key. The object is rebuilt only when one was found.
      bool keys_valid = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!base::ValidUtf8(it.key())) keys_valid = false;
        Normalize(it.value());
      }
      if (!keys_valid) {
        Object fixed = Object::object();
        for (auto it = v.begin(); it != v.end(); ++it) {
          // Moves the values, which the first loop has already normalized. If two keys become the
          // same text after repair, they share one entry and the later value stays.
          fixed[base::ToValidUtf8(it.key())] = std::move(it.value());
        }
        v = std::move(fixed);
      }
      break;
    }
    default: break;
  }
}

}  // namespace

// Resets j before filling it, so an Object that is used again keeps no old keys. nlohmann finds
// this overload by the argument's namespace when a TextContent is assigned or pushed, as List
// does.
void to_json(Object& j, const TextContent& v) {
  j = Object::object();
  j["type"] = "text";
  j["text"] = v.text;
}
void to_json(Object& j, const ThinkingContent& v) {
  j = Object::object();
  j["type"] = "thinking";
  j["thinking"] = v.thinking;
}
void to_json(Object& j, const ToolCall& v) {
  j = Object::object();
  j["type"] = "toolCall";
  j["id"] = v.id;
  j["name"] = v.name;
  // Arguments may be null or another non-object while a call is incomplete. They are sent as {}
  // then, so a reader can rely on an object.
  j["arguments"] = v.arguments.is_object() ? v.arguments : Object::object();
}
void to_json(Object& j, const Image& v) {
  j = Object::object();
  j["type"] = "image";
  j["data"] = v.data;
  j["mimeType"] = v.mime_type;
}
void to_json(Object& j, const ContentBlock& v) {
  // Adds no wrapper of its own: the overload of the current block writes the "type" key by which a
  // reader tells the blocks apart.
  std::visit([&j](const auto& block) { to_json(j, block); }, v);
}

void to_json(Object& j, const UsageCost& v) {
  j = Object::object();
  j["input"] = v.input;
  j["output"] = v.output;
  j["cacheRead"] = v.cache_read;
  j["cacheWrite"] = v.cache_write;
  j["total"] = v.total;
  PutText(j, "source", v.source);
}
// Zero counts are written; only a missing reasoning count leaves its key out. The total is taken
// from the record and not added up here.
void to_json(Object& j, const Usage& v) {
  j = Object::object();
  j["input"] = v.input;
  j["output"] = v.output;
  j["cacheRead"] = v.cache_read;
  j["cacheWrite"] = v.cache_write;
  PutOptional(j, "reasoning", v.reasoning);
  j["totalTokens"] = v.total_tokens;
  j["cost"] = v.cost;
}

namespace {
// Plain text or unset content gives [], so the roles that use this helper send a list in any case.
Object BlockList(const MessageContent& content) {
  if (const auto* blocks = std::get_if<std::vector<ContentBlock>>(&content)) return List(*blocks);
  return Object::array();
}
}  // namespace

// One struct serves several roles, and the role decides which fields are written; the others are
// ignored even when set. A role that is not named here, such as user, takes the last branch and
// sends just its content. The timestamp closes the object for all roles.
void to_json(Object& j, const AgentMessage& v) {
  j = Object::object();
  j["role"] = v.role;
  if (v.role == kRoleAssistant) {
    j["content"] = BlockList(v.content);
    j["api"] = v.api;
    j["provider"] = v.provider;
    j["model"] = v.model;
    // An assistant message carries usage even when none is known: the default gives zeros, as in
    // the turn_end expected by StreamedMessageAndTurnEnd. A tool result leaves the key out
    // instead.
    j["usage"] = v.usage.value_or(Usage{});
    j["stopReason"] = v.stop_reason;
    PutText(j, "errorMessage", v.error_message);
  } else if (v.role == kRoleToolResult) {
    j["toolCallId"] = v.tool_call_id;
    j["toolName"] = v.tool_name;
    j["content"] = BlockList(v.content);
    PutOptional(j, "usage", v.usage);
    j["isError"] = v.is_error;
  } else if (v.role == kRoleBashExecution) {
    j["command"] = v.command;
    j["output"] = v.output;
    // Without an exit code the key is null, which keeps that case apart from an exit code of 0.
    PutNullable(j, "exitCode", v.exit_code);
    j["cancelled"] = v.cancelled;
    j["truncated"] = v.truncated;
    PutText(j, "fullOutputPath", v.full_output_path);
    PutFlag(j, "excludeFromContext", v.exclude_from_context);
  } else {
    // Keeps the form of the content: unset gives null, text stays a string and blocks become an
    // array.
    std::visit(
        Overloaded{[&j](std::monostate) { j["content"] = nullptr; },
                   [&j](const std::string& text) { j["content"] = text; },
                   [&j](const std::vector<ContentBlock>& blocks) { j["content"] = List(blocks); }},
        v.content);
  }
  j["timestamp"] = v.timestamp;
}

// These keys are in snake case, unlike the camel case around them. They are part of the wire
// format, so aligning the style would change what readers get.
void to_json(Object& j, const ProcessTransition& v) {
  j = Object::object();
  j["process_id"] = v.process_id;
  j["before"] = v.before;
  j["after"] = v.after;
}
// Nothing is read from the argument; the two keys are sent as null so that the object has a fixed
// shape.
void to_json(Object& j, const ToolPartialDetails&) {
  j = Object::object();
  j["truncation"] = nullptr;
  j["fullOutputPath"] = nullptr;
}
void to_json(Object& j, const ToolResult& v) {
  j = Object::object();
  j["content"] = List(v.content);
  // Details that are null, "", [] or {} are left out, just as metadata is when it has no entries.
  PutValue(j, "details", v.details);
  if (!v.metadata.empty()) {
    Object meta = Object::object();
    for (const auto& [key, value] : v.metadata) meta[key] = value;
    j["metadata"] = std::move(meta);
  }
  PutOptional(j, "processTransition", v.process_transition);
}

// One struct covers several kinds of entry. Fields a kind does not use stay empty and drop out
// through the omit helpers, so the key set follows from what was filled in. parentId is the
// exception: an entry without a parent says null. fromHook is an optional, so a false that was set
// is still written.
void to_json(Object& j, const SessionEntry& v) {
  j = Object::object();
  j["type"] = v.type;
  j["id"] = v.id;
  PutNullable(j, "parentId", v.parent_id);
  j["timestamp"] = v.timestamp;
  PutOptional(j, "message", v.message);
  PutText(j, "thinkingLevel", v.thinking_level);
  PutText(j, "provider", v.provider);
  PutText(j, "modelId", v.model_id);
  PutText(j, "summary", v.summary);
  PutText(j, "firstKeptEntryId", v.first_kept_entry_id);
  PutInt(j, "tokensBefore", v.tokens_before);
  PutValue(j, "details", v.details);
  PutOptional(j, "usage", v.usage);
  PutOptional(j, "fromHook", v.from_hook);
  PutText(j, "name", v.name);
}
void to_json(Object& j, const SessionHeader& v) {
  j = Object::object();
  j["type"] = "session";
  PutInt(j, "version", v.version);
  j["id"] = v.id;
  j["timestamp"] = v.timestamp;
  j["cwd"] = v.cwd;
  PutText(j, "parentSession", v.parent_session);
}
void to_json(Object& j, const SessionTreeNode& v) {
  j = Object::object();
  j["entry"] = v.entry;
  // List converts each child with this same overload, so the recursion goes as deep as the tree. A
  // leaf ends it with "children":[].
  j["children"] = List(v.children);
}
void to_json(Object& j, const ForkMessage& v) {
  j = Object::object();
  j["entryId"] = v.entry_id;
  j["text"] = v.text;
}

void to_json(Object& j, const ModelCostTier& v) {
  j = Object::object();
  j["input"] = v.input;
  j["output"] = v.output;
  j["cacheRead"] = v.cache_read;
  j["cacheWrite"] = v.cache_write;
  j["inputTokensAbove"] = v.input_tokens_above;
}
void to_json(Object& j, const ModelCost& v) {
  j = Object::object();
  j["input"] = v.input;
  j["output"] = v.output;
  j["cacheRead"] = v.cache_read;
  j["cacheWrite"] = v.cache_write;
  if (!v.tiers.empty()) j["tiers"] = List(v.tiers);
}
// May end up as {} when nothing is set; the overload for Model relies on that to drop the key.
void to_json(Object& j, const ModelCompat& v) {
  j = Object::object();
  PutOptional(j, "supportsStore", v.supports_store);
  PutOptional(j, "supportsDeveloperRole", v.supports_developer_role);
  PutOptional(j, "supportsReasoningEffort", v.supports_reasoning_effort);
  PutOptional(j, "supportsUsageInStreaming", v.supports_usage_in_streaming);
  PutText(j, "maxTokensField", v.max_tokens_field);
}
void to_json(Object& j, const Model& v) {
  j = Object::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["api"] = v.api;
  j["provider"] = v.provider;
  j["baseUrl"] = v.base_url;
  j["reasoning"] = v.reasoning;
  j["input"] = List(v.input);
  j["cost"] = v.cost;
  j["contextWindow"] = v.context_window;
  j["maxTokens"] = v.max_tokens;
  // Two checks apply: a missing compat is skipped here, and one with no field set converts to {},
  // which PutValue leaves out.
  if (v.compat) PutValue(j, "compat", Object(*v.compat));
}

// The model, session file and name vanish when unset. The remaining fields are written even when
// they are zero, false or empty, so a client sees the complete state.
void to_json(Object& j, const SessionState& v) {
  j = Object::object();
  PutOptional(j, "model", v.model);
  PutOptional(j, "sessionFile", v.session_file);
  PutOptional(j, "sessionName", v.session_name);
  j["thinkingLevel"] = v.thinking_level;
  j["steeringMode"] = v.steering_mode;
  j["followUpMode"] = v.follow_up_mode;
  j["sessionId"] = v.session_id;
  j["messageCount"] = v.message_count;
  j["pendingMessageCount"] = v.pending_message_count;
  j["isStreaming"] = v.is_streaming;
  j["isCompacting"] = v.is_compacting;
  j["autoCompactionEnabled"] = v.auto_compaction_enabled;
}
void to_json(Object& j, const StatsTokens& v) {
  j = Object::object();
  j["input"] = v.input;
  j["output"] = v.output;
  j["cacheRead"] = v.cache_read;
  j["cacheWrite"] = v.cache_write;
  j["total"] = v.total;
}
// An unknown token count or percentage is sent as null, so it is not mistaken for an empty
// context.
void to_json(Object& j, const ContextUsage& v) {
  j = Object::object();
  PutNullable(j, "tokens", v.tokens);
  j["contextWindow"] = v.context_window;
  PutNullable(j, "percent", v.percent);
}
void to_json(Object& j, const SessionStats& v) {
  j = Object::object();
  PutOptional(j, "sessionFile", v.session_file);
  j["sessionId"] = v.session_id;
  j["userMessages"] = v.user_messages;
  j["assistantMessages"] = v.assistant_messages;
  j["toolCalls"] = v.tool_calls;
  j["toolResults"] = v.tool_results;
  j["totalMessages"] = v.total_messages;
  j["tokens"] = v.tokens;
  j["cost"] = v.cost;
  PutOptional(j, "contextUsage", v.context_usage);
}
void to_json(Object& j, const BashResult& v) {
  j = Object::object();
  j["output"] = v.output;
  PutNullable(j, "exitCode", v.exit_code);
  j["cancelled"] = v.cancelled;
  j["truncated"] = v.truncated;
  PutText(j, "fullOutputPath", v.full_output_path);
}
// Leaves out an unknown exit code, where BashResult sends null. ParseBashExecutionMeta reads a
// missing key and a null alike, so either form comes back as no exit code.
void to_json(Object& j, const BashExecutionMeta& v) {
  j = Object::object();
  PutOptional(j, "exitCode", v.exit_code);
  j["command"] = v.command;
  PutText(j, "fullOutputPath", v.full_output_path);
  j["cancelled"] = v.cancelled;
  j["truncated"] = v.truncated;
  PutFlag(j, "excludeFromContext", v.exclude_from_context);
}
void to_json(Object& j, const SourceInfo& v) {
  j = Object::object();
  j["path"] = v.path;
  j["source"] = v.source;
  j["scope"] = v.scope;
  j["origin"] = v.origin;
  PutText(j, "baseDir", v.base_dir);
}
void to_json(Object& j, const SlashCommand& v) {
  j = Object::object();
  j["name"] = v.name;
  PutText(j, "description", v.description);
  j["source"] = v.source;
  j["sourceInfo"] = v.source_info;
}
void to_json(Object& j, const CompactionResult& v) {
  j = Object::object();
  j["summary"] = v.summary;
  j["firstKeptEntryId"] = v.first_kept_entry_id;
  // Written even when it is 0, while a SessionEntry drops a zero tokensBefore.
  j["tokensBefore"] = v.tokens_before;
  PutOptional(j, "estimatedTokensAfter", v.estimated_tokens_after);
  PutOptional(j, "usage", v.usage);
  PutFlag(j, "skipped", v.skipped);
  PutText(j, "skipReason", v.skip_reason);
}

// The start and end forms are encoded here alone. The three delta forms are also written by hand
// in EncodeStreamedPiece, so a key added to one of them has to be added there as well.
void to_json(Object& j, const StreamDelta& v) {
  j = Object::object();
  std::visit(Overloaded{
                 [&j](const TextStartDelta& d) {
                   j["type"] = "text_start";
                   j["contentIndex"] = d.content_index;
                 },
                 [&j](const TextDelta& d) {
                   j["type"] = "text_delta";
                   j["contentIndex"] = d.content_index;
                   j["delta"] = d.delta;
                 },
                 [&j](const TextEndDelta& d) {
                   j["type"] = "text_end";
                   j["contentIndex"] = d.content_index;
                   j["content"] = d.content;
                 },
                 [&j](const ThinkingStartDelta& d) {
                   j["type"] = "thinking_start";
                   j["contentIndex"] = d.content_index;
                 },
                 [&j](const ThinkingDelta& d) {
                   j["type"] = "thinking_delta";
                   j["contentIndex"] = d.content_index;
                   j["delta"] = d.delta;
                 },
                 [&j](const ThinkingEndDelta& d) {
                   j["type"] = "thinking_end";
                   j["contentIndex"] = d.content_index;
                   j["content"] = d.content;
                 },
                 [&j](const ToolcallStartDelta& d) {
                   j["type"] = "toolcall_start";
                   j["contentIndex"] = d.content_index;
                   j["id"] = d.id;
                   j["toolName"] = d.tool_name;
                 },
                 [&j](const ToolcallDelta& d) {
                   j["type"] = "toolcall_delta";
                   j["contentIndex"] = d.content_index;
                   j["delta"] = d.delta;
                 },
                 [&j](const ToolcallEndDelta& d) {
                   j["type"] = "toolcall_end";
                   j["contentIndex"] = d.content_index;
                   // The key stays, with null, when the end of a call has no call to show.
                   PutNullable(j, "toolCall", d.tool_call);
                 },
             },
             v);
}

// The view refers to a string literal, so it outlives the event. The names are what readers tell
// events apart by, and Summary in the translator tests uses them too.
std::string_view EventType(const Event& event) {
  return std::visit(Overloaded{
                        [](const AgentStartEvent&) { return "agent_start"; },
                        [](const AgentEndEvent&) { return "agent_end"; },
                        [](const AgentSettledEvent&) { return "agent_settled"; },
                        [](const TurnStartEvent&) { return "turn_start"; },
                        [](const TurnEndEvent&) { return "turn_end"; },
                        [](const MessageStartEvent&) { return "message_start"; },
                        [](const MessageUpdateEvent&) { return "message_update"; },
                        [](const MessageEndEvent&) { return "message_end"; },
                        [](const ToolExecutionStartEvent&) { return "tool_execution_start"; },
                        [](const ToolExecutionUpdateEvent&) { return "tool_execution_update"; },
                        [](const ToolExecutionEndEvent&) { return "tool_execution_end"; },
                        [](const QueueUpdateEvent&) { return "queue_update"; },
                        [](const CompactionStartEvent&) { return "compaction_start"; },
                        [](const CompactionEndEvent&) { return "compaction_end"; },
                        [](const AutoRetryStartEvent&) { return "auto_retry_start"; },
                        [](const AutoRetryEndEvent&) { return "auto_retry_end"; },
                        [](const SessionInfoChangedEvent&) { return "session_info_changed"; },
                        [](const EntryAppendedEvent&) { return "entry_appended"; },
                        [](const ThinkingLevelChangedEvent&) { return "thinking_level_changed"; },
                        [](const BashExecutionUpdateEvent&) { return "bash_execution_update"; },
                        [](const ExtensionUIRequest&) { return "extension_ui_request"; },
                    },
                    event);
}

// Writes the type first and then the fields of the event's own kind. Agent start, agent settled
// and turn start have no fields, so their whole text is the type.
void to_json(Object& j, const Event& v) {
  j = Object::object();
  j["type"] = EventType(v);
  std::visit(Overloaded{
                 [](const AgentStartEvent&) {},
                 [](const AgentSettledEvent&) {},
                 [](const TurnStartEvent&) {},
                 [&j](const AgentEndEvent& e) {
                   j["messages"] = List(e.messages);
                   j["willRetry"] = e.will_retry;
                 },
                 [&j](const TurnEndEvent& e) {
                   PutNullable(j, "message", e.message);
                   j["toolResults"] = List(e.tool_results);
                 },
                 [&j](const MessageStartEvent& e) { j["message"] = e.message; },
                 [&j](const MessageUpdateEvent& e) {
                   // Sent as null when there is no usage. EncodeStreamedPiece writes the word null
                   // for the same case, so both ways give the same text.
                   PutNullable(j, "usage", e.usage);
                   j["assistantMessageEvent"] = e.assistant_message_event;
                 },
                 [&j](const MessageEndEvent& e) { PutNullable(j, "message", e.message); },
                 [&j](const ToolExecutionStartEvent& e) {
                   j["toolCallId"] = e.tool_call_id;
                   j["toolName"] = e.tool_name;
                   // Same rule as for ToolCall: anything but an object is sent as {}.
                   j["args"] = e.args.is_object() ? e.args : Object::object();
                 },
                 [&j](const ToolExecutionUpdateEvent& e) {
                   j["toolCallId"] = e.tool_call_id;
                   j["toolName"] = e.tool_name;
                   j["args"] = e.args.is_object() ? e.args : Object::object();
                   j["partialResult"] = e.partial_result;
                 },
                 [&j](const ToolExecutionEndEvent& e) {
                   j["toolCallId"] = e.tool_call_id;
                   j["toolName"] = e.tool_name;
                   j["result"] = e.result;
                   j["isError"] = e.is_error;
                 },
                 [&j](const QueueUpdateEvent& e) {
                   j["steering"] = List(e.steering);
                   j["followUp"] = List(e.follow_up);
                 },
                 [&j](const CompactionStartEvent& e) { j["reason"] = e.reason; },
                 [&j](const CompactionEndEvent& e) {
                   j["reason"] = e.reason;
                   // A compaction that brought no result lacks the key, and its errorMessage
                   // appears only when there is a text.
                   PutOptional(j, "result", e.result);
                   j["aborted"] = e.aborted;
                   j["willRetry"] = e.will_retry;
                   PutText(j, "errorMessage", e.error_message);
                 },
                 [&j](const AutoRetryStartEvent& e) {
                   j["attempt"] = e.attempt;
                   j["maxAttempts"] = e.max_attempts;
                   j["delayMs"] = e.delay_ms;
                   j["errorMessage"] = e.error_message;
                 },
                 [&j](const AutoRetryEndEvent& e) {
                   j["success"] = e.success;
                   j["attempt"] = e.attempt;
                   PutText(j, "finalError", e.final_error);
                 },
                 [&j](const SessionInfoChangedEvent& e) { PutNullable(j, "name", e.name); },
                 [&j](const EntryAppendedEvent& e) { j["entry"] = e.entry; },
                 [&j](const ThinkingLevelChangedEvent& e) { j["level"] = e.level; },
                 [&j](const BashExecutionUpdateEvent& e) {
                   PutText(j, "id", e.id);
                   j["delta"] = e.delta;
                 },
                 [&j](const ExtensionUIRequest& e) {
                   j["id"] = e.id;
                   j["method"] = e.method;
                   PutText(j, "title", e.title);
                   if (!e.options.empty()) j["options"] = List(e.options);
                   PutText(j, "message", e.message);
                   PutText(j, "placeholder", e.placeholder);
                   PutText(j, "prefill", e.prefill);
                   PutInt(j, "timeout", e.timeout);
                   PutText(j, "notifyType", e.notify_type);
                   PutText(j, "statusKey", e.status_key);
                   PutText(j, "statusText", e.status_text);
                   PutText(j, "widgetKey", e.widget_key);
                   if (!e.widget_lines.empty()) j["widgetLines"] = List(e.widget_lines);
                   PutText(j, "widgetPlacement", e.widget_placement);
                   PutText(j, "text", e.text);
                 },
             },
             v);
}

void to_json(Object& j, const Response& v) {
  j = Object::object();
  // Both a missing id and an empty one leave the key out.
  if (v.id) PutText(j, "id", *v.id);
  j["type"] = "response";
  j["command"] = v.command;
  j["success"] = v.success;
  // Data goes out only with success and an error only without it, so setting the other field has
  // no effect on the text. Data that is present but null is still written as null.
  if (v.success) {
    if (v.data) j["data"] = *v.data;
  } else {
    PutText(j, "error", v.error);
  }
}

// Dumps the data once as a trial, so that a value which cannot be encoded is answered with an
// error under the same id and command instead of failing later, when the response is written. The
// trial text is thrown away; the response keeps the normalized copy.
Response SuccessResponseData(std::optional<std::string> id, std::string command,
                             const Object& data) {
  Response r{.id = std::move(id), .command = std::move(command)};
  Object copy = data;
  Normalize(copy);
  auto text = base::DumpJson(copy);
  if (!text) {
    r.error = text.error().Message();
    return r;
  }
  // Set only after the dump has worked, so the early return above leaves the response
  // unsuccessful.
  r.success = true;
  r.data = std::move(copy);
  return r;
}

Response ErrorResponse(std::optional<std::string> id, std::string command, std::string error) {
  return Response{.id = std::move(id), .command = std::move(command), .error = std::move(error)};
}

namespace {

// A string as the encoder writes it: repaired to UTF-8, with only the escapes JSON requires.
void AppendJsonString(std::string& out, std::string_view s) {
  // Declared outside the if because s becomes a view of it and is read until the end of the
  // function.
  std::string repaired;
  if (!base::ValidUtf8(s)) {
    repaired = base::ToValidUtf8(s);
    s = repaired;
  }
  out.push_back('"');
  for (char ch : s) {
    // Compared as unsigned, because bytes of multi-byte characters would be negative where char is
    // signed and would pass the test for control characters. They are copied as they are.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// A message_update carrying one streamed piece of text, thinking or tool-call arguments;
// nothing for any other delta.
std::optional<std::string> EncodeStreamedPiece(const MessageUpdateEvent& e) {
  // The pointer to the delta doubles as the sign that a piece was found; for other deltas the
  // generic lambda leaves it null. It points into the event, so no text is copied before the
  // output is built.
  const char* type = nullptr;
  int64_t index = 0;
  const std::string* delta = nullptr;
  std::visit(Overloaded{[&](const TextDelta& d) {
                          type = "text_delta";
                          index = d.content_index;
                          delta = &d.delta;
                        },
                        [&](const ThinkingDelta& d) {
                          type = "thinking_delta";
                          index = d.content_index;
                          delta = &d.delta;
                        },
                        [&](const ToolcallDelta& d) {
                          type = "toolcall_delta";
                          index = d.content_index;
                          delta = &d.delta;
                        },
                        [](const auto&) {}},
             e.assistant_message_event);
  // Tests the pointer and not the text, so a piece with an empty delta is still encoded here.
  if (!delta) return std::nullopt;
  // The usage of a streaming reply changes rarely: its text is kept for the next piece.
  thread_local std::optional<Usage> last_usage;
  // Kept per thread, so encoders on different threads share no cache and need no lock.
  thread_local std::string last_usage_text;
  std::string_view usage_text = "null";
  if (e.usage) {
    // The cache starts without a usage, so the first one seen differs from it and gets encoded.
    if (last_usage != e.usage) {
      Object j;
      to_json(j, *e.usage);
      // Uses EncodeJson so that the numbers get the same form as on the general path, a cost of
      // 0.0 written as 0 for example. On failure the caller turns to that path, which can report
      // the error.
      auto text = EncodeJson(j);
      if (!text) return std::nullopt;
      // Text and usage are replaced together and only after the encoding has worked, so the cached
      // text belongs to the cached usage.
      last_usage_text = std::move(*text);
      last_usage = e.usage;
    }
    usage_text = last_usage_text;
  }
  std::string out;
  // Just a size guess that saves reallocations. Escapes can make the text longer, and the string
  // then grows by itself.
  out.reserve(96 + usage_text.size() + delta->size());
  // The literals repeat the keys and order of the two to_json overloads for Event and StreamDelta.
  // The delta "He" at index 0 without usage gives
  // {"type":"message_update","usage":null,"assistantMessageEvent":{"type":"text_delta","contentIndex":0,"delta":"He"}}.
  out += R"({"type":"message_update","usage":)";
  out += usage_text;
  out += R"(,"assistantMessageEvent":{"type":")";
  out += type;
  out += R"(","contentIndex":)";
  out += std::to_string(index);
  out += R"(,"delta":)";
  AppendJsonString(out, *delta);
  out += "}}";
  return out;
}

}  // namespace

base::Result<std::string> Encode(const Event& record) {
  if (const auto* update = std::get_if<MessageUpdateEvent>(&record)) {
    // An empty result is no error: it stands for a delta of another kind or a usage that did not
    // encode, and the general path below takes over.
    if (auto line = EncodeStreamedPiece(*update)) return std::move(*line);
  }
  Object j;
  to_json(j, record);
  return EncodeJson(j);
}

base::Result<std::string> EncodeJson(const Object& value) {
  // Normalize works in place, so the caller's value is copied first. On large values that copy is
  // the price of leaving the argument untouched.
  Object copy = value;
  Normalize(copy);
  return base::DumpJson(copy);
}

// Gives nothing for text that is not JSON, for JSON that is not an object and for a field of the
// wrong type. Missing fields are fine and take the defaults below.
std::optional<BashExecutionMeta> ParseBashExecutionMeta(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& j = *parsed;
  BashExecutionMeta m;
  // Both get and value throw when a key holds the wrong type, for example a string as exitCode or
  // a null as command. One bad field rejects the whole record, so no half-filled result gets out.
  try {
    if (auto it = j.find("exitCode"); it != j.end() && !it->is_null()) {
      m.exit_code = it->get<int64_t>();
    }
    m.command = j.value("command", std::string());
    m.full_output_path = j.value("fullOutputPath", std::string());
    m.cancelled = j.value("cancelled", false);
    m.truncated = j.value("truncated", false);
    m.exclude_from_context = j.value("excludeFromContext", false);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return m;
}

// Repeats until all bytes are out, since write may accept only part of them. With empty input it
// succeeds without touching the descriptor. After an error some of the bytes may already have been
// written, so the output can end in the middle of a line.
base::Result<void> FdOutput::WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal interrupted the call before it wrote anything, so the same bytes are tried again.
      // Any other error ends the loop, EAGAIN on a non-blocking descriptor included.
      if (errno == EINTR) continue;
      return base::Errorf("write: {}", std::strerror(errno));
    }
    // Drops just what was accepted: if 4 of 10 bytes went out, the next turn starts at the fifth.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

base::Result<void> LineWriter::WriteJson(const Object& value) {
  // An encoding error returns from here, before a single byte is written.
  std::string line = ORU_TRY(EncodeJson(value));
  // Newlines inside strings are escaped by JSON, so this one marks the end of the record. It is
  // added before the write so that record and newline go out in one call to WriteAll.
  line.push_back('\n');
  return out_.WriteAll(line);
}

}  // namespace oru::wire::piwire
