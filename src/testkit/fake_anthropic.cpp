#include "testkit/fake_anthropic.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "base/crypto.h"
#include "base/json.h"

namespace oru::testkit {

namespace {

using Json = nlohmann::json;
using Kind = MessagesReply::Piece::Kind;

std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string SseEvent(std::string_view type, std::string_view data) {
  std::string out = "event: ";
  out += type;
  out += "\ndata: ";
  out += data;
  out += "\n\n";
  return out;
}

std::string JsonEvent(const Json& data) {
  return SseEvent(data["type"].get<std::string>(), Dump(data));
}

std::string ErrorBody(std::string_view type, std::string_view message) {
  return Dump(Json{{"type", "error"},
                   {"error", {{"type", type}, {"message", message}}},
                   {"request_id", "req_fake"}});
}

std::string StartEvent(const MessagesReply::Piece& p, const std::string& model) {
  Json usage = {{"input_tokens", p.input_tokens},
                {"output_tokens", 1},
                {"cache_creation_input_tokens", p.cache_write},
                {"cache_read_input_tokens", p.cache_read}};
  Json message = {{"id", "msg_fake"},         {"type", "message"},
                  {"role", "assistant"},      {"model", model},
                  {"content", Json::array()}, {"stop_reason", nullptr},
                  {"stop_sequence", nullptr}, {"usage", usage}};
  return JsonEvent(Json{{"type", "message_start"}, {"message", message}});
}

std::string BlockStart(int index, Json block) {
  return JsonEvent(
      Json{{"type", "content_block_start"}, {"index", index}, {"content_block", std::move(block)}});
}

std::string BlockDelta(int index, Json delta) {
  return JsonEvent(
      Json{{"type", "content_block_delta"}, {"index", index}, {"delta", std::move(delta)}});
}

std::string BlockStop(int index) {
  return JsonEvent(Json{{"type", "content_block_stop"}, {"index", index}});
}

constexpr std::string_view kServiceAccount = "fake-sa@fake-project.iam.gserviceaccount.com";
constexpr std::string_view kClientID = "fake-client.apps.googleusercontent.com";
constexpr std::string_view kClientSecret = "fake-client-secret";
constexpr std::string_view kRefreshToken = "1//fake-refresh-token";

// A fresh RSA key: the private key as PEM and the public key as DER.
std::pair<std::string, std::string> NewRsaKey() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (key == nullptr) return {};
  std::string pem;
  if (BIO* bio = BIO_new(BIO_s_mem()); bio != nullptr) {
    if (PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
      char* data = nullptr;
      long n = BIO_get_mem_data(bio, &data);
      pem.assign(data, static_cast<size_t>(n));
    }
    BIO_free(bio);
  }
  std::string der;
  int n = i2d_PUBKEY(key, nullptr);
  if (n > 0) {
    der.resize(static_cast<size_t>(n));
    auto* p = reinterpret_cast<unsigned char*>(der.data());
    i2d_PUBKEY(key, &p);
  }
  EVP_PKEY_free(key);
  return {pem, der};
}

bool VerifyRs256(std::string_view der_public_key, std::string_view input, std::string_view sig) {
  const auto* p = reinterpret_cast<const unsigned char*>(der_public_key.data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der_public_key.size()));
  if (key == nullptr) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok =
      md != nullptr && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return ok;
}

