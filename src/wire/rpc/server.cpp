#include "wire/rpc/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>

#include "base/crypto.h"
#include "foundation/log/panic.h"

namespace oru::wire::rpc {
namespace {

constexpr size_t kInputBuffer = 65536;
constexpr auto kWorkerGrace = std::chrono::seconds(2);
constexpr auto kFlushGrace = std::chrono::seconds(5);

piwire::Response ParseFailure(std::string_view why) {
  return piwire::ErrorResponse(std::nullopt, "parse",
                               "Failed to parse command: " + std::string(why));
}

}  // namespace

const std::vector<std::string_view>& CommandNames() {
  static const std::vector<std::string_view> names = {"prompt",
                                                      "steer",
                                                      "follow_up",
                                                      "abort",
                                                      "abort_retry",
                                                      "clear_queue",
                                                      "set_steering_mode",
                                                      "set_follow_up_mode",
                                                      "bash",
                                                      "abort_bash",
                                                      "get_state",
                                                      "set_model",
                                                      "cycle_model",
                                                      "get_available_models",
                                                      "set_thinking_level",
                                                      "cycle_thinking_level",
                                                      "get_available_thinking_levels",
                                                      "compact",
                                                      "set_auto_compaction",
                                                      "set_auto_retry",
                                                      "get_commands",
                                                      "new_session",
                                                      "get_session_stats",
                                                      "export_html",
                                                      "switch_session",
                                                      "fork",
                                                      "clone",
                                                      "get_fork_messages",
                                                      "get_entries",
                                                      "get_tree",
                                                      "get_last_assistant_text",
                                                      "set_session_name",
                                                      "get_messages"};
  return names;
}

LineClass ClassifyLine(std::string_view line) {
  LineClass c;
  auto parsed = base::ParseJsonStrict(line);
  if (!parsed) {
    c.answer = ParseFailure(parsed.error().Message());
    return c;
  }
  if (parsed->is_null()) {
    c.answer = ParseFailure("not an object");
    return c;
  }
  if (!parsed->is_object()) {
    c.answer = piwire::ErrorResponse(std::nullopt, "undefined", "Unknown command: undefined");
    return c;
  }
  const auto& obj = *parsed;
  auto type_it = obj.find("type");
  if (type_it != obj.end() && type_it->is_string() &&
      type_it->get_ref<const std::string&>() == "extension_ui_response") {
    c.kind = LineClass::kDialogAnswer;
    c.dialog = obj;
    return c;
  }
  auto id_it = obj.find("id");
  const bool bad_id = id_it != obj.end() && !id_it->is_null() && !id_it->is_string();
  const bool bad_type = type_it != obj.end() && !type_it->is_null() && !type_it->is_string();
  if (bad_id || bad_type) {
    c.answer = ParseFailure("not an object");
    return c;
  }
  auto raw = base::DumpJson(obj);
  c.command.raw = raw ? std::move(*raw) : "{}";
  if (id_it != obj.end() && id_it->is_string()) c.command.id = id_it->get<std::string>();
  if (type_it != obj.end() && type_it->is_string()) c.command.type = type_it->get<std::string>();
  c.kind = c.command.type == "bash" ? LineClass::kBash : LineClass::kQueue;
  return c;
}

Server::Server(App& app, Options opts) : app_(app), opts_(std::move(opts)) {}

Server::~Server() {
  approvals_.second();
  {
    std::lock_guard lk(approvals_mu_);
    approval_threads_.clear();
  }
  if (pump_stop_) (*pump_stop_)();
  if (stop_intake_) (*stop_intake_)();
  cmd_seq_.Close();
  out_ch_.Close();
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    (void)::write(wake_fd_, &one, sizeof one);
  }
  reader_ = {};
  signal_watch_ = {};
  worker_ = {};
  writer_ = {};
  {
    std::lock_guard lk(bash_mu_);
    bash_threads_.clear();
  }
  pumps_.clear();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Server::EmitLine(std::string line) {
  line.push_back('\n');
  // After shut-down the queue is closed and the line is dropped.
  (void)out_ch_.Send(std::move(line));
}

void Server::RunWriter(piwire::Output& out) {
  foundation::log::RunRecovered({}, "rpc.writer", [&] {
    while (auto line = out_ch_.Receive()) {
      // A failed write loses that one line only.
      (void)out.WriteAll(*line);
    }
  });
  std::lock_guard lk(writer_mu_);
  writer_done_ = true;
  writer_cv_.notify_all();
}

void Server::RunWorker() {
  foundation::log::RunRecovered({}, "rpc.command_worker", [&] {
    while (auto job = cmd_seq_.Receive()) {
      if (auto response = Dispatch(job->ctx, job->cmd)) Emit(*response);
    }
  });
  std::lock_guard lk(worker_mu_);
  worker_done_ = true;
  worker_cv_.notify_all();
}

void Server::EndReading() {
  std::lock_guard lk(loop_mu_);
  input_ended_ = true;
  loop_cv_.notify_all();
}

void Server::ReadInput(const base::Context& root, const base::Context& ctx, int fd) {
  foundation::log::RunRecovered({}, "rpc.stdin_reader", [&] {
    std::string pending;
    std::vector<char> buf(kInputBuffer);
    auto take = [&](std::string line) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Lines are classified here, one after the other, so commands reach the queue in the
      // order they were sent.
      LineClass c = ClassifyLine(line);
      switch (c.kind) {
        case LineClass::kAnswer: Emit(c.answer); return true;
        case LineClass::kDialogAnswer:
          // Answers go straight to their dialog, never through the queue; a malformed one or
          // one for no open dialog is dropped ("rpc extension_ui_response rejected").
          if (auto answer = ParseExtensionUIResponse(c.dialog)) (void)ui_.Deliver(*answer);
          return true;
        case LineClass::kBash: {
          std::lock_guard lk(bash_mu_);
          bash_threads_.emplace_back([this, root, cmd = std::move(c.command)] {
            foundation::log::RunRecovered({}, "rpc.dispatch.bash", [&] {
              if (auto response = Dispatch(root, cmd)) Emit(*response);
            });
          });
          return true;
        }
        case LineClass::kQueue:
          return cmd_seq_.Send(ctx, Job{root, std::move(c.command)}).has_value();
      }
      return true;
    };
    while (!ctx.Done()) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;
      ssize_t got = ::read(fd, buf.data(), buf.size());
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        break;  // a read error ends the input; text read before it is dropped
      }
      if (got == 0) {
        if (!pending.empty()) take(std::move(pending));
        break;
      }
      pending.append(buf.data(), static_cast<size_t>(got));
      size_t start = 0;
      bool stop = false;
      for (size_t nl; !stop && (nl = pending.find('\n', start)) != std::string::npos;
           start = nl + 1) {
        stop = !take(pending.substr(start, nl - start));
      }
      pending.erase(0, start);
      if (stop) break;
    }
  });
  EndReading();
}

