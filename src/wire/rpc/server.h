// RPC mode: one JSON command per line on standard input, responses and events as JSON lines on
// standard output, one agent session bound at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/signal.h"
#include "foundation/standard/commands.h"
#include "foundation/standard/ids.h"
#include "foundation/standard/prompt_records.h"
#include "foundation/standard/session.h"
#include "wire/piwire/coordinator.h"
#include "wire/piwire/translator.h"
#include "wire/piwire/wire.h"
#include "wire/rpc/bash.h"
#include "wire/rpc/dialogs.h"
#include "wire/rpc/session_view.h"

namespace oru::wire::rpc {

namespace standard = foundation::standard;

// The cause with which the root context is cancelled by a signal.
using SignalError = base::SignalError;

struct OpenedSession {
  standard::SessionID id;
  std::shared_ptr<SessionSource> source;  // the open session handle
  // The last durable sequence number the handle's state reflects.
  std::function<uint64_t()> last_seq;
};

// One field of the live settings to change; unset fields stay as they are.
struct SettingsPatch {
  std::optional<std::string> thinking_level;
  std::optional<std::string> steering_mode;
  std::optional<std::string> follow_up_mode;
  std::optional<bool> provider_retry_enabled;
};

// What RPC mode needs of the built application.
class App {
 public:
  virtual ~App() = default;
  // A new session; title and parent may be empty.
  virtual base::Result<OpenedSession> CreateSession(const base::Context& ctx,
                                                    const std::string& title,
                                                    const std::string& parent) = 0;
  // Opens an existing session as its writer.
  virtual base::Result<OpenedSession> OpenSession(const base::Context& ctx,
                                                  const standard::SessionID& id) = 0;
  // Copies a session through one node into a new session.
  virtual base::Result<OpenedSession> CloneSession(const base::Context& ctx,
                                                   const standard::SessionID& id,
                                                   const standard::NodeID& through) = 0;
  virtual base::Result<void> BindLaunchWorkspace(const standard::SessionID& session) = 0;
  virtual standard::CommandService& Commands() = 0;
  virtual standard::QueryService& Queries() = 0;
  virtual standard::EventSubscriber& Events() = 0;
  // The command sandbox; null when the application has none.
  virtual standard::SandboxManager* Sandbox() = 0;
  // The runtime's launch working directory and its shell time-out (<= 0: unset).
  virtual std::string WorkingDirectory() = 0;
  virtual base::Duration BashTimeout() = 0;
  virtual standard::ExecutionPolicySnapshot WorkspacePolicyForPath(const std::string& dir) = 0;
  // The runtime's configured thinking level and queue modes.
  struct RuntimeSettings {
    std::string reasoning_effort;
    std::string steering_mode;
    std::string follow_up_mode;
  };
  virtual RuntimeSettings Settings() = 0;
  // The selectable models of the catalogue, in catalogue order.
  virtual std::vector<standard::Model> AvailableModels() = 0;
  virtual std::optional<standard::Model> FindModel(const std::string& provider,
                                                   const std::string& model) = 0;
  // Where the model is reached; empty when unknown.
  virtual std::string ModelEndpoint(const std::string& provider, const std::string& model) = 0;
  // The prompt templates of the home and workspace folders, in load order.
  struct PromptTemplate {
    std::string name;
    std::string description;
    std::string path;
  };
  virtual std::vector<PromptTemplate> PromptTemplates() = 0;
  virtual std::vector<standard::SkillSummary> SkillSummaries() = 0;
  virtual std::string OruHome() = 0;
  // The "scoped_models" patterns of the terminal UI's configuration.
  virtual std::vector<std::string> ScopedModels() = 0;
  // Writes the session as an HTML page; an empty path means the default place.
  virtual base::Result<std::string> ExportSessionHTML(const standard::SessionID& id,
                                                      const std::string& path) = 0;
  // The context manager's token estimate of a message's content.
  virtual int64_t EstimateContents(const std::vector<standard::Content>& content) = 0;
  // The context manager's automatic-compaction switch (false, and ignored, without one).
  virtual bool AutoCompact() = 0;
  virtual void SetAutoCompact(bool enabled) = 0;
  // Applies the set fields to the live configuration and services.
  virtual base::Result<void> ApplySettingsInMemory(const SettingsPatch& patch) = 0;
  // Stops every service, once.
  virtual void Close() = 0;
};

struct Options {
  std::string session_title;
};

// One command line as the handlers see it.
struct Command {
  std::optional<std::string> id;
  std::string type;
  std::string raw;  // the whole object, encoded again
};

// How one input line is taken.
struct LineClass {
  enum Kind { kAnswer, kDialogAnswer, kBash, kQueue } kind = kAnswer;
  Command command;
  piwire::Response answer;  // for kAnswer: the response to write
  base::Json dialog;        // for kDialogAnswer
};
LineClass ClassifyLine(std::string_view line);

// The session id in a client's session path: a bare id, a backslash path or any path to a
// session's "events.jsonl".
base::Result<std::string> ResolveSessionID(std::string_view path);

// "user" for a path under the home folder or a prompts folder, else "project".
std::string SourceScopeForPath(std::string_view home, std::string_view path);

// The command names a client may send, in protocol order.
const std::vector<std::string_view>& CommandNames();

class Server {
 public:
  Server(App& app, Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Runs until input ends (0), the termination signal arrives (143) or ctx ends (128 + the
  // signal of its SignalError cause, else 130). 1 when the first session cannot be set up.
  int Run(const base::Context& ctx, int input_fd, piwire::Output& out,
          std::shared_ptr<base::Channel<int>> terminate = nullptr);

  // Queues one record for the writer; blocks while the queue is full, drops after shut-down.
  template <typename T>
  void Emit(const T& record) {
    auto line = piwire::Encode(record);
    if (line) EmitLine(std::move(*line));
  }

  // Binds the server to a session: a new event pump and translator.
  base::Result<void> Rebind(const OpenedSession& session);
  // Sends one runtime command; a failed response when it was not delivered or accepted.
  std::pair<std::optional<piwire::Response>, standard::CommandAck> Execute(
      const base::Context& ctx, const standard::SessionID& session,
      const standard::CommandType& type, std::optional<base::Json> payload);
  std::optional<standard::SessionID> CurrentSession();
  // The bound session's view; null before the first binding.
  std::shared_ptr<SessionView> Current();

 private:
  using Handler = std::optional<piwire::Response> (Server::*)(const base::Context&, const Command&);
  void EmitLine(std::string line);
  std::optional<piwire::Response> Dispatch(const base::Context& ctx, const Command& cmd);
  std::optional<piwire::Response> DispatchLocked(const base::Context& ctx, const Command& cmd);
  std::optional<piwire::Response> HandleAbortRetry(const base::Context&, const Command& cmd);
  std::optional<piwire::Response> HandlePrompt(const base::Context& ctx, const Command& cmd);
  std::optional<piwire::Response> HandleSteer(const base::Context& ctx, const Command& cmd);
  std::optional<piwire::Response> HandleFollowUp(const base::Context& ctx, const Command& cmd);
  std::optional<piwire::Response> HandleQueued(const base::Context& ctx, const Command& cmd,
                                               const standard::CommandType& type);
  std::optional<piwire::Response> HandleAbort(const base::Context& ctx, const Command& cmd);
  std::optional<piwire::Response> HandleClearQueue(const base::Context& ctx, const Command& cmd);
  std::optional<piwire::Response> HandleSetSteeringMode(const base::Context&, const Command& cmd);
  std::optional<piwire::Response> HandleSetFollowUpMode(const base::Context&, const Command& cmd);
  base::Result<void> QueueDirectly(SessionView& view, const standard::CommandType& type,
                                   const base::Json& payload);
  base::Result<void> CancelQueuedCommand(SessionView& view, const standard::EventType& type,
                                         const standard::CommandEnvelope& command);
  std::optional<piwire::Response> HandleGetForkMessages(const base::Context&, const Command& cmd);
  std::optional<piwire::Response> HandleGetEntries(const base::Context&, const Command& cmd);
  std::optional<piwire::Response> HandleGetTree(const base::Context&, const Command& cmd);
  std::optional<piwire::Response> HandleGetMessages(const base::Context&, const Command& cmd);
  std::optional<piwire::Response> HandleGetLastAssistantText(const base::Context&,
                                                             const Command& cmd);
  std::optional<piwire::Response> HandleSetSessionName(const base::Context& ctx,
                                                       const Command& cmd);
  std::optional<piwire::Response> HandleGetState(const base::Context&, const Command& cmd);
  std::optional<piwire::Response> HandleSetModel(const base::Context& ctx, const Command& cmd);
  std::optional<piwire::Response> HandleGetAvailableModels(const base::Context&,
                                                           const Command& cmd);
  std::optional<piwire::Response> HandleSetThinkingLevel(const base::Context&, const Command& cmd);
  std::optional<piwire::Response> HandleCycleThinkingLevel(const base::Context&,
                                                           const Command& cmd);
  std::optional<piwire::Response> HandleGetAvailableThinkingLevels(const base::Context&,
                                                                   const Command& cmd);
  std::optional<piwire::Response> HandleCompact(const base::Context& ctx, const Command& cmd);
  std::optional<piwire::Response> HandleSetAutoCompaction(const base::Context&, const Command& cmd);
  std::optional<piwire::Response> HandleSetAutoRetry(const base::Context&, const Command& cmd);
  void SignalCompaction();
  std::optional<piwire::Response> HandleGetCommands(const base::Context&, const Command& cmd);
  std::optional<piwire::Response> HandleCycleModel(const base::Context& ctx, const Command& cmd);
  std::optional<piwire::Response> HandleExportHTML(const base::Context&, const Command& cmd);
  std::optional<piwire::Response> HandleGetSessionStats(const base::Context&, const Command& cmd);
  std::optional<piwire::Response> HandleNewSession(const base::Context& ctx, const Command& cmd);
  std::optional<piwire::Response> HandleSwitchSession(const base::Context& ctx, const Command& cmd);
  std::optional<piwire::Response> HandleFork(const base::Context& ctx, const Command& cmd);
  std::optional<piwire::Response> HandleClone(const base::Context& ctx, const Command& cmd);
  base::Result<standard::SessionID> NewSessionWithParent(const base::Context& ctx,
                                                         const std::string& title,
                                                         const std::string& parent);
  std::string EffectiveThinkingLevel();
  piwire::Model WireModel(const standard::Model& model);
  void WaitSettled(const base::Context& ctx);
  // Answers one approval on a thread of its own; the outcome goes to the asking session.
  void HandleApprovalRequest(const standard::SessionID& session,
                             const standard::ApprovalRequest& request);
  void SignalSettled();
  std::optional<piwire::Response> HandleBash(const base::Context& ctx, const Command& cmd);
  std::optional<piwire::Response> HandleAbortBash(const base::Context&, const Command& cmd);
  void ReadInput(const base::Context& root, const base::Context& ctx, int fd);
  void RunWorker();
  void RunWriter(piwire::Output& out);
  void Finish(int code);
  void EndReading();

  App& app_;
  Options opts_;

  base::Channel<std::string> out_ch_{1024};
  std::mutex writer_mu_;
  std::condition_variable writer_cv_;
  bool writer_done_ = false;

  std::mutex mu_;  // binding
  std::optional<OpenedSession> bound_;
  std::shared_ptr<SessionView> view_;
  std::shared_ptr<piwire::Translator> tr_;
  std::optional<base::Canceler> pump_stop_;
  std::vector<std::jthread> pumps_;

  std::mutex cmd_mu_;
  struct Job {
    base::Context ctx;
    Command cmd;
  };
  base::Channel<Job> cmd_seq_{1024};
  std::mutex worker_mu_;
  std::condition_variable worker_cv_;
  bool worker_done_ = false;

  std::unique_ptr<BashRunner> bash_;
  UIHub ui_{[this](const piwire::Event& e) { Emit(e); }};
  std::mutex approvals_mu_;
  std::vector<std::jthread> approval_threads_;
  std::pair<base::Context, base::Canceler> approvals_ =
      base::WithCancel(base::Context::Background());
  std::mutex settle_mu_;
  std::condition_variable settle_cv_;
  uint64_t settle_gen_ = 0;
  uint64_t compaction_gen_ = 0;  // guarded by settle_mu_
  std::mutex bash_mu_;
  std::vector<std::jthread> bash_threads_;

  // The main loop's wake-up: input ended or a stop.
  std::mutex loop_mu_;
  std::condition_variable loop_cv_;
  bool input_ended_ = false;
  std::optional<int> stop_code_;
  int wake_fd_ = -1;  // ends a reader blocked on input
  std::optional<base::Canceler> stop_intake_;

  std::once_flag finish_once_;
  int exit_code_ = 0;
  std::jthread writer_;
  std::jthread worker_;
  std::jthread reader_;
  std::jthread signal_watch_;
};

}  // namespace oru::wire::rpc
