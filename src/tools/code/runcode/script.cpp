/*
 * Runs one script under a time limit and turns what the interpreter reports into a value or a
 * readable error. RunScript derives a context that ends at the limit and gives it to a RunHost,
 * through which the interpreter sends log lines and tool calls and starts and stops the
 * cancellation watch. Log lines gather in the ConsoleSink and tool calls in the nested list, and
 * RunScript reads them once the interpreter has returned. Parse errors go through
 * FormatParseErrors, which quotes the failing line with a caret under the column.
 */
#include "tools/code/runcode/internal/script.h"

#include <chrono>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/utf8.h"

namespace oru::tools::code::runcode {

namespace {

// Characters shown on either side of the error position, so an excerpt holds at most 120 of them
// besides the ellipses.
constexpr int kExcerptSide = 60;
// Counts the follow-up errors alone; the first error is printed in full above them.
constexpr size_t kListedParseErrors = 40;

// The views point into code, which must outlive them. Even empty text gives one line, and a final
// newline adds an empty last one: "a\n" gives "a" and "".
std::vector<std::string_view> splitLines(std::string_view code) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = code.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(code.substr(start));
      return lines;
    }
    lines.push_back(code.substr(start, nl - start));
    start = nl + 1;
  }
}

// The characters of a line, each as its bytes.
std::vector<std::string_view> characters(std::string_view line) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < line.size();) {
    size_t width = 1;
    base::DecodeRune(line, i, &width);
    out.push_back(line.substr(i, width));
    i += width;
  }
  return out;
}

// line counts from 1 and must exist, which sourceExcerpt checks before calling. The carriage
// return of a CRLF ending is dropped so that it does not end up in the excerpt.
std::string_view lineAt(const std::vector<std::string_view>& lines, int line) {
  std::string_view text = lines[static_cast<size_t>(line - 1)];
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return text;
}

// The excerpt line and the caret line under it; empty when the line does not exist or is empty.
std::pair<std::string, std::string> sourceExcerpt(const std::vector<std::string_view>& lines,
                                                  int line, int column) {
  if (line < 1 || static_cast<size_t>(line) > lines.size()) return {};
  auto chars = characters(lineAt(lines, line));
  const int len = static_cast<int>(chars.size());
  // A column past the end lands just after the last character, and one below 1 lands on the first.
  // For column 100 in a line of 200 characters, pos is 99 and the window runs from 39 up to 159,
  // so both sides get an ellipsis.
  const int pos = std::clamp(column - 1, 0, len);
  const int start = pos - kExcerptSide > 0 ? pos - kExcerptSide : 0;
  const int end = std::min(pos + kExcerptSide, len);
  std::string excerpt = start > 0 ? "…" : "";
  for (int i = start; i < end; ++i) excerpt += chars[static_cast<size_t>(i)];
  if (end < len) excerpt += "…";
  // Stands under the leading ellipsis; without it the caret would sit one place too far left.
  std::string caret = start > 0 ? " " : "";
  // Tabs are repeated as tabs, so the caret lines up whatever tab width the reader's display uses.
  for (int i = start; i < pos; ++i) caret += chars[static_cast<size_t>(i)] == "\t" ? '\t' : ' ';
  caret += '^';
  if (excerpt.empty()) return {};
  return {std::move(excerpt), std::move(caret)};
}

// Bytes of multi-byte characters fall outside these ranges and so count as word boundaries.
bool wordByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Whether `await` stands as a word in the text.
bool hasAwaitWord(std::string_view text) {
  // A hit inside a longer word, as in "awaiter" or "my_await", is passed over and the scan resumes
  // one byte further on.
  for (size_t at = text.find("await"); at != std::string_view::npos;
       at = text.find("await", at + 1)) {
    bool before = at == 0 || !wordByte(text[at - 1]);
    bool after = at + 5 >= text.size() || !wordByte(text[at + 5]);
    if (before && after) return true;
  }
  return false;
}

