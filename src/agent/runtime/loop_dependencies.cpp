// The loop services: steering at safe points and the conversation nodes of a turn.
#include <condition_variable>
#include <deque>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "agent/runtime/internal/helper_threads.h"
#include "agent/runtime/loop.h"
#include "agent/runtime/runtime.h"
#include "foundation/backoff/backoff.h"
#include "foundation/log/logger.h"
#include "foundation/standard/structured_error.h"

namespace oru::agent::runtime {

namespace log = foundation::log;

// A null runtime is accepted here, and the helper threads then log to a default-built logger. The
// methods below dereference runtime_ unchecked, so they need a real one.
loopServices::loopServices(Runtime* runtime)
    : runtime_(runtime),
      helpers_(std::make_unique<helperThreads>(runtime ? runtime->BaseLog()
                                                        : foundation::log::BaseLogger())) {}

// Defined here, where helperThreads is a complete type; the header only forward-declares it, and
// unique_ptr needs the full type to delete it.
loopServices::~loopServices() = default;

// Any configured value that IsAllMode does not accept falls back to one at a time, so callers see
// just two modes.
SteeringMode loopServices::steeringMode() const {
  SteeringMode m = runtime_->ConfigSnapshot().steering_mode;
  return IsAllMode(m) ? SteeringMode(kSteeringAll) : SteeringMode(kSteeringOneAtATime);
}

SteeringMode loopServices::followUpMode() const {
  SteeringMode m = runtime_->ConfigSnapshot().follow_up_mode;
  return IsAllMode(m) ? SteeringMode(kSteeringAll) : SteeringMode(kSteeringOneAtATime);
}

// Reads the pending steering from the session's projection and commits the commands one by one, in
// order. An error ends the loop at that command; the ones committed before it stay committed.
base::Result<void> loopServices::processSteeringSafePoint(const base::Context& ctx, turnState& ts) {
  SessionPort* sessions = runtime_->Sessions();
  if (!sessions) return base::Ok();
  auto proj = ORU_TRY(sessions->Projection(ctx, ts.snapshot.session_id));
  std::vector<st::CommandEnvelope> take = proj.pending_steering;
  // With three commands pending and one-at-a-time mode, only the first is taken. Nothing is
  // written for the other two here, so they are left for a later safe point.
  if (!IsAllMode(steeringMode()) && take.size() > 1) take.resize(1);
  for (const auto& cmd : take) {
    st::Message msg;
    // The id is derived from the command, so handling the same command again gives the same node
    // id: command c7 becomes message msg-steer-c7 and node node-msg-steer-c7, which the existence
    // check can find.
    msg.id = st::MessageID("msg-steer-" + cmd.id.String());
    msg.role = st::kRoleUser;
    msg.content = userMessageContents(cmd);
    msg.created_at = runtime_->Clock().Now();
    // The steering's node and its injection are one commit.
    std::vector<DurableEvent> injected;
    injected.push_back(DurableEvent{ts.snapshot.turn_id, {}, {},
                                    st::ToEventType(st::EventKind::kSteeringInjected),
                                    commandJSON(cmd)});
    // If the node is already there, the injection event is still appended, on its own.
    ORU_TRY(appendMessageNodeIfMissingWithOrigin(ctx, ts.snapshot, msg, st::kNodeUserMessage,
                                                 std::nullopt, std::move(injected)));
    runtime_->Logger().Debug("steering injected",
                             log::String("session_id", ts.snapshot.session_id.String()),
                             log::String("turn_id", ts.snapshot.turn_id.String()),
                             log::String("command_id", cmd.id.String()));
  }
  return base::Ok();
}

base::Result<bool> loopServices::nodeExists(const base::Context& ctx, const st::SessionID& session,
                                            const st::NodeID& node) {
  SessionPort* sessions = runtime_->Sessions();
  if (!sessions) return false;
  // A port that also implements the lookup interface answers directly; otherwise the whole session
  // tree is loaded and scanned.
  if (auto* hot = dynamic_cast<SessionHotPathLookup*>(sessions)) {
    return hot->NodeExists(ctx, session, node);
  }
  auto tree = ORU_TRY(sessions->SessionTree(ctx, session));
  for (const auto& n : tree.nodes) {
    if (n.id == node) return true;
  }
  return false;
}

// Only the node depends on the existence check. The events of then are passed on either way, so a
// repeated call adds no second node but does append those events again.
base::Result<void> loopServices::appendMessageNodeIfMissingWithOrigin(
    const base::Context& ctx, const st::TurnSnapshot& snap, const st::Message& msg,
    const st::NodeType& type, const std::optional<st::NodeOrigin>& origin,
    std::vector<DurableEvent> then) {
  if (!runtime_->Sessions()) return base::Ok();
  // Must be formed exactly as in appendConversationNodes; otherwise the check would look for an id
  // that is not written there and the node would be added twice.
  st::NodeID id("node-" + msg.id.String());
  std::vector<nodeRequest> reqs;
  if (!ORU_TRY(nodeExists(ctx, snap.session_id, id)))
    reqs.push_back(nodeRequest{snap, msg, {}, std::nullopt, origin});
  return appendConversationNodes(ctx, snap, {}, {}, type, reqs, std::move(then));
}

base::Result<void> loopServices::appendMessageNodeIfMissing(const base::Context& ctx,
                                                            const st::TurnSnapshot& snap,
                                                            const st::Message& msg,
                                                            const st::NodeType& type) {
  return appendMessageNodeIfMissingWithOrigin(ctx, snap, msg, type, std::nullopt);
}

base::Result<void> loopServices::appendAssistantNode(const base::Context& ctx,
                                                     const st::TurnSnapshot& snap,
                                                     const st::CycleID& cycle,
                                                     const st::RequestID& request,
                                                     const st::AssistantMessage& msg,
                                                     std::vector<DurableEvent> then) {
  // The cast keeps just the Message part of the assistant message, so stop reason and usage travel
  // beside it in the request and are set on the node separately.
  nodeRequest req{snap, static_cast<const st::Message&>(msg), msg.stop_reason, msg.usage,
                  std::nullopt};
  return appendConversationNodes(ctx, snap, cycle, request, st::kNodeAssistantMessage, {req},
                                 std::move(then));
}

// Unlike appendMessageNodeIfMissing, this makes no existence check: each message given becomes a
// new node event.
base::Result<void> loopServices::appendMessageNodes(const base::Context& ctx,
                                                    const st::TurnSnapshot& snap,
                                                    const std::vector<st::Message>& msgs,
                                                    const st::NodeType& type,
                                                    std::vector<DurableEvent> then) {
  std::vector<nodeRequest> reqs;
  reqs.reserve(msgs.size());
  for (const auto& m : msgs) reqs.push_back(nodeRequest{snap, m, {}, std::nullopt, std::nullopt});
  return appendConversationNodes(ctx, snap, {}, {}, type, reqs, std::move(then));
}

// Collects all events first and hands them over in a single append at the end, so an error on the
// way leaves the session unchanged. Without a session port it succeeds and the events of then are
// dropped.
base::Result<void> loopServices::appendConversationNodes(const base::Context& ctx,
                                                         const st::TurnSnapshot& snap,
                                                         const st::CycleID& cycle,
                                                         const st::RequestID& request,
                                                         const st::NodeType& type,
                                                         const std::vector<nodeRequest>& reqs,
                                                         std::vector<DurableEvent> then) {
  SessionPort* sessions = runtime_->Sessions();
  if (!sessions) return base::Ok();
  std::vector<DurableEvent> events;
  if (!reqs.empty()) {
    st::NodeID parent;
    // The head is needed only when there are nodes to add. On the tree path, a branch that is not
    // found leaves the parent empty.
    if (auto* hot = dynamic_cast<SessionHotPathLookup*>(sessions)) {
      parent = ORU_TRY(hot->BranchHead(ctx, snap.session_id, snap.branch_id));
    } else {
      auto tree = ORU_TRY(sessions->SessionTree(ctx, snap.session_id));
      for (const auto& b : tree.branches) {
        if (b.id == snap.branch_id) parent = b.head;
      }
    }
    // With head n0 and messages a and b, node-a gets parent n0 and node-b gets parent node-a.
    for (const auto& req : reqs) {
      st::Node node;
      node.id = st::NodeID("node-" + req.message.id.String());
      node.parent = parent;
      node.turn_id = req.snapshot.turn_id;
      node.cycle_id = cycle;
      node.type = type;
      node.message = req.message;
      node.stop_reason = req.stop_reason;
      node.usage = req.usage;
      node.origin = req.origin;
      // Taken from the message, not from the clock, so the node carries the time the message was
      // made.
      node.created_at = req.message.created_at;
      std::string payload;
      // Building the JSON can throw; the exception is turned into an error result here, before
      // anything has been appended.
      try {
        payload =
            base::WriteJson(nlohmann::json(node));
      } catch (const std::exception& e) {
        return base::Errorf("encode conversation node: {}", e.what());
      }
      // Each node moves the branch's head to itself, so the next one hangs below it.
      parent = node.id;
      events.push_back(DurableEvent{req.snapshot.turn_id, cycle, request,
                                    st::ToEventType(st::EventKind::kNodeCreated),
                                    std::move(payload)});
    }
  }
  // Placed after the node events, so an event that refers to one of these nodes follows its
  // creation.
  for (auto& e : then) events.push_back(std::move(e));
  // Reached when the node existed already and the caller gave no further events.
  if (events.empty()) return base::Ok();
  return AppendDurableEvents(*sessions, ctx, snap.session_id, std::move(events));
}

// Fingerprints the name, description and parameters of each tool and reuses the stored order while
// the fingerprint stays the same. The request text is not part of it, so a new request with the
// same tools gets the order ranked for an earlier one.
std::vector<st::ToolDefinition> loopServices::orderToolsForSession(
    const base::Context& ctx, st::ToolRanker* ranker, const std::string& request,
    const std::vector<st::ToolDefinition>& tools) {
  uint64_t h = 0x14650fb0739d0383ULL;
  auto mix = [&](std::string_view bytes) {
    for (unsigned char c : bytes) {
      h ^= c;
      h *= 0x100000001b3ULL;
    }
    // Ends each field with a byte that does not occur in UTF-8 text. Without it, the fields "ab",
    // "c" and "a", "bc" would feed the same bytes into the hash.
    h ^= 0xff;
    h *= 0x100000001b3ULL;
  };
  for (const auto& t : tools) {
    mix(t.name);
    mix(t.description);
    mix(t.parameters.Bytes());
  }
  // The hash depends on sequence too, so the same tools passed in another order are normally
  // ranked again.
  if (toolOrder && toolSetFingerprint == h) return *toolOrder;
  const RankToolsFunc& rank = runtime_->Ports().loop.rankTools;
  // Without a ranking function the given order is kept, and it is stored like a ranked one.
  std::vector<st::ToolDefinition> ordered = rank ? rank(ctx, ranker, request, tools) : tools;
  toolOrder = ordered;
  toolSetFingerprint = h;
  return ordered;
}

// Reading and clearing happen under one lock, so each request is handed out once, even with
// several callers.
std::optional<std::string> loopServices::takeCompactionRequest() {
  std::lock_guard lk(compactMu_);
  return std::exchange(compactRequested_, std::nullopt);
}

// Empty instructions still count as a request, since the optional is set; a later call then does
// not replace them.
void loopServices::requestCompaction(std::string instructions) {
  std::lock_guard lk(compactMu_);
  // The first pending request keeps its instructions.
  if (!compactRequested_) compactRequested_ = std::move(instructions);
}

}  // namespace oru::agent::runtime

