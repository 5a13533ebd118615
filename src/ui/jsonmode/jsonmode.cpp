#include "ui/jsonmode/jsonmode.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "foundation/log/panic.h"
#include "foundation/standard/approval.h"
#include "wire/piwire/coordinator.h"
#include "wire/piwire/mappers.h"
#include "wire/piwire/translator.h"

namespace oru::ui::jsonmode {
namespace {

namespace piwire = wire::piwire;

// The first of settled, interrupted and terminated decides the exit code.
class Outcome {
 public:
  void Set(int code) {
    std::lock_guard lk(mu_);
    if (code_) return;
    code_ = code;
    cv_.notify_all();
  }
  int Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return code_.has_value(); });
    return *code_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> code_;
};

standard::CommandID NewCommandID() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return standard::CommandID(fmt::format("cmd-{}", ns));
}

void Complain(piwire::Output& err, std::string_view text) { (void)err.WriteAll(text); }

// Nobody can answer a dialog here: a tool call is rejected and a question left unanswered, so
// a turn that waits for a person ends instead of holding the process forever.
void DeclineApproval(standard::CommandService& commands, const standard::SessionID& session,
                     const standard::ApprovalRequest& request, piwire::Output& err) {
  standard::ApprovalResponse response{.approval_id = request.id,
                                      .tool_call_id = request.tool_call_id,
                                      .arguments_hash = request.arguments_hash,
                                      .decision = standard::kApprovalReject,
                                      .resolved_at = base::Now(),
                                      .decided_by = "json_mode"};
  const bool question = request.action == standard::kApprovalActionAskUser;
  Complain(err, question ? fmt::format("Question {} left unanswered: JSON mode cannot ask\n",
                                       request.id.String())
                         : fmt::format("Approval {} rejected: JSON mode cannot ask\n",
                                       request.id.String()));
  standard::CommandEnvelope command{.id = NewCommandID(),
                                    .session_id = session,
                                    .turn_id = request.turn_id,
                                    .type = standard::kCommandApprove,
                                    .payload = base::RawJson::FromJson(response)};
  auto ack = commands.Execute(base::Context::Background(), command);
  if (!ack) Complain(err, fmt::format("Answer approval failed: {}\n", ack.error().Message()));
}

}  // namespace

int Run(const base::Context& ctx, App& app, const RunOptions& options, piwire::Output& out,
        piwire::Output& err) {
  piwire::LineWriter writer(out);

  auto session = app.CreateSession(ctx, options.title);
  if (!session) {
    Complain(err, fmt::format("Create session failed: {}\n", session.error().Message()));
    return kExitFailure;
  }
  if (auto bound = app.BindLaunchWorkspace(session->id); !bound) {
    Complain(err, fmt::format("Bind session to workspace failed: {}\n", bound.error().Message()));
    return kExitFailure;
  }
  piwire::SessionHeader header{.version = 3,
                               .id = session->id.String(),
                               .timestamp = piwire::FormatTimestamp(session->created_at),
                               .cwd = app.WorkingDirectory()};
  if (auto written = writer.Write(header); !written) {
    Complain(err, fmt::format("write session header: {}\n", written.error().Message()));
    return kExitFailure;
  }

  piwire::Coordinator coordinator(session->projection);
  if (auto projection = app.Queries().Projection(ctx, session->id);
      projection && projection->model) {
    coordinator.TrackModel(*projection->model);
  }

  Outcome outcome;
  standard::SessionID session_id = session->id;
  piwire::Translator translator(
      coordinator, [&writer](const piwire::Event& e) { (void)writer.Write(e); },
      piwire::TranslatorOptions{
          .settled = [&outcome] { outcome.Set(kExitOK); },
          .on_compaction = [&coordinator] { coordinator.SetCompactionReason("manual"); },
          .on_approval =
              [&app, &err, session_id](const standard::ApprovalRequest& request) {
                DeclineApproval(app.Commands(), session_id, request, err);
              },
      });

  auto [event_ctx, cancel_events] = base::WithCancel(base::Context::Background());
  struct Stop {
    base::Canceler cancel;
    ~Stop() { cancel(); }
  };
  auto events = app.Events().Subscribe(event_ctx, session->id, 0);
  if (!events) {
    cancel_events();
    Complain(err, fmt::format("Subscribe failed: {}\n", events.error().Message()));
    return kExitFailure;
  }
  std::jthread event_thread([&, channel = *events] {
    foundation::log::RunRecovered({}, "jsonmode.events", [&] {
      while (true) {
        auto env = channel->Receive(event_ctx);
        if (!env) return;
        translator.Handle(*env);
      }
    });
  });
  std::jthread signal_thread;
  if (options.terminate) {
    signal_thread = std::jthread([&, channel = options.terminate] {
      if (channel->Receive(event_ctx)) outcome.Set(kExitTerminated);
    });
  }
  // Declared after the threads, so the event context ends before they are joined.
  Stop stop{cancel_events};

  if (options.prompt.empty()) return kExitOK;

  standard::SubmitTurnPayload payload{.input = options.prompt};
  auto payload_json = base::DumpJson(nlohmann::json(payload));
  if (!payload_json) {
    Complain(err, payload_json.error().Message() + "\n");
    return kExitFailure;
  }
  standard::CommandEnvelope command{.id = NewCommandID(),
                                    .session_id = session->id,
                                    .type = standard::kCommandSubmitTurn,
                                    .payload = base::RawJson::Unchecked(*payload_json)};
  auto ack = app.Commands().Execute(ctx, command);
  if (!ack) {
    Complain(err, ack.error().Message() + "\n");
    return kExitFailure;
  }
  if (!ack->accepted) {
    std::string message =
        ack->error && !ack->error->message.empty() ? ack->error->message : "prompt rejected";
    Complain(err, message + "\n");
    return kExitFailure;
  }

  auto interrupted = ctx.OnCancel([&outcome] { outcome.Set(kExitInterrupted); });
  if (ctx.Done()) outcome.Set(kExitInterrupted);
  return outcome.Wait();
}

}  // namespace oru::ui::jsonmode
