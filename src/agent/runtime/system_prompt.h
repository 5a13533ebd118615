// The system prompt of every model request: fixed sections chosen by what the cycle offers,
// fitted to a token budget and ordered so the unchanging front stays cacheable.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "foundation/standard/prompt_records.h"

namespace oru::agent::runtime {

namespace sd = foundation::standard;

// Stateless; Build runs on any number of threads at once.
class SystemPromptBuilder {
 public:
  // The kept sections in prompt-cache order and the ids of the dropped ones. Fails with
  // "context.overflow" when the sections of priority 0 alone exceed the budget.
  base::Result<sd::SystemPromptBuildResult> Build(const base::Context& ctx,
                                                  const sd::SystemPromptContext& in) const;
};

// Shown by the web view when Build fails.
inline constexpr std::string_view kSystemPromptFallback =
    "You are Oru, an autonomous coding agent harness.";

// The present sections in collection order.
std::vector<sd::SystemPromptSection> CollectSystemPromptSections(const sd::SystemPromptContext& in);
std::string DeferredToolsPrompt(const std::vector<std::string>& names);
void SortSectionsByPriority(std::vector<sd::SystemPromptSection>& sections);
void SortSectionsForPromptCache(std::vector<sd::SystemPromptSection>& sections);

}  // namespace oru::agent::runtime
