// Making a compaction record: the branch's prefix summarised by the session's model (or
// mechanically), its preserved state, the secrets scrubbed; and the summarisers the runtime's
// background runner calls.
#include <algorithm>
#include <chrono>

#include "agent/context/compaction.h"
#include "agent/context/estimator.h"
#include "agent/context/summary.h"
#include "base/ascii.h"
#include "base/clock.h"
#include "base/utf8.h"
#include "foundation/log/base_logger.h"
#include "ports/context_adapter.h"

namespace oru::ports {

namespace ctxm = agent::context;
namespace log = foundation::log;

namespace {

// Cap for the model's narrative, applied in compactWithMode after the reply has arrived, so it
// holds whatever output budget the model was given.
constexpr size_t kNarrativeLimit = 12000;
// Applies to a focus taken from the conversation; instructions passed in by the caller are not cut
// here.
constexpr size_t kFocusLimit = 1000;
// Smallest gap between two progress reports of one stream, so a fast run of deltas does not flood
// the callback.
constexpr auto kProgressEvery = std::chrono::milliseconds(200);

// Gives "provider/model", or the bare model id when there is no provider, so the label never
// starts with a slash.
std::string ModelName(const st::Model& m) {
  if (m.ref.provider_id.Empty()) return m.ref.model_id.String();
  return m.ref.provider_id.String() + "/" + m.ref.model_id.String();
}

// The smaller of the model's maximum output and four fifths of the reserved output.
int64_t SummaryBudget(const st::Model& m, const st::ContextBudget& budget) {
  // Integer arithmetic, multiplied before dividing: a reserve of 2000 gives 1600, while a reserve
  // of 1 gives 0 and falls to the default below.
  int64_t b = budget.reserved_output * 4 / 5;
  // A zero, negative or tiny reserve must not become a token limit below one, so it is replaced by
  // 4096.
  if (b < 1) b = 4096;
  // A maximum of zero or less counts as not known and sets no cap. With a known maximum of 2048,
  // the default 4096 comes down to 2048.
  if (m.max_output > 0) b = std::min(b, m.max_output);
  return b;
}

// Joins the text parts in order with no separator. Other parts are skipped, so a message without
// text gives an empty string.
std::string TextOf(const st::Message& m) {
  std::string text;
  for (const auto& part : m.content) {
    if (part.text) text += part.text->text;
  }
  return text;
}

// The newest real user request, as a sentence asking the summary to keep what it needs.
std::string FocusText(const ctxm::NodeList& nodes) {
  // Walks from the newest node backwards, so the first match is the latest request.
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    const st::Node& node = **it;
    if (!node.message || node.message->role != st::kRoleUser || node.message->transient) continue;
    std::string text(base::utf8::TrimSpace(TextOf(*node.message)));
    // A message with only blanks or only non-text parts does not end the search; an older request
    // may still supply the focus.
    if (text.empty()) continue;
    // A request of 1500 characters is quoted as its first 1000 followed by the ellipsis.
    if (ctxm::CharCount(text) > kFocusLimit) text = std::string(ctxm::FirstChars(text, kFocusLimit)) + "…";
    return "The conversation continues with this request: \"" + text +
           "\". Keep the facts, decisions, constraints, paths and evidence it needs.";
  }
  return "";
}

// Puts the adapter behind the runtime's summariser interface. One class serves both roles: the
// strict one returns a failed model call as an error, so the caller can decide what follows, and
// the mechanical one never asks the model.
class ModelSummarizer : public rt::Summarizer {
 public:
  ModelSummarizer(std::shared_ptr<ContextAdapter> adapter, bool mechanical)
      : adapter_(std::move(adapter)), mechanical_(mechanical) {}

  base::Result<ctxm::CompactionResult> Summarize(
      const base::Context& ctx, const ctxm::CompactionInput& in,
      const rt::CompactionProgressFunc& progress) override {
    // Stands in when the input names no model. It is static because the reference below must stay
    // valid, and it means the adapter gets an empty model here, not a null pointer.
    static const st::Model kNone;
    const st::Model& model = in.model ? *in.model : kNone;
    // The mechanical path takes no progress callback, as it has no stream to report on.
    auto c = mechanical_ ? adapter_->CompactMechanically(ctx, in.session_id, in.branch_id,
                                                         in.budget, model, in.instructions)
                         : adapter_->CompactStrictly(ctx, in.session_id, in.branch_id, in.budget,
                                                     model, in.instructions, progress);
    if (!c) return c.error();
    ctxm::CompactionResult r;
    r.compaction = std::move(*c);
    return r;
  }

