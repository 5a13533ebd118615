#include "testkit/fake_openai_responses.h"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "testkit/fake_openai_chat.h"

namespace oru::testkit {

namespace {

using Json = nlohmann::ordered_json;
using Kind = ResponsesReply::Step::Kind;

constexpr int64_t kCreated = 1700000000;
constexpr std::string_view kResponsePath = "/v1/responses";
constexpr std::string_view kAccountPath = "/backend-api/codex/responses";

std::string ErrorBody(int status, std::string_view message, std::string_view type,
                      std::string_view code) {
  return OpenAIErrorBody(status, message, type, "", code);
}

// The requests are checked as plain JSON values.
using Value = base::Json;

// The 400 body the service answers a request that breaks one of its rules with.
std::string Invalid(std::string_view message, std::string_view param, std::string_view code = "") {
  return OpenAIErrorBody(400, message, "invalid_request_error", param, code);
}

bool IsString(const Value& v, std::string_view key) { return StringMember(v, key).has_value(); }
std::string Str(const Value& v, std::string_view key) { return StringMember(v, key).value_or(""); }

// An image or file part of a message or of a function call output.
std::optional<std::string> CheckPart(const Value& part, const std::string& at) {
  if (!part.is_object() || !IsString(part, "type")) {
    return Invalid("Missing required parameter: '" + at + ".type'.", at + ".type",
                   "missing_required_parameter");
  }
  const std::string type = part["type"];
  if (type == "input_text" || type == "output_text") {
    if (!IsString(part, "text")) {
      return Invalid("Missing required parameter: '" + at + ".text'.", at + ".text",
                     "missing_required_parameter");
    }
  } else if (type == "input_image") {
    std::string url = Str(part, "image_url");
    if (!url.starts_with("data:image/") && !url.starts_with("https://") &&
        !url.starts_with("http://") && !IsString(part, "file_id")) {
      return Invalid(
          "Invalid '" + at +
              ".image_url'. Expected a base64-encoded data URL with an "
              "image MIME type (e.g. 'data:image/png;base64,aW1nIGJ5dGVzIGhlcmU='), but got "
              "a value without the 'data:' prefix.",
          at + ".image_url", "invalid_value");
    }
  } else if (type == "input_file") {
    if (IsString(part, "file_data")) {
      if (!Str(part, "file_data").starts_with("data:")) {
        return Invalid("Invalid file data: '" + at +
                           ".file_data'. Expected a base64-encoded data "
                           "URL with a valid file MIME type (e.g. "
                           "'data:application/pdf;base64,SGVsbG8sIFdvcmxkIQ=='), but got a value "
                           "without the 'data:' prefix.",
                       at + ".file_data", "invalid_value");
      }
      if (!IsString(part, "filename")) {
        return Invalid("Missing required parameter: '" + at + ".filename'.", at + ".filename",
                       "missing_required_parameter");
      }
    } else if (!IsString(part, "file_id") && !IsString(part, "file_url")) {
      return Invalid("Missing required parameter: '" + at + ".file_data'.", at + ".file_data",
                     "missing_required_parameter");
    }
  } else {
    return Invalid("Invalid value: '" + type +
                       "'. Supported values are: 'input_text', "
                       "'input_image', 'input_file', 'output_text' and 'refusal'.",
                   at + ".type", "invalid_value");
  }
  return std::nullopt;
}

std::optional<std::string> CheckParts(const Value& content, const std::string& at) {
  if (content.is_string()) return std::nullopt;
  if (!content.is_array()) {
    return Invalid("Invalid type for '" + at +
                       "': expected one of a string or array of input "
                       "items, but got " +
                       std::string(content.type_name()) + " instead.",
                   at, "invalid_type");
  }
  for (size_t j = 0; j < content.size(); ++j) {
    if (auto bad = CheckPart(content[j], at + "[" + std::to_string(j) + "]")) return bad;
  }
  return std::nullopt;
}

// The item after a reasoning item must be what it produced.
bool Produced(const Value& item) {
  const std::string type = Str(item, "type");
  return type == "function_call" ||
         ((type.empty() || type == "message") && Str(item, "role") == "assistant");
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}

// Renders one reply as the service would stream it.
class Renderer {
 public:
  Renderer(const ResponsesReply& reply, std::string model)
      : reply_(reply), model_(std::move(model)) {}

