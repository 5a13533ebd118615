// The front ends of the headless start modes: one prompt (--run), RPC mode and JSON mode.
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/rpc_accessors.h"
#include "base/signal.h"
#include "cmd/start/internal/headless.h"
#include "cmd/start/start.h"
#include "foundation/standard/commands.h"

namespace oru::cmd::start {

namespace {

// The id is the wall clock in nanoseconds since the epoch: one second after it gives
// "cmd-1000000000".
standard::CommandID newCommandID() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return standard::CommandID(fmt::format("cmd-{}", ns));
}

// The code travels inside the error, where executeRuntimeMode looks for it. With a cause, the
// cause stays the error and the code is attached to it; without one, the error is the code alone.
base::Error withExitCode(int code, std::optional<base::Error> cause) {
  if (!cause) return cli::NewExitCodeError(code);
  return cause->WithPayload(cli::ExitCodeError{code});
}

}  // namespace

// Opens or creates a session, subscribes to its events, submits the prompt as a turn and waits for
// that turn to end or for ctx to be cancelled. A turn that completes gives Ok; other endings come
// back as an error carrying an exit code, and setup failures as plain errors with a message.
base::Result<void> App::RunWithIO(const base::Context& ctx, std::ostream* out, std::ostream* err,
                                  const RunRequest& request) {
  if (out == nullptr) out = &std::cout;
  if (err == nullptr) err = &std::cerr;
  app::App& a = *app_;
  if (!a.Sessions || !a.Runtime) return base::Error::New("the application has no agent runtime");

  // Checked before a session is created, so a missing model leaves no empty session behind. A run
  // that names an existing session skips the check.
  if (request.SessionID.empty() && a.ConfigSnapshot().default_model.model_id.String().empty()) {
    return base::Error::New(
        "no model is configured: run `oru` and choose one with /model, pass --model "
        "provider/model, or set default_model in ~/.oru/config.yaml");
  }

  store::session::HandlePtr handle;
  uint64_t after = 0;
  if (!request.SessionID.empty()) {
    auto opened = a.Sessions->OpenSessionContext(ctx, standard::SessionID(request.SessionID));
    if (!opened) return base::Errorf("open session failed: {}", opened.error());
    handle = *opened;
    // Starting from the last sequence number keeps the events of earlier turns out of this run.
    after = handle->State().last_seq;
  } else {
    auto created = a.Sessions->CreateSession(ctx, "Oru headless");
    if (!created) return base::Errorf("create session failed: {}", created.error());
    handle = *created;
    if (auto bound = a.BindLaunchWorkspace(handle->ID()); !bound) {
      return base::Errorf("bind session to workspace: {}", bound.error());
    }
  }
  const standard::SessionID session = handle->ID();

  auto stop_plugins = startPlugins(ctx, session);
  struct Stop {
    std::function<void()> fn;
    // The guard runs on each return from here on. Being declared before the subscription and the
    // consumer, it is destroyed after them, so the stop function runs last of the three.
    ~Stop() { fn(); }
  } stop{stop_plugins};

  ORU_TRY(selectSessionBranch(ctx, handle.get(), request.Branch));
  // Read again because selecting a branch may have switched or created one since the session was
  // opened.
  if (!request.Branch.empty()) after = handle->State().last_seq;

  auto [sub_ctx, cancel_sub] = base::WithCancel(ctx);
  struct Cancel {
    base::Canceler fn;
    ~Cancel() { fn(); }
  } cancel{cancel_sub};
  // Subscribing comes before the command is executed; the other way round, the turn's first events
  // could pass before anyone listens.
  auto events = a.Runtime->Events().Subscribe(sub_ctx, session, after);
  if (!events) return base::Errorf("subscribe failed: {}", events.error());

  nlohmann::json payload = standard::SubmitTurnPayload{.input = request.Prompt};
  auto payload_text = base::DumpJson(payload);
  if (!payload_text) return base::Errorf("command execution failed: {}", payload_text.error());
  standard::CommandEnvelope command{.id = newCommandID(),
                                    .session_id = session,
                                    .type = standard::kCommandSubmitTurn,
                                    .payload = base::RawJson::Unchecked(*payload_text)};
  auto ack = a.Runtime->Commands().Execute(ctx, command);
  if (!ack) return base::Errorf("command execution failed: {}", ack.error());
  if (!ack->accepted) {
    if (ack->error && !ack->error->message.empty()) {
      return base::Errorf("command rejected: {}", ack->error->message);
    }
    return base::Error::New("command rejected");
  }
  // The consumer filters by turn id, so without one it could not tell which events belong to this
  // run.
  if (ack->turn_id.String().empty()) {
    return base::Error::New("command accepted but no turn_id returned");
  }

  // One slot: the consumer never blocks on handing over its outcome.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<turnEventResult> value;
  } slot;
  // The channel and the turn id are copied into the thread, while slot, out, err and request are
  // used by reference. slot is declared earlier, so the jthread joins before slot is destroyed.
  std::jthread consumer([&, channel = *events, turn = ack->turn_id] {
    turnEventResult r = consumeTurnEvents(*channel, turn, *out, *err, request.IsJSON);
    std::lock_guard lk(slot.mu);
    slot.value = std::move(r);
    slot.cv.notify_all();
  });
  {
    // Taking the mutex before notifying keeps the wake-up from falling between the waiter's test
    // of the predicate and its sleep, where it would be lost.
    auto woken = ctx.OnCancel([&slot] {
      std::lock_guard lk(slot.mu);
      slot.cv.notify_all();
    });
    std::unique_lock lk(slot.mu);
    slot.cv.wait(lk, [&] { return slot.value.has_value() || ctx.Done(); });
    // The subscription ends with the run's context, so a signal also ends the stream: the
    // signal decides then.
    if (slot.value && !ctx.Done()) {
      if (slot.value->err) return *slot.value->err;
      if (slot.value->code != 0) return withExitCode(slot.value->code, std::nullopt);
      return base::Ok();
    }
  }
  // Stopped by a signal: the consumer stops writing before the application closes.
  cancel_sub();
  // The join returns only after consumeTurnEvents does, that is, after an end event or the closing
  // of the stream.
  consumer.join();
  return withExitCode(cli::exitCodeForContext(ctx), ctx.Cause());
}