std::string FormValue(std::string_view body, std::string_view name) {
  std::string key = std::string(name) + "=";
  size_t at = 0;
  while (at < body.size()) {
    size_t end = body.find('&', at);
    std::string_view pair = body.substr(at, end == std::string_view::npos ? body.npos : end - at);
    if (pair.starts_with(key)) return std::string(pair.substr(key.size()));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return {};
}

bool Blank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

// The service's checks of a Messages request; the message of the first broken rule, or empty.
// Consecutive turns of one role are accepted: the service joins them into one turn.
// On Vertex AI the model is named by the path and the version travels in the body.
std::string CheckRequest(const Json& body, bool vertex,
                         const std::set<std::pair<std::string, std::string>>& signed_thinking,
                         const std::set<std::string>& redacted) {
  if (!body.is_object()) return "request body must be a JSON object";
  if (vertex) {
    if (body.value("anthropic_version", "") != "vertex-2023-10-16") {
      return "anthropic_version: Field required";
    }
    if (body.contains("model")) return "model: Extra inputs are not permitted";
  } else if (!body.contains("model") || !body["model"].is_string()) {
    return "model: Field required";
  }
  auto mt = body.find("max_tokens");
  if (mt == body.end() || !mt->is_number_integer()) return "max_tokens: Field required";
  if (mt->get<int64_t>() < 1) return "max_tokens: Input should be greater than or equal to 1";
  if (auto th = body.find("thinking"); th != body.end()) {
    if (!th->is_object()) return "thinking: Input should be an object";
    if (th->value("type", "") == "enabled") {
      auto b = th->find("budget_tokens");
      if (b == th->end() || !b->is_number_integer())
        return "thinking.enabled.budget_tokens: Field required";
      if (b->get<int64_t>() < 1024) {
        return "thinking.enabled.budget_tokens: Input should be greater than or equal to 1024";
      }
      if (b->get<int64_t>() >= mt->get<int64_t>()) {
        return "`max_tokens` must be greater than `thinking.budget_tokens`";
      }
    }
  }
  if (auto sys = body.find("system"); sys != body.end() && !sys->is_string()) {
    if (!sys->is_array()) return "system: Input should be a valid list";
    for (size_t i = 0; i < sys->size(); ++i) {
      const Json& b = (*sys)[i];
      if (!b.is_object() || b.value("type", "") != "text" || !b.contains("text")) {
        return fmt::format("system.{}: Input should be a text block", i);
      }
      if (Blank(b.value("text", ""))) return "system: text content blocks must be non-empty";
    }
  }
  if (auto tools = body.find("tools"); tools != body.end()) {
    if (!tools->is_array()) return "tools: Input should be a valid list";
    auto valid_name = [](const std::string& n) {
      return !n.empty() && n.size() <= 128 && std::all_of(n.begin(), n.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
      });
    };
    for (size_t i = 0; i < tools->size(); ++i) {
      const Json& t = (*tools)[i];
      if (!t.is_object() || !t.contains("name") || !t["name"].is_string() ||
          !valid_name(t["name"].get<std::string>())) {
        return fmt::format(
            "tools.{}.custom.name: String should match pattern '^[a-zA-Z0-9_-]{{1,128}}$'", i);
      }
      auto schema = t.find("input_schema");
      if (schema == t.end() || !schema->is_object())
        return fmt::format("tools.{}.custom.input_schema: Field required", i);
      if (schema->value("type", "") != "object") {
        return fmt::format("tools.{}.custom.input_schema.type: Input should be 'object'", i);
      }
    }
  }
  auto msgs = body.find("messages");
  if (msgs == body.end() || !msgs->is_array()) return "messages: Field required";
  if (msgs->empty()) return "messages: at least one message is required";

  // Turns after joining consecutive messages of one role: the tool_use ids of the last
  // assistant turn, waiting for their results in the next user turn.
  std::set<std::string> open_calls;
  std::string turn_role;
  bool other_content = false;  // the user turn has a block other than tool_result so far
  for (size_t i = 0; i < msgs->size(); ++i) {
    const Json& m = (*msgs)[i];
    if (!m.is_object()) return fmt::format("messages.{}: Input should be an object", i);
    const std::string role = m.value("role", "");
    if (role != "user" && role != "assistant") {
      return fmt::format("messages.{}.role: Input should be 'user' or 'assistant'", i);
    }
    auto content = m.find("content");
    if (content == m.end()) return fmt::format("messages.{}.content: Field required", i);
    const bool last = i + 1 == msgs->size();
    if (content->is_string()) {
      if (content->get<std::string>().empty() && !(last && role == "assistant")) {
        return fmt::format(
            "messages.{}: all messages must have non-empty content except for the optional final "
            "assistant message",
            i);
      }
    } else if (!content->is_array() || (content->empty() && !(last && role == "assistant"))) {
      return fmt::format(
          "messages.{}: all messages must have non-empty content except for the optional final "
          "assistant message",
          i);
    }
    if (role != turn_role) {
      // A new turn: the calls of the assistant turn before must all have been answered.
      if (role == "assistant" && !open_calls.empty()) {
        return fmt::format(
            "messages.{}: `tool_use` ids were found without `tool_result` blocks immediately "
            "after: {}. Each `tool_use` block must have a corresponding `tool_result` block in the "
            "next message.",
            i - 1, *open_calls.begin());
      }
      if (role == "assistant") open_calls.clear();
    }
    if (role != turn_role) other_content = false;
    if (content->is_array()) {
      for (size_t j = 0; j < content->size(); ++j) {
        const Json& b = (*content)[j];
        const std::string where = fmt::format("messages.{}.content.{}", i, j);
        if (!b.is_object() || !b.contains("type")) return where + ".type: Field required";
        const std::string type = b.value("type", "");
        if (type != "tool_result") other_content = true;
        if (type == "text") {
          if (!b.contains("text") || !b["text"].is_string())
            return where + ".text.text: Field required";
          if (b["text"].get<std::string>().empty())
            return "messages: text content blocks must be non-empty";
          if (Blank(b["text"].get<std::string>())) {
            return "messages: text content blocks must contain non-whitespace text";
          }
        } else if (type == "thinking" || type == "redacted_thinking") {
          if (role != "assistant")
            return where + ": thinking blocks may only appear in assistant messages";
          if (type == "thinking") {
            if (!b.contains("signature") || !b["signature"].is_string()) {
              return where + ".thinking.signature: Field required";
            }
            if (!signed_thinking.contains(
                    {b.value("thinking", ""), b["signature"].get<std::string>()})) {
              return where + ": Invalid `signature` in `thinking` block";
            }
          } else if (!b.contains("data") || !b["data"].is_string() ||
                     !redacted.contains(b["data"].get<std::string>())) {
            return where + ": Invalid `data` in `redacted_thinking` block";
          }
        } else if (type == "tool_use") {
          if (role != "assistant")
            return where + ": tool_use blocks may only appear in assistant messages";
          if (!b.contains("id") || !b["id"].is_string() || !b.contains("name") ||
              !b.contains("input")) {
            return where + ".tool_use: id, name and input are required";
          }
          if (!b["input"].is_object())
            return where + ".tool_use.input: Input should be a valid dictionary";
          open_calls.insert(b["id"].get<std::string>());
        } else if (type == "tool_result") {
          if (role != "user")
            return where + ": tool_result blocks may only appear in user messages";
          if (other_content) {
            return where + ": tool_result blocks must come first in the content of a user turn";
          }
          std::string id = b.value("tool_use_id", "");
          if (!open_calls.erase(id)) {
            return where + ": unexpected `tool_use_id` found in `tool_result` blocks: " + id +
                   ". Each `tool_result` block must have a corresponding `tool_use` block in the "
                   "previous message.";
          }
          if (auto c = b.find("content"); c != b.end() && c->is_array()) {
            for (const Json& inner : *c) {
              if (inner.value("type", "") == "text" && Blank(inner.value("text", ""))) {
                return "messages: text content blocks must contain non-whitespace text";
              }
            }
          }
        } else if (type == "image" || type == "document") {
          auto src = b.find("source");
          if (src == b.end() || !src->is_object()) return where + ".source: Field required";
          std::string st = src->value("type", "");
          if (st == "base64") {
            if (!src->contains("media_type") || !src->contains("data"))
              return where + ".source: media_type and data are required";
            if (!base::Base64Decode(src->value("data", "")))
              return where + ".source.data: invalid base64 data";
          } else if (st != "url") {
            return where + ".source.type: Input tag '" + st +
                   "' found using 'type' does not match any of the expected tags";
          }
        } else {
          return where + ".type: Input tag '" + type +
                 "' found using 'type' does not match any of the expected tags";
        }
      }
    }
    turn_role = role;
  }
  if (!open_calls.empty() && turn_role == "user") {
    return fmt::format(
        "messages: `tool_use` ids were found without `tool_result` blocks immediately after: {}. "
        "Each `tool_use` block must have a corresponding `tool_result` block in the next message.",
        *open_calls.begin());
  }
  return {};
}

}  // namespace