// ---- Provider streams ----

namespace oru::agent::runtime {

namespace {

// Yields exactly one pair: an empty event with the error.
class errorStream : public st::ModelStream {
 public:
  explicit errorStream(base::Error err) : err_(std::move(err)) {}
  // The answer of yield is ignored because nothing follows this pair.
  void Events(const st::ModelEventYield& yield) override { yield(st::ModelEvent{}, err_); }
  base::Result<void> Close() override { return base::Ok(); }

 private:
  base::Error err_;
};

}  // namespace

// Opens the provider's stream on a helper thread, which reads on without waiting for the
// consumer: what arrived before the consumer came is handed over on the consumer's thread, and
// once that is drained the consumer's callback runs on the helper thread directly. A stream that
// has ended by the time it is consumed thus costs no hand-over, and a delta after that none.
class pumpStream : public st::ModelStream {
 public:
  using Opener = std::function<base::Result<std::unique_ptr<st::ModelStream>>(const base::Context&)>;

  // Reading begins at once, before anyone calls Events. cancelOpen_ is set before the job starts,
  // and the job uses this object through its captured pointer, so the pump must outlive it.
  pumpStream(helperThreads& helpers, const base::Context& ctx, Opener open) {
    auto [opening, cancel] = base::WithCancel(ctx);
    cancelOpen_ = std::move(cancel);
    helpers.run([this, opening, open = std::move(open)] { produce(opening, open); });
  }
  // Close waits for the helper job to end; without that wait the job could touch members already
  // destroyed.
  ~pumpStream() override { (void)Close(); }

