// The tool runner: authorises the tool calls of one reply in the model's order, runs the
// cleared ones in parallel within the model's limit, and commits exactly one result per call as
// durable session events. One runner per agent (one session).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/runtime/loop_dependencies.h"
#include "agent/runtime/ports.h"
#include "agent/runtime/resource_lock.h"
#include "agent/runtime/ui_control_ranking.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "foundation/config/config.h"
#include "foundation/log/base_logger.h"
#include "foundation/standard/approval.h"
#include "foundation/standard/policy.h"
#include "foundation/standard/tool.h"

namespace oru::agent::runtime {

struct ToolBatchOutcome {
  std::vector<st::ToolResult> results;
  bool paused = false;
  std::string haltReason;
};

// The streaming batch of one cycle: calls are handed over while the model still streams.
class StreamingToolBatch {
 public:
  virtual ~StreamingToolBatch() = default;
  virtual void Abort() = 0;
  virtual base::Result<ToolBatchOutcome> Finish(const std::vector<st::ToolCallContent>& calls,
                                                const std::string& notRunText) = 0;
  virtual void Submit(const std::string& id, const std::string& name,
                      const base::RawJson& arguments, int index) = 0;
};

// How the cycle engine reaches the tool runner.
class cycleToolExecutor {
 public:
  virtual ~cycleToolExecutor() = default;
  virtual base::Result<ToolBatchOutcome> ExecuteBatch(const base::Context& ctx,
                                                      const st::RequestID& request,
                                                      const std::vector<st::ToolCallContent>& calls,
                                                      const st::TurnSnapshot& turn,
                                                      const st::CycleSnapshot& cycle) = 0;
};

class cycleStreamingToolExecutor {
 public:
  virtual ~cycleStreamingToolExecutor() = default;
  // None when calls must wait for the end of the stream.
  virtual std::unique_ptr<StreamingToolBatch> BeginStreamBatch(const base::Context& ctx,
                                                               const st::RequestID& request,
                                                               const st::TurnSnapshot& turn,
                                                               const st::CycleSnapshot& cycle) = 0;
};

// The joined answer of the PreToolUse hooks of one call.
struct HookAggregate {
  enum Decision { kNone = 0, kAllow = 1, kDeny = 2 };
  Decision decision = kNone;
  bool halt = false;
  std::string reason;
  std::string context;
  std::string updatedInput;
};

// The user's hooks around tool use, as the tool runner calls them.
class ToolHooks : public HookRunner {
 public:
  virtual bool Configured() const = 0;
  virtual HookAggregate PreToolUse(const base::Context& ctx, const st::SessionID& session,
                                   const st::TurnID& turn, const std::string& tool,
                                   const base::RawJson& arguments) = 0;
  // Runs in the background; its outcome never reaches the result.
  virtual void PostToolUse(const base::Context& ctx, bool isError, const std::string& text,
                           int64_t durationMs, const st::SessionID& session, const st::TurnID& turn,
                           const std::string& tool, const base::RawJson& arguments) = 0;
};

// The preflight answer for one call: "allow", "ask" or "deny".
struct PreflightDecision {
  std::string decision = "allow";
  std::string reason;
  bool network = false;
  std::vector<std::string> readPaths;
  std::vector<std::string> writePaths;
};

// What a call asks of the sandbox's permission profile.
struct RequestedPermissions {
  std::vector<std::string> readPaths;
  std::vector<std::string> writePaths;
  bool network = false;
  bool Empty() const { return readPaths.empty() && writePaths.empty() && !network; }
};

// The command sandbox's stateless policy evaluation.
class ExecPolicy {
 public:
  virtual ~ExecPolicy() = default;
  // Never fails; "allow", "ask" or "deny" with a reason.
  virtual PreflightDecision Evaluate(const st::RiskLevel& risk, const st::ToolEffectClass& effect,
                                     const RequestedPermissions& requested,
                                     const st::ExecutionPolicySnapshot& policy) const = 0;
  // The paths and network a shell command line names, by the sandbox's heuristic.
  virtual RequestedPermissions ShellRequestedPermissions(std::string_view command) const = 0;
};

struct SpillResult {
  std::string text;
  std::optional<st::ArtifactRef> ref;
  bool truncated = false;
  bool stored = false;
  int64_t omittedBytes = 0;
};

// The tool framework's spill of long output to the session's artifacts, with a head and tail
// preview in its place.
class Spiller {
 public:
  virtual ~Spiller() = default;
  virtual SpillResult Spill(const base::Context& ctx, const st::SessionID& session,
                            std::string_view data, int64_t inlineLimit, int64_t previewSide,
                            const std::string& name, const std::string& mediaType, bool force,
                            const std::string& pagingHint) = 0;
};

// Asks the person (or resolves by deadline); answered on the session's durable log.
class ApprovalRequester {
 public:
  virtual ~ApprovalRequester() = default;
  virtual base::Result<st::ApprovalResponse> RequestApproval(
      const base::Context& ctx, const st::RequestID& request, const st::ToolExecutionID& exec,
      const std::string& reason, const st::TurnSnapshot& turn, const st::CycleSnapshot& cycle,
      const st::ToolCallContent& call, const st::ToolDefinition& def) = 0;
};

struct ToolRunnerOptions {
  std::map<std::string, base::Duration> timeouts;
  bool autoApproveRead = false;
  TransientEventBus* transient = nullptr;
  std::shared_ptr<ToolHooks> hooks;
  std::shared_ptr<ApprovalRequester> approvals;
  std::shared_ptr<ExecPolicy> execPolicy;
  std::shared_ptr<ResourceLockCoordinator> locks;  // absent: calls take no locks
  std::shared_ptr<Spiller> spiller;                // absent: long output stays inline
  int64_t outputLimit = 0;                         // inline output limit; 0: 32768
  // Whether the folder's project is trusted; absent: not trusted.
  std::function<bool(const std::string&)> trustedProject;
  // Classifier threshold, approval deadline and the refusal streak that stops a turn.
  AutoApproveSettings autoApprove;
  // The approval classifier installed at this moment, or none; absent: none can be installed.
  std::function<std::shared_ptr<st::ApprovalClassifier>()> approvalClassifier;
  // The ranker of browser and desktop control listings installed at this moment, or none.
  std::function<std::shared_ptr<st::UIControlRanker>()> uiControlRanker;
  SessionArtifactResolver* artifacts = nullptr;  // absent: no screenshots for a visual ranker
  std::vector<foundation::config::ApprovalRule> rules;
  std::function<void(const st::SessionID&, const std::vector<std::string>&)> onToolsUnlocked;
  base::Clock* clock = nullptr;
  foundation::log::BaseLogger logger;
  base::Duration commitTimeout{0};  // bound of the outcome commits; 0: 30 s
  base::Duration promptWatch{0};    // re-check period while a call waits on its approval; 0: 15 s
};

// What authorisation decided for one call.
struct callClearance {
  bool cleared = false;
  std::string text;    // refused: what the model reads
  std::string reason;  // refused: the refusal reason of the receipt
  std::string halt;    // refused and the turn must stop: why
  std::string hookContext;
  st::ExecutionPolicySnapshot policy;  // cleared: the policy the call runs under
  bool approved = false;               // cleared through an approval request
};

class batchRun;
class ruleSet;

class ToolRunnerImpl : public ToolRunner,
                       public cycleToolExecutor,
                       public cycleStreamingToolExecutor,
                       public std::enable_shared_from_this<ToolRunnerImpl> {
 public:
  ToolRunnerImpl(ToolResolver* resolver, SessionPort* sessions, base::Duration timeout,
                 ToolRunnerOptions options);
  ~ToolRunnerImpl() override;

  base::Result<ToolBatchOutcome> ExecuteBatch(const base::Context& ctx,
                                              const st::RequestID& request,
                                              const std::vector<st::ToolCallContent>& calls,
                                              const st::TurnSnapshot& turn,
                                              const st::CycleSnapshot& cycle) override;
  std::unique_ptr<StreamingToolBatch> BeginStreamBatch(const base::Context& ctx,
                                                       const st::RequestID& request,
                                                       const st::TurnSnapshot& turn,
                                                       const st::CycleSnapshot& cycle) override;
  void ForgetSessionGrants(const st::SessionID& session) override;
  void clearApprovalStreak(const st::TurnID& turn) override;
  // The cycle comes from ctx, as the runner attached it to the outer call. Nothing is
  // committed: the outer call's result carries the record of the nested one.
  base::Result<st::ToolResult> RunNested(const base::Context& ctx, st::Tool& tool,
                                         const st::ToolRequest& request) override;

  // Authorisation of one resolved call after the batch's own checks: hooks, preflight, rules
  // and approval. A hook or a person may change the call's arguments.
  base::Result<callClearance> clearCall(const base::Context& runCtx, const st::RequestID& request,
                                        const st::ToolExecutionID& exec,
                                        const st::TurnSnapshot& turn,
                                        const st::CycleSnapshot& cycle, st::ToolCallContent& call,
                                        const st::Tool& tool);

  // Runs one authorised call and commits its outcome. cancelled tells whether the batch has
  // already answered the call; then only the final receipt is recorded.
  base::Result<st::ToolResult> executeSingle(const base::Context& ctx, const st::RequestID& request,
                                             const st::ToolExecutionID& exec, int index,
                                             const st::TurnSnapshot& turn,
                                             const st::CycleSnapshot& cycle,
                                             const st::ToolCallContent& call,
                                             const std::string& hookContext,
                                             const std::function<bool()>& cancelled);
  base::Result<void> commitToolResult(const base::Context& ctx, const st::RequestID& request,
                                      const st::TurnSnapshot& turn, const st::CycleSnapshot& cycle,
                                      const st::ToolResult& result);
  base::Result<void> commitRefusal(const base::Context& ctx, const st::RequestID& request,
                                   const std::string& reason, const st::TurnSnapshot& turn,
                                   const st::CycleSnapshot& cycle, const st::ToolCallContent& call,
                                   const st::ToolResult& result);

  base::Clock& clock() const { return *clock_; }

  // Asks through the session's durable log and waits for the answer, or the end of ctx.
  // With a recommendation and a positive auto-approval time-out, a request nobody answers in
  // time resolves by the recommendation.
  base::Result<st::ApprovalResponse> requestApproval(
      const base::Context& ctx, const st::RequestID& request, const st::ToolExecutionID& exec,
      const std::string& reason, const st::TurnSnapshot& turn, const st::CycleSnapshot& cycle,
      const st::ToolCallContent& call, const st::ToolDefinition& def,
      const std::optional<st::ApprovalRecommendation>& recommendation = std::nullopt);
  // Through the configured requester, else the durable log with the classifier's
  // recommendation.
  base::Result<st::ApprovalResponse> askApproval(
      const base::Context& ctx, const st::RequestID& request, const st::ToolExecutionID& exec,
      const std::string& reason, const st::TurnSnapshot& turn, const st::CycleSnapshot& cycle,
      const st::ToolCallContent& call, const st::ToolDefinition& def);
  // The classifier's advice on a call that needs approval; without a classifier, or when it
  // fails, the safe "reject". Blocks for the classifier's answer.
  st::ApprovalRecommendation recommendApproval(const base::Context& ctx, const std::string& reason,
                                               const st::TurnSnapshot& turn,
                                               const st::ToolCallContent& call,
                                               const st::ToolDefinition& def);
  // Resolves a request whose deadline passed by its recommendation ("ask" refuses), records the
  // answer and returns it even when it could not be recorded.
  st::ApprovalResponse autoResolveApproval(const base::Context& ctx, const st::RequestID& request,
                                           const st::TurnSnapshot& turn,
                                           const st::CycleSnapshot& cycle,
                                           const st::ApprovalRequest& pending);
  bool approvalStillPending(const st::SessionID& session, const st::ApprovalID& approval);
  // The turn's count of approval requests refused in a row after this outcome.
  int noteApprovalOutcome(const st::TurnID& turn, bool approved);
  // Remembers a screenshot the call took, or forgets the session's one when the call changed
  // the screen.
  void rememberScreenshot(const st::ToolCallContent& call, const st::TurnSnapshot& turn,
                          const st::ToolResult& result);
  // The result with its control listing ordered for the query; unchanged without a ranker.
  st::ToolResult rankUIControls(const base::Context& ctx, const std::string& query,
                                const st::TurnSnapshot& turn, const st::ToolCallContent& call,
                                st::ToolResult result);
  // The screenshot of the call's tab or window taken in this turn, when it can be read.
  std::optional<st::VisualAsset> visualAsset(const base::Context& ctx,
                                             const st::TurnSnapshot& turn,
                                             const st::ToolCallContent& call);
  bool grantedByStandingApproval(const st::SessionID& session, const st::TurnID& turn,
                                 const std::string& wd, const st::ToolDefinition& def,
                                 const st::ToolCallContent& call);
  void recordStandingApproval(const st::SessionID& session, const st::TurnID& turn,
                              const std::string& wd, const st::ToolDefinition& def,
                              const st::ToolCallContent& call, const st::ApprovalResponse& answer);

 private:
  friend class batchRun;
  base::Duration timeoutFor(const std::string& name, const st::ToolDefinition& def) const;
  st::ToolResult enforceOutputPolicy(const base::Context& ctx, const st::TurnSnapshot& turn,
                                     const st::ToolDefinition& def, st::ToolResult result);
  // The session's pending approval; none when it has none or cannot be read.
  std::optional<st::ApprovalRequest> pendingApproval(const st::SessionID& session);
  struct watchState {
    std::mutex mu;
    bool done = false;
    std::vector<std::unique_ptr<base::Timer>> timers;
  };
  void armWatch(std::shared_ptr<watchState> w, base::Duration d, base::Canceler cancel,
                base::Error cause, st::SessionID session, st::ToolExecutionID exec);
  // A call's context, cancelled with the time-out error once the tool's time limit passes;
  // dropping it stops the watch and cancels the context.
  struct timeLimit {
    base::Context ctx;
    std::shared_ptr<watchState> watch;
    base::Canceler cancel;
    ~timeLimit();
  };
  std::unique_ptr<timeLimit> limitTime(const base::Context& ctx, const std::string& name,
                                       const st::ToolDefinition& def, const st::SessionID& session,
                                       const st::ToolExecutionID& exec);
  // Whether the session's pending approval belongs to this execution.
  bool executionWaitsForHuman(const st::SessionID& session, const st::ToolExecutionID& exec);

  ToolResolver* resolver_;
  SessionPort* sessions_;
  base::Duration timeout_;
  ToolRunnerOptions opts_;
  base::Clock* clock_;
  base::Duration promptWatch_;
  std::mutex rejectionsMu_;
  std::map<st::TurnID, int> consecutiveRejections_;
  std::unique_ptr<ruleSet> rules_;
  struct grantKey {
    std::string tool, argumentsHash, pattern;
    auto operator<=>(const grantKey&) const = default;
  };
  struct grant {
    st::ApprovalScope scope;
    st::TurnID turn;
  };
  screenshotMemory screenshots_;
  std::mutex approvalMu_;
  std::map<st::SessionID, std::map<grantKey, grant>> approvalGrants_;
};

st::ToolExecutionID newToolExecutionID(const std::string& callID, int n);
st::ToolResult cancelledToolResult(const st::ToolExecutionID& exec, int index,
                                   const st::ToolCallContent& call);
// A result the runtime builds itself: one valid UTF-8 text block, IsError set.
st::ToolResult errorToolResult(const st::ToolExecutionID& exec, const std::string& callID,
                               int index, const std::string& name, std::string_view text);
std::vector<st::ToolCallContent> uniqueToolCalls(const std::vector<st::ToolCallContent>& calls);
std::string canonicalToolCallName(const std::vector<st::ToolDefinition>& offered,
                                  const std::string& name);
std::string receiptArguments(const base::RawJson& arguments);
// A call's raw arguments as the approval classifier reads them: the first 2000 bytes with
// invalid bytes dropped, marked when cut.
std::string classifierArguments(std::string_view raw);
// What the cycle's execution policy says of one call. Without an evaluator every permission
// check passes; the read-only shell analysis still applies.
PreflightDecision preflightTool(const st::ToolCallContent& call, const st::ToolDefinition& def,
                                const st::ExecutionPolicySnapshot& policy,
                                const ExecPolicy* evaluator, bool trustedProject);
// The definition governing one call: a per-call risk may raise the declared one, never lower it.
st::ToolDefinition definitionForCall(const st::Tool& tool, const st::ToolCallContent& call);
// The texts of the blocks joined by line feeds, and the other blocks in order.
std::pair<std::string, std::vector<st::Content>> splitTextAndMedia(
    const std::vector<st::Content>& content);
bool hasInlineMedia(const std::vector<st::Content>& content);
// "Allow %s to execute with %s risk?", after "Reason: %s — " when there is a reason.
std::string approvalDescription(const std::string& tool, const std::string& reason,
                                const st::ToolDefinition& def);
// The resource key of a call that names a file, for pattern grants; else empty.
std::string approvalPatternKey(const st::ToolCallContent& call, const st::ToolDefinition& def,
                               const std::string& wd);

inline constexpr std::string_view kNotRunDefaultText =
    "Tool call was not executed: the response ended before its arguments were complete. "
    "Re-send the call with complete arguments.";
inline constexpr std::string_view kMalformedArgumentsText =
    "Tool call was not executed: its arguments were not valid JSON. Re-send the call with a "
    "complete, well-formed argument object.";

}  // namespace oru::agent::runtime