std::string topLevelAwaitHint(const std::vector<std::string_view>& lines, int line, int column) {
  if (line < 1 || static_cast<size_t>(line) > lines.size()) return "";
  auto chars = characters(lines[static_cast<size_t>(line - 1)]);
  // Keeps the line up to the error column plus the five characters of "await", so the word is seen
  // when the error points at its start. In "let x = await f()" with column 9, upto is 13 and head
  // is "let x = await". An await further right does not trigger the hint.
  size_t upto = column < 1 ? 5 : static_cast<size_t>(column - 1) + 5;
  std::string head;
  for (size_t i = 0; i < chars.size() && i < upto; ++i) head += chars[i];
  if (!hasAwaitWord(head)) return "";
  return "Hint: run_code programs are synchronous — there is no top-level `await`. Call "
         "tools.<name>(...) without `await`, or wrap the body in an async IIFE: (async () => { "
         "... })()";
}

// The note is added after the cut and does not count towards max.
std::string cutWithNote(std::string_view text, size_t max, std::string_view note) {
  std::string out(base::CutUtf8(text, max));
  out += note;
  return out;
}

// Holds tctx, parent and caller without owning them, so they must outlive the run. RunScript reads
// sink and nested directly after the interpreter returns.
class RunHost final : public ScriptHost {
 public:
  RunHost(base::Context run_ctx, base::Canceler cancel, ToolCaller* caller, const ToolContext& tctx,
          const sd::ToolRequest& parent)
      : run_ctx_(std::move(run_ctx)),
        cancel_(std::move(cancel)),
        caller_(caller),
        tctx_(tctx),
        parent_(parent) {}

  void Log(std::string_view level, std::string message) override {
    sink.Add(level, std::move(message));
  }

  Answer CallTool(const std::string& name, std::string arguments) override {
    auto start = std::chrono::steady_clock::now();
    base::Result<std::string> text =
        caller_ ? caller_->CallTool(run_ctx_, name, arguments, tctx_, parent_)
                : base::Result<std::string>(std::unexpected(
                      base::Error::New("no tool registry is available to run_code")));
    // The script gets the whole text, made valid UTF-8; the size limit below applies to the
    // recorded copy alone.
    Answer answer{text.has_value(), base::ToValidUtf8(text ? *text : text.error().Message())};
    sd::NestedToolCall call;
    call.name = name;
    call.arguments = base::RawJson::Unchecked(arguments);
    call.is_error = !answer.ok;
    call.text = text && !text->empty() ? *text : (text ? "" : text.error().Message());
    if (call.text.size() > kNestedTextLimit) {
      call.text = cutWithNote(call.text, kNestedTextLimit, "\n… (truncated)");
    }
    call.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
    // Taken after the tool has finished and its time was measured, so the lock is not held during
    // a call and waiting for it does not count in duration_ms.
    std::lock_guard lock(mu_);
    nested.push_back(std::move(call));
    return answer;
  }

  void StartWatch(std::function<void()> interrupt) override {
    watch_ = run_ctx_.OnCancel(std::move(interrupt));
  }

  void StopWatch() override {
    // The watch ends before the cancel; in the other order, this cancel could itself fire the
    // interrupt callback.
    watch_.Stop();
    cancel_();
  }

  const base::Context& RunContext() const { return run_ctx_; }

  ConsoleSink sink;
  std::vector<sd::NestedToolCall> nested;

 private:
  base::Context run_ctx_;
  base::Canceler cancel_;
  ToolCaller* caller_;
  const ToolContext& tctx_;
  const sd::ToolRequest& parent_;
  std::mutex mu_;
  base::CancelRegistration watch_;
};

base::Error interruptError(const base::Context& ctx, const base::Context& run_ctx,
                           base::Duration limit, const std::string& text) {
  // The caller's context is asked first because run_ctx is derived from it and ends with it.
  // Otherwise a deadline set by the caller would be reported as the script's own limit.
  if (auto err = ctx.Err()) return err->WrapAs("script interrupted: " + err->Message());
  if (auto err = run_ctx.Err(); err && err->Is(base::ErrDeadlineExceeded())) {
    return base::Errorf("script timed out after {} and was interrupted",
                        base::FormatDuration(limit));
  }
  return base::Errorf("script interrupted: {}", text);
}

}  // namespace