  // Waits for the open and the first pair: the open's error, or else the first pair's error
  // and whether there was a first pair.
  struct firstPair {
    std::optional<base::Error> openError;
    std::optional<base::Error> error;
    bool had = false;
  };
  // Returns at the first pair without consuming it: the pair stays queued for Events. A stream
  // that ends with no pair gives had as false and no errors.
  firstPair awaitFirst() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return hasFirst_ || finished_; });
    return {openErr_, firstErr_, hasFirst_};
  }

  // Works in two phases: pairs queued so far are yielded here, then the callback is lent to the
  // helper thread while this call waits. The switch happens under mu_ with the queue empty, so no
  // pair can overtake an older one.
  void Events(const st::ModelEventYield& yield) override {
    std::unique_lock lk(mu_);
    while (!stop_) {
      if (ahead_.empty()) {
        if (finished_) return;
        consumer_ = &yield;
        // Waits for the end of the job, not for stop_. The helper may be inside the callback
        // without holding the lock, and yield must stay valid until it is done.
        cv_.wait(lk, [&] { return finished_; });
        consumer_ = nullptr;
        return;
      }
      auto [ev, err] = std::move(ahead_.front());
      ahead_.pop_front();
      // The callback runs unlocked, so the helper can go on queueing and Close can get the lock
      // meanwhile.
      lk.unlock();
      bool go = yield(ev, err);
      lk.lock();
      // After a refusal or an error nothing more is handed over, and stop_ makes the next deliver
      // tell the provider's stream to stop.
      if (!go || err) {
        stop_ = true;
        cv_.notify_all();
      }
    }
  }

  // Runs once; concurrent callers wait for that one run. It returns only after the helper job has
  // ended, so it must not be called from a callback running on the helper thread, which would wait
  // for itself.
  base::Result<void> Close() override {
    std::call_once(closeOnce_, [this] {
      st::ModelStream* inner = nullptr;
      bool opening = false;
      {
        // State is read under the lock but acted on outside it, since deliver needs mu_ while the
        // stream winds down. If the open is still under way, produce will see stop_ later and
        // close the stream itself.
        std::lock_guard lk(mu_);
        stop_ = true;
        cv_.notify_all();
        inner = inner_.get();
        opening = !opened_;
      }
      // A request still on its way is called off; an open stream is closed as before.
      if (opening) cancelOpen_();
      if (inner) (void)inner->Close();
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return finished_; });
    });
    return base::Ok();
  }

 private:
  void produce(const base::Context& ctx, const Opener& open) {
    // However the provider's code ends, even by an exception, the waiters see the end.
    struct ended {
      pumpStream& p;
      // Runs on each way out of produce. If open threw, opened_ is still false, so an open error
      // is filled in and awaitFirst does not mistake the end for an empty stream.
      ~ended() {
        std::lock_guard lk(p.mu_);
        if (!p.opened_) {
          p.opened_ = true;
          p.openErr_ = base::Error::New("provider stream failed unexpectedly");
        }
        p.finished_ = true;
        // Notified with mu_ still held: once a waiter sees finished_ the pump may be destroyed, so
        // no member may be used after the unlock.
        p.cv_.notify_all();
      }
    } end{*this};
    auto opened = open(ctx);
    // Declared after end, so it is destroyed first and has released mu_ by the time end locks it.
    // The other order would deadlock when the open fails.
    std::unique_lock lk(mu_);
    opened_ = true;
    if (!opened) {
      openErr_ = opened.error();
    } else if (!stop_) {
      // Published under the lock so that Close can find it, then unlocked before reading, because
      // each pair comes back through deliver, which takes mu_.
      inner_ = std::move(*opened);
      lk.unlock();
      inner_->Events([this](const st::ModelEvent& ev, const std::optional<base::Error>& err) {
        return deliver(ev, err);
      });
    } else {
      // Close came while the request was opening and found no inner_, so the stream just opened
      // has to be closed here.
      lk.unlock();
      (void)(*opened)->Close();
    }
  }

  // Called by the provider's stream on the helper thread for each pair; false asks it to stop.
  bool deliver(const st::ModelEvent& ev, const std::optional<base::Error>& err) {
    std::unique_lock lk(mu_);
    if (stop_) return false;
    // Also taken while Events is still draining the queue, since consumer_ is set only once the
    // queue is empty.
    if (!consumer_) {
      ahead_.emplace_back(ev, err);
      if (!hasFirst_) {
        hasFirst_ = true;
        // Kept apart from the queue so that awaitFirst can report a failure that came before any
        // output.
        firstErr_ = err;
        cv_.notify_all();
      }
      return !err;  // nothing follows an error
    }
    // The pointer is copied under the lock and called without it, so a slow consumer does not
    // block Close. Events keeps the callback alive until finished_ is set.
    const st::ModelEventYield* consumer = consumer_;
    lk.unlock();
    bool go = (*consumer)(ev, err);
    if (!go) {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    return go;
  }

  base::Canceler cancelOpen_;
  std::unique_ptr<st::ModelStream> inner_;  // set once, by the helper thread, under mu_
  std::mutex mu_;
  std::condition_variable cv_;
  // True once the open has ended, in success or failure; until then Close cancels the request.
  bool opened_ = false;
  std::optional<base::Error> openErr_;
  // Read before the consumer came, oldest first.
  std::deque<std::pair<st::ModelEvent, std::optional<base::Error>>> ahead_;
  std::optional<base::Error> firstErr_;
  bool hasFirst_ = false;
  // Set last by the helper job. Close and a waiting Events rely on it to know that the job no
  // longer uses the pump or the callback.
  bool finished_ = false;
  // Set by Close, by a consumer that refuses more, or after a queued error was handed over; it is
  // not reset.
  bool stop_ = false;
  // Non-null only while Events waits with an empty queue.
  const st::ModelEventYield* consumer_ = nullptr;
  std::once_flag closeOnce_;
};