 private:
  // Shared ownership keeps the adapter alive for as long as someone holds the summariser.
  std::shared_ptr<ContextAdapter> adapter_;
  bool mechanical_;
};

}  // namespace

// Passes a null model, so the one used is whatever the planned state carries. Lenient mode means a
// failed model call still yields a record.
base::Result<st::Compaction> ContextAdapter::Compact(const base::Context& ctx,
                                                     const st::SessionID& session,
                                                     const st::BranchID& branch,
                                                     const st::ContextBudget& budget) {
  return compactWithMode(ctx, session, branch, nullptr, compactionMode::kLenient, budget, "",
                         nullptr);
}

// Instructions that are not blank replace the newest user request as the focus and are also handed
// to the record itself.
base::Result<st::Compaction> ContextAdapter::CompactWithInstructions(
    const base::Context& ctx, const st::SessionID& session, const st::BranchID& branch,
    const st::ContextBudget& budget, std::string_view instructions) {
  return compactWithMode(ctx, session, branch, nullptr, compactionMode::kLenient, budget,
                         instructions, nullptr);
}

base::Result<st::Compaction> ContextAdapter::CompactForModel(
    const base::Context& ctx, const st::SessionID& session, const st::BranchID& branch,
    const st::ContextBudget& budget, const st::Model& model, std::string_view instructions) {
  return compactWithMode(ctx, session, branch, &model, compactionMode::kLenient, budget,
                         instructions, nullptr);
}

base::Result<st::Compaction> ContextAdapter::CompactForModelWithProgress(
    const base::Context& ctx, const st::SessionID& session, const st::BranchID& branch,
    const st::ContextBudget& budget, const st::Model& model, std::string_view instructions,
    const rt::CompactionProgressFunc& progress) {
  return compactWithMode(ctx, session, branch, &model, compactionMode::kLenient, budget,
                         instructions, progress);
}

// Differs from the lenient calls when the model call fails: the caller gets an error of the
// summarise stage and no record.
base::Result<st::Compaction> ContextAdapter::CompactStrictly(
    const base::Context& ctx, const st::SessionID& session, const st::BranchID& branch,
    const st::ContextBudget& budget, const st::Model& model, std::string_view instructions,
    const rt::CompactionProgressFunc& progress) {
  return compactWithMode(ctx, session, branch, &model, compactionMode::kStrict, budget,
                         instructions, progress);
}

base::Result<st::Compaction> ContextAdapter::CompactMechanically(
    const base::Context& ctx, const st::SessionID& session, const st::BranchID& branch,
    const st::ContextBudget& budget, const st::Model& model, std::string_view instructions) {
  return compactWithMode(ctx, session, branch, &model, compactionMode::kMechanical, budget,
                         instructions, nullptr);
}

// shared_from_this needs the adapter to be owned by a shared_ptr already; on any other object it
// throws std::bad_weak_ptr.
std::shared_ptr<rt::Summarizer> ContextAdapter::CompactionSummarizer() {
  return std::make_shared<ModelSummarizer>(shared_from_this(), false);
}

std::shared_ptr<rt::Summarizer> ContextAdapter::CompactionFallback() {
  return std::make_shared<ModelSummarizer>(shared_from_this(), true);
}

// Turns a background failure into one line for the user. A degraded one without a reason reads
// "Context compaction fell back to a mechanical summary (context pressure): " and then the error's
// message.
void ContextAdapter::OnCompactionFailure(const rt::CompactionFailure& failure) {
  if (!settings_.notify) return;
  std::string reason = failure.input.reason.empty() ? "context pressure" : failure.input.reason;
  settings_.notify((failure.degraded ? "Context compaction fell back to a mechanical summary ("
                                     : "Context compaction failed (") +
                   reason + "): " + failure.err.Message());
}

