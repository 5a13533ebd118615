#include "tools/ask/ask.h"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/time.h"
#include "base/utf8.h"
#include "tools/arguments.h"
#include "tools/function_tool.h"
#include "tools/read_errors.h"

namespace oru::tools::ask {

namespace {

using Ordered = nlohmann::ordered_json;

struct OptionArg {
  std::string label;
  std::string description;
  std::string preview;
  template <typename V>
  static void Fields(V& v, OptionArg& a) {
    v("label", a.label);
    v("description", a.description,
      {.description = sd::kAskOptionDescriptionDescription, .optional = true});
    v("preview", a.preview, {.description = sd::kAskOptionPreviewDescription, .optional = true});
  }
};

struct QuestionArg {
  std::string id;
  std::string question;
  std::string header;
  std::vector<OptionArg> options;
  std::optional<bool> multi_select;
  std::optional<bool> multi_select_camel;
  template <typename V>
  static void Fields(V& v, QuestionArg& a) {
    v("id", a.id);
    v("question", a.question);
    v("header", a.header, {.description = "Heading", .optional = true});
    v("options", a.options, {.description = sd::kAskOptionsDescription, .optional = true});
    v("multi_select", a.multi_select, {.description = sd::kAskMultiSelectDescription});
    v("multiSelect", a.multi_select_camel, {.description = sd::kAskMultiSelectDescription});
  }
};

struct Args {
  std::vector<QuestionArg> questions;
  int64_t timeout = 0;
  std::string question_id;
  template <typename V>
  static void Fields(V& v, Args& a) {
    v("questions", a.questions,
      {.description = "Questions to ask (id, question, header, options)", .optional = true});
    v("timeout", a.timeout,
      {.description = "Seconds to wait. Omit it to wait until the user answers", .optional = true});
    v("question_id", a.question_id,
      {.description = "Status of one earlier question by its durable id. When you use this, omit "
                      "questions",
       .optional = true});
  }
};

std::vector<sd::AskQuestion> ToQuestions(const std::vector<QuestionArg>& in) {
  std::vector<sd::AskQuestion> out;
  for (const auto& q : in) {
    sd::AskQuestion aq{.id = q.id, .question = q.question, .header = q.header};
    for (const auto& o : q.options) {
      aq.options.push_back({.label = o.label, .description = o.description, .preview = o.preview});
    }
    aq.multi_select = q.multi_select.value_or(false) || q.multi_select_camel.value_or(false);
    out.push_back(std::move(aq));
  }
  return out;
}

Ordered AnswerJson(const sd::AskAnswer& a) {
  Ordered j{{"id", a.id}};
  if (!a.selected.empty()) j["selected"] = a.selected;
  if (!a.custom.empty()) j["custom"] = a.custom;
  if (!a.annotations.empty()) {
    Ordered notes = Ordered::object();
    for (const auto& [key, n] : a.annotations) {
      Ordered one = Ordered::object();
      if (!n.preview.empty()) one["preview"] = n.preview;
      if (!n.notes.empty()) one["notes"] = n.notes;
      notes[key] = std::move(one);
    }
    j["annotations"] = std::move(notes);
  }
  return j;
}

Ordered AnswersJson(const std::vector<sd::AskAnswer>& answers) {
  Ordered list = Ordered::array();
  for (const auto& a : answers) list.push_back(AnswerJson(a));
  return list;
}

Ordered QuestionJson(const sd::AskQuestion& q) {
  Ordered j{{"id", q.id}, {"question", q.question}};
  if (!q.header.empty()) j["header"] = q.header;
  if (!q.options.empty()) {
    Ordered opts = Ordered::array();
    for (const auto& o : q.options) {
      Ordered one{{"label", o.label}};
      if (!o.description.empty()) one["description"] = o.description;
      if (!o.preview.empty()) one["preview"] = o.preview;
      opts.push_back(std::move(one));
    }
    j["options"] = std::move(opts);
  }
  if (q.multi_select) j["multi_select"] = true;
  return j;
}

readkit::Result JsonResult(const Ordered& j) {
  readkit::Result r;
  r.source = "ask";
  r.kind = "text";
  r.mime_type = "application/json";
  r.content = {sd::NewTextContent(
      base::ToValidUtf8(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)))};
  r.eof = true;
  return r;
}

std::string Note(const AskQuestionStatus& s) {
  if (s.pending) {
    if (s.answerable) {
      return fmt::format(
          "still pending; AskUserQuestion({{question_id: \"{}\"}}) for the reply "
          "when it arrives",
          s.id);
    }
    return "no longer answerable: another prompt replaced this one, so no reply can arrive";
  }
  if (!s.answers.empty()) return "answered; this question can no longer be answered";
  return "resolved without an answer; this question can no longer be answered";
}

Ordered StatusView(const AskQuestionStatus& s, std::string_view note) {
  Ordered j{{"id", s.id}, {"pending", s.pending}, {"answerable", s.answerable}};
  if (s.created_at != base::ZeroTime()) j["created_at"] = base::FormatRFC3339(s.created_at);
  if (!s.questions.empty()) {
    Ordered qs = Ordered::array();
    for (const auto& q : s.questions) qs.push_back(QuestionJson(q));
    j["questions"] = std::move(qs);
  }
  if (!s.answers.empty()) j["answers"] = AnswersJson(s.answers);
  if (!note.empty()) j["note"] = note;
  return j;
}

}  // namespace

