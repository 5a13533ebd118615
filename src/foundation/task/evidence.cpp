#include "foundation/task/evidence.h"

#include <re2/re2.h>

#include <algorithm>
#include <utility>

#include "base/crypto.h"
#include "base/gofmt.h"
#include "base/json_decode.h"
#include "base/time.h"
#include "base/utf8.h"
#include "foundation/orupath/path.h"

namespace oru::foundation::task {

namespace {

using standard::ErrorFingerprint;
using standard::TaskEffect;
using standard::ToolCallContent;
using standard::ToolDefinition;
using standard::ToolResult;
using standard::ValidationEvidence;

struct Normalizers {
  RE2 paths{R"((?:/var/folders|/tmp|[A-Za-z]:\\[^\s:]+)[^\s:]*)"};
  RE2 hex{R"(\b0x[0-9a-fA-F]+\b)"};
  RE2 numbers{R"(\b\d{2,}\b)"};
  RE2 spaces{R"(\s+)"};
};

const Normalizers& Patterns() {
  static const Normalizers patterns;
  return patterns;
}

std::string NormalizeSummary(std::string_view summary) {
  const auto& p = Patterns();
  std::string s(base::utf8::TrimSpace(base::utf8::Lower(summary)));
  RE2::GlobalReplace(&s, p.paths, "<path>");
  RE2::GlobalReplace(&s, p.hex, "<hex>");
  RE2::GlobalReplace(&s, p.numbers, "<n>");
  RE2::GlobalReplace(&s, p.spaces, " ");
  return s;
}

std::string ResultText(const ToolResult& result) {
  std::string text;
  for (const auto& c : result.content) {
    if (c.type == standard::kContentText && c.text) {
      text += c.text->text;
      text.push_back('\n');
    }
  }
  return std::string(base::utf8::TrimSpace(text));
}

// "path", else "file_path", of arguments that decode as an object with those text members.
std::string CallResource(const ToolCallContent& call) {
  const std::string& raw = call.arguments.Bytes();
  if (raw.empty()) return {};
  auto j = base::ParseJson(raw);
  if (!j || !j->is_object()) return {};
  std::string path;
  std::string file_path;
  for (auto [key, out] : {std::pair{"path", &path}, std::pair{"file_path", &file_path}}) {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) continue;
    if (!it->is_string()) return {};
    *out = it->get<std::string>();
  }
  return path.empty() ? file_path : path;
}

bool LooksLikeValidation(std::string_view text) {
  std::string lower = base::utf8::Lower(text);
  for (std::string_view runner : {"go test", "go vet", "go build", "npm test", "pytest"}) {
    if (lower.find(runner) != std::string::npos) return true;
  }
  return false;
}

bool IsShellTool(std::string_view name) {
  return name == "bash" || name == "cmd" || name == "powershell";
}

// Only a reported exit status of 0 shows that the command succeeded; a result without one
// (a job still running in the background, say) proves nothing.
bool ExitedCleanly(const ToolResult& result) {
  auto it = result.metadata.find(std::string(kExitCodeMetadataKey));
  return it != result.metadata.end() && base::utf8::TrimSpace(it->second) == "0";
}

template <typename T>
void KeepLast(std::vector<T>& list, size_t limit) {
  if (list.size() > limit) list.erase(list.begin(), list.end() - static_cast<ptrdiff_t>(limit));
}

void AddUnique(std::vector<std::string>& list, std::string entry) {
  if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(std::move(entry));
}

base::Result<void> CheckTaskStateContract(const base::Context&,
                                          const standard::EventEnvelope& event) {
  if (event.type.String() != kTaskStateUpdatedEvent) return base::Ok();
  standard::TaskState state;
  auto parsed = event.payload.Parse();
  if (!parsed) {
    return base::Errorf("task_state_updated payload is not a task state: {}", parsed.error());
  }
  auto decoded = base::FromJson<standard::TaskState>(*parsed);
  if (!decoded) {
    return base::Errorf("task_state_updated payload is not a task state: {}", decoded.error());
  }
  state = std::move(*decoded);
  if (base::utf8::TrimSpace(state.goal).empty()) return base::Error::New("task state has no goal");
  if (!standard::IsKnownTaskStatus(state.status)) {
    return base::Errorf("task state has unknown status {}", base::Quote(state.status.String()));
  }
  return base::Ok();
}

}  // namespace