// All public entry points end here. The record is first filled without the model, from the plan,
// the earlier compaction and the task progress; the model then only adds the narrative. That is
// why a lenient failure can still return a usable state. Formatting and redaction come last
// because they need the finished state.
base::Result<st::Compaction> ContextAdapter::compactWithMode(
    const base::Context& ctx, const st::SessionID& session, const st::BranchID& branch,
    const st::Model* model, compactionMode mode, const st::ContextBudget& budget,
    std::string_view instructions, const rt::CompactionProgressFunc& progress) {
  const auto started = std::chrono::steady_clock::now();
  auto planned = ORU_TRY(planCompaction(session, branch, model, budget));
  if (!planned.blocked.empty()) {
    return base::Errorf("{}: {}", rt::ErrNoCompressiblePrefix(), planned.plan.blocked);
  }
  const st::SessionState state = planned.State();
  const ctxm::CompactionPlan& plan = planned.plan;
  std::string model_name;
  int64_t window = 0, summary_budget = 0;
  // Without a model the name stays empty and both the window and the summary budget stay 0.
  if (state.model) {
    model_name = ModelName(*state.model);
    window = state.model->context_window;
    summary_budget = SummaryBudget(*state.model, budget);
  }
  std::string previous = plan.prior ? plan.prior->summary : "";
  std::string trimmed(base::utf8::TrimSpace(instructions));
  std::string focus = trimmed.empty() ? FocusText(plan.history) : trimmed;

  // The previous summary, the focus and the reply budget are passed along with the prefix because
  // they share the same model window.
  auto [bounded_nodes, bounded] =
      ctxm::BoundSummarizerInput(plan.prefix, previous, focus, window, summary_budget);
  // Two things are tracked apart: to_summarise is what the model reads, range is what the record
  // covers. They differ when nothing can be sent: the first is emptied while the second stays the
  // whole prefix.
  std::vector<st::Node> to_summarise = plan.prefix;
  const std::vector<st::Node>* range = &plan.prefix;
  log::BaseLogger logger = log::Default();
  if (bounded && !bounded_nodes.empty()) {
    logger.Warn("compaction_emergency_bounded_input", log::String("session_id", session.String()),
                log::String("turn_id", state.turn_id.String()),
                log::Int("prefix_nodes", static_cast<int64_t>(plan.prefix.size())),
                log::Int("bounded_nodes", static_cast<int64_t>(bounded_nodes.size())),
                log::Int("window_tokens", window));
    to_summarise = bounded_nodes;
    // The record's first and last ids and its keep list now come from the bounded nodes. The
    // pointer stays good because bounded_nodes lives until the function returns.
    range = &bounded_nodes;
  } else if (bounded) {
    logger.Warn("compaction_emergency_input_unsummarizable",
                log::String("session_id", session.String()),
                log::String("turn_id", state.turn_id.String()),
                log::Int("prefix_nodes", static_cast<int64_t>(plan.prefix.size())),
                log::Int("window_tokens", window));
    // An empty list skips the model step below in every mode, so the record is built from the
    // state alone.
    to_summarise.clear();
  }

  // front and back need a non-empty range. The instructions go in as the caller gave them, so a
  // focus derived from the conversation is not recorded as an instruction.
  st::Compaction c = ctxm::CreateCompaction(
      session, branch, range->front().id, range->back().id,
      state.progress ? &*state.progress : nullptr, *range, model_name, trimmed);
  c.state.loaded_skills = state.loaded_skills;
  if (plan.prior) {
    ctxm::MergePreviousCompaction(c, *plan.prior);
    // The earlier summary is also replaced by this record, so its tokens belong in the "before"
    // figure: 5000 and a summary of 300 make 5300.
    c.token_before += ctxm::EstimateStringTokens(plan.prior->summary);
  }
  // Rebuilt after the merge, so the list names just the user messages of this record's range,
  // whatever was in it before.
  c.keep.clear();
  for (const auto& n : *range) {
    if (n.message && n.message->role == st::kRoleUser) c.keep.push_back(n.id);
  }
  // Runs after the merge so that live progress wins over merged state. Goal, completed and current
  // replace the old values only when they are not empty; errors and open tasks are replaced even
  // by empty lists, which clears entries that no longer hold.
  if (state.progress) {
    const st::TaskProgress& p = *state.progress;
    if (!p.goal.empty()) ctxm::SetObjective(c.state, p.goal);
    if (!p.completed.empty()) c.state.completed = p.completed;
    if (!p.current.empty()) c.state.current_state = {p.current};
    c.state.errors = p.problems;
    c.state.open_tasks = p.pending;
  }

  std::string mode_name = "deterministic_fallback";
  if (!to_summarise.empty() && mode != compactionMode::kMechanical) {
    auto summary = SummarizeCompaction(ctx, to_summarise, previous, progress, state, focus, budget,
                                       c.id.String());
    if (!summary) {
      // Cancellation is checked before the mode, so a cancelled lenient run returns the context's
      // error and not a degraded record.
      if (auto done = ctx.Err()) return *done;
      if (mode == compactionMode::kStrict) {
        return ctxm::NewCompactionError(std::string(ctxm::kCompactionStageSummarize),
                                        summary.error(), true);
      }
      logger.Warn("compaction_degraded", log::String("session_id", session.String()),
                  log::String("turn_id", state.turn_id.String()),
                  log::String("reason", "summarizer_error"),
                  log::String("error", summary.error().Message()));
    } else {
      // Usage is kept even when the text turns out empty, because the call may still have cost
      // tokens.
      c.usage = summary->usage;
      if (!summary->text.empty()) {
        c.state.narrative_summary = ctxm::TruncateKeepNewest(summary->text, kNarrativeLimit);
        mode_name = "llm";
      } else {
        logger.Warn("compaction_degraded", log::String("session_id", session.String()),
                    log::String("turn_id", state.turn_id.String()),
                    log::String("reason", "empty_summary"));
      }
    }
  }
  // A bounded run is marked "emergency" even when the model wrote its narrative.
  c.mode = bounded ? "emergency" : mode_name;
  // Must follow the last change to the state, or the summary text would lack the narrative or the
  // task progress.
  c.summary = ctxm::FormatCompactedState(c.state);
  c.token_after = ctxm::EstimateStringTokens(c.summary);
  // Done before the record leaves this method. The token estimate above was taken from the text
  // before redaction.
  RedactCompaction(c);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started)
                .count();
  logger.Info("compaction_completed", log::String("session_id", session.String()),
              log::String("turn_id", state.turn_id.String()), log::String("mode", c.mode),
              log::String("through", c.through.String()), log::Int("tokens_before", c.token_before),
              log::Int("tokens_after", c.token_after), log::Int("duration_ms", ms));
  return c;
}