void ConsoleSink::Add(std::string_view level, std::string message) {
  // The total is tested before the new line is added, so the last line kept may carry it past the
  // budget. From then on lines are counted but not stored.
  if (bytes_ >= kConsoleBudget) {
    ++dropped_;
    return;
  }
  if (message.size() > kConsoleBudget) {
    message = cutWithNote(message, kConsoleBudget,
                          fmt::format("\n...[log line truncated: {} bytes total]", message.size()));
  }
  bytes_ += message.size();
  items_.push_back({std::string(level), std::move(message)});
}

std::vector<ConsoleEntry> ConsoleSink::Entries() const {
  // The notice goes into a copy, so calling this again does not pile up notices or use up the
  // budget.
  std::vector<ConsoleEntry> out = items_;
  if (dropped_ > 0) {
    out.push_back(
        {"warn", fmt::format("{} log lines dropped: the log output budget was reached", dropped_)});
  }
  return out;
}

// errors must not be empty, since the first one is read unconditionally. It alone gets an excerpt
// and a hint; later ones are listed by position and message.
std::string FormatParseErrors(std::string_view code, const std::vector<ParseError>& errors) {
  auto lines = splitLines(code);
  const ParseError& first = errors.front();
  std::string out = fmt::format("SyntaxError: the program did not parse ({} error{})",
                                errors.size(), errors.size() == 1 ? "" : "s");
  out += fmt::format("\n\nLine {}:{}  {}", first.line, first.column, first.message);
  if (auto [excerpt, caret] = sourceExcerpt(lines, first.line, first.column); !excerpt.empty()) {
    out += fmt::format("\n{}\n{}", excerpt, caret);
  }
  if (auto hint = topLevelAwaitHint(lines, first.line, first.column); !hint.empty()) {
    out += "\n\n" + hint;
  }
  if (errors.size() > 1) {
    out += fmt::format("\n\n{} more parse errors (fallout from the first):", errors.size() - 1);
    for (size_t i = 1; i < errors.size(); ++i) {
      // Index 0 was printed above, so indexes 1 to 40 are listed here. With 45 errors the heading
      // says 44 more, 40 are listed and the last line says "...and 4 more".
      if (i > kListedParseErrors) {
        out += fmt::format("\n  ...and {} more", errors.size() - kListedParseErrors - 1);
        break;
      }
      out += fmt::format("\n  Line {}:{}  {}", errors[i].line, errors[i].column, errors[i].message);
    }
  }
  return out;
}

RunOutcome RunScript(const base::Context& ctx, Interpreters& interpreters, std::string_view code,
                     base::Duration limit, ToolCaller* caller, const ToolContext& tctx,
                     const sd::ToolRequest& parent) {
  // Listing the tools already uses run_ctx, so the time it takes comes out of the script's limit.
  auto [run_ctx, cancel] = base::WithTimeout(ctx, limit);
  std::vector<std::string> tools;
  if (caller) tools = caller->ReadOnlyTools(run_ctx);
  RunHost host(run_ctx, cancel, caller, tctx, parent);
  ScriptOutcome got = interpreters.Run(base::ToValidUtf8(code), tools, host);
  cancel();

  RunOutcome out;
  if (got.kind == ScriptOutcome::Kind::kParse) {
    out.error = base::Error::New(FormatParseErrors(code, got.parse_errors));
    return out;
  }
  // Moved out before the kind is looked at, so a script that fails or is interrupted still reports
  // the tool calls it made. Logs and a value are returned for kOk alone.
  out.nested = std::move(host.nested);
  switch (got.kind) {
    case ScriptOutcome::Kind::kOk:
      out.value = std::move(got.value);
      out.logs = host.sink.Entries();
      break;
    case ScriptOutcome::Kind::kFailure: out.error = base::Error::New(got.text); break;
    case ScriptOutcome::Kind::kException:
      out.error = base::Errorf("script error: {} ({})", got.text, got.text);
      break;
    case ScriptOutcome::Kind::kInterrupted:
      out.error = interruptError(ctx, host.RunContext(), limit, got.text);
      break;
    // Already returned above, so this case does nothing.
    case ScriptOutcome::Kind::kParse: break;
  }
  return out;
}

}  // namespace oru::tools::code::runcode
