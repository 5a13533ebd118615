// Context sources: each turns one kind of session state into system-prompt sections.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "foundation/standard/compaction.h"
#include "foundation/standard/goal.h"
#include "foundation/standard/prompt_records.h"
#include "foundation/standard/task_state.h"

namespace oru::agent::context {

namespace sd = foundation::standard;

struct SourceInput {
  std::vector<sd::SystemPromptSection> sections;
  const sd::TaskState* task = nullptr;
  const sd::TaskProgress* legacy_progress = nullptr;  // used when there is no task state
  std::string memory_summary;
  const sd::Goal* goal = nullptr;
  std::string working_directory;
  std::string request;  // the turn's original request
  std::vector<std::string> tool_names;
};

class ContextSource {
 public:
  virtual ~ContextSource() = default;
  virtual base::Result<std::vector<sd::SystemPromptSection>> Build(const base::Context& ctx,
                                                                   const SourceInput& in) const = 0;
};

class ProjectContextSource : public ContextSource {
 public:
  base::Result<std::vector<sd::SystemPromptSection>> Build(const base::Context& ctx,
                                                           const SourceInput& in) const override;
};

class GoalContextSource : public ContextSource {
 public:
  base::Result<std::vector<sd::SystemPromptSection>> Build(const base::Context& ctx,
                                                           const SourceInput& in) const override;
};

class TaskContextSource : public ContextSource {
 public:
  base::Result<std::vector<sd::SystemPromptSection>> Build(const base::Context& ctx,
                                                           const SourceInput& in) const override;
};

class MemoryContextSource : public ContextSource {
 public:
  base::Result<std::vector<sd::SystemPromptSection>> Build(const base::Context& ctx,
                                                           const SourceInput& in) const override;
};

// The sections of all sources in order; the first error, or the context's end, gives none.
base::Result<std::vector<sd::SystemPromptSection>> BuildSources(
    const base::Context& ctx, const std::vector<const ContextSource*>& sources,
    const SourceInput& in);

// An opening tag line, the trimmed body with &, < and > escaped, a closing tag line.
std::string WrapXMLContext(std::string_view tag, std::string_view body);
std::string FormatTaskState(const sd::TaskState& task);
std::string FormatTaskProgress(const sd::TaskProgress& progress);
std::string MemorySummaryBody(std::string_view summary);

}  // namespace oru::agent::context
