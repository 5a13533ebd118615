/*
 * Turns a model's request to change the session goal into one mutation and answers with the goal's
 * new state. Execute checks and normalises the arguments, Writer::Update maps the action to an
 * sd::GoalMutation and hands it to the goal port, and render writes the returned goal as text. A
 * scope arrives as a second JSON document inside the content string, so parseScope decodes it
 * before the port is asked to change anything. The goal itself lives behind the port.
 */
#include "tools/goal/update/update.h"

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/clock.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "tools/arguments.h"
#include "tools/readkit/readkit.h"
#include "tools/writekit/writekit.h"

namespace oru::tools::goal::update {

namespace {

struct ScopeArgs {
  std::vector<std::string> read;
  std::vector<std::string> write;
  std::vector<std::string> create;
  template <typename V>
  static void Fields(V& v, ScopeArgs& a) {
    v("read", a.read);
    v("write", a.write);
    v("create", a.create);
  }
};

std::string JoinOr(const std::vector<std::string>& items) {
  return items.empty() ? "nothing declared" : fmt::format("{}", fmt::join(items, ", "));
}

base::Result<ScopeArgs> decodeScope(std::string_view text) {
  auto j = ORU_TRY(base::ParseJsonStrict(text));
  if (!j.is_object()) return base::Error::New("the scope must be a JSON object");
  // Keys are checked before decoding so the error can name the offender: {"write":[],"delete":[]}
  // gives unknown field "delete". Missing keys are fine and leave their lists empty.
  for (const auto& [key, _] : j.items()) {
    if (key != "read" && key != "write" && key != "create") {
      return base::Errorf("unknown field {}", base::Quote(key));
    }
  }
  return DecodeArguments<ScopeArgs>(text);
}

}  // namespace

std::shared_ptr<Tool> New(ToolContext tctx) { return std::make_shared<Tool>(std::move(tctx)); }

// Takes nothing over from this tool, so rebinding to a context without a goal port makes later
// calls fail.
std::shared_ptr<sd::Tool> Tool::Rebind(const ToolContext& tctx) const {
  return std::make_shared<Tool>(tctx);
}

sd::ToolDefinition Tool::Definition() const {
  return writekit::DeferredStateWriterDefinition(
      "UpdateGoal",
      "Moves the session goal: set the objective, mark it complete, record a blocker, or declare "
      "the scope. Pausing, resuming, and clearing stay with the human's /goal command.",
      GenerateSchemaJSON<Args>());
}

std::string render(const sd::Goal& goal) {
  std::string out = "Objective: " + goal.objective;
  out += fmt::format("\nRounds: {}/{} used", goal.rounds_started, goal.max_goal_rounds);
  if (goal.blocked_reason) {
    out += "\nBlocker: " + goal.blocked_reason->code + ": " + goal.blocked_reason->message;
  }
  // Once a scope line is printed it shows all three lists, and those without entries read "nothing
  // declared".
  if (goal.scope && !goal.scope->Empty()) {
    out += fmt::format("\nScope: write {}; create {}; read {}", JoinOr(goal.scope->write),
                       JoinOr(goal.scope->create), JoinOr(goal.scope->read));
  }
  std::vector<std::string> open;
  // Drift counts as open while its resolved field is empty.
  for (const auto& d : goal.drift) {
    if (d.resolved.empty()) open.push_back(d.path);
  }
  if (!open.empty()) {
    out += fmt::format("\nOpen drift ({}): {}", open.size(), fmt::join(open, ", "));
  }
  return out;
}

base::Result<sd::GoalScope> parseScope(std::string_view text) {
  auto decoded = decodeScope(base::ascii::TrimSpace(text));
  if (!decoded) {
    return base::Errorf(
        "UpdateGoal scope expects JSON like {{\"read\": [...], \"write\": [...], \"create\": "
        "[...]}}: {}",
        decoded.error());
  }
  // These values are positional, so their order must match the fields of GoalScope.
  return sd::GoalScope{std::move(decoded->read), std::move(decoded->write),
                       std::move(decoded->create)};
}

base::Result<std::string> Writer::Update(const base::Context& ctx, const sd::SessionID& session,
                                         std::string_view action, std::string_view content) const {
  if (!goal_) return base::Error::New("the goal is unavailable: this session cannot own one");
  auto current = ORU_TRY(goal_->CurrentGoal(ctx, session));
  sd::GoalMutation m;
  m.now = base::RealClock().Now();
  // Ties the change to the goal just read; without a goal, expected stays unset.
  if (current) m.expected = current->Ref();
  if (action == "set") {
    // A complete goal is replaced, while an active or blocked one is edited and keeps its phase.
    // Setting a blocked goal at revision 2 gives blocked at revision 3; setting after completion
    // starts again at revision 1.
    bool fresh = !current || current->phase == sd::kGoalPhaseComplete;
    m.operation = fresh ? sd::kGoalOpCreate : sd::kGoalOpEdit;
    m.objective = std::string(content);
    m.new_id = sd::NewGoalID();
  } else if (action == "complete") {
    m.operation = sd::kGoalOpComplete;
  } else if (action == "blocked") {
    m.operation = sd::kGoalOpBlock;
    m.blocked_reason = ORU_TRY(sd::NormalizeGoalBlockReason("model-reported", content));
  } else {
    // Any remaining action lands here, so the caller must have limited it to the four known words.
    // The goal is checked before the JSON, so a missing goal is reported first.
    if (!current) {
      return base::Error::New("there is no goal to declare a scope for; set the objective first");
    }
    m.scope = ORU_TRY(parseScope(content));
    m.operation = sd::kGoalOpScope;
  }
  auto next = ORU_TRY(goal_->MutateGoal(ctx, session, m));
  // An empty optional must be handled before next is dereferenced below.
  if (!next) return std::string("Goal cleared.");
  return fmt::format("Goal is now {} at revision {}.\n{}", next->phase.String(), next->revision,
                     render(*next));
}

base::Result<sd::ToolResult> Tool::Execute(const base::Context& ctx,
                                           const sd::ToolRequest& request) {
  auto start = readkit::Clock::now();
  auto fail = [&](const base::Error& err) { return writekit::Failure(start, err, tctx_, request); };
  const std::string& raw = request.arguments.Bytes();
  if (auto aliases = RejectAliases(raw, {"uri", "path"}); !aliases) return fail(aliases.error());
  auto args = DecodeArguments<Args>(raw);
  if (!args) return fail(base::Errorf("invalid arguments JSON: {}", args.error()));
  std::string action = base::ascii::Lower(base::ascii::TrimSpace(args->action));
  // An absent or blank action means set, and " Complete " has become complete by now.
  if (action.empty()) action = "set";
  if (action != "set" && action != "complete" && action != "blocked" && action != "scope") {
    return fail(base::Error::New("action must be set, complete, blocked, or scope"));
  }
  // Completing needs no content and ignores any that is sent. Trimming serves this test alone; the
  // text is passed on as received.
  if (action != "complete" && base::ascii::TrimSpace(args->content).empty()) {
    return fail(RequiredArg("content"));
  }
  auto text = Writer(tctx_.goal).Update(ctx, request.session_id, action, args->content);
  if (!text) return fail(text.error());
  return writekit::Complete(start, tctx_, request, *text, std::nullopt, std::nullopt);
}

}  // namespace oru::tools::goal::update