  // Segments of bytes, each preceded by a pause.
  std::vector<std::pair<base::Duration, std::string>> Render() {
    segments_.emplace_back(base::Duration::zero(), std::string());
    Emit("response.created", {{"response", Response("in_progress")}});
    Emit("response.in_progress", {{"response", Response("in_progress")}});
    for (const auto& step : reply_.steps) Step(step);
    switch (reply_.final) {
      case ResponsesReply::Final::kCompleted:
        Emit("response.completed", {{"response", Response("completed")}});
        break;
      case ResponsesReply::Final::kIncomplete: {
        Json r = Response("incomplete");
        r["incomplete_details"] = {{"reason", reply_.final_text}};
        Emit("response.incomplete", {{"response", r}});
        break;
      }
      case ResponsesReply::Final::kFailed: {
        Json r = Response("failed");
        r["error"] = {{"code", reply_.final_code}, {"message", reply_.final_text}};
        Emit("response.failed", {{"response", r}});
        break;
      }
      case ResponsesReply::Final::kNone: break;
    }
    return std::move(segments_);
  }

 private:
  void Step(const ResponsesReply::Step& s) {
    switch (s.kind) {
      case Kind::kReasoning: Reasoning(s); break;
      case Kind::kMessage: Message(s, "output_text"); break;
      case Kind::kRefusal: Message(s, "refusal"); break;
      case Kind::kFunctionCall: FunctionCall(s); break;
      case Kind::kEvent: {
        auto parsed = base::ParseJson(s.a);
        std::string type = "message";
        if (parsed && parsed->is_object() && parsed->contains("type") &&
            (*parsed)["type"].is_string()) {
          type = (*parsed)["type"];
        }
        Write("event: " + type + "\ndata: " + s.a + "\n\n");
        break;
      }
      case Kind::kRaw: Write(s.a); break;
      case Kind::kPause: segments_.emplace_back(s.pause, std::string()); break;
    }
  }

  void Reasoning(const ResponsesReply::Step& s) {
    int index = static_cast<int>(output_.size());
    std::string id = "rs_" + std::to_string(index);
    Emit("response.output_item.added",
         {{"output_index", index},
          {"item", {{"id", id}, {"type", "reasoning"}, {"summary", Json::array()}}}});
    Json item = {{"id", id}, {"type", "reasoning"}, {"summary", Json::array()}};
    if (!s.deltas.empty()) {
      std::string text = Join(s.deltas);
      Json empty_part = {{"type", "summary_text"}, {"text", ""}};
      Json part = {{"type", "summary_text"}, {"text", text}};
      Emit("response.reasoning_summary_part.added",
           {{"item_id", id}, {"output_index", index}, {"summary_index", 0}, {"part", empty_part}});
      for (const auto& d : s.deltas) {
        Emit("response.reasoning_summary_text.delta",
             {{"item_id", id}, {"output_index", index}, {"summary_index", 0}, {"delta", d}});
      }
      Emit("response.reasoning_summary_text.done",
           {{"item_id", id}, {"output_index", index}, {"summary_index", 0}, {"text", text}});
      Emit("response.reasoning_summary_part.done",
           {{"item_id", id}, {"output_index", index}, {"summary_index", 0}, {"part", part}});
      item["summary"].push_back(part);
    }
    if (!s.a.empty()) item["encrypted_content"] = s.a;
    Emit("response.output_item.done", {{"output_index", index}, {"item", item}});
    output_.push_back(item);
  }

  // kind: "output_text", or "refusal" for a refusal part.
  void Message(const ResponsesReply::Step& s, std::string_view kind) {
    int index = static_cast<int>(output_.size());
    std::string id = "msg_" + std::to_string(index);
    std::string text = Join(s.deltas);
    const bool refusal = kind == "refusal";
    Emit("response.output_item.added", {{"output_index", index},
                                        {"item",
                                         {{"id", id},
                                          {"type", "message"},
                                          {"status", "in_progress"},
                                          {"role", "assistant"},
                                          {"content", Json::array()}}}});
    Json empty_part =
        refusal ? Json{{"type", "refusal"}, {"refusal", ""}}
                : Json{{"type", "output_text"}, {"text", ""}, {"annotations", Json::array()}};
    Json part = refusal
                    ? Json{{"type", "refusal"}, {"refusal", text}}
                    : Json{{"type", "output_text"}, {"text", text}, {"annotations", Json::array()}};
    Emit("response.content_part.added",
         {{"item_id", id}, {"output_index", index}, {"content_index", 0}, {"part", empty_part}});
    for (const auto& d : s.deltas) {
      Json fields = {{"item_id", id}, {"output_index", index}, {"content_index", 0}, {"delta", d}};
      if (!refusal) fields["logprobs"] = Json::array();
      Emit(refusal ? "response.refusal.delta" : "response.output_text.delta", std::move(fields));
    }
    if (refusal) {
      Emit("response.refusal.done",
           {{"item_id", id}, {"output_index", index}, {"content_index", 0}, {"refusal", text}});
    } else {
      Emit("response.output_text.done", {{"item_id", id},
                                         {"output_index", index},
                                         {"content_index", 0},
                                         {"text", text},
                                         {"logprobs", Json::array()}});
    }
    Emit("response.content_part.done",
         {{"item_id", id}, {"output_index", index}, {"content_index", 0}, {"part", part}});
    Json item = {{"id", id},
                 {"type", "message"},
                 {"status", "completed"},
                 {"role", "assistant"},
                 {"content", Json::array({part})}};
    Emit("response.output_item.done", {{"output_index", index}, {"item", item}});
    output_.push_back(item);
  }

