#include "foundation/standard/approval.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>
#include <utility>

#include "base/crypto.h"
#include "base/utf8.h"
#include "foundation/standard/json_util.h"

namespace oru::foundation::standard {

namespace {

// Member names compare by UTF-16 code units in the canonical form.
std::u16string Utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t width = 1;
    char32_t r = base::DecodeRune(s, i, &width);
    i += width;
    if (r >= 0x10000) {
      r -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (r >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (r & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(r));
    }
  }
  return out;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// ECMAScript Number::toString of a finite double, from its shortest round-trip digits.
std::optional<std::string> EcmaNumber(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  if (v == 0) return "0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (res.ec != std::errc()) return std::nullopt;
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (s.front() == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  size_t epos = s.find('e');
  if (epos == std::string_view::npos) return std::nullopt;
  std::string digits;
  for (char c : s.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string_view exp_text = s.substr(epos + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  int exp = 0;
  auto er = std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  if (er.ec != std::errc()) return std::nullopt;

  const int k = static_cast<int>(digits.size());
  const int n = exp + 1;
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, static_cast<size_t>(n));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out += n - 1 < 0 ? "e-" : "e+";
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

// Builds the canonical text while the strict parser walks the input. The library refuses
// invalid UTF-8, lone surrogates and trailing content; this handler refuses repeated member
// names and non-finite numbers. Containers are kept on an explicit stack, so deep nesting
// cannot exhaust the call stack.
class CanonicalBuilder {
 public:
  using Json = nlohmann::json;

  bool null() { return Emit("null"); }
  bool boolean(bool b) { return Emit(b ? "true" : "false"); }
  bool number_integer(Json::number_integer_t v) { return Emit(fmt::format("{}", v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return Emit(fmt::format("{}", v)); }
  bool number_float(Json::number_float_t v, const Json::string_t& literal) {
    // An integer literal too large for 64 bits arrives here; it keeps every digit.
    if (literal.find_first_of(".eE") == std::string::npos) return Emit(literal);
    auto text = EcmaNumber(v);
    if (!text) return false;
    return Emit(std::move(*text));
  }
  bool string(Json::string_t& s) {
    std::string out;
    AppendQuoted(out, s);
    return Emit(std::move(out));
  }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) {
    stack_.push_back(Frame{.object = true});
    return true;
  }
  bool key(Json::string_t& k) {
    Frame& f = stack_.back();
    if (!f.keys.insert(k).second) return false;
    f.pending_key = k;
    return true;
  }
  bool end_object() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    std::vector<std::pair<std::u16string, size_t>> order;
    order.reserve(f.members.size());
    for (size_t i = 0; i < f.members.size(); ++i) order.emplace_back(Utf16(f.members[i].first), i);
    std::sort(order.begin(), order.end());
    std::string out = "{";
    for (size_t i = 0; i < order.size(); ++i) {
      if (i > 0) out.push_back(',');
      const auto& [name, value] = f.members[order[i].second];
      AppendQuoted(out, name);
      out.push_back(':');
      out += value;
    }
    out.push_back('}');
    return Emit(std::move(out));
  }
  bool start_array(std::size_t) {
    stack_.push_back(Frame{.object = false});
    return true;
  }
  bool end_array() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    std::string out = "[";
    for (size_t i = 0; i < f.items.size(); ++i) {
      if (i > 0) out.push_back(',');
      out += f.items[i];
    }
    out.push_back(']');
    return Emit(std::move(out));
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  std::string Take() { return std::move(result_); }

 private:
  struct Frame {
    bool object = false;
    std::vector<std::pair<std::string, std::string>> members;
    std::vector<std::string> items;
    std::string pending_key;
    std::set<std::string> keys;
  };

  bool Emit(std::string text) {
    if (stack_.empty()) {
      result_ = std::move(text);
      return true;
    }
    Frame& f = stack_.back();
    if (f.object) {
      f.members.emplace_back(std::move(f.pending_key), std::move(text));
    } else {
      f.items.push_back(std::move(text));
    }
    return true;
  }

  std::vector<Frame> stack_;
  std::string result_;
};

std::optional<std::string> CanonicalArguments(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  try {
    CanonicalBuilder builder;
    if (!nlohmann::json::sax_parse(raw.data(), raw.data() + raw.size(), &builder)) {
      return std::nullopt;
    }
    return builder.Take();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

const base::ContextKey<bool> kCallApprovedKey{"call-approved"};

}  // namespace

std::string CanonicalArgumentsHash(std::string_view raw) {
  if (auto canonical = CanonicalArguments(raw)) return base::Sha256Hex(*canonical);
  return base::Sha256Hex(raw);
}

base::Context WithCallApproved(const base::Context& ctx) {
  return base::WithValue(ctx, kCallApprovedKey, true);
}

bool CallApprovedFromContext(const base::Context& ctx) {
  const bool* v = ctx.Value(kCallApprovedKey);
  return v != nullptr && *v;
}

void to_json(nlohmann::json& j, const ApprovalRecommendation& v) {
  j = nlohmann::json{{"decision", v.decision}};
  if (!v.rationale.empty()) j["rationale"] = v.rationale;
  if (!v.source.empty()) j["source"] = v.source;
  if (v.confidence != 0) j["confidence"] = v.confidence;
}

void from_json(const nlohmann::json& j, ApprovalRecommendation& v) {
  using namespace jsonutil;
  RequireObject(j, "approval recommendation");
  Get(j, "decision", v.decision);
  Get(j, "rationale", v.rationale);
  Get(j, "source", v.source);
  Get(j, "confidence", v.confidence);
}

void to_json(nlohmann::json& j, const AskOption& v) {
  j = nlohmann::json{{"label", v.label}};
  if (!v.description.empty()) j["description"] = v.description;
  if (!v.preview.empty()) j["preview"] = v.preview;
}

void from_json(const nlohmann::json& j, AskOption& v) {
  using namespace jsonutil;
  RequireObject(j, "ask option");
  Get(j, "label", v.label);
  Get(j, "description", v.description);
  Get(j, "preview", v.preview);
}

void to_json(nlohmann::json& j, const AskQuestion& v) {
  j = nlohmann::json{{"id", v.id}, {"question", v.question}};
  if (!v.header.empty()) j["header"] = v.header;
  if (!v.options.empty()) j["options"] = v.options;
  if (v.multi_select) j["multi_select"] = true;
}

void from_json(const nlohmann::json& j, AskQuestion& v) {
  using namespace jsonutil;
  RequireObject(j, "ask question");
  Get(j, "id", v.id);
  Get(j, "question", v.question);
  Get(j, "header", v.header);
  Get(j, "options", v.options);
  bool snake = false;
  bool camel = false;
  Get(j, "multi_select", snake);
  Get(j, "multiSelect", camel);
  v.multi_select = snake || camel;
}

void to_json(nlohmann::json& j, const AskAnnotation& v) {
  j = nlohmann::json::object();
  if (!v.preview.empty()) j["preview"] = v.preview;
  if (!v.notes.empty()) j["notes"] = v.notes;
}

void from_json(const nlohmann::json& j, AskAnnotation& v) {
  using namespace jsonutil;
  RequireObject(j, "ask annotation");
  Get(j, "preview", v.preview);
  Get(j, "notes", v.notes);
}

void to_json(nlohmann::json& j, const AskAnswer& v) {
  j = nlohmann::json{{"id", v.id}};
  if (!v.selected.empty()) j["selected"] = v.selected;
  if (!v.custom.empty()) j["custom"] = v.custom;
  if (!v.annotations.empty()) j["annotations"] = v.annotations;
}

void from_json(const nlohmann::json& j, AskAnswer& v) {
  using namespace jsonutil;
  RequireObject(j, "ask answer");
  Get(j, "id", v.id);
  Get(j, "selected", v.selected);
  Get(j, "custom", v.custom);
  Get(j, "annotations", v.annotations);
}

void to_json(nlohmann::json& j, const ApprovalRequest& v) {
  using namespace jsonutil;
  j = nlohmann::json{
      {"id", v.id},
      {"session_id", v.session_id},
      {"turn_id", v.turn_id},
      {"cycle_id", v.cycle_id},
  };
  if (!v.execution_id.Empty()) j["execution_id"] = v.execution_id;
  if (!v.tool_call_id.empty()) j["tool_call_id"] = v.tool_call_id;
  if (!v.tool_name.empty()) j["tool_name"] = v.tool_name;
  j["action"] = v.action;
  j["description"] = v.description;
  j["risk"] = v.risk;
  if (!v.arguments.Empty()) j["arguments"] = Raw(v.arguments);
  if (!v.arguments_hash.empty()) j["arguments_hash"] = v.arguments_hash;
  if (!v.questions.empty()) j["questions"] = v.questions;
  j["allowed_scopes"] = v.allowed_scopes;
  j["created_at"] = TimeText(v.created_at);
  if (v.recommendation) j["recommendation"] = *v.recommendation;
  if (v.timeout_seconds != 0) j["timeout_seconds"] = v.timeout_seconds;
}

void from_json(const nlohmann::json& j, ApprovalRequest& v) {
  using namespace jsonutil;
  RequireObject(j, "approval request");
  Get(j, "id", v.id);
  Get(j, "session_id", v.session_id);
  Get(j, "turn_id", v.turn_id);
  Get(j, "cycle_id", v.cycle_id);
  Get(j, "execution_id", v.execution_id);
  Get(j, "tool_call_id", v.tool_call_id);
  Get(j, "tool_name", v.tool_name);
  Get(j, "action", v.action);
  Get(j, "description", v.description);
  Get(j, "risk", v.risk);
  GetRaw(j, "arguments", v.arguments);
  Get(j, "arguments_hash", v.arguments_hash);
  Get(j, "questions", v.questions);
  Get(j, "allowed_scopes", v.allowed_scopes);
  GetTime(j, "created_at", v.created_at);
  Get(j, "recommendation", v.recommendation);
  Get(j, "timeout_seconds", v.timeout_seconds);
}

void to_json(nlohmann::json& j, const ApprovalResponse& v) {
  using namespace jsonutil;
  j = nlohmann::json{{"approval_id", v.approval_id}};
  if (!v.tool_call_id.empty()) j["tool_call_id"] = v.tool_call_id;
  if (!v.arguments_hash.empty()) j["arguments_hash"] = v.arguments_hash;
  j["decision"] = v.decision;
  if (!v.scope.Empty()) j["scope"] = v.scope;
  if (!v.modified_arguments.Empty()) j["modified_arguments"] = Raw(v.modified_arguments);
  if (!v.pattern.empty()) j["pattern"] = v.pattern;
  if (!v.answers.empty()) j["answers"] = v.answers;
  j["resolved_at"] = TimeText(v.resolved_at);
  if (!v.decided_by.empty()) j["decided_by"] = v.decided_by;
}

void from_json(const nlohmann::json& j, ApprovalResponse& v) {
  using namespace jsonutil;
  RequireObject(j, "approval response");
  Get(j, "approval_id", v.approval_id);
  Get(j, "tool_call_id", v.tool_call_id);
  Get(j, "arguments_hash", v.arguments_hash);
  Get(j, "decision", v.decision);
  Get(j, "scope", v.scope);
  GetRaw(j, "modified_arguments", v.modified_arguments);
  Get(j, "pattern", v.pattern);
  Get(j, "answers", v.answers);
  GetTime(j, "resolved_at", v.resolved_at);
  Get(j, "decided_by", v.decided_by);
}

void to_json(nlohmann::json& j, const AutoResolvedApproval& v) {
  using namespace jsonutil;
  j = nlohmann::json{{"decision", v.decision}};
  if (!v.description.empty()) j["description"] = v.description;
  if (!base::IsZeroTime(v.resolved_at)) j["resolved_at"] = TimeText(v.resolved_at);
}

void from_json(const nlohmann::json& j, AutoResolvedApproval& v) {
  using namespace jsonutil;
  RequireObject(j, "auto-resolved approval");
  Get(j, "decision", v.decision);
  Get(j, "description", v.description);
  GetTime(j, "resolved_at", v.resolved_at);
}

}  // namespace oru::foundation::standard
