#include "ports/ask_ports.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/clock.h"
#include "base/json.h"
#include "foundation/standard/envelope.h"

namespace oru::ports {

namespace {

constexpr size_t kStatusLimit = 10;
constexpr auto kWithdrawTimeout = std::chrono::seconds(5);

std::string EventName(st::EventKind kind) { return std::string(st::EventTypeName(kind)); }

template <typename T>
std::optional<T> Decode(const base::RawJson& payload) {
  try {
    return nlohmann::json::parse(payload.Bytes()).get<T>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string DescribeQuestions(const std::vector<st::AskQuestion>& questions) {
  if (questions.empty()) return "";
  const auto& first = questions.front();
  std::string question(base::ascii::TrimSpace(first.question));
  std::string_view header = base::ascii::TrimSpace(first.header);
  std::string text = header.empty() ? question : std::string(header) + ": " + question;
  if (questions.size() > 1) text += " (+" + std::to_string(questions.size() - 1) + " more)";
  return text;
}

void AskPorts::Forget(const st::SessionID& session) { gates_.Forget(session); }

base::Result<void> AskPorts::openPrompt(const base::Context& ctx, const st::SessionID& session) {
  auto proj = ORU_TRY(sessions_->Projection(ctx, session));
  if (!proj.approval) return base::Ok();
  const std::string id = proj.approval->id.String();
  if (proj.approval->action == "ask_user") {
    return std::unexpected(base::Errorf(
        "a question is already pending in this session: {}; answer it, or poll it with "
        "AskUserQuestion({{question_id: \"{}\"}}), before asking another",
        id, id));
  }
  return std::unexpected(base::Errorf(
      "a prompt is already pending in this session: {}; answer it before asking a question", id));
}

void AskPorts::expirePrompt(const st::ApprovalRequest& request) {
  st::ApprovalResponse resp;
  resp.approval_id = request.id;
  resp.tool_call_id = request.tool_call_id;
  resp.arguments_hash = request.arguments_hash;
  resp.decision = st::kApprovalReject;
  resp.scope = st::kApprovalScopeOnce;
  resp.resolved_at = base::RealClock().Now();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kWithdrawTimeout);
  // Best effort: the caller has gone away already.
  (void)sessions_->AppendDurable(ctx, request.session_id, request.turn_id, {}, {},
                                 st::EventType(EventName(st::EventKind::kApprovalResolved)),
                                 base::WriteJson(nlohmann::json(resp)));
  cancel();
}

base::Result<tools::AskResult> AskPorts::Ask(const base::Context& ctx,
                                             const tools::AskRequest& request) {
  if (!sessions_) {
    return std::unexpected(
        base::Error::New("asking the user is unavailable: this deployment has no session channel"));
  }
  if (request.questions.empty()) {
    return std::unexpected(base::Error::New("asking the user needs at least one question"));
  }
  {
    auto handle = ORU_TRY(sessions_->getHandle(base::Context::Background(), request.session_id));
    if (!handle->State().session.parent_session.empty()) {
      return std::unexpected(base::Error::New(
          "a delegated subagent cannot ask the user; report the open question in your final "
          "result"));
    }
  }

  auto gate = ORU_TRY(gates_.Acquire(ctx, request.session_id));

  ORU_TRY(openPrompt(ctx, request.session_id));

  st::ApprovalRequest req;
  req.id = st::ApprovalID("ask-" + request.execution_id.String());
  req.session_id = request.session_id;
  req.turn_id = request.turn_id;
  req.execution_id = request.execution_id;
  req.tool_call_id = request.tool_call_id;
  req.tool_name = request.tool_name;
  req.action = "ask_user";
  req.description = DescribeQuestions(request.questions);
  req.risk = st::kRiskLow;
  req.arguments = request.arguments;
  req.arguments_hash = st::CanonicalArgumentsHash(request.arguments.Bytes());
  req.questions = request.questions;
  req.allowed_scopes = {st::kApprovalScopeOnce};
  req.created_at = base::RealClock().Now();
  std::string payload;
  try {
    // WriteJson keeps the arguments' raw bytes, which plain dump() would write as a binary.
    payload = base::WriteJson(nlohmann::json(req));
  } catch (const std::exception& e) {
    return std::unexpected(base::Errorf("encode question: {}", e.what()));
  }

  base::Context wait_ctx = ctx;
  base::Canceler stop_wait;
  const bool own_limit = request.wait.count() > 0;
  if (own_limit) std::tie(wait_ctx, stop_wait) = base::WithTimeout(ctx, request.wait);
  struct StopWait {
    base::Canceler& c;
    bool armed;
    ~StopWait() {
      if (armed) c();
    }
  } stop_guard{stop_wait, own_limit};
  // Only our own limit ran out: the caller is still there.
  auto wait_expired = [&] { return own_limit && wait_ctx.Done() && !ctx.Done(); };
  auto pending = [&] {
    return tools::AskResult{.answers = {}, .pending = true, .question_id = req.id.String()};
  };

  auto appended = ORU_TRY(sessions_->AppendDurable(
      ctx, request.session_id, request.turn_id, {}, {},
      st::EventType(EventName(st::EventKind::kApprovalRequested)), std::move(payload)));

  auto feed = sessions_->SubscribeDurable(
      wait_ctx, st::EventCursor{.session_id = request.session_id, .after_seq = appended.seq});
  if (!feed) {
    if (wait_expired()) return pending();
    expirePrompt(req);
    if (wait_ctx.Done()) return std::unexpected(CauseOf(wait_ctx));
    return std::unexpected(feed.error());
  }
  const std::string resolved = EventName(st::EventKind::kApprovalResolved);
  for (;;) {
    auto ev = (*feed)->Receive(wait_ctx);
    if (!ev) {
      if (wait_ctx.Done()) {
        if (wait_expired()) return pending();
        expirePrompt(req);
        return std::unexpected(CauseOf(ctx.Done() ? ctx : wait_ctx));
      }
      return std::unexpected(
          base::Error::New("the question channel closed before an answer arrived"));
    }
    if (ev->type.String() != resolved) continue;
    auto resp = Decode<st::ApprovalResponse>(ev->payload);
    if (!resp || resp->approval_id != req.id) continue;
    if (!resp->tool_call_id.empty() && resp->tool_call_id != req.tool_call_id) continue;
    if (!resp->arguments_hash.empty() && resp->arguments_hash != req.arguments_hash) continue;
    if (resp->decision == st::kApprovalReject) {
      return std::unexpected(base::Error::New("the user dismissed the question without answering"));
    }
    return tools::AskResult{
        .answers = std::move(resp->answers), .pending = false, .question_id = {}};
  }
}

base::Result<std::vector<tools::AskQuestionStatus>> AskPorts::QuestionStatus(
    const base::Context& ctx, const st::SessionID& session, std::string_view question_id) {
  if (!sessions_ || !sessions_->manager()) {
    return std::unexpected(base::Error::New(
        "reading questions is unavailable: this deployment has no session channel"));
  }
  if (session.Empty())
    return std::unexpected(base::Error::New("reading questions needs a session"));

  std::vector<tools::AskQuestionStatus> list;
  std::map<std::string, size_t> index;
  std::string open_prompt;
  const std::string requested = EventName(st::EventKind::kApprovalRequested);
  const std::string resolved = EventName(st::EventKind::kApprovalResolved);
  ORU_TRY(sessions_->manager()->VisitEventsAfterByType(
      ctx, session, 0, {st::EventType(requested), st::EventType(resolved)},
      [&](const st::EventEnvelope& ev) -> base::Result<void> {
        if (ev.type.String() == requested) {
          auto req = Decode<st::ApprovalRequest>(ev.payload);
          if (!req || req->id.Empty()) return base::Ok();
          open_prompt = req->id.String();
          if (req->action != "ask_user") return base::Ok();
          tools::AskQuestionStatus status{.id = req->id.String(),
                                          .pending = true,
                                          .answerable = false,
                                          .questions = req->questions,
                                          .answers = {},
                                          .created_at = req->created_at};
          if (auto it = index.find(status.id); it != index.end()) {
            list[it->second] = std::move(status);
          } else {
            index[status.id] = list.size();
            list.push_back(std::move(status));
          }
        } else {
          open_prompt.clear();
          auto resp = Decode<st::ApprovalResponse>(ev.payload);
          if (!resp) return base::Ok();
          if (auto it = index.find(resp->approval_id.String()); it != index.end()) {
            list[it->second].pending = false;
            list[it->second].answers = resp->answers;
          }
        }
        return base::Ok();
      }));
  for (auto& s : list) s.answerable = s.pending && s.id == open_prompt;

  if (question_id.empty()) {
    std::reverse(list.begin(), list.end());
    if (list.size() > kStatusLimit) list.resize(kStatusLimit);
    return list;
  }
  if (auto it = index.find(std::string(question_id)); it != index.end()) {
    return std::vector<tools::AskQuestionStatus>{list[it->second]};
  }
  return std::unexpected(base::Errorf(
      "no question {} in this session; call AskUserQuestion with no questions for the questions "
      "that were asked",
      question_id));
}

}  // namespace oru::ports
