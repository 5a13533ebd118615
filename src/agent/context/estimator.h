// Token estimates without a tokenizer: about 3.5 characters a token for ASCII, 0.7 for Han,
// kana and Hangul, erring high.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "foundation/standard/message.h"
#include "foundation/standard/prompt_records.h"

namespace oru::agent::context {

namespace sd = foundation::standard;

// Prices one media part (image, video, audio, file).
using MediaPriceFunc = std::function<int64_t(const sd::Content&)>;

// 0 for an empty text, else at least 1.
int64_t EstimateStringTokens(std::string_view text);
// The sum over the parts; with deep set, a tool result counts its inner parts with the same
// rules, otherwise only the texts of its inner parts.
int64_t EstimateContents(const std::vector<sd::Content>& parts, const MediaPriceFunc& media,
                         bool deep);
// The default media price: image 800, video 1600, anything else 20.
int64_t InlineMediaTokens(const sd::Content& part);
// EstimateContents with the default media prices, deep off.
int64_t EstimateInlineContents(const std::vector<sd::Content>& parts);

class ConservativeEstimator {
 public:
  int64_t Estimate(const std::vector<sd::Content>& parts) const {
    return EstimateInlineContents(parts);
  }
};

// Characters are code points; an invalid byte counts as one.
size_t CharCount(std::string_view text);
// The first n characters, never splitting one.
std::string_view FirstChars(std::string_view text, size_t n);
// The last n characters.
std::string_view LastChars(std::string_view text, size_t n);

// The text split at line feeds; a final line without one is kept, so "" gives one empty line.
std::vector<std::string_view> SplitLines(std::string_view text);

int64_t EstimateTextTokens(std::string_view text);
// The content estimate plus 4 for the message.
int64_t EstimateMessageTokens(const sd::Message& message);
int64_t EstimateSystemSectionTokens(const std::vector<sd::SystemPromptSection>& sections);

}  // namespace oru::agent::context