MessagesReply& MessagesReply::Start(int64_t input_tokens, int64_t cache_read, int64_t cache_write) {
  Piece p;
  p.kind = Kind::kStart;
  p.input_tokens = input_tokens;
  p.cache_read = cache_read;
  p.cache_write = cache_write;
  pieces.push_back(std::move(p));
  return *this;
}

MessagesReply& MessagesReply::Thinking(std::vector<std::string> deltas,
                                       std::string_view signature) {
  int i = next_index_++;
  std::string bytes =
      BlockStart(i, Json{{"type", "thinking"}, {"thinking", ""}, {"signature", ""}});
  std::string text;
  for (const auto& d : deltas) {
    bytes += BlockDelta(i, Json{{"type", "thinking_delta"}, {"thinking", d}});
    text += d;
  }
  if (!signature.empty()) {
    bytes += BlockDelta(i, Json{{"type", "signature_delta"}, {"signature", signature}});
    signed_thinking.emplace_back(std::move(text), std::string(signature));
  }
  bytes += BlockStop(i);
  return Raw(std::move(bytes));
}

MessagesReply& MessagesReply::RedactedThinking(std::string_view data) {
  int i = next_index_++;
  redacted.emplace_back(data);
  return Raw(BlockStart(i, Json{{"type", "redacted_thinking"}, {"data", data}}) + BlockStop(i));
}

