// The turn loop and the turn endings.
#include "base/json.h"
#include "agent/runtime/loop.h"

#include <filesystem>
#include <latch>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/runtime/agent.h"
#include "agent/runtime/internal/helper_threads.h"
#include "agent/runtime/runtime.h"
#include "base/ascii.h"
#include "base/json_decode.h"
#include "base/utf8.h"
#include "foundation/log/logger.h"
#include "foundation/log/panic.h"
#include "foundation/standard/structured_error.h"
#include "platform/gitworktree/git.h"

namespace oru::agent::runtime {

namespace log = foundation::log;
namespace task = foundation::task;
using nlohmann::json;

namespace {

constexpr auto kFailedWriteLimit = std::chrono::seconds(5);

int64_t Nanos(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::optional<json> PayloadObject(const st::CommandEnvelope& c) {
  if (c.payload.Empty()) return std::nullopt;
  auto parsed = c.payload.Parse();
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

bool OpenTask(const std::optional<st::TaskState>& task) {
  if (!task) return false;
  return task->status == st::kTaskRunning || task->status == st::kTaskBlocked ||
         task->status == st::kTaskWaitingUser;
}

}  // namespace

std::string extractCommandInput(const st::CommandEnvelope& c) {
  if (c.payload.Empty()) return "";
  if (auto obj = PayloadObject(c)) {
    auto it = obj->find("input");
    if (it != obj->end() && it->is_string() && !it->get<std::string>().empty()) {
      return it->get<std::string>();
    }
  }
  return c.payload.Bytes();
}

std::vector<st::Content> userMessageContents(const st::CommandEnvelope& c) {
  std::string text = base::ToValidUtf8(extractCommandInput(c));
  std::vector<st::Content> out;
  if (!text.empty()) out.push_back(st::NewTextContent(text));
  if (auto obj = PayloadObject(c)) {
    auto add = [&](const json& j) {
      auto img = base::FromJson<st::ImageContent>(j);
      if (!img) return;
      st::Content part;
      part.type = st::kContentImage;
      part.image = std::move(*img);
      out.push_back(std::move(part));
    };
    for (const char* key : {"images", "attachments"}) {
      auto it = obj->find(key);
      if (it != obj->end() && it->is_array()) {
        for (const auto& j : *it) add(j);
      }
    }
    auto it = obj->find("image");
    if (it != obj->end() && !it->is_null()) add(*it);
  }
  if (out.empty()) out.push_back(st::NewTextContent(text));
  return out;
}

std::optional<st::NodeOrigin> commandOrigin(const st::CommandEnvelope& c) {
  if (c.payload.Empty()) return std::nullopt;
  auto p = st::DecodeSubmitTurnPayload(c.payload);
  if (!p) return std::nullopt;
  return p->origin;
}

st::TurnID newTurnID(base::Clock& clock) {
  return st::TurnID(fmt::format("turn-{}", Nanos(clock.Now())));
}

std::string commandJSON(const st::CommandEnvelope& c) { return st::MarshalCommandEnvelope(c); }

std::string turnFailurePayload(const base::Error& err, const st::TurnExit& exit) {
  json j;
  j["error"] = base::ToValidUtf8(err.Message());
  if (const st::StructuredError* se = st::AsStructured(err)) {
    j["code"] = se->code;
    j["class"] = se->error_class.String();
    j["recovery"] = se->recovery.String();
  }
  st::TurnExit e = exit;
  e.detail = base::ToValidUtf8(e.detail);
  j["exit"] = e;
  return j.dump();
}

bool sleepContext(base::Clock& clock, const base::Context& ctx, base::Duration d) {
  if (d <= base::Duration::zero()) return !ctx.Done();
  return clock.Sleep(ctx, d);
}

AgentLoop::AgentLoop(Runtime* runtime, std::shared_ptr<ToolRunner> tools,
                     std::shared_ptr<HookRunner> hooks)
    : runtime_(runtime), tools_(std::move(tools)), hooks_(std::move(hooks)) {
  services_ = std::make_unique<loopServices>(runtime_);
  const LoopFactories& f = runtime_->Ports().loop;
  auto config = [r = runtime_] { return r->ConfigSnapshot(); };
  loopServices* svc = services_.get();
  if (f.cycleEngine) {
    cycleDependencies d;
    d.config = config;
    d.observability = runtime_->Ports().observability;
    d.sessions = runtime_->Sessions();
    d.capabilities = runtime_->Ports().capabilities.get();
    d.context = runtime_->Ports().context.get();
    d.providers = runtime_->Ports().providers.get();
    d.skills = runtime_->Ports().skills.get();
    d.tools = tools_.get();
    d.sessionTools = runtime_->Ports().session_tools.get();
    d.transient = runtime_->Transient();
    d.processSteering = [svc](const base::Context& ctx, turnState& ts) {
      return svc->processSteeringSafePoint(ctx, ts);
    };
    d.appendAssistantNode = [svc](const base::Context& ctx, const st::TurnSnapshot& s,
                                  const st::CycleID& c, const st::RequestID& r,
                                  const st::AssistantMessage& m, std::vector<DurableEvent> then) {
      return svc->appendAssistantNode(ctx, s, c, r, m, std::move(then));
    };
    d.appendMessageNodes = [svc](const base::Context& ctx, const st::TurnSnapshot& s,
                                 const std::vector<st::Message>& m, const st::NodeType& t,
                                 std::vector<DurableEvent> then) {
      return svc->appendMessageNodes(ctx, s, m, t, std::move(then));
    };
    d.takeCompactionRequest = [svc] { return svc->takeCompactionRequest(); };
    d.compactionRunner = [svc] { return svc->compactionRunner(); };
    d.persistCompaction = [svc](const base::Context& ctx, const cx::CompactionResult& r) {
      return svc->persistCompactionResult(ctx, r);
    };
    d.reportCompactionFailed = [svc](const CompactionFailure& f) {
      svc->reportCompactionFailure(f);
    };
    d.toolOrder = [svc](const base::Context& ctx, st::ToolRanker* ranker,
                        const std::string& request, const std::vector<st::ToolDefinition>& tools) {
      return svc->orderToolsForSession(ctx, ranker, request, tools);
    };
    d.openProviderStream = [svc](const base::Context& ctx, const st::SessionID& session,
                                 st::Provider& provider, const st::ModelRequest& req) {
      return svc->openProviderStream(ctx, session, provider, req);
    };
    d.startProviderStream = [svc](const base::Context& ctx, const st::SessionID& session,
                                  st::Provider& provider, const st::ModelRequest& req) {
      return svc->startProviderStream(ctx, session, provider, req);
    };
    d.publishProviderRetrying = [svc](const st::SessionID& session, int attempt, int max,
                                      base::Duration wait, const base::Error* err) {
      svc->publishProviderRetrying(session, attempt, max, wait, err);
    };
    Runtime* rt = runtime_;
    d.contentGuard = [rt] { return rt->ContentGuard(); };
    d.toolRanker = [rt] { return rt->ToolRanker(); };
    cycleEngine_ = f.cycleEngine(std::move(d));
  }
  if (f.turnController) {
    turnDependencies d;
    d.config = config;
    d.turnEndHooks = [h = hooks_.get()] { return h; };
    d.observability = runtime_->Ports().observability;
    d.sessions = runtime_->Sessions();
    d.transient = runtime_->Transient();
    Runtime* rt = runtime_;
    d.progressScore = [rt] { return rt->ProgressScorer(); };
    d.blockerClassify = [rt] { return rt->BlockerClassifier(); };
    d.finalClassify = [rt] { return rt->FinalResponseClassifier(); };
    d.answerVerifier = [rt] { return rt->AnswerVerifier(); };
    d.appendMessageNodeIfMissing = [svc](const base::Context& ctx, const st::TurnSnapshot& s,
                                         const st::Message& m, const st::NodeType& t) {
      return svc->appendMessageNodeIfMissing(ctx, s, m, t);
    };
    d.saveCheckpoint = [svc](const base::Context& ctx, turnState& ts, const st::TurnStatus& s) {
      return svc->saveCheckpoint(ctx, ts, s);
    };
    d.completeTurn = [svc](const base::Context& ctx, turnState& ts) {
      return svc->completeTurn(ctx, ts);
    };
    d.pauseTurn = [svc](const base::Context& ctx, turnState& ts, const st::PauseReason& r) {
      return svc->pauseTurn(ctx, ts, r);
    };
    CycleEngine* engine = cycleEngine_.get();
    d.finalize = [engine](const base::Context& ctx, turnState& ts, const std::string& reason) {
      if (!engine) return base::Ok();
      return engine->Finalize(ctx, ts, reason);
    };
    turnController_ = f.turnController(std::move(d), runtime_->ConfigSnapshot());
  }
}

base::Result<void> AgentLoop::RunTurn(const base::Context& parent,
                                      const st::CommandEnvelope& command) {
  namespace obs = foundation::observability;
  st::CommandEnvelope current = command;
  const obs::Runtime& telemetry = runtime_->Ports().observability;
  base::TimePoint started = base::Now();
  base::Context ctx = parent;
  std::shared_ptr<obs::Span> span;
  if (telemetry) {
    std::tie(ctx, span) =
        telemetry.Start(parent, "oru.turn",
                        {obs::StringAttr("session.id", command.session_id.String()),
                         obs::StringAttr("turn.id", command.turn_id.String()),
                         obs::StringAttr("command.type", command.type.String())});
    telemetry.Turn(ctx);
  }
  auto run = [&]() -> base::Result<void> {
    try {
      for (;;) {
        auto res = runSingleTurn(ctx, current);
        if (!res) return res.error();
        // A paused, aborted or closed turn must not hand its cancelled context to the next one.
        if (ctx.Done()) return base::Ok();
        if (res->next) {
          current = std::move(*res->next);
          continue;
        }
        auto next = pendingFollowup(ctx, current.session_id, current.id);
        if (!next) return base::Ok();
        current = std::move(*next);
      }
    } catch (...) {
      std::exception_ptr fault = std::current_exception();
      log::ReportPanic(runtime_->Logger(), "agent.turn", fault);
      std::string what = log::internal::DescribePanic(fault).value;
      auto err = base::Errorf("panic in turn: {}", what);
      return failTurnWithoutState(base::Context::Background(), current.session_id, current.turn_id,
                                  err);
    }
  };
  auto result = run();
  if (span) {
    if (!result) {
      span->RecordError(result.error());
      span->SetStatus(obs::StatusCode::kError, result.error().Message());
    }
    span->End();
  }
  telemetry.Record(ctx, "turn", started);
  return result;
}

base::Result<AgentLoop::turnResult> AgentLoop::runSingleTurn(const base::Context& parent,
                                                             st::CommandEnvelope& command) {
  RuntimeConfig cfg = runtime_->ConfigSnapshot();
  base::Context ctx = parent;
  std::function<void()> release_wall = [] {};
  if (cfg.max_wall_time > base::Duration::zero()) {
    std::tie(ctx, release_wall) =
        WithClockTimeout(parent, runtime_->Clock(), cfg.max_wall_time, ErrWallTime());
  }
  struct Release {
    std::function<void()>& fn;
    ~Release() { fn(); }
  } wall_guard{release_wall};

  auto prepared = prepareTurn(ctx, command);
  if (!prepared) {
    return failTurnWithoutState(ctx, command.session_id, command.turn_id, prepared.error());
  }
  turnState ts = std::move(*prepared);
  struct Streak {
    AgentLoop* loop;
    turnState& ts;
    ~Streak() {
      if (loop->tools_ && !ts.paused) loop->tools_->clearApprovalStreak(ts.snapshot.turn_id);
    }
  } streak{this, ts};

  command.turn_id = ts.snapshot.turn_id;
  ts.startedAt = runtime_->Clock().Now();
  runtime_->Logger().Info("turn started",
                          log::String("session_id", ts.snapshot.session_id.String()),
                          log::String("turn_id", ts.snapshot.turn_id.String()));

  captureWorkspaceBefore(ctx, ts);
  std::string digest;
  std::vector<MemoryRecall> recall;
  if (cfg.memory_enabled && runtime_->Ports().memory) {
    // The digest is read on a helper thread while this one reads the recall.
    std::latch digested(1);
    services_->helpers().run([&] {
      struct countDown {
        std::latch& l;
        ~countDown() { l.count_down(); }
      } done{digested};
      digest = memoryDigest(ctx, ts.snapshot.session_id, ts.snapshot.original_request);
    });
    recall = recallMemories(ctx, ts);
    digested.wait();
  }

  if (!cycleEngine_ || !turnController_) {
    return failTurn(ctx, ts, base::Error::New("cycle engine is not configured"));
  }
  for (int cycle = 1;; ++cycle) {
    if (ctx.Done()) return finishCancelled(ts, *ctx.Cause());
    if (ts.aborted || ts.paused) return turnResult{};
    auto run = cycleEngine_->Run(ctx, ts, digest, recall, cycle);
    if (!run) {
      if (ctx.Done()) return finishCancelled(ts, *ctx.Cause());
      return failTurn(ctx, ts, run.error());
    }
    if (run->retry) continue;
    if (run->paused) {
      ts.paused = true;
      return turnResult{};
    }
    if (!run->haltReason.empty()) {
      ORU_TRY(abortTurn(base::Context::Background(), ts, run->haltReason));
      return turnResult{};
    }
    auto obs = turnController_->ObserveCycle(ctx, ts, run->outcome, run->snapshot);
    if (!obs) return failTurn(ctx, ts, obs.error());
    task::DecisionKind kind = obs->kind;
    std::string reason = obs->reason;
    if (run->forceContinue) {
      kind = task::DecisionContinue;
      reason = "queued steering must reach the next safe point";
    }
    auto goes_on = turnController_->Transition(ctx, ts, kind, reason);
    if (!goes_on) return failTurn(ctx, ts, goes_on.error());
    if (!*goes_on) return turnResult{std::move(ts.nextCommand)};
  }
}

base::Result<AgentLoop::turnResult> AgentLoop::finishCancelled(turnState& ts,
                                                               const base::Error& cause) {
  auto bg = base::Context::Background();
  if (cause.Is(ErrPauseRequested())) {
    ORU_TRY(services_->pauseTurn(bg, ts, st::kPauseUser));
    return turnResult{};
  }
  if (cause.Is(ErrWallTime())) {
    auto [ctx, release] =
        WithClockTimeout(bg, runtime_->Clock(), runtime_->ConfigSnapshot().default_tool_timeout,
                         base::ErrDeadlineExceeded());
    auto r = turnController_->Transition(ctx, ts, task::DecisionBudgetExhausted, cause.Message());
    release();
    if (!r) return r.error();
    return turnResult{};
  }
  ORU_TRY(abortTurn(bg, ts, "cancelled"));
  return turnResult{};
}

base::Result<turnState> AgentLoop::prepareTurn(const base::Context& ctx,
                                               st::CommandEnvelope& command) {
  SessionPort* sessions = runtime_->Sessions();
  const st::SessionID& session = command.session_id;
  auto proj_r = sessions->Projection(ctx, session);
  if (!proj_r) return base::Errorf("load session projection: {}", proj_r.error());
  st::RuntimeProjection proj = std::move(*proj_r);
  if (proj.branch_id.Empty()) {
    return base::Error::New(fmt::format("session {} has no active branch", session.String()));
  }
  reconcileProcesses(ctx, proj);
  st::WorkspaceScope scope = ORU_TRY(turnScope(session));
  base::Clock& clock = runtime_->Clock();
  auto append = [&](const st::TurnID& turn, st::EventKind kind, std::string payload) {
    return sessions->AppendDurable(ctx, session, turn, {}, {}, st::ToEventType(kind),
                                   std::move(payload));
  };

  turnState ts;
  if (command.type != st::kCommandResume) {
    if (command.type == st::kCommandQueueFollowup || command.turn_id.Empty()) {
      command.turn_id = newTurnID(clock);
    }
    ts.snapshot = newSnapshot(command.turn_id, session, proj.branch_id, scope);
    st::TurnSnapshot& snap = ts.snapshot;
    snap.skill_revision = skillRevision();
    snap.original_request = std::string(base::ascii::TrimSpace(extractCommandInput(command)));
    // Interrupted executions are answered before the new message, so that their uncertain
    // results still follow the calls they answer.
    ORU_TRY(reconcileUncertainTools(ctx, snap));
    st::Message msg;
    msg.id = st::MessageID("msg-cmd-" + command.id.String());
    msg.role = st::kRoleUser;
    msg.content = userMessageContents(command);
    msg.created_at = clock.Now();
    // The user's node and the turn's opening events go in one commit.
    auto opening = [&](st::EventKind kind, std::string payload) {
      return DurableEvent{snap.turn_id, {}, {}, st::ToEventType(kind), std::move(payload)};
    };
    std::vector<DurableEvent> events = {opening(st::EventKind::kTurnStarted, base::WriteJson(json(snap)))};
    if (proj.task && proj.task->status == st::kTaskWaitingUser) {
      events.push_back(
          opening(st::EventKind::kTaskStatusChanged,
                  json{{"status", "running"}, {"reason", "user input received"}}.dump()));
    }
    if (command.type == st::kCommandQueueFollowup) {
      events.push_back(opening(st::EventKind::kFollowupConsumed, commandJSON(command)));
    }
    if (auto r = services_->appendMessageNodeIfMissingWithOrigin(
            ctx, snap, msg, st::kNodeUserMessage, commandOrigin(command), std::move(events));
        !r) {
      return base::Errorf("append TurnStarted: {}", r.error());
    }
    return ts;
  }

  if (proj.turn_status != st::kTurnPaused || proj.turn_id.Empty()) {
    return base::Error::New(fmt::format("session {} has no paused turn", session.String()));
  }
  command.turn_id = proj.turn_id;
  if (auto r = append(proj.turn_id, st::EventKind::kTurnResumed, ""); !r) {
    return base::Errorf("append TurnResumed: {}", r.error());
  }
  if (proj.task && proj.task->status == st::kTaskWaitingUser) {
    (void)append(proj.turn_id, st::EventKind::kTaskStatusChanged,
                 json{{"status", "running"}, {"reason", "resumed from waiting_user"}}.dump());
  }
  ts.snapshot = newSnapshot(proj.turn_id, session, proj.branch_id, scope);
  st::TurnSnapshot& snap = ts.snapshot;
  snap.skill_revision = proj.skill_revision;
  snap.original_request = proj.original_request;
  ts.isResuming = true;
  ts.progress = proj.progress;
  ts.task = proj.task;
  ts.goal = proj.goal;
  if (turnController_) {
    if (auto r = turnController_->restoreCorrectionLadders(ctx, ts); !r) {
      return base::Errorf("restore correction ladders: {}", r.error());
    }
  }
  ORU_TRY(reconcileUncertainTools(ctx, snap));
  if (CheckpointStore* cps = runtime_->Checkpoints()) {
    if (auto r = cps->Load(ctx, session, proj.turn_id); !r) {
      return base::Errorf("load checkpoint: {}", r.error());
    }
  }
  return ts;
}

base::Result<void> AgentLoop::persistUserInput(const base::Context& ctx, const st::TurnID& turn,
                                               const st::CommandEnvelope& command) {
  SessionPort* sessions = runtime_->Sessions();
  auto proj = sessions->Projection(ctx, command.session_id);
  if (!proj) return base::Errorf("load session projection: {}", proj.error());
  if (proj->branch_id.Empty()) {
    return base::Error::New(
        fmt::format("session {} has no active branch", command.session_id.String()));
  }
  st::WorkspaceScope scope = ORU_TRY(turnScope(command.session_id));
  st::TurnSnapshot snap = newSnapshot(turn, command.session_id, proj->branch_id, scope);
  // Settled first: an uncertain result written after the message would no longer follow the
  // call it answers.
  ORU_TRY(reconcileUncertainTools(ctx, snap));
  st::Message msg;
  msg.id = st::MessageID("msg-cmd-" + command.id.String());
  msg.role = st::kRoleUser;
  msg.content = userMessageContents(command);
  msg.created_at = snap.created_at;
  return services_->appendMessageNodeIfMissingWithOrigin(ctx, snap, msg, st::kNodeUserMessage,
                                                         commandOrigin(command));
}

base::Result<bool> AgentLoop::userMessageExists(const base::Context& ctx,
                                                const st::SessionID& session,
                                                const st::CommandID& command) {
  return services_->nodeExists(ctx, session, st::NodeID("node-msg-cmd-" + command.String()));
}

std::optional<st::CommandEnvelope> AgentLoop::pendingFollowup(const base::Context& ctx,
                                                              const st::SessionID& session,
                                                              const st::CommandID& current) {
  auto proj = runtime_->Sessions()->Projection(ctx, session);
  if (!proj) return std::nullopt;
  for (const auto& f : proj->pending_followups) {
    if (f.id != current) return f;
  }
  return std::nullopt;
}

std::string AgentLoop::memoryDigest(const base::Context& ctx, const st::SessionID& session,
                                    const std::string& request) {
  MemorySummarySource* memory = runtime_->Ports().memory.get();
  if (!memory) return "";
  std::string query = services_->digestLatched ? "" : request;
  auto [text, usable] = memory->MemorySummary(ctx, session, query);
  if (!usable) return "";
  services_->digestLatched = true;
  return text;
}

std::vector<MemoryRecall> AgentLoop::recallMemories(const base::Context& ctx, const turnState& ts) {
  auto* source = dynamic_cast<MemoryRecallSource*>(runtime_->Ports().memory.get());
  if (!source) return {};
  std::string query(base::ascii::TrimSpace(ts.snapshot.original_request));
  if (ts.goal) {
    std::string objective(base::ascii::TrimSpace(ts.goal->objective));
    if (!objective.empty()) query = query.empty() ? objective : query + "\n" + objective;
  }
  int limit = runtime_->ConfigSnapshot().memory_recall_limit;
  if (limit < 1) limit = 5;
  auto got = source->RankedRecall(ctx, ts.snapshot.session_id, query, limit);
  if (!got) {
    runtime_->Logger().Debug("memory recall unavailable",
                             log::String("error", got.error().Message()));
    return {};
  }
  return std::move(*got);
}

void AgentLoop::reconcileProcesses(const base::Context& ctx, const st::RuntimeProjection& proj) {
  ProcessReconciler* rec = runtime_->Ports().processes.get();
  if (!rec) return;
  std::vector<st::ProcessState> live;
  for (const auto& [id, p] : proj.processes) {
    const std::string& s = p.status.String();
    if (s == "queued" || s == "running" || s == "starting" || s == "terminating") {
      live.push_back(p);
    }
  }
  if (live.empty()) return;
  auto handled = rec->Reconcile(ctx, live);
  runtime_->Logger().Info("reconciled background jobs from a previous process",
                          log::String("session_id", proj.session_id.String()),
                          log::Int("checked", static_cast<int64_t>(live.size())),
                          log::Int("recorded", static_cast<int64_t>(handled.size())));
}

base::Result<st::WorkspaceScope> AgentLoop::turnScope(const st::SessionID& session) {
  RuntimeConfig cfg = runtime_->ConfigSnapshot();
  st::WorkspaceScope out{0, cfg.working_directory};
  if (!cfg.scope_resolver) return out;
  auto scope = ORU_TRY(cfg.scope_resolver(session));
  if (scope.root.empty()) return out;
  return scope;
}

st::TurnSnapshot AgentLoop::newSnapshot(const st::TurnID& turn, const st::SessionID& session,
                                        const st::BranchID& branch,
                                        const st::WorkspaceScope& scope) {
  st::TurnSnapshot snap;
  snap.turn_id = turn;
  snap.session_id = session;
  snap.branch_id = branch;
  snap.project_id = projectIDFor(session);
  snap.working_directory = scope.root;
  snap.created_at = runtime_->Clock().Now();
  return snap;
}

st::ProjectID AgentLoop::projectIDFor(const st::SessionID& session) {
  RuntimeConfig cfg = runtime_->ConfigSnapshot();
  if (cfg.project_id_provider) {
    st::ProjectID id = cfg.project_id_provider(session);
    if (!id.Empty()) return id;
  }
  return cfg.project_id;
}

uint64_t AgentLoop::skillRevision() {
  if (auto* src = dynamic_cast<SkillRevisionSource*>(runtime_->Ports().capabilities.get())) {
    return src->SkillRevision();
  }
  return 0;
}

// ---- Workspace change reports ----

std::string loopServices::turnWorkspaceDir(const turnState& ts) const {
  std::string dir(base::ascii::TrimSpace(ts.snapshot.working_directory));
  if (dir.empty())
    dir = std::string(base::ascii::TrimSpace(runtime_->ConfigSnapshot().working_directory));
  return dir;
}

namespace {

// True when neither the folder nor any folder above it (links resolved) holds a ".git". The git
// runner passes on no GIT_DIR, so git would find no work tree there: no need to start it.
bool outsideAnyGitTree(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p = fs::canonical(dir, ec);
  if (ec) return false;
  for (;;) {
    // Anything but a clean "not there" (a .git file, a denied look) is left to git to judge.
    if (fs::symlink_status(p / ".git", ec).type() != fs::file_type::not_found) return false;
    if (!p.has_relative_path()) return true;
    p = p.parent_path();
  }
}

}  // namespace

// Reads the tree on a thread of its own, beside the first model request; the state it reads is
// taken here, on the turn's thread.
void AgentLoop::captureWorkspaceBefore(const base::Context& ctx, turnState& ts) {
  std::string dir = services_->turnWorkspaceDir(ts);
  if (dir.empty()) return;
  if (outsideAnyGitTree(dir)) {
    runtime_->Logger().Debug("workspace snapshot unavailable",
                             log::String("session_id", ts.snapshot.session_id.String()),
                             log::String("error", platform::gitworktree::ErrNotWorkTree().Message()));
    return;
  }
  ts.workspaceBeforeTaken = std::async(
      std::launch::async, [this, &ctx, &ts, dir, session = ts.snapshot.session_id.String()] {
        auto snap = platform::gitworktree::Detect(ctx, dir);
        if (!snap) {
          runtime_->Logger().Debug("workspace snapshot unavailable",
                                   log::String("session_id", session),
                                   log::String("error", snap.error().Message()));
          return;
        }
        ts.workspaceBefore = std::move(*snap);
        ts.workspaceTracked = true;
      });
}

void loopServices::reportWorkspaceChanges(const base::Context& ctx, turnState& ts) {
  ts.awaitWorkspaceBefore();
  std::string dir = turnWorkspaceDir(ts);
  if (!ts.workspaceTracked || dir.empty()) return;
  // Endings may run on a cancelled turn context; the comparison must still be made.
  (void)ctx;
  auto after = platform::gitworktree::Detect(base::Context::Background(), dir);
  if (!after) {
    runtime_->Logger().Debug("workspace comparison unavailable",
                             log::String("session_id", ts.snapshot.session_id.String()),
                             log::String("error", after.error().Message()));
    return;
  }
  auto changes = platform::gitworktree::Diff(ts.workspaceBefore, *after);
  if (changes.Empty()) return;
  runtime_->Logger().Info("turn changed the working tree",
                          log::String("session_id", ts.snapshot.session_id.String()),
                          log::String("turn_id", ts.snapshot.turn_id.String()),
                          log::Int("files", static_cast<int64_t>(changes.files.size())),
                          log::Int("added", changes.added), log::Int("deleted", changes.deleted));
  publishWorkspaceChanges(ctx, ts, changes);
}

void loopServices::publishWorkspaceChanges(const base::Context&, turnState& ts,
                                           const platform::gitworktree::Changes& changes) {
  st::TaskEvidenceUpdate evidence;
  for (const auto& f : changes.files) evidence.changed_files.push_back(f.path);
  std::string payload;
  try {
    payload = base::WriteJson(json(evidence));
  } catch (const std::exception&) {
  }
  if (!payload.empty()) {
    auto r = runtime_->Sessions()->AppendDurable(
        base::Context::Background(), ts.snapshot.session_id, ts.snapshot.turn_id, {}, {},
        st::ToEventType(st::EventKind::kTaskEvidenceUpdated), payload);
    if (!r) {
      runtime_->Logger().Warn("workspace change evidence not recorded",
                              log::String("error", r.error().Message()));
    }
  }
  recordGoalDrift(base::Context::Background(), ts, evidence.changed_files);
  TransientEventBus* bus = runtime_->Transient();
  if (!bus) return;
  json report = changes;
  json event = json{{"turn_id", ts.snapshot.turn_id.String()}};
  event.update(report);
  st::EventEnvelope e;
  e.id = st::EventID("evt-workspace-changes-" + ts.snapshot.turn_id.String());
  e.session_id = ts.snapshot.session_id;
  e.turn_id = ts.snapshot.turn_id;
  e.type = st::ToEventType(st::EventKind::kTaskEvidenceChanged);
  e.durability = st::kEventDurabilityTransient;
  e.timestamp = runtime_->Clock().Now();
  try {
    e.payload = base::RawJson::Unchecked(base::WriteJson(event));
  } catch (const std::exception&) {
    return;
  }
  bus->Publish(e);
}

// ---- Turn endings ----

base::Result<void> loopServices::completeTurn(const base::Context& turn_ctx, turnState& ts) {
  // Once the turn is decided complete, a pause or abort arriving now must not cut the ending in
  // half (a completed turn then also written as failed).
  (void)turn_ctx;
  base::Context ctx = base::Context::Background();
  SessionPort* sessions = runtime_->Sessions();
  const st::SessionID& session = ts.snapshot.session_id;
  reportWorkspaceChanges(ctx, ts);
  st::TurnExit exit = turnExitFor(ts, std::string(st::kTurnExitCompleted), "");
  ORU_TRY(sessions->AppendDurable(ctx, session, ts.snapshot.turn_id, {}, {},
                                  st::ToEventType(st::EventKind::kTurnCompleted),
                                  base::WriteJson(json(exit))));
  if (auto observer = runtime_->turnObserver()) observer->OnTurnCompleted(session);
  ORU_TRY(saveCheckpoint(ctx, ts, st::kTurnCompleted));
  runtime_->Logger().Info(
      "turn completed", log::String("session_id", session.String()),
      log::String("turn_id", ts.snapshot.turn_id.String()),
      log::Int("duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                  runtime_->Clock().Since(ts.startedAt))
                                  .count()));
  auto proj = ORU_TRY(sessions->Projection(ctx, session));
  if (proj.pending_followups.empty()) return admitGoalRound(ctx, ts, proj);
  st::CommandEnvelope next = proj.pending_followups.front();
  if (IsAllMode(followUpMode()) && proj.pending_followups.size() >= 2) {
    std::vector<std::string> inputs;
    std::optional<st::NodeOrigin> origin;
    std::vector<DurableEvent> consumed;
    for (const auto& f : proj.pending_followups) {
      inputs.push_back(extractCommandInput(f));
      if (!origin) origin = commandOrigin(f);
      if (f.id == next.id) continue;
      consumed.push_back(
          {{}, {}, {}, st::ToEventType(st::EventKind::kFollowupConsumed), commandJSON(f)});
    }
    ORU_TRY(AppendDurableEvents(*sessions, ctx, session, std::move(consumed)));
    st::SubmitTurnPayload merged;
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (i) merged.input += "\n\n";
      merged.input += inputs[i];
    }
    merged.origin = origin;
    next.payload = base::RawJson::FromJson(json(merged));
  }
  runtime_->Logger().Debug("follow-up started", log::String("session_id", session.String()),
                           log::String("turn_id", ts.snapshot.turn_id.String()),
                           log::String("next_command_id", next.id.String()));
  ts.nextCommand = std::move(next);
  return base::Ok();
}

base::Result<void> loopServices::pauseTurn(const base::Context& ctx, turnState& ts,
                                           const st::PauseReason& reason) {
  ts.paused = true;
  ts.pauseReason = reason;
  reportWorkspaceChanges(ctx, ts);
  st::TurnExit exit =
      turnExitFor(ts, std::string(st::TurnExitReasonForPause(reason)), reason.String());
  auto appended =
      runtime_->Sessions()->AppendDurable(ctx, ts.snapshot.session_id, ts.snapshot.turn_id, {}, {},
                                          st::ToEventType(st::EventKind::kTurnPaused),
                                          json{{"reason", reason.String()}, {"exit", exit}}.dump());
  auto saved = saveCheckpoint(ctx, ts, st::kTurnPaused);
  // A lost end event leaves the log saying the turn still runs: the caller must hear of it.
  if (!appended) {
    runtime_->Logger().Error(
        "turn_end_event_persist_failed", log::String("session_id", ts.snapshot.session_id.String()),
        log::String("turn_id", ts.snapshot.turn_id.String()), log::String("event", "turn_paused"),
        log::String("error", appended.error().Message()));
    return base::Errorf("append TurnPaused: {}", appended.error());
  }
  return saved;
}

base::Result<void> loopServices::saveCheckpoint(const base::Context& ctx, turnState& ts,
                                                const st::TurnStatus& status) {
  CheckpointStore* cps = runtime_->Checkpoints();
  if (!cps) return base::Ok();
  auto proj = ORU_TRY(runtime_->Sessions()->Projection(ctx, ts.snapshot.session_id));
  st::TurnCheckpoint cp;
  cp.turn_id = ts.snapshot.turn_id;
  cp.last_event_seq = proj.last_durable_seq;
  cp.status = status;
  cp.pause_reason = ts.pauseReason;
  if (proj.progress) cp.progress = *proj.progress;
  if (proj.task) cp.task = proj.task->Clone();
  cp.updated_at = runtime_->Clock().Now();
  return cps->Save(ctx, ts.snapshot.session_id, cp);
}

namespace {
std::vector<log::Attr> FailureAttrs(Runtime* runtime, const base::Context& ctx, turnState& ts,
                                    const base::Error& err) {
  std::vector<log::Attr> attrs{log::String("session_id", ts.snapshot.session_id.String()),
                               log::String("turn_id", ts.snapshot.turn_id.String()),
                               log::String("error", err.Message())};
  if (const st::StructuredError* se = st::AsStructured(err)) {
    attrs.push_back(log::String("error_class", se->error_class.String()));
    attrs.push_back(log::String("error_code", se->code));
    attrs.push_back(log::String("recovery", se->recovery.String()));
  }
  auto proj = runtime->Sessions()->Projection(ctx, ts.snapshot.session_id);
  if (!proj) {
    attrs.push_back(log::String("projection_error", proj.error().Message()));
  } else if (proj->model) {
    attrs.push_back(log::String("provider_id", proj->model->ref.provider_id.String()));
    attrs.push_back(log::String("model", proj->model->ref.String()));
  }
  return attrs;
}
}  // namespace

base::Error AgentLoop::failTurn(const base::Context& ctx, turnState& ts, const base::Error& err) {
  auto attrs = FailureAttrs(runtime_, base::Context::Background(), ts, err);
  runtime_->Logger().LogAttrs(ctx, log::Level::kError, "turn_failed", attrs);
  settleTaskStatus(base::Context::Background(), ts, st::kTaskFailed, err.Message());
  services_->reportWorkspaceChanges(ctx, ts);
  st::TurnExit exit = services_->turnExitFor(ts, "failed", err.Message());
  base::Clock& clock = runtime_->Clock();
  {
    auto [wctx, release] = WithClockTimeout(base::Context::Background(), clock, kFailedWriteLimit,
                                            base::ErrDeadlineExceeded());
    auto r = runtime_->Sessions()->AppendDurable(
        wctx, ts.snapshot.session_id, ts.snapshot.turn_id, {}, {},
        st::ToEventType(st::EventKind::kTurnFailed), turnFailurePayload(err, exit));
    release();
    if (!r) {
      auto a = attrs;
      a.push_back(log::String("persist_error", r.error().Message()));
      runtime_->Logger().LogAttrs(ctx, log::Level::kError, "turn_failure_event_persist_failed", a);
    }
  }
  {
    auto [wctx, release] = WithClockTimeout(base::Context::Background(), clock, kFailedWriteLimit,
                                            base::ErrDeadlineExceeded());
    auto r = services_->saveCheckpoint(wctx, ts, st::kTurnFailed);
    release();
    if (!r) {
      auto a = attrs;
      a.push_back(log::String("checkpoint_error", r.error().Message()));
      runtime_->Logger().LogAttrs(ctx, log::Level::kError, "turn_failure_checkpoint_persist_failed",
                                  a);
    }
  }
  return err;
}

base::Result<void> AgentLoop::abortTurn(const base::Context& ctx, turnState& ts,
                                        const std::string& reason) {
  ts.aborted = true;
  const st::SessionID& session = ts.snapshot.session_id;
  runtime_->Logger().Info("turn aborted", log::String("session_id", session.String()),
                          log::String("turn_id", ts.snapshot.turn_id.String()),
                          log::String("reason", reason));
  settleTaskStatus(ctx, ts, st::kTaskAborted, reason);
  if (auto* stopper = dynamic_cast<TurnStopper*>(runtime_->Ports().processes.get())) {
    auto stopped = stopper->StopTurn(base::Context::Background(), session, ts.snapshot.turn_id);
    if (!stopped.empty()) {
      runtime_->Logger().Info("stopped the aborted turn's background jobs",
                              log::Int("jobs", static_cast<int64_t>(stopped.size())));
    }
  }
  services_->reportWorkspaceChanges(ctx, ts);
  st::TurnExit exit = services_->turnExitFor(ts, "aborted", reason);
  auto appended = runtime_->Sessions()->AppendDurable(
      ctx, session, ts.snapshot.turn_id, {}, {}, st::ToEventType(st::EventKind::kTurnAborted),
      json{{"reason", reason}, {"exit", exit}}.dump());
  auto saved = services_->saveCheckpoint(ctx, ts, st::kTurnAborted);
  if (!appended) {
    runtime_->Logger().Error(
        "turn_end_event_persist_failed", log::String("session_id", session.String()),
        log::String("turn_id", ts.snapshot.turn_id.String()), log::String("event", "turn_aborted"),
        log::String("error", appended.error().Message()));
    return base::Errorf("append TurnAborted: {}", appended.error());
  }
  return saved;
}

base::Error AgentLoop::failTurnWithoutState(const base::Context& ctx, const st::SessionID& session,
                                            const st::TurnID& turn, const base::Error& err) {
  runtime_->Logger().Error("turn_failed", log::String("session_id", session.String()),
                           log::String("turn_id", turn.String()),
                           log::String("error", err.Message()));
  if (!session.Empty() && !turn.Empty() && runtime_->Sessions()) {
    st::TurnExit exit;
    exit.reason = "failed";
    exit.detail = err.Message();
    (void)ctx;
    auto r = runtime_->Sessions()->AppendDurable(base::Context::Background(), session, turn, {}, {},
                                                 st::ToEventType(st::EventKind::kTurnFailed),
                                                 turnFailurePayload(err, exit));
    if (!r) {
      runtime_->Logger().Error(
          "turn_failure_event_persist_failed", log::String("session_id", session.String()),
          log::String("turn_id", turn.String()), log::String("persist_error", r.error().Message()));
    }
  }
  return err;
}

void AgentLoop::settleTaskStatus(const base::Context& ctx, turnState& ts,
                                 const st::TaskStatus& status, const std::string& reason) {
  if (!OpenTask(ts.task)) return;
  auto r = runtime_->Sessions()->AppendDurable(
      ctx, ts.snapshot.session_id, ts.snapshot.turn_id, {}, {},
      st::ToEventType(st::EventKind::kTaskStatusChanged),
      json{{"status", status.String()}, {"reason", base::ToValidUtf8(reason)}}.dump());
  if (!r) {
    runtime_->Logger().Warn(
        "task_terminal_status_persist_failed", log::String("turn_id", ts.snapshot.turn_id.String()),
        log::String("status", status.String()), log::String("error", r.error().Message()));
  }
}

st::TurnID AgentLoop::liveTurnID(const base::Context& ctx, const st::SessionID& session) {
  if (!runtime_->Sessions() || session.Empty()) return {};
  auto proj = runtime_->Sessions()->Projection(ctx, session);
  if (!proj || proj->turn_status != st::kTurnRunning) return {};
  return proj->turn_id;
}

}  // namespace oru::agent::runtime
