/*
 * Lists the declarations of one source file as text. Execute decodes the call and hands it to a
 * Core made for that call, which resolves the path, refuses what cannot be outlined, reads the
 * bytes, runs the engine and writes the report. Refusals before the parse are errors that Execute
 * turns into failure results; an engine that declines still gives a successful report with its
 * reason. The engine is shared between the tool, its rebound copies and each Core.
 */
#include "tools/code/outline/outline.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/utf8.h"
#include "tools/arguments.h"
#include "tools/code/code.h"
#include "tools/file/read/fileio.h"
#include "tools/read_errors.h"
#include "tools/resource/resource.h"

namespace oru::tools::code::outline {

namespace syn = platform::syntax;

namespace {

// Used only in the refusal text. LanguageOf makes the decision, so a language added there needs
// its entry here as well.
constexpr std::string_view kSupported =
    "Go (.go), Python (.py), JavaScript (.js/.jsx/.mjs/.cjs), TypeScript (.ts/.mts/.cts), "
    "TSX (.tsx), Rust (.rs), Java (.java), C (.c/.h), C++ (.cc/.cpp/.cxx/.hpp), Ruby (.rb), "
    "Shell (.sh/.bash)";

// Returns a view into the argument, valid only while that storage lives; a path without a slash
// comes back whole.
std::string_view BaseName(std::string_view path) {
  size_t sep = path.find_last_of('/');
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

// Writes each symbol before its children. The counter is passed by reference through all levels,
// so the limit covers nested lines too: with limit 2, a class Main with fields a, b and c prints
// Main and a, then stops.
void Render(std::string& out, const std::vector<syn::Symbol>& symbols, int depth, int64_t limit,
            int64_t& written) {
  for (const syn::Symbol& s : symbols) {
    // A limit of 0 or less means no limit. Once it is reached, the outer levels stop at this same
    // check.
    if (limit > 0 && written >= limit) return;
    out += fmt::format("{}{:5}  {:<9} {}\n", std::string(static_cast<size_t>(depth) * 2, ' '),
                       s.start_line, s.kind, s.name);
    ++written;
    Render(out, s.children, depth + 1, limit, written);
  }
}

}  // namespace

std::string renderSymbols(const std::vector<syn::Symbol>& symbols, int64_t limit) {
  std::string out;
  int64_t written = 0;
  Render(out, symbols, 0, limit, written);
  return out;
}

std::shared_ptr<Tool> New(ToolContext tctx, std::shared_ptr<syn::Engine> engine) {
  return std::make_shared<Tool>(std::move(tctx), std::move(engine));
}

std::shared_ptr<sd::Tool> Tool::Rebind(const ToolContext& tctx) const {
  return std::make_shared<Tool>(tctx, engine_);
}

sd::ToolDefinition Tool::Definition() const {
  sd::ToolDefinition d = readkit::ReadOnlyDefinition(
      "Outline",
      "Lists the declarations of a source file with line numbers. A later Read can target one "
      "declaration instead of the whole file.",
      GenerateSchemaJSON<Args>(), tctx_);
  d.defer = true;
  return d;
}

base::Result<sd::ToolResult> Tool::Execute(const base::Context& ctx,
                                           const sd::ToolRequest& request) {
  auto start = readkit::Clock::now();
  // Returned as an error of the call itself, unlike the refusals below, which become failure
  // results.
  if (!engine_) return base::Error::New("outline: an engine is required");
  auto args = DecodeCall<Args>(tctx_, request.arguments.Bytes(), "file_path", &Args::file_path);
  if (!args) return readkit::Failure(start, args.error(), request);
  readkit::Call call = readkit::CallFor(ctx, tctx_, request);
  auto result = Core(tctx_, engine_).Read(ctx, args->file_path, args->limit, call);
  if (!result) return readkit::Failure(start, result.error(), request);
  return readkit::Complete(ctx, tctx_, request, start, *result, false, "");
}

base::Result<readkit::Result> Core::Read(const base::Context& ctx, std::string_view file_path,
                                         int64_t limit, const readkit::Call& call) const {
  std::string trimmed(base::utf8::TrimSpace(file_path));
  // Checked here as well because Core can be called without the tool's decoding.
  if (trimmed.empty()) return base::Errorf("{}: file_path is required", ErrInvalidReadArguments());
  ToolContext tctx = tctx_;
  // A workspace named by the call replaces the context's own, in a local copy because the method
  // is const.
  if (!base::utf8::TrimSpace(call.workspace).empty()) tctx = tctx_.InWorkspace(call.workspace);
  // From here on the resolved path is used for file access, while messages and the report show the
  // path as the caller gave it, trimmed.
  std::string resolved = ORU_TRY(tctx.ResolveReadPath(ctx, trimmed));
  struct stat st {};
  // stat follows symbolic links, so a link to a directory meets the directory refusal below.
  if (stat(resolved.c_str(), &st) != 0) {
    return base::Errorf("{}: {}: {}", ErrResourceNotFound(), trimmed,
                        file::read::PathError("stat", resolved, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    return base::Errorf("{}: {} is a directory; Outline takes one file", ErrInvalidReadArguments(),
                        trimmed);
  }
  // The bound itself is allowed: 1048576 bytes pass, 1048577 are refused.
  if (st.st_size > kOutlineBound) {
    return base::Errorf("{}: {} is {} bytes, above the {} byte outline bound",
                        ErrResourceTooLarge(), trimmed, st.st_size, kOutlineBound);
  }
  // The bound is given again because the file can grow between stat and this read.
  auto data = file::read::ReadRegularFile(resolved, kOutlineBound);
  if (!data) return base::Errorf("read source: {}", data.error());
  const std::string& bytes = data->bytes;
  std::string lang = syn::LanguageOf(resolved);
  if (lang.empty()) {
    return base::Errorf("{}: {} is not a language oru outlines (supported: {})",
                        ErrUnsupportedMediaType(), BaseName(resolved), kSupported);
  }

  // A steady clock, so a change of the system time cannot distort the parse time.
  auto began = std::chrono::steady_clock::now();
  std::string reason;
  auto outline = engine_->Outline(ctx, {resolved, bytes, false}, &reason);
  auto took = std::chrono::round<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                            began);
  // Made from the same bytes that were parsed, so the id stands for exactly the content outlined.
  std::string snapshot = resource::Snapshot(resolved, bytes).id;

  std::string out = fmt::format("{}\nlanguage: {}  bytes: {}  snapshot: {}\n", trimmed, lang,
                                bytes.size(), snapshot);
  // No outline is not a failure: the header stays, followed by the engine's reason.
  if (!outline) {
    out += fmt::format("\n[No outline: {}]\nRead the file normally to see its contents.\n",
                       reason);
  } else {
    // The count covers the whole outline, not the lines printed: five declarations with limit 2
    // still show "symbols: 5".
    out += fmt::format("symbols: {}  parsed: {}\n", outline->Count(),
                       base::FormatDuration(std::chrono::duration_cast<base::Duration>(took)));
    if (!outline->symbols.empty()) {
      out += "\n" + renderSymbols(outline->symbols, limit);
    } else {
      out += "\n[No declarations found. The file may hold only statements, or the grammar may "
             "name its declarations differently.]\n";
    }
    // Independent of the list above, so a file without declarations can still report problems; the
    // limit does not shorten them.
    if (!outline->diagnostics.empty()) {
      out += fmt::format("\nsyntax problems ({}):\n", outline->diagnostics.size());
      for (const syn::Diagnostic& d : outline->diagnostics) {
        out += fmt::format("  {}:{}  {}: {}\n", d.line, d.column,
                           d.missing ? "missing" : "unexpected", d.message);
      }
      out += "These are syntax errors only; the file may still have type errors this cannot "
             "see.\n";
    }
    // Concerns the parser stopping early. A list cut by the caller's limit gets no such note.
    if (outline->truncated) {
      out += "\n[The list is incomplete: a parser work limit stopped the parse early.]\n";
    }
  }
  // The size passed on is that of the source, not of the report.
  return TextResult(trimmed, std::move(out), static_cast<int64_t>(bytes.size()));
}

}  // namespace oru::tools::code::outline
