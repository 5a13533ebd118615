// The request half of the Messages client: a ModelRequest becomes the JSON body of a Messages
// call (without the streaming flag), with prompt-cache breakpoints, the thinking budget and the
// replay of earlier reasoning. Content the API cannot take is refused, never dropped. Internal
// to the package and its tests.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "foundation/standard/model_request.h"

namespace oru::model::provider::anthropic {

namespace standard = foundation::standard;

// The provider named in the opaque state of Claude's thinking.
inline constexpr std::string_view kReasoningProvider = "anthropic";

// The Messages request parameters: model, max_tokens, system, messages, tools, thinking,
// temperature, top_p.
base::Result<nlohmann::json> ConvertRequest(const standard::ModelRequest& request);

// The blocks of one tool result; "[no tool output]" when it has no content.
base::Result<nlohmann::json> toolResultContentBlocks(const std::vector<standard::Content>& content);

// Marks the last block of a converted message as a cache breakpoint, unless it is a thinking
// block (then nothing is marked).
void setMessageCacheBreakpoint(nlohmann::json* message);

struct ClaudeVersion {
  int64_t major = 0;
  int64_t minor = 0;
  bool ok = false;
};
// The version found anywhere in a model id ("claude-opus-4-1" gives 4.1, a date counts as the
// minor).
ClaudeVersion claudeMajorMinor(std::string_view model_id);

// "output-config-effort" for that format, "claude-adaptive" for Claude 5 and later, else empty
// (the budget dialect).
std::string effortDialectFormat(std::string_view thinking_format, const standard::Model& model);

// The base URL without trailing slashes and one trailing "/v1": the client adds the versioned
// path itself.
std::string MessagesBaseURL(std::string_view base_url);

// The model's compat record, or the default one when it has none.
standard::ModelCompat effectiveCompat(const standard::Model& model);

}  // namespace oru::model::provider::anthropic