base::Result<void> Validate(const std::vector<sd::AskQuestion>& questions, int64_t timeout,
                            std::string_view question_id) {
  const auto& invalid = ErrInvalidReadArguments();
  if (questions.empty()) {
    if (timeout != 0) {
      return base::Errorf(
          "{}: timeout applies to a question, not to a status read; ask with questions, or pass "
          "question_id for one question's status",
          invalid);
    }
    return base::Ok();
  }
  if (!base::ascii::TrimSpace(question_id).empty()) {
    return base::Errorf("{}: send questions or question_id, not both", invalid);
  }
  if (timeout < -1) {
    return base::Errorf(
        "{}: timeout must be -1 (wait indefinitely), 0 (wait) or a positive number of seconds",
        invalid);
  }
  std::set<std::string> ids;
  for (size_t i = 0; i < questions.size(); ++i) {
    const auto& q = questions[i];
    const std::string id = std::string(base::ascii::TrimSpace(q.id));
    if (id.empty()) return base::Errorf("{}: question {} has no id", invalid, i + 1);
    if (!ids.insert(id).second) {
      return base::Errorf("{}: duplicate question id {}", invalid, base::Quote(id));
    }
    if (base::ascii::TrimSpace(q.question).empty()) {
      return base::Errorf("{}: question {} has no text", invalid, base::Quote(id));
    }
    std::set<std::string> labels;
    for (const auto& o : q.options) {
      const std::string label = std::string(base::ascii::TrimSpace(o.label));
      if (label.empty()) {
        return base::Errorf("{}: question {} has an option without a label", invalid,
                            base::Quote(id));
      }
      if (!labels.insert(label).second) {
        return base::Errorf("{}: question {} has duplicate option {}", invalid, base::Quote(id),
                            base::Quote(label));
      }
    }
  }
  return base::Ok();
}

base::Duration WaitDuration(int64_t timeout) {
  return timeout > 0 ? base::SaturatingSeconds(timeout) : base::Duration{0};
}

base::Result<readkit::Result> Core::Execute(const base::Context& ctx,
                                            const std::vector<sd::AskQuestion>& questions,
                                            int64_t timeout, std::string_view question_id,
                                            const readkit::Call& call) const {
  if (!asker_) {
    return base::Errorf("{}: asking the user is unavailable in this deployment",
                        ErrResourceForbidden());
  }
  std::string_view id = base::ascii::TrimSpace(question_id);
  while (!id.empty() && id.front() == '/') id.remove_prefix(1);
  while (!id.empty() && id.back() == '/') id.remove_suffix(1);
  if (questions.empty()) return status(ctx, id, call);
  return ask(ctx, questions, timeout, call);
}