int Server::Run(const base::Context& ctx, int input_fd, piwire::Output& out,
                std::shared_ptr<base::Channel<int>> terminate) {
  bash_ = std::make_unique<BashRunner>(
      BashEnvironment{
          .sandbox = app_.Sandbox(),
          .working_directory = [this] { return app_.WorkingDirectory(); },
          .timeout = [this] { return app_.BashTimeout(); },
          .policy_for_path =
              [this](const std::string& dir) { return app_.WorkspacePolicyForPath(dir); }},
      [this](const piwire::Event& e) { Emit(e); });
  writer_ = std::jthread([this, &out] { RunWriter(out); });

  if (!NewSessionWithParent(ctx, opts_.session_title, "")) {
    // "rpc bootstrap failed": the server writes nothing to standard error.
    out_ch_.Close();
    writer_ = {};
    return 1;
  }

  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  auto [intake_ctx, stop_intake] = base::WithCancel(ctx);
  stop_intake_ = stop_intake;
  worker_ = std::jthread([this] { RunWorker(); });
  reader_ = std::jthread(
      [this, input_fd, root = ctx, ictx = intake_ctx] { ReadInput(root, ictx, input_fd); });

  auto [watch_ctx, stop_watch] = base::WithCancel(base::Context::Background());
  auto set_stop = [this](int code) {
    std::lock_guard lk(loop_mu_);
    if (!stop_code_) stop_code_ = code;
    loop_cv_.notify_all();
  };
  if (terminate) {
    signal_watch_ = std::jthread([terminate, wctx = watch_ctx, set_stop] {
      if (terminate->Receive(wctx)) set_stop(143);
    });
  }
  auto cancelled_code = [&ctx] {
    if (auto cause = ctx.Cause()) {
      if (const auto* sig = cause->As<SignalError>()) return base::SignalExitCode(*sig);
    }
    return 130;
  };
  auto on_cancel = ctx.OnCancel([&] { set_stop(cancelled_code()); });

  int code = 0;
  {
    std::unique_lock lk(loop_mu_);
    loop_cv_.wait(lk, [&] { return input_ended_ || stop_code_.has_value() || ctx.Done(); });
    // The reader also stops when ctx ends; the context's code wins over the end of input.
    code = stop_code_ ? *stop_code_ : ctx.Done() ? cancelled_code() : 0;
  }
  on_cancel.Stop();
  stop_watch();
  Finish(code);
  return exit_code_;
}

