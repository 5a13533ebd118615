// The record every built-in tool is constructed with, and the small interfaces ("ports")
// through which tools reach services of other subsystems.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "foundation/standard/approval.h"
#include "foundation/standard/goal.h"
#include "foundation/standard/hooks.h"
#include "foundation/standard/ids.h"
#include "foundation/standard/message.h"
#include "foundation/standard/model_ref.h"
#include "foundation/standard/model_request.h"
#include "foundation/standard/policy.h"
#include "foundation/standard/process_state.h"
#include "foundation/standard/sandbox.h"
#include "foundation/standard/session.h"
#include "foundation/standard/subagent.h"
#include "foundation/standard/tool.h"

namespace oru::foundation::log {
class Logger;
}

namespace oru::tools {

namespace sd = foundation::standard;

class Spiller;
namespace filetrack {
class Tracker;
}
struct ToolContext;

struct AskRequest {
  sd::SessionID session_id;
  sd::TurnID turn_id;
  sd::ToolExecutionID execution_id;
  std::string tool_call_id;
  std::string tool_name;
  base::RawJson arguments;
  std::vector<sd::AskQuestion> questions;
  base::Duration wait{0};  // 0 or less: until the context ends
};

struct AskResult {
  std::vector<sd::AskAnswer> answers;
  bool pending = false;
  std::string question_id;
};

struct AskQuestionStatus {
  std::string id;
  bool pending = false;
  bool answerable = false;
  std::vector<sd::AskQuestion> questions;
  std::vector<sd::AskAnswer> answers;
  sd::Time created_at = base::ZeroTime();
};

struct MemoryNote {
  std::string slug;
  std::string text;
  std::string cwd;
  std::string git_branch;
};

struct MemoryNoteResult {
  std::string source_id;
  bool updated = false;
  bool readable = false;
};

struct MemoryClaimResult {
  std::string claim_id;
  std::string status;
  std::string statement;
  std::string change;
};

struct MemoryPersonResult {
  std::string id;
  std::string name;
  std::string kind;
  std::string tier;
  bool merged = false;
};

struct WebContentRequest {
  std::string session_id;
  std::string turn_id;
  std::string url;
  std::string prompt;
  std::string content;
};

// The per-call path checks of the security package; no error means allowed. Bound by the
// composition root; without one every path is refused.
class PathAccess {
 public:
  virtual ~PathAccess() = default;
  virtual base::Result<void> CanRead(std::string_view path, const sd::PermissionProfile& profile,
                                     const sd::TemporaryPermissionGrant& grant) = 0;
  virtual base::Result<void> CanWrite(std::string_view path, const sd::PermissionProfile& profile,
                                      const sd::TemporaryPermissionGrant& grant) = 0;
};

class SessionArtifactResolver {
 public:
  virtual ~SessionArtifactResolver() = default;
  virtual base::Result<std::shared_ptr<sd::ArtifactStore>> ArtifactsForSession(
      const base::Context& ctx, const sd::SessionID& session) = 0;
};

class Asker {
 public:
  virtual ~Asker() = default;
  virtual base::Result<AskResult> Ask(const base::Context& ctx, const AskRequest& request) = 0;
  virtual base::Result<std::vector<AskQuestionStatus>> QuestionStatus(
      const base::Context& ctx, const sd::SessionID& session, std::string_view question_id) = 0;
};

// A tool that wants its mid-call approvals answered through the Asker.
class AskPolicy {
 public:
  virtual ~AskPolicy() = default;
  virtual bool WantsAskChannel() const = 0;
};

class GoalPort {
 public:
  virtual ~GoalPort() = default;
  virtual base::Result<std::optional<sd::Goal>> CurrentGoal(const base::Context& ctx,
                                                            const sd::SessionID& session) = 0;
  virtual base::Result<std::optional<sd::Goal>> MutateGoal(const base::Context& ctx,
                                                           const sd::SessionID& session,
                                                           const sd::GoalMutation& mutation) = 0;
};

class TodoBoard {
 public:
  virtual ~TodoBoard() = default;
  virtual base::Result<std::vector<sd::TodoItem>> ListTodos(const base::Context& ctx,
                                                            const sd::SessionID& session) = 0;
  virtual base::Result<void> ReplaceTodos(const base::Context& ctx, const sd::SessionID& session,
                                          const sd::TurnID& turn,
                                          const std::vector<sd::TodoItem>& items) = 0;
  virtual base::Result<std::vector<sd::TodoItem>> UpdateTodoStatus(
      const base::Context& ctx, const sd::SessionID& session, const sd::TurnID& turn,
      std::string_view item_id, const sd::TodoStatus& status) = 0;
};

class DeliverablesWriter {
 public:
  virtual ~DeliverablesWriter() = default;
  virtual base::Result<void> PresentDeliverables(const base::Context& ctx,
                                                 const sd::SessionID& session,
                                                 const sd::TurnID& turn,
                                                 const std::vector<sd::Deliverable>& items) = 0;
};

struct ForgetResult {
  std::string text;
  bool removed = false;
};

class MemoryWriter {
 public:
  virtual ~MemoryWriter() = default;
  virtual base::Result<MemoryClaimResult> ConfirmClaim(const base::Context& ctx,
                                                       const sd::SessionID& session,
                                                       std::string_view claim_id) = 0;
  virtual base::Result<MemoryClaimResult> CorrectClaim(const base::Context& ctx,
                                                       const sd::SessionID& session,
                                                       std::string_view claim_id,
                                                       std::string_view statement) = 0;
  virtual base::Result<ForgetResult> Forget(const base::Context& ctx, const sd::SessionID& session,
                                            std::string_view reference) = 0;
  virtual base::Result<MemoryClaimResult> ForgetClaim(const base::Context& ctx,
                                                      const sd::SessionID& session,
                                                      std::string_view claim_id) = 0;
  virtual base::Result<MemoryPersonResult> MergePeople(const base::Context& ctx,
                                                       const sd::SessionID& session,
                                                       std::string_view name,
                                                       std::string_view other) = 0;
  virtual base::Result<MemoryNoteResult> Remember(const base::Context& ctx,
                                                  const sd::SessionID& session,
                                                  const MemoryNote& note) = 0;
  virtual base::Result<MemoryPersonResult> SetPersonKind(const base::Context& ctx,
                                                         const sd::SessionID& session,
                                                         std::string_view person,
                                                         std::string_view kind) = 0;
};

// The background-process operations tools use; the process manager implements it.
class ProcessService {
 public:
  virtual ~ProcessService() = default;
  virtual base::Result<void> ArmSettlement(const sd::SessionID& session,
                                           std::string_view process_id) = 0;
  virtual base::Result<void> DisarmSettlement(const sd::SessionID& session,
                                              std::string_view process_id) = 0;
  virtual base::Result<void> Handoff(const sd::SessionID& session, std::string_view process_id) = 0;
  struct Output {
    std::string bytes;
    sd::ProcessState state;
  };
  virtual base::Result<Output> Read(const sd::SessionID& session, std::string_view process_id,
                                    int64_t offset, int64_t limit) = 0;
  struct Change {
    sd::ProcessState state;
    sd::ProcessStateTransition transition;
  };
  virtual base::Result<Change> Terminate(const base::Context& ctx, const sd::SessionID& session,
                                         std::string_view process_id) = 0;
  // A shell command run by the service as a job: Shell with ShellArgs and the command text.
  struct StartRequest {
    sd::SessionID session_id;
    sd::TurnID turn_id;
    std::string command;
    std::string cwd;
    sd::ExecutionPolicySnapshot policy;
    sd::RequestedPermissions requested;
    bool foreground = false;
    std::string shell;
    std::vector<std::string> shell_args;
    sd::ByteSink live_stdout;
    sd::ByteSink live_stderr;
  };
  virtual base::Result<sd::ProcessState> Start(const base::Context& ctx, StartRequest request) = 0;
  // True once the process has ended; false when ctx ends first or the process is unknown.
  virtual bool Wait(const base::Context& ctx, const sd::SessionID& session,
                    std::string_view process_id) = 0;
};

class MediaService {
 public:
  virtual ~MediaService() = default;
  virtual bool AutoPresent(std::string_view capability) = 0;
  virtual bool CapabilityAvailable(std::string_view capability) = 0;
  virtual base::Result<std::vector<sd::GeneratedImage>> GenerateImage(
      const base::Context& ctx, const std::optional<sd::ModelRef>& model,
      const sd::ImageRequest& request) = 0;
  virtual std::string OutputDir() = 0;
  virtual bool ReturnImagesToModel() = 0;
  virtual base::Result<sd::SpeechResult> Synthesize(const base::Context& ctx,
                                                    const std::optional<sd::ModelRef>& model,
                                                    const sd::SpeechRequest& request) = 0;
  virtual base::Result<std::string> Transcribe(const base::Context& ctx,
                                               const std::optional<sd::ModelRef>& model,
                                               const sd::TranscriptionRequest& request) = 0;
};

class WebContentProcessor {
 public:
  virtual ~WebContentProcessor() = default;
  virtual base::Result<std::string> Process(const base::Context& ctx,
                                            const WebContentRequest& request) = 0;
};

// Nothing supplies this yet; the field stays empty.
class TurnMediaReader {
 public:
  virtual ~TurnMediaReader() = default;
  virtual base::Result<std::vector<sd::ImageContent>> ImagesForTurn(const base::Context& ctx,
                                                                    const sd::SessionID& session,
                                                                    const sd::TurnID& turn) = 0;
};

class ToolSecretRedactor {
 public:
  virtual ~ToolSecretRedactor() = default;
  virtual std::string RedactString(std::string_view text) const = 0;
};

// One program on a pseudo terminal of a session, kept between tool calls.
class AgentTerminal {
 public:
  virtual ~AgentTerminal() = default;
  virtual std::string ID() const = 0;
  virtual base::Result<void> Send(std::string_view text, bool enter) = 0;
  virtual base::Result<void> SendKeys(const std::vector<std::string>& names) = 0;
  // The output since the previous read, and whether the program has exited.
  virtual std::pair<std::string, bool> Read() = 0;
  struct WaitResult {
    std::string text;
    bool matched = false;
    std::optional<base::Error> error;
  };
  virtual WaitResult WaitFor(const base::Context& ctx, const std::string& pattern,
                             base::Duration timeout) = 0;
  virtual std::string Describe() = 0;
};

struct TerminalStart {
  sd::SessionID session;
  std::string command;  // empty: an interactive shell
  std::string cwd;
  sd::ExecutionPolicySnapshot policy;
  std::string shell;
  std::vector<std::string> shell_args;
  std::string title;
};

// The terminal manager as the shell tool uses it.
class TerminalService {
 public:
  virtual ~TerminalService() = default;
  // Oldest first.
  virtual std::vector<std::shared_ptr<AgentTerminal>> List(const sd::SessionID& session) = 0;
  // Null when the session has no terminal with that id.
  virtual std::shared_ptr<AgentTerminal> Get(const sd::SessionID& session,
                                             const std::string& id) = 0;
  virtual base::Result<void> Kill(const sd::SessionID& session, const std::string& id) = 0;
  virtual base::Result<std::shared_ptr<AgentTerminal>> Start(const base::Context& ctx,
                                                             const TerminalStart& start) = 0;
};

// The command sandbox as the shell tool uses it: one run to its end, and the refusals it
// recorded since a time, rendered for the model ("" when none).
class SandboxService : public sd::SandboxManager {
 public:
  virtual std::string ViolationFragmentSince(base::TimePoint t) const = 0;
};

// A new instance of the same tool bound to another context.
class Rebindable {
 public:
  virtual ~Rebindable() = default;
  virtual std::shared_ptr<sd::Tool> Rebind(const ToolContext& tctx) const = 0;
};

// A function tool's result returned as plain text with metadata.
class TextResult {
 public:
  virtual ~TextResult() = default;
  virtual std::map<std::string, std::string> ResultMetadata() const = 0;
  virtual std::string ResultText() const = 0;
};

inline constexpr int64_t kDefaultInlineLimit = 32768;

// Copied by value into each tool; the copies share the services they point to. Never changed
// after a tool receives it.
struct ToolContext {
  bool code_enabled = false;
  bool browser_enabled = false;
  std::string work_dir;
  std::vector<std::string> workspace_roots;
  std::vector<std::string> read_only_paths;
  std::shared_ptr<sd::ArtifactStore> artifacts;
  std::shared_ptr<SessionArtifactResolver> artifact_resolver;
  int64_t artifact_inline_limit = 0;  // 0 or less: kDefaultInlineLimit
  base::Duration bash_timeout{0};
  std::string search_engine;
  std::shared_ptr<TerminalService> terminals;
  std::shared_ptr<SandboxService> exec_service;  // runs ripgrep and commands confined
  sd::ExecutionPolicySnapshot execution_policy;
  std::shared_ptr<foundation::log::Logger> logger;
  std::optional<base::Context> context;
  std::shared_ptr<std::atomic<bool>> auto_resize_images;
  std::string project_id;
  std::shared_ptr<ToolSecretRedactor> redactor;
  std::shared_ptr<filetrack::Tracker> file_tracker;
  std::shared_ptr<ProcessService> processes;
  std::shared_ptr<MemoryWriter> memory;
  std::shared_ptr<Asker> ask;
  std::shared_ptr<Spiller> spill;
  std::shared_ptr<WebContentProcessor> web_fetch_processor;
  std::shared_ptr<MediaService> media;
  std::shared_ptr<TurnMediaReader> turn_media;
  std::shared_ptr<DeliverablesWriter> deliverables;
  std::shared_ptr<GoalPort> goal;
  std::shared_ptr<TodoBoard> todos;
  std::shared_ptr<PathAccess> path_access;