MessagesReply& MessagesReply::Text(std::vector<std::string> deltas) {
  int i = next_index_++;
  std::string bytes = BlockStart(i, Json{{"type", "text"}, {"text", ""}});
  for (const auto& d : deltas) bytes += BlockDelta(i, Json{{"type", "text_delta"}, {"text", d}});
  bytes += BlockStop(i);
  return Raw(std::move(bytes));
}

MessagesReply& MessagesReply::ToolUse(std::string_view id, std::string_view name,
                                      std::vector<std::string> partial_json) {
  int i = next_index_++;
  std::string bytes = BlockStart(
      i, Json{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", Json::object()}});
  for (const auto& f : partial_json) {
    bytes += BlockDelta(i, Json{{"type", "input_json_delta"}, {"partial_json", f}});
  }
  bytes += BlockStop(i);
  return Raw(std::move(bytes));
}

MessagesReply& MessagesReply::Delta(std::string_view stop_reason, int64_t output_tokens) {
  Json delta = {{"stop_reason", stop_reason.empty() ? Json(nullptr) : Json(stop_reason)},
                {"stop_sequence", nullptr}};
  return Raw(JsonEvent(Json{
      {"type", "message_delta"}, {"delta", delta}, {"usage", {{"output_tokens", output_tokens}}}}));
}

MessagesReply& MessagesReply::Stop() { return Raw(JsonEvent(Json{{"type", "message_stop"}})); }

MessagesReply& MessagesReply::Ping() { return Raw(JsonEvent(Json{{"type", "ping"}})); }

MessagesReply& MessagesReply::ErrorEvent(std::string_view type, std::string_view message) {
  return Raw(SseEvent("error", ErrorBody(type, message)));
}

MessagesReply& MessagesReply::Event(std::string_view type, std::string data) {
  return Raw(SseEvent(type, data));
}

MessagesReply& MessagesReply::Raw(std::string bytes) {
  pieces.push_back(Piece{.kind = Kind::kBytes, .bytes = std::move(bytes)});
  return *this;
}

MessagesReply& MessagesReply::Pause(base::Duration d) {
  pieces.push_back(Piece{.kind = Kind::kPause, .pause = d});
  return *this;
}

MessagesReply& MessagesReply::Tear() {
  end = StreamEnd::kTear;
  return *this;
}

MessagesReply& MessagesReply::Stall() {
  end = StreamEnd::kStall;
  return *this;
}

MessagesReply MessagesReply::Error(int status, std::string_view type, std::string_view message) {
  MessagesReply r;
  r.status = status;
  r.error_body = ErrorBody(type, message);
  return r;
}

MessagesReply& MessagesReply::Header(std::string_view name, std::string_view value) {
  headers.Add(name, value);
  return *this;
}

struct FakeAnthropic::State {
  mutable std::mutex mu;
  std::vector<MessagesReply> replies;
  size_t next = 0;
  std::string key;
  std::string bearer;
  std::string access_token;
  int64_t expires_in = 0;
  std::string private_key_pem;
  std::string public_key_der;
  std::string token_url;
  std::string metadata_project;  // empty: no metadata server
  std::set<std::pair<std::string, std::string>> signed_thinking;
  std::set<std::string> redacted;

  std::optional<MessagesReply> Take() {
    std::lock_guard lk(mu);
    if (replies.empty()) return std::nullopt;
    size_t i = std::min(next, replies.size() - 1);
    ++next;
    for (const auto& t : replies[i].signed_thinking) signed_thinking.insert(t);
    for (const auto& r : replies[i].redacted) redacted.insert(r);
    return replies[i];
  }

  std::string Check(const base::HttpServerRequest& req, bool vertex) const {
    if (!vertex && req.headers.Get("anthropic-version").empty()) {
      return "anthropic-version: header is required";
    }
    auto body = base::ParseJson(req.body);
    if (!body) return "request body is not valid JSON";
    std::lock_guard lk(mu);
    return CheckRequest(*body, vertex, signed_thinking, redacted);
  }

  // The answer to a request that fails the credential checks, or empty.
  std::string Refusal(const base::HttpServerRequest& req) const {
    std::lock_guard lk(mu);
    if (!key.empty() && req.headers.Get("x-api-key") != key &&
        req.headers.Get("Authorization") != "Bearer " + key) {
      return "invalid x-api-key";
    }
    if (!bearer.empty() && req.headers.Get("Authorization") != "Bearer " + bearer) {
      return "invalid bearer token";
    }
    return {};
  }

  void Serve(base::HttpServerRequest& req, base::HttpResponseWriter& w, std::string model) {
    w.Headers().Set("request-id", "req_fake");
    if (std::string refusal = Refusal(req); !refusal.empty()) {
      w.Reply(401, "application/json", ErrorBody("authentication_error", refusal));
      return;
    }
    if (std::string broken = Check(req, !model.empty()); !broken.empty()) {
      w.Reply(400, "application/json", ErrorBody("invalid_request_error", broken));
      return;
    }
    std::optional<MessagesReply> reply = Take();
    if (!reply) {
      w.Reply(500, "application/json", ErrorBody("api_error", "no scripted reply"));
      return;
    }
    for (const auto& [name, value] : reply->headers.Fields()) w.Headers().Add(name, value);
    if (reply->status < 200 || reply->status > 299) {
      w.Reply(reply->status, "application/json", reply->error_body);
      return;
    }
    if (model.empty()) {
      auto body = base::ParseJson(req.body);
      model = "fake-model";
      if (body && body->is_object()) {
        if (auto m = body->find("model"); m != body->end() && m->is_string()) model = *m;
      }
    }
    w.Headers().Set("Content-Type", "text/event-stream; charset=utf-8");
    w.Headers().Set("Cache-Control", "no-cache");
    if (!w.Flush()) return;
    std::vector<std::pair<base::Duration, std::string>> segments(1);
    for (const auto& p : reply->pieces) {
      if (p.kind == Kind::kPause) {
        segments.emplace_back(p.pause, std::string());
      } else if (p.kind == Kind::kStart) {
        segments.back().second += StartEvent(p, model);
      } else {
        segments.back().second += p.bytes;
      }
    }
    for (const auto& [pause, bytes] : segments) {
      if (pause > base::Duration::zero() && req.ctx.WaitFor(pause)) return;
      if (!bytes.empty() && (!w.Write(bytes) || !w.Flush())) return;
    }
    if (reply->end == StreamEnd::kTear) {
      w.Abort();
    } else if (reply->end == StreamEnd::kStall) {
      req.ctx.Wait();
    }
  }

  // Whether the assertion is a JWT signed with the fake's key, by its account, for this endpoint.
  bool ValidAssertion(std::string_view jwt, const std::string& public_key,
                      const std::string& audience) const {
    size_t dot1 = jwt.find('.');
    size_t dot2 = dot1 == std::string_view::npos ? dot1 : jwt.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos || public_key.empty()) return false;
    auto header = base::Base64UrlDecode(jwt.substr(0, dot1));
    auto claims = base::Base64UrlDecode(jwt.substr(dot1 + 1, dot2 - dot1 - 1));
    auto sig = base::Base64UrlDecode(jwt.substr(dot2 + 1));
    if (!header || !claims || !sig) return false;
    if (!VerifyRs256(public_key, jwt.substr(0, dot2), *sig)) return false;
    auto h = base::ParseJson(*header);
    auto c = base::ParseJson(*claims);
    if (!h || !c || !h->is_object() || !c->is_object()) return false;
    return h->value("alg", "") == "RS256" && c->value("iss", "") == kServiceAccount &&
           c->value("aud", "") == audience && !c->value("scope", "").empty() &&
           c->contains("exp") && c->contains("iat");
  }

  void Token(base::HttpServerRequest& req, base::HttpResponseWriter& w) {
    std::string token, public_key, audience;
    int64_t expires = 0;
    {
      std::lock_guard lk(mu);
      token = access_token;
      expires = expires_in;
      public_key = public_key_der;
      audience = token_url;
    }
    const std::string grant = FormValue(req.body, "grant_type");
    const bool refresh = grant == "refresh_token" &&
                         FormValue(req.body, "client_id") == kClientID &&
                         FormValue(req.body, "client_secret") == kClientSecret &&
                         FormValue(req.body, "refresh_token") == "1%2F%2Ffake-refresh-token";
    const bool jwt = grant == "urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer" &&
                     ValidAssertion(FormValue(req.body, "assertion"), public_key, audience);
    if (token.empty() || (!refresh && !jwt)) {
      w.Reply(400, "application/json",
              Dump(Json{{"error", "invalid_grant"}, {"error_description", "bad assertion"}}));
      return;
    }
    w.Reply(200, "application/json",
            Dump(Json{{"access_token", token}, {"expires_in", expires}, {"token_type", "Bearer"}}));
  }

  void Metadata(base::HttpServerRequest& req, base::HttpResponseWriter& w) {
    std::string token, project;
    int64_t expires = 0;
    {
      std::lock_guard lk(mu);
      token = access_token;
      expires = expires_in;
      project = metadata_project;
    }
    if (project.empty()) {
      w.Reply(404, "text/plain", "not found");
      return;
    }
    if (req.headers.Get("Metadata-Flavor") != "Google") {
      w.Reply(403, "text/html", "Missing required header \"Metadata-Flavor\"");
      return;
    }
    w.Headers().Set("Metadata-Flavor", "Google");
    if (req.path == "/computeMetadata/v1/instance/service-accounts/default/token") {
      w.Reply(
          200, "application/json",
          Dump(Json{{"access_token", token}, {"expires_in", expires}, {"token_type", "Bearer"}}));
    } else if (req.path == "/computeMetadata/v1/project/project-id") {
      w.Reply(200, "application/text", project);
    } else if (req.path == "/computeMetadata/v1/" || req.path == "/computeMetadata/v1") {
      w.Reply(200, "application/text", "instance/\nproject/\n");
    } else {
      w.Reply(404, "text/plain", "not found");
    }
  }
};

base::Result<std::unique_ptr<FakeAnthropic>> FakeAnthropic::Start() {
  std::unique_ptr<FakeAnthropic> f(new FakeAnthropic());
  f->state_ = std::make_shared<State>();
  f->server_ = ORU_TRY(FakeHttpServer::Start());
  auto state = f->state_;
  state->token_url = f->server_->Url("/token");
  ORU_TRY(f->server_->OnHandler("POST", "/v1/messages",
                                [state](base::HttpServerRequest& req, base::HttpResponseWriter& w) {
                                  state->Serve(req, w, "");
                                }));
  // Vertex AI: /v1/projects/<p>/locations/<r>/publishers/anthropic/models/<model>:<method>.
  ORU_TRY(f->server_->OnHandler("POST", "/v1/projects/{rest...}",
                                [state](base::HttpServerRequest& req, base::HttpResponseWriter& w) {
                                  std::string_view path = req.path;
                                  size_t slash = path.rfind('/');
                                  std::string_view last = path.substr(slash + 1);
                                  std::string model(last.substr(0, last.rfind(':')));
                                  state->Serve(req, w, model.empty() ? "fake-model" : model);
                                }));
  ORU_TRY(f->server_->OnHandler("GET", "/computeMetadata/{rest...}",
                                [state](base::HttpServerRequest& req, base::HttpResponseWriter& w) {
                                  state->Metadata(req, w);
                                }));
  ORU_TRY(f->server_->OnHandler("POST", "/token",
                                [state](base::HttpServerRequest& req, base::HttpResponseWriter& w) {
                                  state->Token(req, w);
                                }));
  return f;
}

FakeAnthropic::~FakeAnthropic() = default;

std::string FakeAnthropic::BaseURL() const { return server_->URL(); }

void FakeAnthropic::Reply(MessagesReply reply) {
  std::lock_guard lk(state_->mu);
  state_->replies.push_back(std::move(reply));
}

void FakeAnthropic::RequireKey(std::string key) {
  std::lock_guard lk(state_->mu);
  state_->key = std::move(key);
}

void FakeAnthropic::RequireBearer(std::string token) {
  std::lock_guard lk(state_->mu);
  state_->bearer = std::move(token);
}

void FakeAnthropic::ServeTokens(std::string access_token, int64_t expires_in) {
  std::lock_guard lk(state_->mu);
  state_->access_token = std::move(access_token);
  state_->expires_in = expires_in;
}

std::string FakeAnthropic::ServiceAccountKey(std::string_view project_id) {
  std::lock_guard lk(state_->mu);
  if (state_->private_key_pem.empty()) {
    std::tie(state_->private_key_pem, state_->public_key_der) = NewRsaKey();
  }
  return Dump(Json{{"type", "service_account"},
                   {"project_id", project_id},
                   {"private_key_id", "key-1"},
                   {"private_key", state_->private_key_pem},
                   {"client_email", kServiceAccount},
                   {"token_uri", state_->token_url}});
}

std::string FakeAnthropic::TokenURL() const { return server_->Url("/token"); }

std::string FakeAnthropic::AuthorizedUserFile(std::string_view quota_project_id) {
  Json j = {{"type", "authorized_user"},
            {"client_id", kClientID},
            {"client_secret", kClientSecret},
            {"refresh_token", kRefreshToken}};
  if (!quota_project_id.empty()) j["quota_project_id"] = quota_project_id;
  return Dump(j);
}

void FakeAnthropic::ServeMetadata(std::string project_id) {
  std::lock_guard lk(state_->mu);
  state_->metadata_project = std::move(project_id);
}

std::string FakeAnthropic::MetadataURL() const { return server_->URL(); }

std::vector<RecordedRequest> FakeAnthropic::MetadataRequests() const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_->Requests()) {
    if (r.path.starts_with("/computeMetadata/")) out.push_back(std::move(r));
  }
  return out;
}

std::vector<RecordedRequest> FakeAnthropic::MessagesRequests() const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_->Requests()) {
    if (r.path == "/v1/messages" || r.path.starts_with("/v1/projects/"))
      out.push_back(std::move(r));
  }
  return out;
}

std::vector<RecordedRequest> FakeAnthropic::TokenRequests() const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_->Requests()) {
    if (r.path == "/token") out.push_back(std::move(r));
  }
  return out;
}

}  // namespace oru::testkit