// The server works on rpc_app by reference, so rpc_app is declared first and outlives it. A
// non-zero code from Run becomes an error that carries it.
base::Result<void> App::StartRPC(const base::Context& ctx, const std::string& title, int input_fd,
                                 wire::piwire::Output& out) {
  auto rpc_app = app::NewRPCApp(app_);
  wire::rpc::Server server(*rpc_app, wire::rpc::Options{.session_title = title});
  int code = server.Run(ctx, input_fd, out);
  if (code != 0) return cli::NewExitCodeError(code);
  return base::Ok();
}

base::Result<void> App::StartJSON(const base::Context& ctx, const std::string& prompt,
                                  const std::string& title, wire::piwire::Output& out,
                                  wire::piwire::Output& err) {
  auto json_app = app::NewJSONApp(app_);
  int code = ui::jsonmode::Run(
      ctx, *json_app, ui::jsonmode::RunOptions{.prompt = prompt, .title = title}, out, err);
  // The root context ends with the first interrupt or termination signal; a termination gives
  // its own code.
  if (code == ui::jsonmode::kExitInterrupted) {
    if (auto cause = ctx.Cause()) {
      if (const auto* sig = cause->As<base::SignalError>();
          sig && base::IsTerminationSignal(sig->signal)) {
        code = ui::jsonmode::kExitTerminated;
      }
    }
  }
  if (code != 0) return cli::NewExitCodeError(code);
  return base::Ok();
}

}  // namespace oru::cmd::start
