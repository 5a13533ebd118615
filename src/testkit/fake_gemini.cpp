#include "testkit/fake_gemini.h"

#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/json.h"

namespace oru::testkit {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kModelVersion = "gemini-fake-001";

std::string ErrorBody(int status, std::string_view message, std::string_view status_text,
                      std::string_view reason = "") {
  Json err = {{"code", status}, {"message", message}, {"status", status_text}};
  if (!reason.empty()) {
    err["details"] = Json::array({Json{{"@type", "type.googleapis.com/google.rpc.ErrorInfo"},
                                       {"reason", reason},
                                       {"domain", "googleapis.com"}}});
  }
  return Json{{"error", err}}.dump();
}

Json Candidate(Json parts, std::string_view finish = "") {
  Json c = {{"content", {{"parts", std::move(parts)}, {"role", "model"}}}, {"index", 0}};
  if (!finish.empty()) c["finishReason"] = finish;
  return c;
}

Json UsageJson(int64_t prompt, int64_t candidates) {
  return Json{{"promptTokenCount", prompt},
              {"candidatesTokenCount", candidates},
              {"totalTokenCount", prompt + candidates}};
}

std::string Response(Json candidates, std::optional<Json> usage) {
  Json r = Json::object();
  if (!candidates.is_null()) r["candidates"] = std::move(candidates);
  if (usage) r["usageMetadata"] = std::move(*usage);
  r["modelVersion"] = kModelVersion;
  r["responseId"] = "fake-response";
  return r.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The streamed pieces folded into one generateContent answer.
std::string Aggregate(const GeminiReply& reply) {
  Json parts = Json::array();
  std::string finish = "STOP";
  std::optional<Json> usage;
  for (const auto& p : reply.pieces) {
    if (p.raw || p.payload.empty()) continue;
    auto v = base::ParseJson(p.payload);
    if (!v || !v->is_object()) continue;
    if (auto u = v->find("usageMetadata"); u != v->end()) usage = *u;
    auto cands = v->find("candidates");
    if (cands == v->end() || !cands->is_array() || cands->empty()) continue;
    const Json& c = (*cands)[0];
    if (auto f = c.find("finishReason"); f != c.end() && f->is_string()) finish = *f;
    if (auto content = c.find("content"); content != c.end() && content->contains("parts")) {
      for (const Json& part : (*content)["parts"]) {
        if (part.contains("text") && part["text"] == "" && part.size() == 1) continue;
        // Consecutive plain texts are one part in a whole answer.
        if (!parts.empty() && part.size() == 1 && part.contains("text") &&
            parts.back().size() == 1 && parts.back().contains("text")) {
          parts.back()["text"] =
              parts.back()["text"].get<std::string>() + part["text"].get<std::string>();
          continue;
        }
        parts.push_back(part);
      }
    }
  }
  return Response(Json::array({Candidate(parts, finish)}), usage);
}

// The values the service documents for replayed calls whose signature was lost.
bool DummySignature(const std::string& s) {
  return s == "skip_thought_signature_validator" || s == "context_engineering_is_the_way_to_go";
}

bool SchemaField(const std::string& name) {
  static const std::set<std::string> kFields = {
      "type",      "format",    "title",      "description", "nullable",      "enum",
      "maxItems",  "minItems",  "properties", "required",    "minProperties", "maxProperties",
      "minLength", "maxLength", "pattern",    "example",     "anyOf",         "propertyOrdering",
      "default",   "items",     "minimum",    "maximum"};
  return kFields.contains(name);
}

std::string Unknown(const std::string& name, const std::string& at) {
  return "Invalid JSON payload received. Unknown name \"" + name + "\" at '" + at +
         "': Cannot find field.";
}

std::string CheckSchema(const Json& s, const std::string& at) {
  if (!s.is_object()) return "Invalid value at '" + at + "', expected an object";
  for (const auto& [k, v] : s.items()) {
    if (!SchemaField(k)) return Unknown(k, at);
  }
  if (auto t = s.find("type"); t != s.end()) {
    static const std::set<std::string> kTypes = {"string",  "number",  "integer", "boolean",
                                                 "array",   "object",  "STRING",  "NUMBER",
                                                 "INTEGER", "BOOLEAN", "ARRAY",   "OBJECT"};
    if (!t->is_string() || !kTypes.contains(t->get<std::string>())) {
      return "Invalid value at '" + at +
             ".type' (type.googleapis.com/google.ai.generativelanguage.v1beta.Type)";
    }
  }
  if (auto p = s.find("properties"); p != s.end()) {
    if (!p->is_object()) return "Invalid value at '" + at + ".properties'";
    if (p->empty())
      return "* GenerateContentRequest." + at + ".properties: should be non-empty for OBJECT type";
    for (const auto& [name, sub] : p->items()) {
      if (std::string e = CheckSchema(sub, at + ".properties[" + name + "].value"); !e.empty())
        return e;
    }
  }
  if (auto i = s.find("items"); i != s.end()) {
    if (std::string e = CheckSchema(*i, at + ".items"); !e.empty()) return e;
  }
  if (auto a = s.find("anyOf"); a != s.end()) {
    if (!a->is_array()) return "Invalid value at '" + at + ".any_of'";
    for (size_t k = 0; k < a->size(); ++k) {
      if (std::string e = CheckSchema((*a)[k], at + ".any_of[" + std::to_string(k) + "]");
          !e.empty())
        return e;
    }
  }
  if (auto e = s.find("enum"); e != s.end()) {
    if (!e->is_array()) return "Invalid value at '" + at + ".enum'";
    for (const auto& v : *e) {
      if (!v.is_string()) return "Invalid value at '" + at + ".enum', expected a string";
    }
  }
  return {};
}

// The service's checks of a generateContent request; the message of the first broken rule, or
// empty. Gemini 3 models insist on the thought signature of replayed calls.
std::string CheckRequest(const Json& body, const std::string& model,
                         const std::set<std::string>& signatures) {
  if (!body.is_object()) return "Invalid JSON payload received.";
  static const std::set<std::string> kTop = {"contents",     "systemInstruction", "tools",
                                             "toolConfig",   "generationConfig",  "safetySettings",
                                             "cachedContent"};
  for (const auto& [k, v] : body.items()) {
    if (!kTop.contains(k)) return Unknown(k, "");
  }
  auto contents = body.find("contents");
  if (contents == body.end() || !contents->is_array() || contents->empty()) {
    return "* GenerateContentRequest.contents: contents is not specified";
  }
  const bool gemini3 =
      model.starts_with("gemini-") && model.size() > 7 && model[7] >= '3' && model[7] <= '9';
  static const std::set<std::string> kPart = {
      "text",     "thought",      "thoughtSignature", "inlineData",
      "fileData", "functionCall", "functionResponse", "videoMetadata"};
  static const std::set<std::string> kData = {"text", "inlineData", "fileData", "functionCall",
                                              "functionResponse"};
  auto check_parts = [&](const Json& parts, const std::string& at,
                         const std::string& role) -> std::string {
    if (!parts.is_array() || parts.empty())
      return "* GenerateContentRequest." + at + ".parts: contents.parts must not be empty.";
    bool first_call = true;
    for (size_t j = 0; j < parts.size(); ++j) {
      const Json& p = parts[j];
      const std::string where = at + ".parts[" + std::to_string(j) + "]";
      if (!p.is_object()) return "Invalid value at '" + where + "'";
      int data = 0;
      for (const auto& [k, v] : p.items()) {
        if (!kPart.contains(k)) return Unknown(k, where);
        if (kData.contains(k)) ++data;
      }
      if (data != 1)
        return "* GenerateContentRequest." + where +
               ".data: required oneof field 'data' must have one initialized field";
      if (auto t = p.find("text");
          t != p.end() && (!t->is_string() || t->get<std::string>().empty())) {
        return "Unable to submit request because it has an empty text parameter. Add a value to "
               "the parameter and try again.";
      }
      if (auto sig = p.find("thoughtSignature"); sig != p.end()) {
        if (!sig->is_string() || (!signatures.contains(sig->get<std::string>()) &&
                                  !DummySignature(sig->get<std::string>()))) {
          return "Corrupted thought signature.";
        }
      }
      if (auto fc = p.find("functionCall"); fc != p.end()) {
        if (role != "model")
          return "* GenerateContentRequest." + where + ": function calls belong to the model";
        if (!fc->is_object() || !fc->contains("name"))
          return "* GenerateContentRequest." + where + ".function_call.name: name is not specified";
        if (gemini3 && first_call && !p.contains("thoughtSignature")) {
          return "Function call is missing a thought_signature in functionCall parts. This is "
                 "required for tools to work correctly, and missing thought_signature may lead to "
                 "degraded model performance. Additional data, function call `" +
                 fc->value("name", "") + "`, position " + std::to_string(j + 1) + ".";
        }
        first_call = false;
      }
      if (auto fr = p.find("functionResponse"); fr != p.end()) {
        if (role != "user")
          return "* GenerateContentRequest." + where + ": function responses belong to the user";
        if (!fr->is_object() || !fr->contains("name") || fr->value("name", "").empty()) {
          return "* GenerateContentRequest." + where +
                 ".function_response.name: Name cannot be empty.";
        }
        if (!fr->contains("response") || !(*fr)["response"].is_object()) {
          return "* GenerateContentRequest." + where +
                 ".function_response.response: response is not specified";
        }
      }
      if (auto d = p.find("inlineData"); d != p.end()) {
        if (!d->is_object() || d->value("mimeType", "").empty() ||
            !base::Base64Decode(d->value("data", ""))) {
          return "Invalid value at '" + where + ".inline_data'";
        }
      }
    }
    return {};
  };
  for (size_t i = 0; i < contents->size(); ++i) {
    const Json& c = (*contents)[i];
    const std::string at = "contents[" + std::to_string(i) + "]";
    if (!c.is_object()) return "Invalid value at '" + at + "'";
    std::string role = c.value("role", "");
    if (role.empty() && contents->size() == 1) role = "user";  // a single turn may leave it out
    if (role != "user" && role != "model") return "Please use a valid role: user, model.";
    if (std::string e = check_parts(c.value("parts", Json()), at, role); !e.empty()) return e;
  }
  if (auto si = body.find("systemInstruction"); si != body.end()) {
    if (std::string e = check_parts(si->value("parts", Json()), "system_instruction", "user");
        !e.empty())
      return e;
  }
  if (auto tools = body.find("tools"); tools != body.end()) {
    if (!tools->is_array()) return "Invalid value at 'tools'";
    for (size_t i = 0; i < tools->size(); ++i) {
      const Json& t = (*tools)[i];
      auto decls = t.find("functionDeclarations");
      if (decls == t.end()) continue;
      for (size_t j = 0; j < decls->size(); ++j) {
        const Json& d = (*decls)[j];
        const std::string at =
            "tools[" + std::to_string(i) + "].function_declarations[" + std::to_string(j) + "]";
        if (d.value("name", "").empty())
          return "* GenerateContentRequest." + at + ".name: Invalid function name.";
        if (d.contains("parameters") && d.contains("parametersJsonSchema")) {
          return "* GenerateContentRequest." + at +
                 ": parameters and parameters_json_schema are mutually exclusive";
        }
        if (auto ps = d.find("parameters"); ps != d.end()) {
          if (std::string e = CheckSchema(*ps, at + ".parameters"); !e.empty()) return e;
        }
      }
    }
  }
  if (auto gc = body.find("generationConfig"); gc != body.end()) {
    if (auto tc = gc->find("thinkingConfig"); tc != gc->end()) {
      if (tc->contains("thinkingLevel") && tc->contains("thinkingBudget")) {
        return "You can only set only one of thinking budget and thinking level.";
      }
    }
  }
  return {};
}

}  // namespace

GeminiReply& GeminiReply::Text(std::string_view text) {
  return Chunk(
      Response(Json::array({Candidate(Json::array({Json{{"text", text}}}))}), std::nullopt));
}

GeminiReply& GeminiReply::Thought(std::string_view text) {
  return Chunk(
      Response(Json::array({Candidate(Json::array({Json{{"text", text}, {"thought", true}}}))}),
               std::nullopt));
}

GeminiReply& GeminiReply::Blocked(std::string_view reason) {
  return Chunk(Json{{"promptFeedback", {{"blockReason", reason}}},
                    {"usageMetadata", UsageJson(4, 0)},
                    {"modelVersion", kModelVersion}}
                   .dump());
}

GeminiReply& GeminiReply::UsageDetail(int64_t prompt_tokens, int64_t candidates_tokens,
                                      int64_t thoughts_tokens, int64_t cached_tokens) {
  Json u = {{"promptTokenCount", prompt_tokens},
            {"candidatesTokenCount", candidates_tokens},
            {"thoughtsTokenCount", thoughts_tokens},
            {"cachedContentTokenCount", cached_tokens},
            {"totalTokenCount", prompt_tokens + candidates_tokens + thoughts_tokens}};
  return Chunk(Json{{"usageMetadata", u}, {"modelVersion", kModelVersion}}.dump());
}

GeminiReply& GeminiReply::ErrorChunk(int code, std::string_view message,
                                     std::string_view status_text) {
  return Chunk(ErrorBody(code, message, status_text));
}

GeminiReply& GeminiReply::FunctionCall(std::string_view name, std::string args_json,
                                       std::string_view signature) {
  if (!signature.empty()) {
    auto args = base::ParseJson(args_json);
    Json call = {{"name", name}, {"args", args ? *args : Json::object()}};
    signatures.emplace_back(signature);
    return Chunk(Response(Json::array({Candidate(Json::array(
                              {Json{{"functionCall", call}, {"thoughtSignature", signature}}}))}),
                          std::nullopt));
  }
  auto args = base::ParseJson(args_json);
  Json call = {{"name", name}, {"args", args ? *args : Json::object()}};
  return Chunk(Response(Json::array({Candidate(Json::array({Json{{"functionCall", call}}}))}),
                        std::nullopt));
}

GeminiReply& GeminiReply::Finish(std::string_view reason,
                                 std::optional<std::pair<int64_t, int64_t>> usage) {
  std::optional<Json> u;
  if (usage) u = UsageJson(usage->first, usage->second);
  return Chunk(Response(Json::array({Candidate(Json::array({Json{{"text", ""}}}), reason)}), u));
}

GeminiReply& GeminiReply::Usage(int64_t prompt_tokens, int64_t candidates_tokens) {
  return Chunk(Response(nullptr, UsageJson(prompt_tokens, candidates_tokens)));
}

GeminiReply& GeminiReply::Chunk(std::string payload) {
  pieces.push_back({std::move(payload), false, base::Duration::zero()});
  return *this;
}

GeminiReply& GeminiReply::Raw(std::string bytes) {
  pieces.push_back({std::move(bytes), true, base::Duration::zero()});
  return *this;
}

GeminiReply& GeminiReply::Pause(base::Duration d) {
  pieces.push_back({"", true, d});
  return *this;
}

GeminiReply& GeminiReply::Tear() {
  end = StreamEnd::kTear;
  return *this;
}

GeminiReply& GeminiReply::Stall() {
  end = StreamEnd::kStall;
  return *this;
}

GeminiReply& GeminiReply::Header(std::string_view name, std::string_view value) {
  headers.Add(name, value);
  return *this;
}

GeminiReply GeminiReply::Error(int status, std::string_view message, std::string_view status_text) {
  return Body(status, ErrorBody(status, message, status_text));
}

GeminiReply GeminiReply::Body(int status, std::string body, std::string content_type) {
  GeminiReply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

struct FakeGemini::State {
  std::mutex mu;
  std::vector<GeminiReply> replies;
  size_t next = 0;
  std::string key;
  std::set<std::string> signatures;

  std::optional<GeminiReply> Take() {
    std::lock_guard lk(mu);
    if (replies.empty()) return std::nullopt;
    size_t i = std::min(next, replies.size() - 1);
    ++next;
    for (const auto& sig : replies[i].signatures) signatures.insert(sig);
    return replies[i];
  }

  void Serve(base::HttpServerRequest& req, base::HttpResponseWriter& w) {
    const std::string& path = req.path;
    size_t colon = path.rfind(':');
    std::string op = colon == std::string::npos ? "" : path.substr(colon + 1);
    if (req.method != "POST" || (op != "streamGenerateContent" && op != "generateContent")) {
      w.Reply(404, "application/json", ErrorBody(404, "Method not found.", "NOT_FOUND"));
      return;
    }
    {
      std::lock_guard lk(mu);
      if (!key.empty() && req.headers.Get("x-goog-api-key") != key) {
        w.Reply(400, "application/json",
                ErrorBody(400, "API key not valid. Please pass a valid API key.",
                          "INVALID_ARGUMENT", "API_KEY_INVALID"));
        return;
      }
    }
    {
      auto body = base::ParseJson(req.body);
      size_t slash = path.rfind('/', colon);
      std::string model = path.substr(slash + 1, colon - slash - 1);
      std::lock_guard lk(mu);
      std::string broken =
          body ? CheckRequest(*body, model, signatures) : "Invalid JSON payload received.";
      if (!broken.empty()) {
        w.Reply(400, "application/json", ErrorBody(400, broken, "INVALID_ARGUMENT"));
        return;
      }
    }
    std::optional<GeminiReply> reply = Take();
    if (!reply) {
      w.Reply(500, "application/json", ErrorBody(500, "no scripted reply", "INTERNAL"));
      return;
    }
    for (const auto& [name, value] : reply->headers.Fields()) w.Headers().Add(name, value);
    if (reply->body) {
      w.Reply(reply->status, reply->content_type, *reply->body);
      return;
    }
    if (op == "generateContent") {
      w.Reply(200, "application/json", Aggregate(*reply));
      return;
    }
    w.Headers().Set("Content-Type", "text/event-stream");
    if (!w.Flush()) return;
    for (const auto& p : reply->pieces) {
      if (p.pause > base::Duration::zero()) {
        if (req.ctx.WaitFor(p.pause)) return;  // the client left
        continue;
      }
      std::string bytes = p.raw ? p.payload : "data: " + p.payload + "\r\n\r\n";
      if (!w.Write(bytes) || !w.Flush()) return;
    }
    if (reply->end == StreamEnd::kTear) {
      w.Abort();
    } else if (reply->end == StreamEnd::kStall) {
      req.ctx.Wait();
    }
  }
};

base::Result<std::unique_ptr<FakeGemini>> FakeGemini::Start() {
  std::unique_ptr<FakeGemini> f(new FakeGemini());
  f->state_ = std::make_shared<State>();
  f->server_ = ORU_TRY(FakeHttpServer::Start());
  auto state = f->state_;
  ORU_TRY(f->server_->OnHandler("", "/{rest...}",
                                [state](base::HttpServerRequest& req, base::HttpResponseWriter& w) {
                                  state->Serve(req, w);
                                }));
  return f;
}

FakeGemini::~FakeGemini() = default;

std::string FakeGemini::BaseURL() const { return server_->Url("/v1beta"); }

std::string FakeGemini::VertexBaseURL() const {
  return server_->Url("/v1/publishers/google/models");
}

void FakeGemini::Reply(GeminiReply reply) {
  std::lock_guard lk(state_->mu);
  state_->replies.push_back(std::move(reply));
}

void FakeGemini::RequireKey(std::string key) {
  std::lock_guard lk(state_->mu);
  state_->key = std::move(key);
}

}  // namespace oru::testkit
