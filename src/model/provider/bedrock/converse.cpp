#include "model/provider/bedrock/converse.h"

#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/json.h"
#include "base/utf8.h"
#include "model/provider/bedrock/eventstream.h"
#include "model/provider/errors.h"
#include "model/provider/stream.h"

namespace oru::model::provider::bedrock {

namespace {

namespace standard = foundation::standard;
using OJson = nlohmann::ordered_json;
using Json = nlohmann::json;

constexpr std::string_view kNoToolOutput = "[no tool output]";

// --- request ---------------------------------------------------------------------------------

// The Converse image format of a media type, empty when it has none.
std::string ImageFormat(std::string_view media_type) {
  for (std::string_view f : {"png", "jpeg", "gif", "webp"}) {
    if (media_type == std::string("image/") + std::string(f)) return std::string(f);
  }
  if (media_type == "image/jpg") return "jpeg";
  return {};
}

// What reasoning blocks are tagged with: Claude's signatures hold on every platform that
// serves Claude, so its thinking carries the Anthropic tag; other models' that of the provider.
std::string ReasoningTag(const standard::Model& model) {
  return model.ref.model_id.String().find("anthropic.") != std::string::npos
             ? "anthropic"
             : model.ref.provider_id.String();
}

// The reasoningContent block of a reasoning part of this model's, or nothing (it cannot be
// replayed).
std::optional<OJson> ReasoningBlock(const standard::ReasoningContent& r, const std::string& tag) {
  auto state = base::ParseJson(r.opaque_state.Bytes());
  if (r.opaque_state.Empty() || !state || !state->is_object() ||
      state->value("provider", "") != tag) {
    return std::nullopt;
  }
  if (std::string data = state->value("redacted", ""); !data.empty()) {
    return OJson{{"reasoningContent", {{"redactedContent", data}}}};
  }
  std::string signature = state->value("signature", "");
  if (signature.empty()) return std::nullopt;
  return OJson{
      {"reasoningContent", {{"reasoningText", {{"text", r.summary}, {"signature", signature}}}}}};
}

base::Result<std::vector<OJson>> Blocks(const standard::Message& msg, const std::string& tag) {
  std::vector<OJson> blocks;
  for (const auto& c : msg.content) {
    if (c.reasoning && msg.role == standard::kRoleAssistant) {
      if (auto block = ReasoningBlock(*c.reasoning, tag)) blocks.push_back(std::move(*block));
    } else if (c.image && !c.image->data.empty() && !ImageFormat(c.image->media_type).empty()) {
      blocks.push_back(OJson{{"image",
                              {{"format", ImageFormat(c.image->media_type)},
                               {"source", {{"bytes", base::Base64Encode(c.image->data)}}}}}});
    } else if (c.text) {
      // The service refuses blank text blocks; an empty part carries nothing anyway.
      if (!c.text->text.empty()) blocks.push_back(OJson{{"text", c.text->text}});
    } else if (c.tool_call) {
      OJson input = OJson::object();
      if (!c.tool_call->arguments.Empty()) {
        input = OJson::parse(c.tool_call->arguments.Bytes(), nullptr, false);
        if (input.is_discarded()) {
          return base::Error::New(fmt::format(
              "marshal request: tool call {:?} has invalid JSON arguments", c.tool_call->id));
        }
      }
      blocks.push_back(OJson{{"toolUse",
                              {{"toolUseId", c.tool_call->id},
                               {"name", c.tool_call->name},
                               {"input", std::move(input)}}}});
    } else if (c.tool_result) {
      OJson content = OJson::array();
      for (const auto& part : c.tool_result->content) {
        if (part.text && !part.text->text.empty())
          content.push_back(OJson{{"text", part.text->text}});
      }
      // The service wants some content in every result.
      if (content.empty()) content.push_back(OJson{{"text", kNoToolOutput}});
      blocks.push_back(OJson{{"toolResult",
                              {{"toolUseId", c.tool_result->tool_call_id},
                               {"content", std::move(content)},
                               {"status", c.tool_result->is_error ? "error" : "success"}}}});
    }
  }
  return blocks;
}

constexpr int64_t kMinThinkingBudget = 1024;
constexpr int64_t kThinkingHeadroom = 4096;

// Claude on Bedrock thinks when asked through additionalModelRequestFields: the budget of the
// request's reasoning settings, or nothing.
std::optional<int64_t> ThinkingBudget(const standard::ModelRequest& request) {
  if (!request.model.capabilities.reasoning ||
      request.model.ref.model_id.String().find("anthropic.claude") == std::string::npos) {
    return std::nullopt;
  }
  standard::ReasoningEffort effort = request.reasoning_effort;
  if (request.reasoning) {
    if (!request.reasoning->enabled) return std::nullopt;
    if (request.reasoning->budget_tokens)
      return std::max(*request.reasoning->budget_tokens, kMinThinkingBudget);
    if (effort.Empty()) effort = request.reasoning->effort;
  } else if (effort.Empty() || effort == standard::kReasoningEffortOff) {
    return std::nullopt;
  }
  if (effort == standard::kReasoningEffortMinimal || effort == standard::kReasoningEffortLow)
    return 2048;
  if (effort == standard::kReasoningEffortMedium) return 8192;
  return 16384;
}

// --- answer ----------------------------------------------------------------------------------

const Json* Member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() || it->is_null() ? nullptr : &*it;
}

std::string Str(const Json& v, const char* key) {
  const Json* m = Member(v, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

int64_t Int(const Json& v, const char* key) {
  const Json* m = Member(v, key);
  if (m == nullptr || !m->is_number()) return 0;
  return m->is_number_integer() ? m->get<int64_t>() : static_cast<int64_t>(m->get<double>());
}

// The HTTP status the service answers with for an exception it streams instead.
int StatusOfException(std::string_view type) {
  static constexpr std::pair<std::string_view, int> kStatuses[] = {
      {"validationException", 400},       {"accessDeniedException", 403},
      {"resourceNotFoundException", 404}, {"modelTimeoutException", 408},
      {"modelStreamErrorException", 424}, {"throttlingException", 429},
      {"internalServerException", 500},   {"serviceUnavailableException", 503},
  };
  for (const auto& [name, status] : kStatuses) {
    if (name == type) return status;
  }
  return 500;
}

class streamResult final : public ModelStreamBase {
 public:
  streamResult(StreamOrigin origin, std::unique_ptr<transport::ReadCloser> body)
      : ModelStreamBase(std::move(origin), std::move(body)) {}

 private:
  void Run(const standard::ModelEventYield& yield) override;
  // False when the iteration must stop: the consumer declined, a failure, or the end.
  bool Message(const EventMessage& msg, const standard::ModelEventYield& yield);

  standard::AssistantMessage Reply() const;

  std::optional<standard::StopReason> stop_;
  bool metadata_ = false;
  bool finished_ = false;
  std::optional<base::Error> failure_;
  // The reply so far, by content-block index, handed over whole at the end: reasoning keeps
  // its signature for the next request.
  struct Thought {
    std::string text;
    std::string signature;
    std::string redacted;
  };
  struct Call {
    std::string id;
    std::string name;
    std::string input;
  };
  std::map<int, Thought> thoughts_;
  std::map<int, Call> calls_;
  std::string text_;
  std::optional<standard::Usage> usage_;
};

standard::AssistantMessage streamResult::Reply() const {
  const std::string tag = ReasoningTag(Origin().model);
  standard::AssistantMessage msg;
  for (const auto& [index, t] : thoughts_) {
    if (!t.redacted.empty()) {
      msg.content.push_back(standard::NewReasoningContent(
          "", base::RawJson::FromJson(Json{{"provider", tag}, {"redacted", t.redacted}})));
    } else if (!t.text.empty() || !t.signature.empty()) {
      base::RawJson opaque;
      if (!t.signature.empty())
        opaque = base::RawJson::FromJson(Json{{"provider", tag}, {"signature", t.signature}});
      msg.content.push_back(standard::NewReasoningContent(t.text, std::move(opaque)));
    }
  }
  if (!text_.empty()) msg.content.push_back(standard::NewTextContent(base::ToValidUtf8(text_)));
  for (const auto& [index, call] : calls_) {
    msg.content.push_back(standard::NewToolCallContent(
        call.id, call.name, base::RawJson::Unchecked(call.input.empty() ? "{}" : call.input),
        index));
  }
  msg.id = standard::MessageID("msg_" + Origin().request_id.String());
  msg.role = standard::kRoleAssistant;
  msg.created_at = base::Now();
  msg.stop_reason = stop_.value_or(standard::kStopReasonEndTurn);
  msg.usage = usage_;
  return msg;
}

bool streamResult::Message(const EventMessage& msg, const standard::ModelEventYield& yield) {
  const std::string kind = msg.Header(":message-type");
  if (kind == "exception" || kind == "error") {
    std::string type = kind == "error" ? msg.Header(":error-code") : msg.Header(":exception-type");
    std::string text = msg.Header(":error-message");
    Json payload;
    if (DecodeExternalJSON(msg.payload, &payload)) {
      if (std::string m = Str(payload, "message"); !m.empty()) text = m;
    }
    failure_ = NormalizeHTTPError(StatusOfException(type),
                                  fmt::format("bedrock stream {} ({}): {}", kind, type, text),
                                  std::nullopt)
                   .ToError();
    return false;
  }
  if (kind != "event") return true;
  Json data;
  if (!DecodeExternalJSON(msg.payload, &data)) return true;  // a payload that does not decode
  const std::string type = msg.Header(":event-type");
  const int index = static_cast<int>(Int(data, "contentBlockIndex"));
  if (type == "metadata") {
    metadata_ = true;
    if (const Json* usage = Member(data, "usage")) {
      auto e = Event(standard::kModelEventUsage);
      standard::Usage u;
      u.input_tokens = Int(*usage, "inputTokens");
      u.output_tokens = Int(*usage, "outputTokens");
      u.cache_read = std::max<int64_t>(Int(*usage, "cacheReadInputTokens"), 0);
      u.cache_write = std::max<int64_t>(Int(*usage, "cacheWriteInputTokens"), 0);
      usage_ = u;
      e.data.usage = u;
      if (!yield(e, std::nullopt)) return false;
    }
  } else if (type == "contentBlockStart") {
    const Json* start = Member(data, "start");
    if (const Json* tool = start != nullptr ? Member(*start, "toolUse") : nullptr) {
      calls_[index] = Call{Str(*tool, "toolUseId"), Str(*tool, "name"), ""};
      auto e = Event(standard::kModelEventToolCallDelta);
      e.data.tool_call =
          standard::ToolCallEvent{Str(*tool, "toolUseId"), Str(*tool, "name"), "", index};
      if (!yield(e, std::nullopt)) return false;
    }
  } else if (type == "contentBlockDelta") {
    const Json* delta = Member(data, "delta");
    if (delta == nullptr) return true;
    if (const Json* reasoning = Member(*delta, "reasoningContent")) {
      Thought& t = thoughts_[index];
      t.signature += Str(*reasoning, "signature");
      t.redacted += Str(*reasoning, "redactedContent");
      if (std::string text = Str(*reasoning, "text"); !text.empty()) {
        t.text += text;
        auto e = Event(standard::kModelEventReasoningDelta);
        e.data.text = std::move(text);
        if (!yield(e, std::nullopt)) return false;
      }
    }
    if (std::string text = Str(*delta, "text"); !text.empty()) {
      text_ += text;
      auto e = Event(standard::kModelEventTextDelta);
      e.data.text = std::move(text);
      if (!yield(e, std::nullopt)) return false;
    }
    if (const Json* tool = Member(*delta, "toolUse")) {
      if (std::string input = Str(*tool, "input"); !input.empty()) {
        calls_[index].input += input;
        auto e = Event(standard::kModelEventToolCallDelta);
        e.data.tool_call = standard::ToolCallEvent{"", "", std::move(input), index};
        if (!yield(e, std::nullopt)) return false;
      }
    }
  } else if (type == "messageStop") {
    std::string reason = Str(data, "stopReason");
    stop_ = reason == "tool_use"     ? standard::kStopReasonToolUse
            : reason == "max_tokens" ? standard::kStopReasonMaxTokens
                                     : standard::kStopReasonEndTurn;
  }
  if (stop_ && metadata_) {
    finished_ = true;
    auto e = Event(standard::kModelEventComplete);
    e.data.stop_reason = *stop_;
    e.data.usage = usage_;
    e.data.message = Reply();
    yield(e, std::nullopt);
    return false;
  }
  return true;
}

void streamResult::Run(const standard::ModelEventYield& yield) {
  EventStreamDecoder decoder;
  std::vector<EventMessage> messages;
  bool stopped = false;
  std::optional<base::Error> read_error = ReadBody([&](std::string_view chunk) {
    messages.clear();
    auto fed = decoder.Feed(chunk, &messages);
    for (const auto& msg : messages) {
      if (!Message(msg, yield)) {
        stopped = true;
        return false;
      }
    }
    if (!fed) {
      failure_ = fed.error().Wrap("read event stream");
      stopped = true;
    }
    return !stopped;
  });
  (void)Close();  // the body is done with; what it ended with is already known
  if (finished_) return;
  if (failure_) {
    yield(Event(), failure_);
    return;
  }
  if (stopped) return;  // the consumer declined
  yield(Event(), Unfinished(read_error));
}

}  // namespace

base::Result<std::string> converseBody(const standard::ModelRequest& request) {
  const std::string tag = ReasoningTag(request.model);
  OJson messages = OJson::array();
  for (const auto& msg : request.messages) {
    std::vector<OJson> blocks = ORU_TRY(Blocks(msg, tag));
    if (blocks.empty()) continue;
    const char* role = msg.role == standard::kRoleAssistant ? "assistant" : "user";
    // Converse refuses two turns of one role in a row (tool results, then the user's text):
    // they become one turn.
    if (!messages.empty() && messages.back()["role"] == role) {
      for (auto& b : blocks) messages.back()["content"].push_back(std::move(b));
      continue;
    }
    messages.push_back(OJson{{"role", role}, {"content", std::move(blocks)}});
  }
  OJson body = OJson::object();
  body["messages"] = std::move(messages);

  OJson system = OJson::array();
  for (const auto& c : request.system) {
    // The service refuses blank system blocks.
    if (c.text && !c.text->text.empty()) system.push_back(OJson{{"text", c.text->text}});
  }
  if (!system.empty()) body["system"] = std::move(system);

  if (!request.tools.empty()) {
    OJson tools = OJson::array();
    for (const auto& tool : request.tools) {
      // A schema that is not an object is replaced, not reported.
      Json schema = Json::parse(tool.parameters.Bytes(), nullptr, false);
      if (schema.is_discarded() || !schema.is_object()) schema = Json{{"type", "object"}};
      OJson spec = OJson{{"name", tool.name}};
      if (!tool.description.empty()) spec["description"] = tool.description;
      spec["inputSchema"] = OJson{{"json", OJson::parse(schema.dump())}};
      tools.push_back(OJson{{"toolSpec", std::move(spec)}});
    }
    body["toolConfig"] = OJson{{"tools", std::move(tools)}};
  }

  OJson inference = OJson::object();
  std::optional<int64_t> max_tokens = request.max_tokens;
  std::optional<int64_t> budget = ThinkingBudget(request);
  // The answer needs room beyond the thinking.
  if (budget && (!max_tokens || *max_tokens <= *budget)) max_tokens = *budget + kThinkingHeadroom;
  if (max_tokens) inference["maxTokens"] = *max_tokens;
  if (request.temperature) inference["temperature"] = *request.temperature;
  if (request.top_p) inference["topP"] = *request.top_p;
  body["inferenceConfig"] = std::move(inference);
  if (budget) {
    body["additionalModelRequestFields"] =
        OJson{{"thinking", {{"type", "enabled"}, {"budget_tokens", *budget}}}};
  }
  return body.dump(-1, ' ', false, OJson::error_handler_t::replace);
}

std::unique_ptr<standard::ModelStream> newStreamResult(
    const standard::ModelRequest& request, std::unique_ptr<transport::ReadCloser> body) {
  return std::make_unique<streamResult>(StreamOrigin::Of(request), std::move(body));
}

}  // namespace oru::model::provider::bedrock