base::Result<readkit::Result> Core::ask(const base::Context& ctx,
                                        const std::vector<sd::AskQuestion>& questions,
                                        int64_t timeout, const readkit::Call& call) const {
  AskRequest req;
  req.session_id = call.session_id;
  req.turn_id = call.turn_id;
  req.execution_id = call.execution_id;
  req.tool_call_id = call.tool_call_id;
  req.tool_name = std::string(kToolName);
  req.arguments = call.arguments;
  req.questions = questions;
  req.wait = WaitDuration(timeout);
  auto got = ORU_TRY(asker_->Ask(ctx, req));
  if (got.pending) {
    if (got.question_id.empty()) {
      return base::Error::New("the question is pending but the asker did not report its id");
    }
    Ordered ids = Ordered::array();
    for (const auto& q : questions) ids.push_back(q.id);
    return JsonResult(Ordered{
        {"pending", true},
        {"question_id", got.question_id},
        {"call_id", call.tool_call_id},
        {"questions", std::move(ids)},
        {"message",
         fmt::format("No answer arrived before the timeout. This is pending, not a skipped "
                     "answer. Continue useful independent work; the user can still answer, and "
                     "AskUserQuestion({{question_id: \"{}\"}}) will return their reply. Do not "
                     "treat this as permission.",
                     got.question_id)}});
  }
  if (got.answers.empty()) return base::Error::New("the question was resolved without an answer");
  return JsonResult(Ordered{{"answers", AnswersJson(got.answers)}});
}

base::Result<readkit::Result> Core::status(const base::Context& ctx, std::string_view question_id,
                                           const readkit::Call& call) const {
  auto list = ORU_TRY(asker_->QuestionStatus(ctx, call.session_id, question_id));
  if (question_id.empty()) {
    Ordered views = Ordered::array();
    for (const auto& s : list) views.push_back(StatusView(s, Note(s)));
    const bool none = views.empty();
    return JsonResult(Ordered{
        {"questions", std::move(views)},
        {"message", none ? "No questions have been asked in this session."
                         : "Questions asked in this session, newest first. Only a question "
                           "marked answerable can be answered now; pass question_id for one "
                           "question's reply."}});
  }
  if (list.size() != 1) {
    return base::Errorf("question {} has {} status entries, want one", question_id, list.size());
  }
  const auto& s = list.front();
  const std::string note = Note(s);
  const std::string message =
      s.pending && s.answerable
          ? "still pending: the user has not answered yet, and the question remains open"
          : note;
  return JsonResult(Ordered{{"question", StatusView(s, note)}, {"message", message}});
}

sd::ToolDefinition Tool::Definition() const {
  FunctionMeta m;
  m.id = sd::ToolID(std::string(kToolName));
  m.name = std::string(kToolName);
  m.description =
      "Asks the user one or more multiple-choice questions and pauses until the user answers. "
      "Use it to clarify requirements or choose between approaches. Put a recommended option "
      "first, with (Recommended) in its label. Users can always type a custom answer. Pass "
      "question_id instead of questions to check the result of an earlier question. Omit both to "
      "list pending questions.";
  m.effect = sd::kToolEffectReadOnly;
  m.effects = sd::ToolEffectRead;
  m.idempotency = sd::kToolIdempotencyUnknown;
  m.risk = sd::kRiskLow;
  m.concurrency = sd::kConcurrencyExclusive;
  sd::ToolDefinition def = function_detail::Definition(m, GenerateSchemaJSON<Args>());
  def.defer = true;
  def.timeout_ms = 600000;
  return def;
}

base::Result<sd::ToolResult> Tool::Execute(const base::Context& ctx,
                                           const sd::ToolRequest& request) {
  const auto start = readkit::Clock::now();
  auto read = [&]() -> base::Result<readkit::Result> {
    auto args = ORU_TRY(DecodeReadArguments<Args>(request.arguments.Bytes(), {"uri", "path"}));
    auto questions = ToQuestions(args.questions);
    ORU_TRY(Validate(questions, args.timeout, args.question_id));
    const auto call = readkit::CallFor(ctx, tctx_, request);
    return Core(asker_).Execute(ctx, questions, args.timeout, args.question_id, call);
  }();
  if (!read) return readkit::Failure(start, read.error(), request);
  return readkit::Complete(ctx, tctx_, request, start, *read, true, "");
}

std::shared_ptr<sd::Tool> NewTool(const ToolContext& tctx) {
  if (!tctx.ask) return nullptr;
  return std::make_shared<Tool>(tctx, tctx.ask);
}

}  // namespace oru::tools::ask
