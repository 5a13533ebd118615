#include "agent/context/source.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/utf8.h"

namespace oru::agent::context {

namespace {

sd::SystemPromptSection TailSection(std::string id, int64_t priority, bool required,
                                    const sd::ContextRetention& retention, bool regenerable,
                                    std::string content) {
  sd::SystemPromptSection s;
  s.id = std::move(id);
  s.priority = priority;
  s.required = required;
  s.retention = retention;
  s.cache_hint = sd::kCacheHintDynamic;
  s.tail = true;
  s.regenerable = regenerable;
  s.content = std::move(content);
  return s;
}

}  // namespace

std::string WrapXMLContext(std::string_view tag, std::string_view body) {
  std::string out;
  out.reserve(body.size() + 2 * tag.size() + 8);
  out.append("<").append(tag).append(">\n");
  for (char c : base::utf8::TrimSpace(body)) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  out.append("\n</").append(tag).append(">");
  return out;
}

std::string FormatTaskState(const sd::TaskState& task) {
  std::string out = fmt::format("Current Task: {}\nStatus: {}\nRevision: {}\n", task.goal,
                                task.status.String(), task.revision);
  if (!task.progress.current.empty()) out += "Current Step: " + task.progress.current + "\n";
  for (const auto& step : task.plan.steps) {
    out += fmt::format("- [{}] {} ({})\n", step.status.String(), step.description, step.id);
  }
  if (!task.progress.problems.empty()) {
    out += fmt::format("Problems: {}\n", fmt::join(task.progress.problems, ", "));
  }
  const auto& ev = task.evidence;
  if (!ev.changed_files.empty()) {
    out += fmt::format("Runtime-observed changed files: {}\n", fmt::join(ev.changed_files, ", "));
  }
  if (!ev.validation_results.empty()) {
    const auto& v = ev.validation_results.back();
    out += fmt::format("Last validation: {} -> {} ({})\n", v.command, v.status.String(), v.summary);
  }
  if (!ev.error_fingerprints.empty()) {
    const auto& f = ev.error_fingerprints.back();
    out += fmt::format("Last repeated error: {} (count={})\n", f.summary, f.count);
  }
  return out;
}

std::string FormatTaskProgress(const sd::TaskProgress& p) {
  std::string out = "Current Task Goal: " + p.goal + "\n";
  if (!p.current.empty()) out += "Current Step: " + p.current + "\n";
  if (!p.completed.empty())
    out += fmt::format("Completed Steps: {}\n", fmt::join(p.completed, ", "));
  if (!p.pending.empty()) out += fmt::format("Pending Steps: {}\n", fmt::join(p.pending, ", "));
  if (!p.problems.empty()) out += fmt::format("Problems: {}\n", fmt::join(p.problems, ", "));
  return out;
}

std::string MemorySummaryBody(std::string_view summary) {
  std::string_view s = base::utf8::TrimSpace(summary);
  size_t nl = s.find('\n');
  std::string_view first = s.substr(0, nl);
  if (base::utf8::TrimSpace(first) == "v1") {
    if (nl == std::string_view::npos) return "";
    return std::string(base::utf8::TrimSpace(s.substr(nl + 1)));
  }
  return std::string(s);
}

base::Result<std::vector<sd::SystemPromptSection>> ProjectContextSource::Build(
    const base::Context&, const SourceInput& in) const {
  std::vector<sd::SystemPromptSection> out = in.sections;
  for (auto& s : out) {
    if (s.priority == 0) {
      s.required = true;
      s.retention = sd::kRetentionAlways;
    } else if (s.retention.Empty()) {
      s.retention = sd::ContextRetention("recent");
    }
  }
  return out;
}

base::Result<std::vector<sd::SystemPromptSection>> GoalContextSource::Build(
    const base::Context&, const SourceInput& in) const {
  if (in.goal == nullptr) return std::vector<sd::SystemPromptSection>{};
  return std::vector<sd::SystemPromptSection>{
      TailSection("goal_state", 0, true, sd::kRetentionAlways, false,
                  WrapXMLContext("goal_state", sd::FormatGoal(in.goal)))};
}

base::Result<std::vector<sd::SystemPromptSection>> TaskContextSource::Build(
    const base::Context&, const SourceInput& in) const {
  if (in.task != nullptr) {
    return std::vector<sd::SystemPromptSection>{
        TailSection("task_state", 0, true, sd::kRetentionAlways, false,
                    WrapXMLContext("task_state", FormatTaskState(*in.task)))};
  }
  if (in.legacy_progress != nullptr) {
    return std::vector<sd::SystemPromptSection>{
        TailSection("task_progress", 0, true, sd::kRetentionAlways, false,
                    WrapXMLContext("task_progress", FormatTaskProgress(*in.legacy_progress)))};
  }
  return std::vector<sd::SystemPromptSection>{};
}

base::Result<std::vector<sd::SystemPromptSection>> MemoryContextSource::Build(
    const base::Context&, const SourceInput& in) const {
  std::string body = MemorySummaryBody(in.memory_summary);
  if (body.empty()) return std::vector<sd::SystemPromptSection>{};
  return std::vector<sd::SystemPromptSection>{TailSection("memory_context", 2, false,
                                                          sd::kRetentionRegenerable, true,
                                                          WrapXMLContext("memory_context", body))};
}

base::Result<std::vector<sd::SystemPromptSection>> BuildSources(
    const base::Context& ctx, const std::vector<const ContextSource*>& sources,
    const SourceInput& in) {
  std::vector<sd::SystemPromptSection> out;
  auto ended = [&]() -> std::optional<base::Error> {
    if (!ctx.Done()) return std::nullopt;
    auto cause = ctx.Cause();
    return cause ? *cause : base::ErrCanceled();
  };
  for (const ContextSource* s : sources) {
    if (auto err = ended()) return *err;
    auto sections = ORU_TRY(s->Build(ctx, in));
    out.insert(out.end(), std::make_move_iterator(sections.begin()),
               std::make_move_iterator(sections.end()));
  }
  if (auto err = ended()) return *err;
  return out;
}

}  // namespace oru::agent::context
