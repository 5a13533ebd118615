/*
 * Implements the run_code tool and the caller through which its scripts reach other tools. Execute
 * checks the arguments, runs the program with a time limit, then renders, redacts and returns its
 * value and logs. When the program calls a tool, RegistryCaller::CallTool applies its own gates
 * and hands the call to the authorizer. A failed tool call comes back as an error, while a failed
 * run is still a normal return that holds an error result. A Tool keeps only its context and a
 * shared caller, so Rebind can make a copy for another context cheaply.
 */
#include "tools/code/runcode/runcode.h"

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/utf8.h"
#include "foundation/standard/cycle_snapshot.h"
#include "tools/arguments.h"
#include "tools/code/runcode/internal/interpreter.h"
#include "tools/code/runcode/internal/render.h"
#include "tools/code/runcode/internal/script.h"
#include "tools/envelope.h"
#include "tools/function_tool.h"

namespace oru::tools::code::runcode {

namespace {

constexpr std::string_view kName = "run_code";
constexpr size_t kMaxCode = 65536;
// The default and the maximum are repeated in the schema text of Args, and the default in
// argHints; change them together.
constexpr int64_t kDefaultSeconds = 60;
constexpr int64_t kMaxSeconds = 300;

// Both the decoder and the schema generator are instantiated on this type, so one field list
// serves the two. The optional timeout is not listed as required in the schema.
struct Args {
  std::string code;
  std::optional<int64_t> timeout_seconds;
  template <typename V>
  static void Fields(V& v, Args& a) {
    v("code", a.code,
      {.description = "JavaScript program body. Its last expression value is the result. You can "
                      "call read-only tools as tools.<name>(argObject). See Docs(doc: "
                      "\"run-code\")."});
    v("timeout_seconds", a.timeout_seconds,
      {.description = "Timeout in seconds. The default is 60. The maximum is 300."});
  }
};

const std::map<std::string, std::string>& argHints() {
  static const std::map<std::string, std::string> hints = {{"timeout_seconds", "60"}};
  return hints;
}

// The error result, keeping the records of nested calls made before the failure.
sd::ToolResult errorResult(const sd::ToolRequest& request, Clock::time_point start,
                           std::vector<sd::NestedToolCall> nested, std::string_view message) {
  sd::ToolResult r = function_detail::ErrorResult(request, start, std::string(message));
  r.nested = std::move(nested);
  return r;
}

// Without a snapshot, or with one that lists no tools, there is nothing to filter by and each name
// counts as exposed.
bool cycleExposesTool(const base::Context& ctx, std::string_view name) {
  auto snapshot = sd::CycleSnapshotFromContext(ctx);
  if (!snapshot || snapshot->tools.empty()) return true;
  for (const auto& def : snapshot->tools) {
    if (def.name == name) return true;
  }
  return false;
}

// run_code declares itself read-only, so the effect test alone would let a script start another
// run_code; the name test prevents that recursion.
bool scriptCallable(const sd::ToolDefinition& def) {
  return def.name != kName && def.effect == sd::kToolEffectReadOnly;
}

}  // namespace

std::string ResultText(const sd::ToolResult& result) {
  std::string out;
  for (const auto& c : result.content) {
    if (c.type != sd::kContentText) continue;
    // The newline depends on the text gathered so far, so empty leading texts add no blank line:
    // \"\" and \"a\" give \"a\".
    if (!out.empty()) out += '\n';
    out += c.text->text;
  }
  return out;
}

base::Result<std::shared_ptr<RegistryCaller>> RegistryCaller::New(
    std::shared_ptr<Registry> registry, std::shared_ptr<NestedCallAuthorizer> authorizer) {
  // Both pointers are checked here because the other methods use them without a null test.
  if (!registry) return std::unexpected(base::Error::New("run_code caller: no tool registry"));
  if (!authorizer) return std::unexpected(base::Error::New("run_code caller: no authorizer"));
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<RegistryCaller>(
      new RegistryCaller(std::move(registry), std::move(authorizer)));
}

std::vector<std::string> RegistryCaller::ReadOnlyTools(const base::Context& ctx) {
  std::vector<std::string> names;
  for (const auto& def : registry_->Definitions()) {
    if (scriptCallable(def) && cycleExposesTool(ctx, def.name)) names.push_back(def.name);
  }
  return names;
}

base::Result<std::string> RegistryCaller::CallTool(const base::Context& ctx, std::string_view name,
                                                   std::string_view arguments,
                                                   const ToolContext& tctx,
                                                   const sd::ToolRequest& parent) {
  // The gates run again for each call, as a script can name a tool that ReadOnlyTools did not
  // list. Their order decides which message the script sees: unknown, then not in this cycle, then
  // not callable.
  std::shared_ptr<sd::Tool> tool = registry_->Get(name);
  if (!tool) return std::unexpected(base::Errorf("unknown tool {}", base::Quote(name)));
  if (!cycleExposesTool(ctx, name)) {
    return std::unexpected(
        base::Errorf("tool {} is not available in this cycle's tool list", base::Quote(name)));
  }
  sd::ToolDefinition def = tool->Definition();
  if (!scriptCallable(def)) {
    return std::unexpected(
        base::Errorf("tool {} is not callable from a script", base::Quote(name)));
  }
  // def was taken before this step, so the gate above and the authorizer judge the registered
  // tool's definition, while the rebound instance does the work.
  if (!tctx.work_dir.empty()) {
    if (auto* rebindable = dynamic_cast<Rebindable*>(tool.get())) tool = rebindable->Rebind(tctx);
  }
  // The ids tie the nested call to its parent's session, turn, cycle and request. call_id stays
  // unset, so the nested call does not pass as the parent's own.
  sd::ToolRequest request;
  request.session_id = parent.session_id;
  request.turn_id = parent.turn_id;
  request.cycle_id = parent.cycle_id;
  request.request_id = parent.request_id;
  request.name = def.name;
  request.arguments = base::RawJson::Unchecked(std::string(arguments));
  // A refusal leaves here as an error, and its message becomes the script's exception.
  sd::ToolResult result = ORU_TRY(authorizer_->Run(ctx, *tool, def, request));
  std::string text = ResultText(result);
  if (!result.is_error) return text.empty() ? "[tool returned no text output]" : text;
  // A blank message would give the script an exception that says nothing, so a fixed text replaces
  // it.
  if (base::ascii::TrimSpace(text).empty()) {
    return std::unexpected(base::Error::New("tool failed without a message"));
  }
  return std::unexpected(base::Error::New(text));
}

Tool::Tool(ToolContext tctx, std::shared_ptr<ToolCaller> caller)
    : tctx_(std::move(tctx)), caller_(std::move(caller)) {}

sd::ToolDefinition Tool::Definition() const {
  FunctionMeta meta;
  meta.id = sd::ToolID(std::string(kName));
  meta.name = kName;
  meta.description =
      "Runs one JavaScript program on an embedded, in-process JavaScript engine. It never runs on "
      "the host shell. The program can call oru's read-only tools. It returns only its final "
      "value. A chain of lookups costs one tool result, not one per step. Read Docs(doc: "
      "\"run-code\") for the API, the limits, and the result shape.";
  meta.effect = sd::kToolEffectReadOnly;
  meta.effects = sd::ToolEffectRead;
  meta.idempotency = sd::kToolIdempotencyUnknown;
  meta.output.inline_limit = tctx_.InlineLimit();
  sd::ToolDefinition def = function_detail::Definition(meta, GenerateSchemaJSON<Args>());
  def.defer = true;
  def.unlocks = {"Docs"};
  return def;
}

base::Result<sd::ToolResult> Tool::Execute(const base::Context& ctx,
                                           const sd::ToolRequest& request) {
  const auto start = Clock::now();
  auto args = DecodeArguments<Args>(request.arguments.Bytes());
  if (!args) {
    auto err = ArgumentDecodeError(args.error(), request.arguments.Bytes(), argHints());
    return errorResult(request, start, {}, "Invalid arguments JSON: " + err.Message());
  }
  if (base::utf8::TrimSpace(args->code).empty()) {
    return errorResult(request, start, {}, "Tool error: code is required");
  }
  // The limit counts bytes, not characters: 65536 bytes pass and 65537 do not.
  if (args->code.size() > kMaxCode) {
    return errorResult(request, start, {},
                       fmt::format("Tool error: code is {} bytes, over the {} byte limit",
                                   args->code.size(), kMaxCode));
  }
  // A missing, zero or negative timeout becomes 60, and 1000 becomes 300.
  int64_t seconds = args->timeout_seconds.value_or(0);
  if (seconds < 1) seconds = kDefaultSeconds;
  if (seconds > kMaxSeconds) seconds = kMaxSeconds;

  RunOutcome run = RunScript(ctx, SharedInterpreters(), args->code, std::chrono::seconds(seconds),
                             caller_.get(), tctx_, request);
  // The value and logs of a failed run are left out, but the records of its nested calls are kept.
  if (run.error) {
    return errorResult(request, start, std::move(run.nested),
                       "Tool error: " + tctx_.RedactString(run.error->Message()));
  }
  Rendered rendered = RenderResult(run.value, run.logs);
  sd::ToolResult result = ResultFor(request, start);
  // Redaction works on the finished text, so one pass covers both value and logs. The UTF-8 repair
  // comes last, so it also covers what redaction produced.
  result.content = {sd::NewTextContent(base::ToValidUtf8(tctx_.RedactString(rendered.text)))};
  result.truncated = rendered.truncated;
  result.nested = std::move(run.nested);
  return result;
}

std::shared_ptr<sd::Tool> Tool::Rebind(const ToolContext& tctx) const {
  return std::make_shared<Tool>(tctx, caller_);
}

std::shared_ptr<sd::Tool> NewTool(const ToolContext& tctx, std::shared_ptr<ToolCaller> caller) {
  return std::make_shared<Tool>(tctx, std::move(caller));
}

}  // namespace oru::tools::code::runcode