  void FunctionCall(const ResponsesReply::Step& s) {
    int index = static_cast<int>(output_.size());
    std::string id = "fc_" + std::to_string(index);
    std::string args = Join(s.deltas);
    Emit("response.output_item.added", {{"output_index", index},
                                        {"item",
                                         {{"id", id},
                                          {"type", "function_call"},
                                          {"status", "in_progress"},
                                          {"call_id", s.a},
                                          {"name", s.b},
                                          {"arguments", ""}}}});
    for (const auto& d : s.deltas) {
      Emit("response.function_call_arguments.delta",
           {{"item_id", id}, {"output_index", index}, {"delta", d}});
    }
    Emit("response.function_call_arguments.done",
         {{"item_id", id}, {"output_index", index}, {"arguments", args}});
    Json item = {
        {"id", id},    {"type", "function_call"}, {"status", "completed"}, {"call_id", s.a},
        {"name", s.b}, {"arguments", args}};
    Emit("response.output_item.done", {{"output_index", index}, {"item", item}});
    output_.push_back(item);
  }

  Json Response(std::string_view status) const {
    Json r = {{"id", "resp_fake"},
              {"object", "response"},
              {"created_at", kCreated},
              {"status", status},
              {"error", nullptr},
              {"incomplete_details", nullptr},
              {"model", model_},
              {"output", status == "in_progress" ? Json::array() : Json(output_)},
              {"parallel_tool_calls", true},
              {"tool_choice", "auto"},
              {"tools", Json::array()}};
    if (status != "in_progress" && reply_.has_usage) {
      r["usage"] = {{"input_tokens", reply_.input_tokens},
                    {"input_tokens_details", {{"cached_tokens", reply_.cached_tokens}}},
                    {"output_tokens", reply_.output_tokens},
                    {"output_tokens_details", {{"reasoning_tokens", reply_.reasoning_tokens}}},
                    {"total_tokens", reply_.input_tokens + reply_.output_tokens}};
    } else {
      r["usage"] = nullptr;
    }
    return r;
  }

