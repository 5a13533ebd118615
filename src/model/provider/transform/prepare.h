// Adapts a stored conversation to the model it is about to be sent to: empty messages get an
// empty text, leaked control tokens leave assistant replies, media the model cannot read become
// placeholders, reasoning of another provider becomes plain text (or goes), and tool-call ids
// take a form every vendor accepts. Protocol clients run it before converting the history into
// their wire format. The caller's messages are never changed: the result is a new list.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "foundation/standard/message.h"
#include "foundation/standard/model.h"

namespace oru::model::provider::transform {

namespace standard = foundation::standard;

// The messages, prepared for model (system contents are not part of them).
std::vector<standard::Message> PrepareMessages(const std::vector<standard::Message>& messages,
                                               const standard::Model& model);

// Gives visit each message of PrepareMessages(messages, model) in order; a message the
// preparation leaves as it is goes as it is, not copied. Stops at the first error of visit.
base::Result<void> VisitPreparedMessages(
    const std::vector<standard::Message>& messages, const standard::Model& model,
    const std::function<base::Result<void>(const standard::Message&)>& visit);

// For an Anthropic model (provider id "anthropic", or a protocol id containing "anthropic"):
// every tool-call id and every tool-result reference rewritten by sanitizeAnthropicToolID, so a
// result still names its call. Other models get the messages unchanged.
std::vector<standard::Message> NormalizeToolCallIDs(const std::vector<standard::Message>& messages,
                                                    const standard::Model& model);

// ASCII letters, digits, "_" and "-" kept, every other character (an invalid UTF-8 byte counts
// as one) written as "_", cut to 64 characters; "call_default" when nothing is left.
std::string sanitizeAnthropicToolID(std::string_view id);

// The placeholder text that replaces one content the model cannot take.
inline constexpr std::string_view kImagePlaceholder =
    "[Image attached (multimodal input not supported by current model)]";
inline constexpr std::string_view kHistoricalReasoningPrefix = "[Historical reasoning summary]\n";

}  // namespace oru::model::provider::transform
