#include "model/provider/bedrock/converse.h"

#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/json.h"
#include "model/provider/bedrock/eventstream.h"
#include "model/provider/errors.h"

namespace oru::model::provider::bedrock {

namespace {

namespace standard = foundation::standard;
using OJson = nlohmann::ordered_json;
using Json = nlohmann::json;

constexpr size_t kReadBytes = 32768;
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

base::Result<std::vector<OJson>> Blocks(const standard::Message& msg) {
  std::vector<OJson> blocks;
  for (const auto& c : msg.content) {
    if (c.image && !c.image->data.empty() && !ImageFormat(c.image->media_type).empty()) {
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
        if (part.text && !part.text->text.empty()) content.push_back(OJson{{"text", part.text->text}});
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

class streamResult final : public standard::ModelStream {
 public:
  streamResult(standard::ModelRequest request, std::unique_ptr<transport::ReadCloser> body)
      : request_(std::move(request)), body_(std::move(body)) {}
  ~streamResult() override { (void)body_->Close(); }

  void Events(const standard::ModelEventYield& yield) override;
  base::Result<void> Close() override { return body_->Close(); }

 private:
  standard::ModelEvent Event(const standard::ModelEventType& type) const {
    standard::ModelEvent e;
    e.request_id = request_.request_id;
    e.cycle_id = request_.cycle_id;
    e.type = type;
    return e;
  }
  // False when the iteration must stop: the consumer declined, a failure, or the end.
  bool Message(const EventMessage& msg, const standard::ModelEventYield& yield);

  standard::ModelRequest request_;
  std::unique_ptr<transport::ReadCloser> body_;
  std::optional<standard::StopReason> stop_;
  bool metadata_ = false;
  bool finished_ = false;
  std::optional<base::Error> failure_;
};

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
      e.data.usage = u;
      if (!yield(e, std::nullopt)) return false;
    }
  } else if (type == "contentBlockStart") {
    const Json* start = Member(data, "start");
    if (const Json* tool = start != nullptr ? Member(*start, "toolUse") : nullptr) {
      auto e = Event(standard::kModelEventToolCallDelta);
      e.data.tool_call =
          standard::ToolCallEvent{Str(*tool, "toolUseId"), Str(*tool, "name"), "", index};
      if (!yield(e, std::nullopt)) return false;
    }
  } else if (type == "contentBlockDelta") {
    const Json* delta = Member(data, "delta");
    if (delta == nullptr) return true;
    if (std::string text = Str(*delta, "text"); !text.empty()) {
      auto e = Event(standard::kModelEventTextDelta);
      e.data.text = std::move(text);
      if (!yield(e, std::nullopt)) return false;
    }
    if (const Json* tool = Member(*delta, "toolUse")) {
      if (std::string input = Str(*tool, "input"); !input.empty()) {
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
    yield(e, std::nullopt);
    return false;
  }
  return true;
}

void streamResult::Events(const standard::ModelEventYield& yield) {
  EventStreamDecoder decoder;
  std::vector<EventMessage> messages;
  std::string buf(kReadBytes, '\0');
  std::optional<base::Error> read_error;
  bool stopped = false;
  while (!stopped) {
    auto n = body_->Read(std::span<char>(buf.data(), buf.size()));
    if (!n) {
      if (!n.error().Is(transport::ErrEOF())) read_error = n.error();
      break;
    }
    messages.clear();
    auto fed = decoder.Feed(std::string_view(buf.data(), *n), &messages);
    for (const auto& msg : messages) {
      if (!Message(msg, yield)) {
        stopped = true;
        break;
      }
    }
    if (!stopped && !fed) {
      failure_ = fed.error().Wrap("read event stream");
      stopped = true;
    }
  }
  (void)body_->Close();
  if (finished_) return;
  if (failure_) {
    yield(Event(standard::ModelEventType()), failure_);
    return;
  }
  if (stopped) return;  // the consumer declined
  if (read_error) {
    if (auto stalled = StreamStalledError(read_error)) {
      yield(Event(standard::ModelEventType()), stalled->ToError());
    } else if (transport::AsNetworkError(*read_error) != nullptr) {
      yield(Event(standard::ModelEventType()), StreamClosedError(read_error).ToError());
    } else {
      yield(Event(standard::ModelEventType()), read_error);
    }
    return;
  }
  yield(Event(standard::ModelEventType()), StreamClosedError(std::nullopt).ToError());
}

}  // namespace

base::Result<std::string> converseBody(const standard::ModelRequest& request) {
  OJson messages = OJson::array();
  for (const auto& msg : request.messages) {
    std::vector<OJson> blocks = ORU_TRY(Blocks(msg));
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
  if (request.max_tokens) inference["maxTokens"] = *request.max_tokens;
  if (request.temperature) inference["temperature"] = *request.temperature;
  if (request.top_p) inference["topP"] = *request.top_p;
  body["inferenceConfig"] = std::move(inference);
  return body.dump(-1, ' ', false, OJson::error_handler_t::replace);
}

std::unique_ptr<standard::ModelStream> newStreamResult(
    standard::ModelRequest request, std::unique_ptr<transport::ReadCloser> body) {
  return std::make_unique<streamResult>(std::move(request), std::move(body));
}

}  // namespace oru::model::provider::bedrock