  void Emit(std::string_view type, Json fields) {
    Json data = {{"type", type}, {"sequence_number", sequence_++}};
    for (auto& [key, value] : fields.items()) data[key] = value;
    Write("event: " + std::string(type) +
          "\ndata: " + data.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n\n");
  }

  void Write(std::string_view bytes) { segments_.back().second += bytes; }

  const ResponsesReply& reply_;
  std::string model_;
  int64_t sequence_ = 0;
  Json output_ = Json::array();
  std::vector<std::pair<base::Duration, std::string>> segments_;
};

}  // namespace

ResponsesReply& ResponsesReply::Reasoning(std::vector<std::string> summary_deltas,
                                          std::string encrypted_content) {
  steps.push_back({.kind = Step::Kind::kReasoning,
                   .deltas = std::move(summary_deltas),
                   .a = std::move(encrypted_content)});
  return *this;
}

ResponsesReply& ResponsesReply::Message(std::vector<std::string> text_deltas) {
  steps.push_back({.kind = Step::Kind::kMessage, .deltas = std::move(text_deltas)});
  return *this;
}

ResponsesReply& ResponsesReply::Refusal(std::vector<std::string> deltas) {
  steps.push_back({.kind = Step::Kind::kRefusal, .deltas = std::move(deltas)});
  return *this;
}

ResponsesReply& ResponsesReply::StreamError(std::string code, std::string message) {
  return Event(
      Json{{"type", "error"}, {"code", code}, {"message", message}, {"param", nullptr}}.dump());
}

ResponsesReply& ResponsesReply::FunctionCall(std::string call_id, std::string name,
                                             std::vector<std::string> argument_deltas) {
  steps.push_back({.kind = Step::Kind::kFunctionCall,
                   .deltas = std::move(argument_deltas),
                   .a = std::move(call_id),
                   .b = std::move(name)});
  return *this;
}

ResponsesReply& ResponsesReply::Usage(int64_t input, int64_t output, int64_t cached,
                                      int64_t reasoning) {
  has_usage = true;
  input_tokens = input;
  output_tokens = output;
  cached_tokens = cached;
  reasoning_tokens = reasoning;
  return *this;
}

ResponsesReply& ResponsesReply::Event(std::string json) {
  steps.push_back({.kind = Step::Kind::kEvent, .a = std::move(json)});
  return *this;
}

ResponsesReply& ResponsesReply::Raw(std::string bytes) {
  steps.push_back({.kind = Step::Kind::kRaw, .a = std::move(bytes)});
  return *this;
}

ResponsesReply& ResponsesReply::Pause(base::Duration d) {
  steps.push_back({.kind = Step::Kind::kPause, .pause = d});
  return *this;
}

ResponsesReply& ResponsesReply::Incomplete(std::string reason) {
  final = Final::kIncomplete;
  final_text = std::move(reason);
  return *this;
}

ResponsesReply& ResponsesReply::Failed(std::string message, std::string code) {
  final = Final::kFailed;
  final_text = std::move(message);
  final_code = std::move(code);
  return *this;
}

ResponsesReply& ResponsesReply::NoFinalEvent() {
  final = Final::kNone;
  return *this;
}

ResponsesReply& ResponsesReply::Tear() {
  end = StreamEnd::kTear;
  return *this;
}

ResponsesReply& ResponsesReply::Stall() {
  end = StreamEnd::kStall;
  return *this;
}

ResponsesReply ResponsesReply::Error(int status, std::string_view message, std::string_view type,
                                     std::string_view code) {
  ResponsesReply r;
  r.status = status;
  r.error_body = ErrorBody(status, message, type, code);
  return r;
}

ResponsesReply& ResponsesReply::Header(std::string_view name, std::string_view value) {
  headers.Add(name, value);
  return *this;
}

struct FakeOpenAIResponses::State {
  mutable std::mutex mu;
  std::vector<ResponsesReply> replies;
  size_t next = 0;
  std::string key;

  std::optional<ResponsesReply> Take() {
    std::lock_guard lk(mu);
    if (replies.empty()) return std::nullopt;
    size_t i = std::min(next, replies.size() - 1);
    ++next;
    return replies[i];
  }