namespace {

// Writes a line just for the cases below; an error with another code, or with none and no deadline
// behind it, is not logged here.
void logProviderStreamError(const foundation::log::BaseLogger& logger, const std::string& provider,
                            const std::string& model, int attempt, const base::Error& err) {
  const st::StructuredError* se = st::AsStructured(err);
  std::string code = se ? se->code : "";
  auto attrs = std::vector<foundation::log::Attr>{
      foundation::log::Component("provider"), foundation::log::String("provider", provider),
      foundation::log::String("model", model), foundation::log::Int("attempt", attempt),
      foundation::log::String("error.code", code)};
  auto bg = base::Context::Background();
  if (code == "provider.rate_limited") {
    // Rate limits and timeouts are warnings, while rejected credentials and bad requests are
    // errors. A plain deadline error counts as a timeout even without a structured code.
    logger.LogAttrs(bg, foundation::log::Level::kWarn, "rate limited", attrs);
  } else if (code == "provider.timeout" || err.Is(base::ErrDeadlineExceeded())) {
    logger.LogAttrs(bg, foundation::log::Level::kWarn, "timeout", attrs);
  } else if (code == "provider.unauthorized") {
    logger.LogAttrs(bg, foundation::log::Level::kError, "authentication failure", attrs);
  } else if (code == "provider.bad_request") {
    logger.LogAttrs(bg, foundation::log::Level::kError, "invalid response", attrs);
  }
}

}  // namespace