void Server::Finish(int code) {
  std::call_once(finish_once_, [&] {
    // Commands already queued are still handled; the reader stops handing over more.
    if (stop_intake_) (*stop_intake_)();
    if (wake_fd_ >= 0) {
      uint64_t one = 1;
      (void)::write(wake_fd_, &one, sizeof one);
    }
    cmd_seq_.Close();
    auto wait_worker = [&] {
      std::unique_lock lk(worker_mu_);
      return worker_cv_.wait_for(lk, kWorkerGrace, [&] { return worker_done_; });
    };
    (void)wait_worker();  // "rpc command worker did not drain before shutdown"
    out_ch_.Close();
    {
      std::unique_lock lk(writer_mu_);
      (void)writer_cv_.wait_for(lk, kFlushGrace, [&] { return writer_done_; });
    }
    (void)wait_worker();
    exit_code_ = code;
    {
      std::lock_guard lk(mu_);
      if (pump_stop_) (*pump_stop_)();
    }
    app_.Close();
  });
}

base::Result<void> Server::Rebind(const OpenedSession& session) {
  std::lock_guard lk(mu_);
  if (pump_stop_) (*pump_stop_)();
  if (!session.source) return base::Error::New("session has no handle");
  auto view = std::make_shared<SessionView>(session.id, session.source);
  if (auto rebuilt = view->RebuildEntries(base::Context::Background()); !rebuilt) {
    return rebuilt.error();
  }
  if (auto projection = app_.Queries().Projection(base::Context::Background(), session.id);
      projection && projection->model) {
    view->TrackModel(*projection->model);
  } else if (auto own = session.source->RuntimeProjection(); own.model) {
    view->TrackModel(*own.model);
  }
  auto [pump_ctx, pump_cancel] = base::WithCancel(base::Context::Background());
  pump_stop_ = pump_cancel;
  bound_ = session;
  view_ = view;
  auto events =
      app_.Events().Subscribe(pump_ctx, session.id, session.last_seq ? session.last_seq() : 0);
  if (!events) {
    pump_cancel();
    return events.error();
  }
  auto tr = std::make_shared<piwire::Translator>(
      *view, [this](const piwire::Event& e) { Emit(e); },
      piwire::TranslatorOptions{
          .settled = [this] { SignalSettled(); },
          .on_compaction = [this] { SignalCompaction(); },
          .on_approval =
              [this, id = session.id](const standard::ApprovalRequest& request) {
                HandleApprovalRequest(id, request);
              },
      });
  tr_ = tr;
  pumps_.emplace_back([channel = *events, tr, view, pctx = pump_ctx, cancel = pump_cancel] {
    foundation::log::RunRecovered({}, "rpc.event_pump", [&] {
      while (auto env = channel->Receive(pctx)) tr->Handle(*env);
    });
    cancel();
  });
  return base::Ok();
}

void Server::HandleApprovalRequest(const standard::SessionID& session,
                                   const standard::ApprovalRequest& request) {
  std::lock_guard lk(approvals_mu_);
  approval_threads_.emplace_back([this, session, request] {
    foundation::log::RunRecovered({}, "rpc.approval", [&] {
      auto [ctx, cancel] = base::WithTimeout(approvals_.first, std::chrono::minutes(10));
      auto response = ApprovalResponseFor(ctx, ui_, request);
      cancel();
      // The session that asked gets the outcome, even when another one is bound by now.
      auto [send_ctx, send_cancel] =
          base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
      (void)Execute(send_ctx, session, standard::kCommandApprove, base::Json(response));
      send_cancel();  // "approval_resolve_failed" / "approval_resolve_rejected"
    });
  });
}

std::shared_ptr<SessionView> Server::Current() {
  std::lock_guard lk(mu_);
  return view_;
}

std::optional<standard::SessionID> Server::CurrentSession() {
  std::lock_guard lk(mu_);
  if (!bound_) return std::nullopt;
  return bound_->id;
}

std::pair<std::optional<piwire::Response>, standard::CommandAck> Server::Execute(
    const base::Context& ctx, const standard::SessionID& session, const standard::CommandType& type,
    std::optional<base::Json> payload) {
  standard::CommandEnvelope command{
      .id = standard::CommandID(base::NewUUIDv4()), .session_id = session, .type = type};
  if (payload) {
    auto text = base::DumpJson(*payload);
    if (!text) {
      return {piwire::ErrorResponse(std::nullopt, type.String(), text.error().Message()), {}};
    }
    command.payload = base::RawJson::Unchecked(std::move(*text));
  }
  auto ack = app_.Commands().Execute(ctx, command);
  if (!ack) return {piwire::ErrorResponse(std::nullopt, "", ack.error().Message()), {}};
  if (ack->accepted || !ack->error) return {std::nullopt, *ack};
  return {piwire::ErrorResponse(std::nullopt, "", ack->error->message), *ack};
}

