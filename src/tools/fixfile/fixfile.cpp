#include "tools/fixfile/fixfile.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"
#include "tools/arguments.h"
#include "tools/envelope.h"
#include "tools/file/read/fileio.h"
#include "tools/file/read/read.h"
#include "tools/file/write/write.h"

namespace oru::tools::fixfile {

namespace rd = file::read;

std::shared_ptr<Tool> New(ToolContext tctx, std::shared_ptr<rd::Engine> engine) {
  return std::make_shared<Tool>(std::move(tctx), std::move(engine));
}

std::shared_ptr<sd::Tool> Tool::Rebind(const ToolContext& tctx) const {
  return std::make_shared<Tool>(tctx, engine_);
}

sd::ToolDefinition Tool::Definition() const {
  sd::ToolDefinition d;
  d.id = sd::ToolID("fix");
  d.name = "fix";
  d.description =
      "Applies only the syntax fixes that the parser verified. It applies the insertion and "
      "re-parses the file. It keeps the result only if the file becomes clean. It reports what it "
      "applied and what remains. Use it after a write or a read reports a missing token. Most "
      "errors identify no fix, and it does nothing for those.";
  d.parameters = base::RawJson::Unchecked(GenerateSchemaJSON<Args>());
  d.source = sd::kToolSourceNative;
  d.defer = true;
  d.effect = sd::kToolEffectIdempotentWrite;
  d.effects = sd::ToolEffectWrite;
  d.idempotency = sd::kToolIdempotencyIdempotent;
  d.risk = sd::kRiskLow;
  d.concurrency = sd::kConcurrencyResourceLocked;
  return d;
}

base::Result<Repair> repair(const base::Context& ctx, rd::Engine* engine, std::string_view path,
                            std::string_view source) {
  if (!engine) return base::Error::New("the syntax tier is unavailable");
  Repair r{std::string(source), 0, 0};
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    std::string reason;
    auto outline = engine->Outline(ctx, {std::string(path), r.bytes, true}, &reason);
    if (!outline) return base::Errorf("could not parse {}: {}", path, reason);
    std::vector<rd::Fix> fixes;
    for (const auto& d : outline->diagnostics) {
      if (d.fix && d.fix->verified && !d.fix->insert.empty()) fixes.push_back(*d.fix);
    }
    if (fixes.empty()) {
      r.remaining = static_cast<int>(outline->diagnostics.size());
      return r;
    }
    // From the end backwards, so that each insertion leaves the offsets still to come valid.
    std::stable_sort(fixes.begin(), fixes.end(),
                     [](const rd::Fix& a, const rd::Fix& b) { return a.insert_at > b.insert_at; });
    if (fixes.size() > kMaxFixesPerPass) fixes.resize(kMaxFixesPerPass);
    for (const auto& fix : fixes) {
      int64_t at = std::clamp<int64_t>(fix.insert_at, 0, static_cast<int64_t>(r.bytes.size()));
      r.bytes.insert(static_cast<size_t>(at), fix.insert);
    }
    r.applied += static_cast<int>(fixes.size());
  }
  std::string reason;
  auto last = engine->Outline(ctx, {std::string(path), r.bytes, true}, &reason);
  r.remaining = last ? static_cast<int>(last->diagnostics.size()) : 0;
  return r;
}

base::Result<sd::ToolResult> Tool::Execute(const base::Context& ctx,
                                           const sd::ToolRequest& request) {
  auto start = Clock::now();
  auto finish = [&](std::string text, bool error) {
    sd::ToolResult r = ResultFor(request, start);
    r.is_error = error;
    r.content = {sd::NewTextContent(base::ToValidUtf8(text))};
    return r;
  };
  auto tool_error = [&](const base::Error& err) {
    return finish("Tool error: " + tctx_.RedactString(err.Message()), true);
  };
  auto args = DecodeArguments<Args>(request.arguments.Bytes());
  if (!args) return finish("Invalid arguments JSON: " + args.error().Message(), true);
  std::string path(base::utf8::TrimSpace(args->path));
  if (path.empty()) return finish("Tool error: path is required", true);
  auto resolved = tctx_.ResolveReadPath(ctx, path);
  if (!resolved) return tool_error(resolved.error());
  if (rd::LanguageOf(path).empty()) {
    return finish(fmt::format("Tool error: {} is not a language the syntax tier parses", path),
                  true);
  }
  auto data = rd::ReadRegularFile(*resolved, rd::kMaxFileBytes);
  if (!data && rd::ErrnoOf(data.error()) != EFBIG) return tool_error(data.error());
  if (!data || static_cast<int64_t>(data->bytes.size()) > rd::kParseBound) {
    return finish(
        fmt::format("Tool error: {} is above the parse bound; no verified fix can be computed",
                    path),
        true);
  }
  auto repaired = repair(ctx, engine_.get(), path, data->bytes);
  if (!repaired) return tool_error(repaired.error());
  if (repaired->applied > 0) {
    auto written = file::write::WriteFile(ctx, path, repaired->bytes, tctx_, request);
    if (!written) return tool_error(written.error());
    std::string state = repaired->remaining == 0
                            ? "the file now parses cleanly"
                            : fmt::format("{} syntax problem(s) remain", repaired->remaining);
    return finish(fmt::format("Applied {} verified syntax fix(es) to {}; {}.\n{}",
                              repaired->applied, path, state, *written),
                  false);
  }
  if (repaired->remaining > 0) {
    return finish(fmt::format("{} has {} syntax problem(s), none with a verified repair; fix "
                              "them by hand",
                              path, repaired->remaining),
                  true);
  }
  return finish(fmt::format("{} has no syntax problems; nothing to repair", path), true);
}

}  // namespace oru::tools::fixfile