  // Spill, else a spiller over the resolver, else over the fixed store, else null.
  std::shared_ptr<Spiller> SpillStore() const;
  std::string RedactString(std::string_view text) const;
  bool AutoResizeEnabled() const;
  ToolContext InWorkspace(std::string_view folder) const;
  sd::ExecutionPolicySnapshot Policy(const base::Context& ctx) const;
  int64_t InlineLimit() const;

  // Absolute, cleaned, links kept as written; refused when the call's policy forbids it.
  base::Result<std::string> ResolveReadPath(const base::Context& ctx, std::string_view path) const;
  base::Result<std::string> ResolveWritePath(const base::Context& ctx, std::string_view path) const;
  // Asks the user (on-request policy) before a write outside the workspace.
  base::Result<void> RequireOutsideWorkspaceApproval(const base::Context& ctx,
                                                     const sd::ToolRequest& request,
                                                     std::string_view raw_path,
                                                     std::string_view abs_path) const;
  bool WithinWorkspace(std::string_view path) const;

  // Internal steps, visible for the tools' own checks.
  base::Result<std::string> absoluteCleanPath(std::string_view path) const;
  base::Result<void> rejectDirectSkillWrite(std::string_view abs_path) const;
  std::vector<std::string> skillWriteRoots() const;
};

// Whether path lies inside one of the non-blank roots, both with their existing prefixes'
// links resolved; case-sensitive.
bool withinRoots(const std::vector<std::string>& roots, std::string_view path);

}  // namespace oru::tools