std::optional<piwire::Response> Server::Dispatch(const base::Context& ctx, const Command& cmd) {
  if (cmd.type == "bash") return DispatchLocked(ctx, cmd);
  std::lock_guard lk(cmd_mu_);
  return DispatchLocked(ctx, cmd);
}

std::optional<piwire::Response> Server::DispatchLocked(const base::Context& ctx,
                                                       const Command& cmd) {
  static const std::map<std::string_view, Handler> handlers = [] {
    std::map<std::string_view, Handler> m;
    m["abort_retry"] = &Server::HandleAbortRetry;
    m["bash"] = &Server::HandleBash;
    m["prompt"] = &Server::HandlePrompt;
    m["get_state"] = &Server::HandleGetState;
    m["get_commands"] = &Server::HandleGetCommands;
    m["cycle_model"] = &Server::HandleCycleModel;
    m["export_html"] = &Server::HandleExportHTML;
    m["get_session_stats"] = &Server::HandleGetSessionStats;
    m["new_session"] = &Server::HandleNewSession;
    m["switch_session"] = &Server::HandleSwitchSession;
    m["fork"] = &Server::HandleFork;
    m["clone"] = &Server::HandleClone;
    m["compact"] = &Server::HandleCompact;
    m["set_auto_compaction"] = &Server::HandleSetAutoCompaction;
    m["set_auto_retry"] = &Server::HandleSetAutoRetry;
    m["set_model"] = &Server::HandleSetModel;
    m["get_available_models"] = &Server::HandleGetAvailableModels;
    m["set_thinking_level"] = &Server::HandleSetThinkingLevel;
    m["cycle_thinking_level"] = &Server::HandleCycleThinkingLevel;
    m["get_available_thinking_levels"] = &Server::HandleGetAvailableThinkingLevels;
    m["get_fork_messages"] = &Server::HandleGetForkMessages;
    m["get_entries"] = &Server::HandleGetEntries;
    m["get_tree"] = &Server::HandleGetTree;
    m["get_messages"] = &Server::HandleGetMessages;
    m["get_last_assistant_text"] = &Server::HandleGetLastAssistantText;
    m["set_session_name"] = &Server::HandleSetSessionName;
    m["steer"] = &Server::HandleSteer;
    m["follow_up"] = &Server::HandleFollowUp;
    m["abort"] = &Server::HandleAbort;
    m["clear_queue"] = &Server::HandleClearQueue;
    m["set_steering_mode"] = &Server::HandleSetSteeringMode;
    m["set_follow_up_mode"] = &Server::HandleSetFollowUpMode;
    m["abort_bash"] = &Server::HandleAbortBash;
    return m;
  }();
  auto it = handlers.find(cmd.type);
  if (it == handlers.end()) {
    return piwire::ErrorResponse(cmd.id, cmd.type, "Unknown command: " + cmd.type);
  }
  return (this->*(it->second))(ctx, cmd);
}

std::optional<piwire::Response> Server::HandleAbortRetry(const base::Context&, const Command& cmd) {
  return piwire::Response{.id = cmd.id, .command = cmd.type, .success = true};
}

std::optional<piwire::Response> Server::HandleBash(const base::Context& ctx, const Command& cmd) {
  std::string command_line;
  bool exclude = false;
  auto j = base::ParseJson(cmd.raw);
  try {
    if (!j || !j->is_object()) throw std::runtime_error("json: bash request is not an object");
    if (auto it = j->find("command"); it != j->end() && !it->is_null()) {
      command_line = it->get<std::string>();
    }
    if (auto it = j->find("excludeFromContext"); it != j->end() && !it->is_null()) {
      exclude = it->get<bool>();
    }
  } catch (const std::exception& e) {
    return piwire::ErrorResponse(cmd.id, cmd.type, e.what());
  }
  auto view = Current();
  if (!view) return piwire::ErrorResponse(cmd.id, cmd.type, "no active session");
  auto outcome = bash_->Run(ctx, view.get(), cmd.id.value_or(""), command_line, exclude);
  if (!outcome) return piwire::ErrorResponse(cmd.id, cmd.type, outcome.error().Message());
  piwire::Object data;
  to_json(data, piwire::BashResult{.output = outcome->output,
                                   .exit_code = outcome->exit_code,
                                   .cancelled = outcome->cancelled,
                                   .truncated = outcome->truncated,
                                   .full_output_path = outcome->full_output_path});
  return piwire::SuccessResponseData(cmd.id, cmd.type, data);
}

std::optional<piwire::Response> Server::HandleAbortBash(const base::Context&, const Command& cmd) {
  bash_->Abort();
  return piwire::Response{.id = cmd.id, .command = cmd.type, .success = true};
}

}  // namespace oru::wire::rpc
