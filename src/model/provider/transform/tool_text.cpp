#include "model/provider/transform/tool_text.h"

#include <chrono>
#include <functional>
#include <optional>

#include <fmt/format.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/utf8.h"

namespace oru::model::provider::transform {

namespace {

using Json = nlohmann::json;
using standard::ToolCallContent;

// The patterns are ASCII; matching bytes (Latin-1) lets invalid UTF-8 pass like any other text.
RE2::Options Opts() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

struct Patterns {
  RE2 control{
      R"(<\|(?:start\|>)?(?:assistant|user|system|tool|developer)<\|channel\|>[a-z]*(?:<\|message\|>)?|<\|channel\|>[a-z]*(?:<\|message\|>)?|<\|[A-Za-z0-9_]{1,32}\|>)",
      Opts()};
  RE2 hunyuan_group{
      R"((?s)<tool_calls(?::[a-zA-Z0-9_-]+)?>([\s\S]*?)</tool_calls(?::[a-zA-Z0-9_-]+)?>)", Opts()};
  RE2 hunyuan_call{
      R"((?s)<tool_call(?::([a-zA-Z0-9_-]+))?>([\s\S]*?)</tool_call(?::[a-zA-Z0-9_-]+)?>)", Opts()};
  RE2 hunyuan_name{R"((?s)^\s*([a-zA-Z0-9_.-]+)\s*<tool_sep(?::[a-zA-Z0-9_-]+)?>([\s\S]*)$)",
                   Opts()};
  RE2 hunyuan_arg{
      R"((?s)<arg_key(?::[a-zA-Z0-9_-]+)?>([\s\S]*?)</arg_key(?::[a-zA-Z0-9_-]+)?>\s*<arg_value(?::[a-zA-Z0-9_-]+)?>([\s\S]*?)</arg_value(?::[a-zA-Z0-9_-]+)?>)",
      Opts()};
  RE2 qwen{R"((?s)<tool_call>\s*(\{[\s\S]*?\})\s*</tool_call>)", Opts()};
  RE2 fence{"```tool_calls?[ \\t]*\\n([\\s\\S]*?)\\n```", Opts()};
};

// Compiled once, before any use, and only read afterwards.
const Patterns& P() {
  static const Patterns p;
  return p;
}

std::string_view View(const re2::StringPiece& s) { return {s.data(), s.size()}; }

// Replaces each match by what fn returns; a match for which fn returns nothing stays.
std::string ReplaceEach(
    std::string_view text, const RE2& re,
    const std::function<std::optional<std::string>(const std::vector<re2::StringPiece>&)>& fn) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(n);
  re2::StringPiece input(text.data(), text.size());
  std::string out;
  size_t last = 0;
  size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(input, pos, text.size(), RE2::UNANCHORED, groups.data(), n)) {
    size_t start = groups[0].data() - text.data();
    size_t end = start + groups[0].size();
    out.append(text.substr(last, start - last));
    if (auto rep = fn(groups)) {
      out += *rep;
    } else {
      out.append(View(groups[0]));
    }
    last = end;
    pos = end == start ? end + 1 : end;
  }
  out.append(text.substr(std::min(last, text.size())));
  return out;
}