// Sends the nodes as one prompt in a single user message and collects the streamed answer. An
// empty result without an error means that no model or provider was there or that no text came;
// errors are kept for cancelled or failed streams.
base::Result<ContextAdapter::Summary> ContextAdapter::SummarizeCompaction(
    const base::Context& ctx, const std::vector<st::Node>& nodes,
    std::string_view previous_summary, const rt::CompactionProgressFunc& progress,
    const st::SessionState& state, std::string_view focus, const st::ContextBudget& budget,
    std::string_view compaction_id) {
  Summary out;
  if (!state.model || !settings_.providers) return out;
  const st::Model& model = *state.model;
  auto provider = settings_.providers->Get(model.ref.provider_id);
  if (!provider) return out;
  const int64_t summary_budget = SummaryBudget(model, budget);
  int64_t input_tokens = 0;
  for (const auto& n : nodes) {
    // Adds a flat 4 per message: contents estimated at 100 and 50 give 158. The sum is only used
    // in progress reports.
    if (n.message) input_tokens += ctxm::EstimateInlineContents(n.message->content) + 4;
  }

  st::ModelRequest req;
  req.request_id = st::RequestID("req_" + std::string(compaction_id));
  req.cycle_id = state.cycle_id;
  req.session_id = state.session.id;
  req.model = model;
  req.protocol_id = model.protocol_id;
  req.system.push_back(st::NewTextContent(base::ToValidUtf8(ctxm::kCompactionSystemPrompt)));
  st::Message m;
  m.id = st::MessageID("msg_" + std::string(compaction_id));
  m.role = st::kRoleUser;
  // Stored history may hold broken byte sequences, so the built prompt is made valid UTF-8 before
  // it enters the request.
  m.content.push_back(st::NewTextContent(base::ToValidUtf8(
      ctxm::BuildCompactionSummarizationPrompt(nodes, previous_summary, focus))));
  m.created_at = base::Now();
  req.messages.push_back(std::move(m));
  req.max_tokens = summary_budget;
  req.reasoning_effort = st::kReasoningEffortOff;
  req.reasoning = st::ReasoningConfig{};

  auto stream = ORU_TRY(provider->Stream(ctx, req));
  // text grows with the deltas; final_text comes from the closing message and is used only if the
  // deltas gave nothing.
  std::string text, final_text;
  std::optional<st::Usage> usage;
  std::optional<base::Error> failure;
  std::optional<std::chrono::steady_clock::time_point> last_report;
  // The callback can only say whether to go on, so an error is carried out through failure. It
  // writes to this function's locals, which the code after Events reads.
  stream->Events([&](const st::ModelEvent& ev, const std::optional<base::Error>& err) {
    if (auto done = ctx.Err()) {
      failure = *done;
      return false;
    }
    if (err) {
      failure = *err;
      return false;
    }
    if (ev.type == st::kModelEventTextDelta) {
      text += ev.data.text;
      auto now = std::chrono::steady_clock::now();
      // The first delta reports at once because last_report is still empty. Deltas at 0, 90 and
      // 210 ms give reports at 0 and 210.
      if (progress && (!last_report || now - *last_report >= kProgressEvery)) {
        last_report = now;
        st::CompactionProgress p;
        p.stage = st::kCompactionSummarizing;
        int64_t written = ctxm::EstimateStringTokens(text);
        // A fraction and not a percentage: 400 of 1600 tokens gives 0.25, and text beyond the
        // budget stays at 1.0.
        p.percent = summary_budget > 0
                        ? std::min(1.0, double(written) / double(summary_budget))
                        : 0.0;
        p.token_before = input_tokens;
        p.summary_tokens = written;
        p.summary_budget = summary_budget;
        p.model = model.ref.model_id.String();
        progress(p);
      }
    } else if (ev.type == st::kModelEventUsage && ev.data.usage) {
      usage = ev.data.usage;
    } else if (ev.type == st::kModelEventComplete && ev.data.message) {
      if (ev.data.message->usage) usage = ev.data.message->usage;
      for (const auto& part : ev.data.message->content) {
        if (part.text) final_text += part.text->text;
      }
    }
    return true;
  });
  (void)stream->Close();
  // Checked after Close so that the stream is closed on both paths. Text received before the
  // failure is dropped.
  if (failure) return *failure;
  // A cost that came with the usage is kept; one is calculated only where it is missing.
  if (usage && !usage->cost) usage->cost = st::CalculateUsageCost(&*usage, &model);
  out.usage = std::move(usage);
  out.text = std::string(base::utf8::TrimSpace(text));
  if (out.text.empty()) out.text = std::string(base::utf8::TrimSpace(final_text));
  return out;
}

// Applies the configured redactor to the record in place; without a redactor the record stays as
// it is.
void ContextAdapter::RedactCompaction(st::Compaction& c) const {
  const auto& r = settings_.redactor;
  if (!r) return;
  auto scrub = [&](std::vector<std::string>& list) {
    for (auto& s : list) s = r->RedactString(s);
  };
  auto& s = c.state;
  scrub(s.objective);
  s.narrative_summary = r->RedactString(s.narrative_summary);
  // A text list added to the state later is not scrubbed until it is named here.
  for (auto* list : {&s.constraints, &s.decisions, &s.completed, &s.current_state,
                     &s.modified_files, &s.important_results, &s.open_tasks, &s.errors,
                     &s.important_ids}) {
    scrub(*list);
  }
  // The summary was formatted from the state before it was scrubbed, so it needs its own pass.
  c.summary = r->RedactString(c.summary);
}

}  // namespace oru::ports