// Returns as soon as the job is handed to a helper thread. The job holds provider and req by
// reference, so both must live until the pump is closed.
std::unique_ptr<pumpStream> loopServices::startAttempt(const base::Context& ctx,
                                                       st::Provider& provider,
                                                       const st::ModelRequest& req, int attempt) {
  runtime_->BaseLog().Debug("request started", foundation::log::Component("provider"),
                            foundation::log::String("provider", providerLabel(provider)),
                            foundation::log::String("model", modelLabel(req)),
                            foundation::log::Int("attempt", attempt));
  return std::make_unique<pumpStream>(
      *helpers_, ctx, [&provider, &req](const base::Context& c) { return provider.Stream(c, req); });
}

std::string loopServices::providerLabel(const st::Provider& provider) {
  return provider.Name().empty() ? provider.ID().String() : provider.Name();
}

// Provider p with model m gives "p/m", a model alone gives "m", and with neither id the display
// name is used.
std::string loopServices::modelLabel(const st::ModelRequest& req) {
  const st::ModelRef& ref = req.model.ref;
  return !ref.provider_id.Empty()
             ? ref.provider_id.String() + "/" + ref.model_id.String()
             : (!ref.model_id.Empty() ? ref.model_id.String() : req.model.display_name);
}

base::Result<std::unique_ptr<st::ModelStream>> loopServices::openProviderStream(
    const base::Context& ctx, const st::SessionID& session, st::Provider& provider,
    const st::ModelRequest& req) {
  return finishProviderStream(ctx, session, provider, req, startAttempt(ctx, provider, req, 1));
}