ErrorFingerprint Fingerprint(std::string_view tool, std::string_view error_class,
                             std::string_view summary, std::string_view resource,
                             std::string_view operation) {
  std::string normalized = NormalizeSummary(summary);
  std::string joined;
  joined += base::utf8::TrimSpace(base::utf8::Lower(tool));
  joined.push_back('\0');
  joined += base::utf8::TrimSpace(base::utf8::Lower(error_class));
  joined.push_back('\0');
  joined += normalized;
  joined.push_back('\0');
  joined += base::utf8::TrimSpace(resource);
  joined.push_back('\0');
  joined += base::utf8::TrimSpace(operation);
  return ErrorFingerprint{
      .value = base::Sha256Hex(joined).substr(0, 32),
      .tool = std::string(tool),
      .error_class = std::string(error_class),
      .summary = std::move(normalized),
      .resource = std::string(resource),
      .operation = std::string(operation),
      .count = 1,
  };
}

ToolResultsAnalysis AnalyzeToolResults(uint64_t cycle_no, const std::vector<ToolCallContent>& calls,
                                       const std::vector<ToolResult>& results,
                                       const std::map<std::string, ToolDefinition>& definitions) {
  const standard::Time now = base::Now();
  ToolResultsAnalysis out;
  for (size_t i = 0; i < results.size(); ++i) {
    const ToolResult& result = results[i];
    static const ToolCallContent kNoCall;
    const ToolCallContent& call = i < calls.size() ? calls[i] : kNoCall;
    static const ToolDefinition kNoDefinition;
    auto def_it = definitions.find(result.name);
    const ToolDefinition& def = def_it == definitions.end() ? kNoDefinition : def_it->second;
    std::string text = ResultText(result);
    std::string args(base::CutUtf8(call.arguments.Bytes(), kMaxCommandBytes));

    if (result.is_error) {
      auto fp = Fingerprint(result.name, "tool", text, "", args);
      fp.last_seen_at = now;
      out.fingerprints.push_back(std::move(fp));
      continue;
    }

    std::string summary(base::CutUtf8(text, kMaxSummaryBytes));
    if (def.effect != standard::kToolEffectReadOnly && def.effect != standard::kToolEffectUnknown) {
      out.effects.push_back(TaskEffect{.tool = result.name,
                                       .effect = def.effect,
                                       .resource = CallResource(call),
                                       .summary = summary,
                                       .occurred_at = now});
    }
    if (result.process_transition && result.process_transition->IsMeaningful()) {
      const auto& t = *result.process_transition;
      out.effects.push_back(TaskEffect{
          .tool = result.name,
          .effect = standard::kToolEffectProcessTransition,
          .resource = t.process_id,
          .summary = fmt::format("process {}: {} -> {}", t.process_id, t.before, t.after),
          .occurred_at = now,
          .process = t});
    }
    if (IsShellTool(result.name) && LooksLikeValidation(args) && ExitedCleanly(result)) {
      out.validations.push_back(ValidationEvidence{.command = args,
                                                   .status = standard::kValidationPassed,
                                                   .summary = summary,
                                                   .cycle_no = cycle_no,
                                                   .created_at = now});
    }
  }
  return out;
}

void MergeEvidenceUpdate(standard::TaskState* state, const standard::TaskEvidenceUpdate& update) {
  if (state == nullptr) return;
  auto& ev = state->evidence;
  if (update.meaningful_progress) ev.last_meaningful_cycle = update.cycle_no;
  ev.last_progress_revision = std::max(ev.last_progress_revision, update.progress_revision);

  ev.successful_effects.insert(ev.successful_effects.end(), update.effects.begin(),
                               update.effects.end());
  KeepLast(ev.successful_effects, kMaxEffects);
  ev.validation_results.insert(ev.validation_results.end(), update.validations.begin(),
                               update.validations.end());
  KeepLast(ev.validation_results, kMaxValidations);

  for (const auto& fp : update.error_fingerprints) {
    auto same = std::find_if(ev.error_fingerprints.begin(), ev.error_fingerprints.end(),
                             [&](const ErrorFingerprint& s) { return s.value == fp.value; });
    if (same != ev.error_fingerprints.end()) {
      int64_t count = same->count + 1;
      *same = fp;
      same->count = count;
    } else {
      ev.error_fingerprints.push_back(fp);
      KeepLast(ev.error_fingerprints, kMaxFingerprints);
    }
  }

  if (update.had_tool_activity) ev.last_tool_activity = base::Now();

  for (const auto& effect : update.effects) {
    if (effect.resource.empty() || effect.process) continue;
    AddUnique(ev.changed_files, orupath::Clean(effect.resource));
  }
  for (const auto& file : update.changed_files) {
    if (!file.empty()) AddUnique(ev.changed_files, file);
  }
}

base::Result<void> RegisterInvariants(invariant::Registry* registry) {
  return invariant::Register(registry, "agent.task", "task_state_contract", CheckTaskStateContract);
}

}  // namespace oru::foundation::task