std::optional<Json> DecodeStrict(std::string_view text) {
  auto v = base::ParseJsonStrict(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// The JSON shape of a call in text: name under `name`, `function` or `tool`; arguments under
// `arguments`, else `parameters`. A member of the wrong type fails the decoding.
struct CallShape {
  std::string name;
  std::optional<Json> arguments;  // nothing when absent or null
};

// hunyuan: the narrower shape of tagged blocks, only `name` and `arguments`.
std::optional<CallShape> DecodeCallShape(const Json& v, bool hunyuan) {
  if (v.is_null()) return CallShape{};
  if (!v.is_object()) return std::nullopt;
  static const std::vector<const char*> kNames = {"name", "function", "tool"};
  static const std::vector<const char*> kArgs = {"arguments", "parameters"};
  const size_t names = hunyuan ? 1 : kNames.size();
  const size_t args = hunyuan ? 1 : kArgs.size();
  CallShape out;
  for (size_t i = 0; i < names; ++i) {
    auto it = v.find(kNames[i]);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    if (out.name.empty()) out.name = it->get<std::string>();
  }
  for (size_t i = 0; i < args; ++i) {
    auto it = v.find(kArgs[i]);
    if (it == v.end() || it->is_null()) continue;
    out.arguments = *it;
    break;
  }
  return out;
}

ToolCallContent MakeCall(std::string id, std::string name, base::RawJson arguments) {
  ToolCallContent c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.arguments = std::move(arguments);
  return c;
}

base::RawJson ArgumentsOf(const CallShape& shape) {
  return marshalArguments(shape.arguments ? &*shape.arguments : nullptr);
}

}  // namespace

std::string StripControlTokens(std::string_view text) {
  if (text.find("<|") == std::string_view::npos) return std::string(text);
  std::string out(text);
  RE2::GlobalReplace(&out, P().control, "");
  return out;
}

bool containsToolCallMarkup(std::string_view text) {
  return text.find("<tool_call") != std::string_view::npos ||
         text.find("```tool_call") != std::string_view::npos;
}

Json parseArgValue(std::string_view value) {
  if (value.empty()) return "";
  if (auto v = DecodeStrict(value)) return std::move(*v);
  return std::string(value);
}

base::RawJson marshalArguments(const Json* value) {
  if (value == nullptr || value->is_null()) return base::RawJson::Unchecked("{}");
  if (value->is_string()) {
    const std::string& s = value->get_ref<const std::string&>();
    if (base::ValidateJsonStrict(s)) return base::RawJson::Unchecked(s);
    return base::RawJson::FromJson(Json{{"value", s}});
  }
  return base::RawJson::FromJson(*value);
}

std::string makeToolCallID(std::string_view suffix, int n) {
  if (!suffix.empty()) {
    if (n == 0) return fmt::format("call_{}", suffix);
    return fmt::format("call_{}_{}", suffix, n);
  }
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  return fmt::format("call_ext_{}_{}", base::RandomHex(4), nanos % 1000000);
}

std::vector<ToolCallContent> parseHunyuanToolCallBlocks(std::string_view block) {
  std::vector<ToolCallContent> out;
  const Patterns& p = P();
  (void)ReplaceEach(block, p.hunyuan_call, [&](const std::vector<re2::StringPiece>& g) {
    std::string_view suffix = View(g[1]);
    std::string_view body = View(g[2]);
    const int n = static_cast<int>(out.size());
    re2::StringPiece name, rest;
    if (RE2::PartialMatch(re2::StringPiece(body.data(), body.size()), p.hunyuan_name, &name,
                          &rest)) {
      Json args = Json::object();
      (void)ReplaceEach(View(rest), p.hunyuan_arg, [&](const std::vector<re2::StringPiece>& a) {
        args[std::string(base::ascii::TrimSpace(View(a[1])))] =
            parseArgValue(base::ascii::TrimSpace(View(a[2])));
        return std::optional<std::string>();
      });
      out.push_back(MakeCall(makeToolCallID(suffix, n),
                             std::string(base::ascii::TrimSpace(View(name))),
                             base::RawJson::FromJson(args)));
      return std::optional<std::string>();
    }
    auto v = DecodeStrict(base::ascii::TrimSpace(body));
    if (!v) return std::optional<std::string>();
    auto shape = DecodeCallShape(*v, /*hunyuan=*/true);
    if (shape && !shape->name.empty()) {
      out.push_back(MakeCall(makeToolCallID(suffix, n), shape->name, ArgumentsOf(*shape)));
    }
    return std::optional<std::string>();
  });
  return out;
}

void extractHunyuanToolCalls(std::string& text, std::vector<ToolCallContent>& calls) {
  auto take = [&](const std::vector<re2::StringPiece>& g) -> std::optional<std::string> {
    auto found = parseHunyuanToolCallBlocks(View(g[0]));
    if (found.empty()) return std::nullopt;
    calls.insert(calls.end(), found.begin(), found.end());
    return std::string();
  };
  text = ReplaceEach(text, P().hunyuan_group, take);
  text = ReplaceEach(text, P().hunyuan_call, take);
}

void extractQwenToolCalls(std::string& text, std::vector<ToolCallContent>& calls) {
  text = ReplaceEach(
      text, P().qwen, [&](const std::vector<re2::StringPiece>& g) -> std::optional<std::string> {
        auto v = DecodeStrict(base::ascii::TrimSpace(View(g[1])));
        if (!v) return std::nullopt;
        auto shape = DecodeCallShape(*v, false);
        if (!shape || shape->name.empty()) return std::nullopt;
        calls.push_back(MakeCall(makeToolCallID("", 0), shape->name, ArgumentsOf(*shape)));
        return std::string();
      });
}

void extractMarkdownToolCalls(std::string& text, std::vector<ToolCallContent>& calls) {
  text = ReplaceEach(
      text, P().fence, [&](const std::vector<re2::StringPiece>& g) -> std::optional<std::string> {
        auto v = DecodeStrict(base::ascii::TrimSpace(View(g[1])));
        if (!v) return std::nullopt;
        if (auto one = DecodeCallShape(*v, false); one && !one->name.empty()) {
          calls.push_back(MakeCall(makeToolCallID("", 0), one->name, ArgumentsOf(*one)));
          return std::string();
        }
        if (!v->is_array() || v->empty()) return std::nullopt;
        std::vector<CallShape> shapes;
        for (const Json& item : *v) {
          auto shape = DecodeCallShape(item, false);
          if (!shape) return std::nullopt;
          shapes.push_back(std::move(*shape));
        }
        for (const CallShape& s : shapes) {
          if (s.name.empty()) continue;
          calls.push_back(MakeCall(makeToolCallID("", 0), s.name, ArgumentsOf(s)));
        }
        return std::string();
      });
}

ExtractedToolCalls ExtractToolCalls(std::string_view text) {
  ExtractedToolCalls result{std::string(text), {}, false};
  if (!containsToolCallMarkup(text)) return result;
  std::string working(text);
  std::vector<ToolCallContent> calls;
  if (working.find("<tool_call") != std::string::npos) extractHunyuanToolCalls(working, calls);
  if (working.find("<tool_call>") != std::string::npos) extractQwenToolCalls(working, calls);
  if (working.find("```tool_call") != std::string::npos) extractMarkdownToolCalls(working, calls);
  if (calls.empty()) return result;
  for (size_t i = 0; i < calls.size(); ++i) calls[i].index = static_cast<int>(i);
  result.text = std::string(base::ascii::TrimSpace(working));
  result.calls = std::move(calls);
  result.found = true;
  return result;
}

standard::AssistantMessage* AdaptModelCompletion(standard::AssistantMessage* message,
                                                 [[maybe_unused]] const standard::Model& model) {
  if (message == nullptr) return nullptr;
  bool markup = false;
  for (const standard::Content& c : message->content) {
    if (c.type == standard::kContentToolCall && c.tool_call) return message;
    if (c.type == standard::kContentText && c.text && containsToolCallMarkup(c.text->text)) {
      markup = true;
    }
  }
  if (!markup) return message;

  std::vector<standard::Content> contents;
  std::vector<ToolCallContent> collected;
  for (const standard::Content& c : message->content) {
    if (c.type != standard::kContentText || !c.text) {
      contents.push_back(c);
      continue;
    }
    ExtractedToolCalls got = ExtractToolCalls(c.text->text);
    if (!got.found) {
      contents.push_back(c);
      continue;
    }
    collected.insert(collected.end(), got.calls.begin(), got.calls.end());
    if (!got.text.empty())
      contents.push_back(standard::NewTextContent(base::ToValidUtf8(got.text)));
  }
  if (collected.empty()) return message;
  for (size_t i = 0; i < collected.size(); ++i) {
    ToolCallContent& call = collected[i];
    contents.push_back(
        standard::NewToolCallContent(call.id, call.name, call.arguments, static_cast<int>(i)));
  }
  message->content = std::move(contents);
  message->stop_reason = standard::kStopReasonToolUse;
  return message;
}

}  // namespace oru::model::provider::transform
