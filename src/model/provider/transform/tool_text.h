// Repairs replies of models that leak chat-template control tokens into their text, or that
// write tool calls into the answer as markup (tagged blocks, JSON inside <tool_call> tags,
// fenced tool_call blocks) instead of using the protocol's tool-call fields.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "foundation/standard/message.h"
#include "foundation/standard/model.h"

namespace oru::model::provider::transform {

namespace standard = foundation::standard;

// The text without control tokens such as <|im_end|> or role and channel headers.
std::string StripControlTokens(std::string_view text);

struct ExtractedToolCalls {
  std::string text;  // what remains, trimmed when calls were found
  std::vector<standard::ToolCallContent> calls;
  bool found = false;
};

// Finds tool calls written as markup; the input comes back unchanged when none decode.
ExtractedToolCalls ExtractToolCalls(std::string_view text);

// Turns tool-call markup in the answer text of a finished reply into tool-call contents and
// sets the stop reason to "tool_use". Only a reply without native tool calls is touched, and
// only its answer text: markup in reasoning is the model thinking about a call, not making one.
// Changes and returns the given message; null gives null.
standard::AssistantMessage* AdaptModelCompletion(standard::AssistantMessage* message,
                                                 const standard::Model& model);

// Inner steps, exposed for tests.
bool containsToolCallMarkup(std::string_view text);
std::vector<standard::ToolCallContent> parseHunyuanToolCallBlocks(std::string_view block);
void extractHunyuanToolCalls(std::string& text, std::vector<standard::ToolCallContent>& calls);
void extractQwenToolCalls(std::string& text, std::vector<standard::ToolCallContent>& calls);
void extractMarkdownToolCalls(std::string& text, std::vector<standard::ToolCallContent>& calls);
// A value text as JSON when it parses strictly, else as a JSON string; empty gives "".
nlohmann::json parseArgValue(std::string_view value);
// The arguments of a call in JSON text; value is null when the member was absent.
base::RawJson marshalArguments(const nlohmann::json* value);
// "call_<suffix>" (with "_<n>" after the first), or a random "call_ext_…" without a suffix.
std::string makeToolCallID(std::string_view suffix, int n);

}  // namespace oru::model::provider::transform
