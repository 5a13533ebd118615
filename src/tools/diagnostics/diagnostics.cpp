#include "tools/diagnostics/diagnostics.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "foundation/orupath/path.h"
#include "tools/file/read/syntax.h"

namespace oru::tools::diagnostics {

namespace orupath = foundation::orupath;

namespace {

bool Failed(const base::Result<sd::ToolResult>& r) { return !r || r->is_error; }

void AppendNote(sd::ToolResult& r, std::string_view note) {
  r.content.push_back(sd::NewTextContent(base::ToValidUtf8(note)));
}

}  // namespace

sd::ToolDefinition Decorator::DefinitionForModel(const sd::Model& model) const {
  if (const auto* aware = dynamic_cast<const sd::ModelAwareTool*>(tool_.get())) {
    return aware->DefinitionForModel(model);
  }
  return tool_->Definition();
}

std::shared_ptr<sd::Tool> Decorator::reboundTool(const ToolContext& tctx) const {
  if (const auto* rebindable = dynamic_cast<const Rebindable*>(tool_.get())) {
    return rebindable->Rebind(tctx);
  }
  return tool_;
}

std::string writtenPath(std::string_view arguments, std::string_view work_dir) {
  auto parsed = nlohmann::json::parse(arguments, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return "";
  auto member = [&](const char* key, std::string& out) {
    auto it = parsed.find(key);
    if (it == parsed.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  std::string file_path, path;
  if (!member("file_path", file_path) || !member("path", path)) return "";
  std::string p(base::utf8::TrimSpace(file_path));
  if (p.empty()) p = std::string(base::utf8::TrimSpace(path));
  if (p.empty() || p.find("://") != std::string::npos) return "";
  if (orupath::IsAbs(p) || base::utf8::TrimSpace(work_dir).empty()) return p;
  return orupath::Join(work_dir, p);
}

DiagnosticsTool::DiagnosticsTool(std::shared_ptr<sd::Tool> tool, std::shared_ptr<Reporter> reporter,
                                 std::string work_dir, lg::BaseLogger logger)
    : Decorator(std::move(tool)),
      reporter_(std::move(reporter)),
      work_dir_(std::move(work_dir)),
      logger_(std::move(logger)) {}

base::Result<sd::ToolResult> DiagnosticsTool::Execute(const base::Context& ctx,
                                                      const sd::ToolRequest& request) {
  auto result = tool_->Execute(ctx, request);
  if (Failed(result) || !reporter_) return result;
  std::string path = writtenPath(request.arguments.Bytes(), work_dir_);
  if (path.empty()) return result;
  auto note = reporter_->DiagnosticsReport(ctx, path, "", kReportLimit);
  if (!note) {
    logger_.Debug("write diagnostics unavailable", lg::String("component", "tool"),
                  lg::String("tool", tool_->Definition().name), lg::String("path", path),
                  lg::String("error", note.error().Message()));
    return result;
  }
  if (base::utf8::TrimSpace(*note).empty()) return result;
  AppendNote(*result, *note);
  return result;
}

std::shared_ptr<sd::Tool> DiagnosticsTool::Rebind(const ToolContext& tctx) const {
  std::string dir(base::utf8::TrimSpace(tctx.work_dir));
  return std::make_shared<DiagnosticsTool>(reboundTool(tctx), reporter_,
                                           dir.empty() ? work_dir_ : dir, logger_);
}

ImpactTool::ImpactTool(std::shared_ptr<sd::Tool> tool, ImpactSource source, std::string work_dir,
                       lg::BaseLogger logger)
    : Decorator(std::move(tool)),
      source_(std::move(source)),
      work_dir_(std::move(work_dir)),
      logger_(std::move(logger)) {}

base::Result<sd::ToolResult> ImpactTool::Execute(const base::Context& ctx,
                                                 const sd::ToolRequest& request) {
  auto result = tool_->Execute(ctx, request);
  if (Failed(result) || !source_) return result;
  std::string path = writtenPath(request.arguments.Bytes(), work_dir_);
  if (path.empty() || file::read::LanguageOf(path).empty()) return result;
  std::shared_ptr<ImpactReporter> impact = source_(work_dir_);
  if (!impact) return result;
  auto [bounded, cancel] = base::WithTimeout(ctx, kImpactBudget);
  auto count = impact->ImpactFileCount(bounded, path);
  cancel();
  if (!count) {
    logger_.Debug("write impact unavailable", lg::String("component", "tool"),
                  lg::String("tool", tool_->Definition().name), lg::String("path", path),
                  lg::String("error", count.error().Message()));
    return result;
  }
  if (count->known && count->count > 0) {
    AppendNote(*result, fmt::format("affected files: {} (CodeGraph impact)", count->count));
  }
  return result;
}

std::shared_ptr<sd::Tool> ImpactTool::Rebind(const ToolContext& tctx) const {
  std::string dir(base::utf8::TrimSpace(tctx.work_dir));
  return std::make_shared<ImpactTool>(reboundTool(tctx), source_, dir.empty() ? work_dir_ : dir,
                                      logger_);
}

CommandDiagnosticsTool::CommandDiagnosticsTool(std::shared_ptr<sd::Tool> tool,
                                               CommandRunnerSource source, lg::BaseLogger logger,
                                               base::Duration settle)
    : Decorator(std::move(tool)),
      source_(std::move(source)),
      logger_(std::move(logger)),
      settle_(settle) {}

base::Result<sd::ToolResult> CommandDiagnosticsTool::Execute(const base::Context& ctx,
                                                             const sd::ToolRequest& request) {
  std::shared_ptr<CommandRunner> runner = source_ ? source_() : nullptr;
  if (!runner) return tool_->Execute(ctx, request);
  auto before = problemMap(runner->Problems());
  auto result = tool_->Execute(ctx, request);
  if (Failed(result)) return result;
  // Give the file watcher a moment to see what the command wrote.
  (void)ctx.WaitFor(settle_);
  if (!runner->SyncPending(ctx, kCatchUpBudget)) {
    logger_.Debug("command diagnostics: catch-up did not finish in budget",
                  lg::String("component", "tool"), lg::String("tool", tool_->Definition().name));
  }
  std::string note = problemDiff(before, problemMap(runner->Problems()));
  if (!note.empty()) AppendNote(*result, note);
  return result;
}

std::shared_ptr<sd::Tool> CommandDiagnosticsTool::Rebind(const ToolContext& tctx) const {
  return std::make_shared<CommandDiagnosticsTool>(reboundTool(tctx), source_, logger_, settle_);
}

std::shared_ptr<sd::Tool> WrapFileTool(std::shared_ptr<sd::Tool> tool,
                                       std::shared_ptr<Reporter> reporter, ImpactSource impact,
                                       std::string work_dir, lg::BaseLogger logger) {
  auto inner = std::make_shared<DiagnosticsTool>(std::move(tool), std::move(reporter), work_dir,
                                                 logger);
  return std::make_shared<ImpactTool>(std::move(inner), std::move(impact), std::move(work_dir),
                                      std::move(logger));
}

std::shared_ptr<sd::Tool> WrapShellTool(std::shared_ptr<sd::Tool> tool, CommandRunnerSource source,
                                        lg::BaseLogger logger) {
  return std::make_shared<CommandDiagnosticsTool>(std::move(tool), std::move(source),
                                                  std::move(logger));
}

std::string formatSyntaxProblem(const SyntaxProblem& p) {
  return fmt::format("{}:{}:{} {}: {}{}", p.path, p.line, p.column,
                     p.missing ? "missing" : "unexpected", p.message,
                     p.more > 0 ? fmt::format(" (+{} more)", p.more) : "");
}

std::map<std::string, std::string> problemMap(const std::vector<SyntaxProblem>& problems) {
  std::map<std::string, std::string> out;
  for (const auto& p : problems) out[p.path] = formatSyntaxProblem(p);
  return out;
}

std::string problemDiff(const std::map<std::string, std::string>& before,
                        const std::map<std::string, std::string>& after) {
  std::vector<std::string> left;
  for (const auto& [path, line] : after) {
    auto it = before.find(path);
    if (it == before.end() || it->second != line) left.push_back(line);
  }
  int cured = 0;
  for (const auto& [path, line] : before) cured += after.contains(path) ? 0 : 1;
  std::string out;
  if (!left.empty()) {
    out += fmt::format("syntax: this command left {} file(s) with syntax problems\n", left.size());
    for (size_t i = 0; i < left.size() && i < 5; ++i) out += "  " + left[i] + "\n";
    if (left.size() > 5) {
      out += fmt::format("  … {} more; CodeGraph({{operation: \"status\"}}) lists them\n",
                         left.size() - 5);
    }
    out += "These are parse errors, not the type errors a compiler would report.\n";
  }
  if (cured > 0) out += fmt::format("syntax: {} file(s) no longer have syntax problems\n", cured);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace oru::tools::diagnostics
