#include "foundation/standard/envelope.h"

#include "foundation/standard/json_util.h"

namespace oru::foundation::standard {
namespace {

using jsonutil::Get;
using jsonutil::GetRaw;
using jsonutil::GetTime;
using jsonutil::Json;
using jsonutil::TimeText;

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// End of the string starting at s[i] == '"'.
size_t StringEnd(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// End of the value starting at s[i]; the text is known to be valid JSON.
size_t ValueEnd(std::string_view s, size_t i) {
  if (s[i] == '"') return StringEnd(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = StringEnd(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return s.size();
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' &&
         s[i] != '\t' && s[i] != '\n' && s[i] != '\r') {
    ++i;
  }
  return i;
}

// The exact bytes of the last top-level member named key of a valid JSON object text.
std::optional<std::string_view> TopLevelMember(std::string_view text, std::string_view key) {
  std::optional<std::string_view> found;
  size_t i = SkipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return found;
  i = SkipSpace(text, i + 1);
  while (i < text.size() && text[i] == '"') {
    size_t key_end = StringEnd(text, i);
    auto name = base::ParseJson(text.substr(i, key_end - i));
    i = SkipSpace(text, key_end);
    if (i >= text.size() || text[i] != ':') break;
    i = SkipSpace(text, i + 1);
    if (i >= text.size()) break;
    size_t value_end = ValueEnd(text, i);
    if (name && name->is_string() && name->get_ref<const std::string&>() == key) {
      found = text.substr(i, value_end - i);
    }
    i = SkipSpace(text, value_end);
    if (i < text.size() && text[i] == ',') i = SkipSpace(text, i + 1);
  }
  return found;
}

void Member(std::string& out, std::string_view key, const Json& value) {
  out += out.size() == 1 ? "\"" : ",\"";
  out += key;
  out += "\":";
  // Ids are not checked for UTF-8: a bad byte becomes U+FFFD instead of an exception.
  out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void RawMember(std::string& out, std::string_view key, const base::RawJson& raw) {
  out += out.size() == 1 ? "\"" : ",\"";
  out += key;
  out += "\":";
  out += raw.Empty() ? std::string("null") : raw.Bytes();
}

template <typename T>
base::Result<T> DecodeWithExactPayload(std::string_view text, const char* what) {
  auto parsed = base::ParseJson(text);
  if (!parsed) return base::Errorf("standard: decode {}: {}", what, parsed.error());
  T out;
  try {
    parsed->get_to(out);
  } catch (const nlohmann::json::exception& e) {
    return base::Errorf("standard: decode {}: {}", what, e.what());
  }
  if (auto raw = TopLevelMember(text, "payload")) {
    out.payload = base::RawJson::Unchecked(std::string(*raw));
  }
  return out;
}

}  // namespace

base::Result<void> ValidateEventEnvelope(const EventEnvelope& env) {
  const base::Error& contract = ErrInvalidContract();
  if (env.version <= 0) return base::Errorf("{}: EventEnvelope Version must be > 0", contract);
  if (env.id.Empty()) return base::Errorf("{}: EventEnvelope ID cannot be empty", contract);
  if (env.session_id.Empty()) {
    return base::Errorf("{}: EventEnvelope SessionID cannot be empty", contract);
  }
  if (env.type.Empty()) return base::Errorf("{}: EventEnvelope Type cannot be empty", contract);
  if (env.durability == kEventDurabilityDurable && env.seq == 0) {
    return base::Errorf("{}: Durable Event Seq must be > 0", contract);
  }
  if (!env.payload.Empty() && !base::ValidateJsonStrict(env.payload.Bytes())) {
    return base::Errorf("{}: EventEnvelope Payload is not valid JSON", contract);
  }
  return base::Ok();
}

std::string MarshalCommandEnvelope(const CommandEnvelope& env) {
  std::string out = "{";
  Member(out, "id", env.id.String());
  Member(out, "session_id", env.session_id.String());
  if (!env.turn_id.Empty()) Member(out, "turn_id", env.turn_id.String());
  Member(out, "type", env.type.String());
  if (!env.payload.Empty()) RawMember(out, "payload", env.payload);
  out += "}";
  return out;
}

base::Result<CommandEnvelope> UnmarshalCommandEnvelope(std::string_view text) {
  return DecodeWithExactPayload<CommandEnvelope>(text, "command envelope");
}

std::string MarshalEventEnvelope(const EventEnvelope& env) {
  std::string out = "{";
  Member(out, "v", env.version);
  Member(out, "id", env.id.String());
  Member(out, "session_id", env.session_id.String());
  if (!env.turn_id.Empty()) Member(out, "turn_id", env.turn_id.String());
  if (!env.cycle_id.Empty()) Member(out, "cycle_id", env.cycle_id.String());
  if (!env.request_id.Empty()) Member(out, "request_id", env.request_id.String());
  if (env.seq != 0) Member(out, "seq", env.seq);
  Member(out, "type", env.type.String());
  Member(out, "durability", env.durability.String());
  Member(out, "ts", TimeText(env.timestamp));
  RawMember(out, "payload", env.payload);
  out += "}";
  return out;
}

base::Result<EventEnvelope> UnmarshalEventEnvelope(std::string_view text) {
  return DecodeWithExactPayload<EventEnvelope>(text, "event envelope");
}

void to_json(Json& j, const CommandEnvelope& v) {
  j = Json{{"id", v.id}, {"session_id", v.session_id}};
  if (!v.turn_id.Empty()) j["turn_id"] = v.turn_id;
  j["type"] = v.type;
  if (!v.payload.Empty()) j["payload"] = jsonutil::Raw(v.payload);
}

void from_json(const Json& j, CommandEnvelope& v) {
  jsonutil::RequireObject(j, "CommandEnvelope");
  Get(j, "id", v.id);
  Get(j, "session_id", v.session_id);
  Get(j, "turn_id", v.turn_id);
  Get(j, "type", v.type);
  GetRaw(j, "payload", v.payload);
}

void to_json(Json& j, const CommandAck& v) {
  j = Json{{"command_id", v.command_id}, {"accepted", v.accepted}};
  if (!v.turn_id.Empty()) j["turn_id"] = v.turn_id;
  if (v.applied_at != 0) j["applied_at"] = v.applied_at;
  if (!v.session_id.Empty()) j["session_id"] = v.session_id;
  if (!v.branch_id.Empty()) j["branch_id"] = v.branch_id;
  if (v.error) j["error"] = *v.error;
}

void from_json(const Json& j, CommandAck& v) {
  jsonutil::RequireObject(j, "CommandAck");
  Get(j, "command_id", v.command_id);
  Get(j, "accepted", v.accepted);
  Get(j, "turn_id", v.turn_id);
  Get(j, "applied_at", v.applied_at);
  Get(j, "session_id", v.session_id);
  Get(j, "branch_id", v.branch_id);
  Get(j, "error", v.error);
}

void to_json(Json& j, const EventEnvelope& v) {
  j = Json{{"v", v.version}, {"id", v.id}, {"session_id", v.session_id}};
  if (!v.turn_id.Empty()) j["turn_id"] = v.turn_id;
  if (!v.cycle_id.Empty()) j["cycle_id"] = v.cycle_id;
  if (!v.request_id.Empty()) j["request_id"] = v.request_id;
  if (v.seq != 0) j["seq"] = v.seq;
  j["type"] = v.type;
  j["durability"] = v.durability;
  j["ts"] = TimeText(v.timestamp);
  j["payload"] = jsonutil::Raw(v.payload);
}

void from_json(const Json& j, EventEnvelope& v) {
  jsonutil::RequireObject(j, "EventEnvelope");
  Get(j, "v", v.version);
  Get(j, "id", v.id);
  Get(j, "session_id", v.session_id);
  Get(j, "turn_id", v.turn_id);
  Get(j, "cycle_id", v.cycle_id);
  Get(j, "request_id", v.request_id);
  Get(j, "seq", v.seq);
  Get(j, "type", v.type);
  Get(j, "durability", v.durability);
  GetTime(j, "ts", v.timestamp);
  GetRaw(j, "payload", v.payload);
}

void to_json(Json& j, const EventCursor& v) {
  j = Json{{"session_id", v.session_id}, {"after_seq", v.after_seq}};
}

void from_json(const Json& j, EventCursor& v) {
  jsonutil::RequireObject(j, "EventCursor");
  Get(j, "session_id", v.session_id);
  Get(j, "after_seq", v.after_seq);
}

}  // namespace oru::foundation::standard