  void Serve(base::HttpServerRequest& req, base::HttpResponseWriter& w) {
    {
      std::lock_guard lk(mu);
      if (!key.empty() && req.headers.Get("Authorization") != "Bearer " + key) {
        w.Reply(401, "application/json",
                ErrorBody(401, "Incorrect API key provided.", "invalid_request_error",
                          "invalid_api_key"));
        return;
      }
    }
    if (auto refused = Check(req.body)) {
      w.Reply(400, "application/json", *refused);
      return;
    }
    std::optional<ResponsesReply> reply = Take();
    if (!reply) {
      w.Reply(500, "application/json", ErrorBody(500, "no scripted reply", "server_error", ""));
      return;
    }
    for (const auto& [name, value] : reply->headers.Fields()) w.Headers().Add(name, value);
    if (reply->status < 200 || reply->status > 299) {
      w.Reply(reply->status, "application/json", reply->error_body);
      return;
    }
    std::string model = "fake-model";
    if (auto body = base::ParseJson(req.body); body && body->is_object()) {
      if (auto m = body->find("model"); m != body->end() && m->is_string()) model = *m;
    }
    w.Headers().Set("Content-Type", "text/event-stream");
    w.Headers().Set("Cache-Control", "no-cache");
    if (!w.Flush()) return;
    for (const auto& [pause, bytes] : Renderer(*reply, model).Render()) {
      if (pause > base::Duration::zero() && req.ctx.WaitFor(pause)) return;
      if (bytes.empty()) continue;
      if (!w.Write(bytes) || !w.Flush()) return;
    }
    if (reply->end == StreamEnd::kTear) {
      w.Abort();
    } else if (reply->end == StreamEnd::kStall) {
      req.ctx.Wait();
    }
  }
};

std::optional<std::string> FakeOpenAIResponses::Check(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed || !parsed->is_object()) {
    return Invalid("We could not parse the JSON body of your request.", "");
  }
  const Value& body = *parsed;
  if (!IsString(body, "model") || Str(body, "model").empty()) {
    return Invalid("Missing required parameter: 'model'.", "model", "missing_required_parameter");
  }
  auto input = body.find("input");
  if (input == body.end() || input->is_null()) {
    return Invalid("Missing required parameter: 'input'.", "input", "missing_required_parameter");
  }
  if (input->is_string()) return std::nullopt;
  if (!input->is_array()) {
    return Invalid(
        "Invalid type for 'input': expected one of a string or array of input items, "
        "but got " +
            std::string(input->type_name()) + " instead.",
        "input", "invalid_type");
  }
  std::vector<std::string> calls;
  for (size_t i = 0; i < input->size(); ++i) {
    const Value& item = (*input)[i];
    const std::string at = "input[" + std::to_string(i) + "]";
    if (!item.is_object()) {
      return Invalid("Invalid type for '" + at + "': expected an object.", at, "invalid_type");
    }
    const std::string type = Str(item, "type");
    if (type.empty() || type == "message") {
      const std::string role = Str(item, "role");
      if (role != "user" && role != "system" && role != "developer" && role != "assistant") {
        return Invalid("Invalid value: '" + role +
                           "'. Supported values are: 'assistant', "
                           "'system', 'developer', and 'user'.",
                       at + ".role", "invalid_value");
      }
      auto content = item.find("content");
      if (content == item.end()) {
        return Invalid("Missing required parameter: '" + at + ".content'.", at + ".content",
                       "missing_required_parameter");
      }
      if (auto bad = CheckParts(*content, at + ".content")) return bad;
    } else if (type == "function_call") {
      for (const char* key : {"call_id", "name", "arguments"}) {
        if (!IsString(item, key)) {
          return Invalid("Missing required parameter: '" + at + "." + key + "'.", at + "." + key,
                         "missing_required_parameter");
        }
      }
      calls.push_back(Str(item, "call_id"));
    } else if (type == "function_call_output") {
      const std::string call_id = Str(item, "call_id");
      auto output = item.find("output");
      if (output == item.end()) {
        return Invalid("Missing required parameter: '" + at + ".output'.", at + ".output",
                       "missing_required_parameter");
      }
      if (std::find(calls.begin(), calls.end(), call_id) == calls.end()) {
        return Invalid("No tool call found for function call output with call_id " + call_id + ".",
                       "input");
      }
      if (auto bad = CheckParts(*output, at + ".output")) return bad;
    } else if (type == "reasoning") {
      if (!IsString(item, "id") || !item.contains("summary") || !item["summary"].is_array()) {
        return Invalid("Missing required parameter: '" + at + ".summary'.", at + ".summary",
                       "missing_required_parameter");
      }
      if (i + 1 == input->size() || !Produced((*input)[i + 1])) {
        return Invalid(
            "Item '" + Str(item, "id") +
                "' of type 'reasoning' was provided without its required following item.",
            "input");
      }
    } else {
      return Invalid("Invalid value: '" + type +
                         "'. Supported values are: 'message', "
                         "'function_call', 'function_call_output' and 'reasoning'.",
                     at + ".type", "invalid_value");
    }
  }
  return std::nullopt;
}

base::Result<std::unique_ptr<FakeOpenAIResponses>> FakeOpenAIResponses::Attach(
    FakeHttpServer* server) {
  std::unique_ptr<FakeOpenAIResponses> f(new FakeOpenAIResponses());
  f->server_ = server;
  f->state_ = std::make_shared<State>();
  auto state = f->state_;
  for (std::string_view path : {kResponsePath, kAccountPath}) {
    ORU_TRY(server->OnHandler("POST", path,
                              [state](base::HttpServerRequest& req, base::HttpResponseWriter& w) {
                                state->Serve(req, w);
                              }));
  }
  return f;
}

base::Result<std::unique_ptr<FakeOpenAIResponses>> FakeOpenAIResponses::Start() {
  auto server = ORU_TRY(FakeHttpServer::Start());
  auto f = ORU_TRY(Attach(server.get()));
  f->owned_ = std::move(server);
  return f;
}

FakeOpenAIResponses::~FakeOpenAIResponses() = default;

std::string FakeOpenAIResponses::BaseURL() const { return server_->Url("/v1"); }

std::string FakeOpenAIResponses::AccountBaseURL() const {
  return server_->Url("/backend-api/codex");
}

void FakeOpenAIResponses::Reply(ResponsesReply reply) {
  std::lock_guard lk(state_->mu);
  state_->replies.push_back(std::move(reply));
}

void FakeOpenAIResponses::RequireKey(std::string key) {
  std::lock_guard lk(state_->mu);
  state_->key = std::move(key);
}

std::vector<RecordedRequest> FakeOpenAIResponses::ResponseRequests() const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_->Requests()) {
    if (r.path == kResponsePath || r.path == kAccountPath) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace oru::testkit
