#include <condition_variable>
#include <deque>
#include <set>

#include "agent/runtime/internal/helper_threads.h"
#include "agent/runtime/internal/toolrunner_batch.h"

namespace oru::agent::runtime {

namespace {

// Calls are authorised and started, one after the other, on the batch's own thread as they
// arrive, so an approval wait never holds up the stream that delivers them. The thread starts
// with the first call: an answer without calls needs none. Once the stream is over, Finish
// takes up the calls that thread has not reached yet, so they need not wait for it to run.
class streamBatch : public StreamingToolBatch {
 public:
  streamBatch(std::shared_ptr<batchRun> b, base::Canceler cancel)
      : b_(std::move(b)), cancel_(std::move(cancel)) {}
  ~streamBatch() override {
    {
      std::lock_guard lk(mu_);
      closed_ = stopped_ = true;
      cv_.notify_all();
    }
    cancel_();
    waitDone();
  }

  void Submit(const std::string& id, const std::string& name, const base::RawJson& arguments,
              int index) override {
    std::lock_guard lk(mu_);
    if (closed_ || stopped_) return;
    if (!id.empty() && !seen_.insert(id).second) return;
    pending_.push_back({id, name, arguments, index});
    if (!looping_) {
      looping_ = true;
      sharedThreads().run([this] { loop(); });
    }
    cv_.notify_all();
  }

  base::Result<ToolBatchOutcome> Finish(const std::vector<st::ToolCallContent>& calls,
                                        const std::string& notRunText) override {
    {
      std::unique_lock lk(mu_);
      closed_ = true;
      cv_.notify_all();
      acceptPending(lk);
      cv_.wait(lk, [&] { return pending_.empty() && !accepting_; });
    }
    auto out = b_->finish(calls, notRunText);
    cancel_();
    return out;
  }

  void Abort() override {
    cancel_.Cancel(base::Error::New("tool batch aborted"));
    {
      std::lock_guard lk(mu_);
      closed_ = stopped_ = true;
      cv_.notify_all();
    }
    waitDone();
    b_->waitRunning();
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return (!pending_.empty() && !accepting_) || closed_; });
      // After the close, whoever is accepting takes the rest.
      if (closed_ && (pending_.empty() || accepting_)) break;
      acceptPending(lk);
    }
    done_ = true;
    cv_.notify_all();
  }

  // Accepts the pending calls in order unless another thread is at it.
  void acceptPending(std::unique_lock<std::mutex>& lk) {
    while (!pending_.empty() && !accepting_) {
      st::ToolCallContent call = std::move(pending_.front());
      pending_.pop_front();
      bool stopped = stopped_;
      accepting_ = true;
      lk.unlock();
      if (!stopped) accept(call);
      lk.lock();
      accepting_ = false;
      cv_.notify_all();
    }
  }

  void accept(const st::ToolCallContent& call) {
    int i = b_->add(call.id, call.name, call.arguments, call.index);
    size_t before = b_->authorizedIndices().size();
    auto halt = b_->authorize(i);
    if (!halt) {
      b_->recordFirstError(halt.error());
      stop(halt.error());
      return;
    }
    if (*halt) {
      stop(base::Error::New("tool batch halted: " + b_->haltReason()));
      return;
    }
    if (b_->authorizedIndices().size() > before) b_->launch(i);
  }

  void stop(const base::Error& cause) {
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    cancel_.Cancel(cause);
  }

  void waitDone() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return done_ || !looping_; });
  }

  std::shared_ptr<batchRun> b_;
  base::Canceler cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<st::ToolCallContent> pending_;
  std::set<std::string> seen_;
  bool closed_ = false;
  bool stopped_ = false;
  bool done_ = false;
  bool accepting_ = false;
  bool looping_ = false;  // the loop was handed to a thread; done_ tells when it has left
};

}  // namespace

std::unique_ptr<StreamingToolBatch> ToolRunnerImpl::BeginStreamBatch(
    const base::Context& ctx, const st::RequestID& request, const st::TurnSnapshot& turn,
    const st::CycleSnapshot& cycle) {
  if (opts_.hooks && opts_.hooks->Configured()) return nullptr;
  auto [runCtx, cancel] = base::WithCancel(ctx);
  auto b = std::make_shared<batchRun>(shared_from_this(), ctx, runCtx, request, turn, cycle);
  return std::make_unique<streamBatch>(std::move(b), cancel);
}

}  // namespace oru::agent::runtime