std::function<base::Result<std::unique_ptr<st::ModelStream>>()> loopServices::startProviderStream(
    const base::Context& ctx, const st::SessionID& session, st::Provider& provider,
    const st::ModelRequest& req) {
  // Dropped unfinished, the attempt is called off.
  auto first = std::make_shared<std::unique_ptr<pumpStream>>(startAttempt(ctx, provider, req, 1));
  // The function can be copied, but all copies share the one attempt. The first call moves it out,
  // so a second call through any copy gets the error below instead of a stream.
  return [this, ctx, session, &provider, &req,
          first]() -> base::Result<std::unique_ptr<st::ModelStream>> {
    if (!*first) return base::Error::New("provider stream already taken");
    return finishProviderStream(ctx, session, provider, req, std::move(*first));
  };
}

// Waits for the first pair of each attempt and starts another while the failure is retryable. Once
// a stream is returned its later errors are not retried here, because output may already have
// reached the consumer.
base::Result<std::unique_ptr<st::ModelStream>> loopServices::finishProviderStream(
    const base::Context& ctx, const st::SessionID& session, st::Provider& provider,
    const st::ModelRequest& req, std::unique_ptr<pumpStream> pump) {
  RuntimeConfig cfg = runtime_->ConfigSnapshot();
  // A setting of zero or less still allows one attempt.
  int max = std::max(cfg.provider_retry_max_attempts, 1);
  // A delay of zero or less counts as unset: the base becomes one second and the maximum thirty.
  base::Duration base_delay = cfg.provider_retry_base_delay >= std::chrono::nanoseconds(1)
                                  ? cfg.provider_retry_base_delay
                                  : std::chrono::seconds(1);
  base::Duration max_delay = cfg.provider_retry_max_delay >= std::chrono::nanoseconds(1)
                                 ? cfg.provider_retry_max_delay
                                 : std::chrono::seconds(30);
  const std::string provider_label = providerLabel(provider);
  const std::string model_label = modelLabel(req);
  const auto& logger = runtime_->BaseLog();
  // Whether to try again after err on attempt n; false ends the call.
  auto retry = [&](int n, const base::Error& err) -> base::Result<bool> {
    const st::StructuredError* se = st::AsStructured(err);
    // n is the attempt that just failed. With max at 3, failures of attempts 1 and 2 can be
    // retried and that of attempt 3 ends the call. Errors without structure are not retried.
    if (!se || !se->IsRetryable() || n >= max) return false;
    base::Duration wait = foundation::backoff::CalculateBackoff(
        n, base_delay, max_delay, se->retry_after_ms, cfg.provider_retry_jitter);
    logger.Warn("retry", foundation::log::Component("provider"),
                foundation::log::String("provider", provider_label),
                foundation::log::String("model", model_label), foundation::log::Int("attempt", n),
                foundation::log::Duration("wait", wait),
                foundation::log::String("error.code", se->code),
                foundation::log::Bool("retryable", true));
    // Sent before the wait, so listeners learn of the delay while it runs.
    publishProviderRetrying(session, n, max, wait, &err);
    // A false answer means ctx ended during the wait, so its error exists and is returned in place
    // of the provider's.
    if (!sleepContext(runtime_->Clock(), ctx, wait)) return *ctx.Err();
    return true;
  };
  for (int n = 1;; ++n) {
    // Attempt 1 comes from the caller, already running. Later ones replace the pump of the failed
    // attempt, which was closed before the retry.
    if (n > 1) pump = startAttempt(ctx, provider, req, n);
    auto first = pump->awaitFirst();
    if (first.openError) {
      (void)pump->Close();
      logProviderStreamError(logger, provider_label, model_label, n, *first.openError);
      // Retries used up or not allowed: a failed open is returned as the error of the call, since
      // no stream exists.
      if (!ORU_TRY(retry(n, *first.openError))) return *first.openError;
      continue;
    }
    // A stream that ended without any pair counts as opened and is not retried. The pair already
    // seen is still queued, so the consumer gets it.
    if (!first.had || !first.error) return std::unique_ptr<st::ModelStream>(std::move(pump));
    (void)pump->Close();
    logProviderStreamError(logger, provider_label, model_label, n, *first.error);
    // Here the open itself had succeeded, so the caller still gets a stream, one that yields this
    // error; the consumer meets it as it would any error in mid-stream.
    if (!ORU_TRY(retry(n, *first.error))) {
      return std::unique_ptr<st::ModelStream>(std::make_unique<errorStream>(*first.error));
    }
  }
}

// Goes to the transient bus only and is not appended to the session; without a bus the notice is
// dropped. attempt is the one that failed, not the one to come.
void loopServices::publishProviderRetrying(const st::SessionID& session, int attempt,
                                           int max_attempts, base::Duration wait,
                                           const base::Error* err) {
  TransientEventBus* bus = runtime_->Transient();
  if (!bus) return;
  base::TimePoint now = runtime_->Clock().Now();
  st::EventEnvelope e;
  e.id = st::EventID(fmt::format(
      "evt-retry-{}",
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count()));
  e.session_id = session;
  e.type = st::ToEventType(st::EventKind::kProviderRetrying);
  e.durability = st::kEventDurabilityTransient;
  e.timestamp = now;
  // The delay is cut to whole milliseconds: a wait of 1.5 seconds is sent as 1500.
  e.payload = base::RawJson::FromJson(nlohmann::json{
      {"attempt", attempt},
      {"max_attempts", max_attempts},
      {"delay_ms", std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()},
      {"error", err ? err->Message() : ""}});
  bus->Publish(e);
}

}  // namespace oru::agent::runtime
