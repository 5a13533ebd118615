#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/timer_service.h"

namespace oru::base {

const Error& ErrCanceled() {
  static const Error e = Error::Sentinel("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::Sentinel("context deadline exceeded");
  return e;
}

struct CancelRegistration::State {
  std::mutex mu;
  std::condition_variable cv;
  // Callbacks stay here until they start, so Stop can still take one back while others run.
  std::map<uint64_t, std::function<void()>> callbacks;
  std::map<uint64_t, std::thread::id> running;
  uint64_t next_id = 1;

  // Runs the waiting callbacks one at a time, each taken out just before it starts.
  void RunPending() {
    std::unique_lock lk(mu);
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      uint64_t id = it->first;
      auto fn = std::move(it->second);
      callbacks.erase(it);
      running.emplace(id, std::this_thread::get_id());
      lk.unlock();
      fn();
      fn = nullptr;
      lk.lock();
      running.erase(id);
      cv.notify_all();
    }
  }
};

struct Context::CancelState {
  std::shared_ptr<CancelRegistration::State> reg = std::make_shared<CancelRegistration::State>();
  std::atomic<bool> done{false};
  bool cancellable = true;
  std::optional<Error> err;
  std::optional<Error> cause;
  std::optional<SteadyPoint> deadline;
  CancelRegistration parent_link;
  uint64_t timer_id = 0;

  // A context dropped before its deadline must not leave its timer behind.
  ~CancelState() {
    if (timer_id != 0) TimerService::Global().Cancel(timer_id);
  }

  void Cancel(const Error& e, const Error& c) {
    uint64_t timer = 0;
    {
      std::lock_guard lk(reg->mu);
      if (done.load(std::memory_order_relaxed)) return;
      err = e;
      cause = c;
      done.store(true, std::memory_order_release);
      timer = std::exchange(timer_id, 0);
      reg->cv.notify_all();
    }
    reg->RunPending();
    if (timer != 0) TimerService::Global().Cancel(timer);
    parent_link.Stop();
  }

  // Registers fn unless the context is already done; false then, and fn is not kept.
  bool Register(std::function<void()>& fn, CancelRegistration& r) {
    std::lock_guard lk(reg->mu);
    if (done.load()) return false;
    if (!cancellable) return true;  // never fires
    r.state_ = reg;
    r.id_ = reg->next_id++;
    reg->callbacks.emplace(r.id_, std::move(fn));
    return true;
  }
};

struct Context::ValueNode {
  const void* key;
  std::shared_ptr<const void> value;
  std::shared_ptr<const ValueNode> next;
};

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    Stop();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

bool CancelRegistration::Stop() {
  if (!state_ || id_ == 0) return false;
  auto state = std::move(state_);
  uint64_t id = std::exchange(id_, 0);
  std::unique_lock lk(state->mu);
  if (state->callbacks.erase(id) > 0) return true;
  // Already started: wait until it has finished, unless we are inside it.
  state->cv.wait(lk, [&] {
    auto it = state->running.find(id);
    return it == state->running.end() || it->second == std::this_thread::get_id();
  });
  return false;
}

Context Context::Background() {
  static const std::shared_ptr<CancelState> root = [] {
    auto s = std::make_shared<CancelState>();
    s->cancellable = false;
    return s;
  }();
  return Context(root, nullptr);
}

bool Context::Done() const { return cancel_->done.load(std::memory_order_acquire); }

std::optional<Error> Context::Err() const {
  if (!Done()) return std::nullopt;
  std::lock_guard lk(cancel_->reg->mu);
  return cancel_->err;
}

std::optional<Error> Context::Cause() const {
  if (!Done()) return std::nullopt;
  std::lock_guard lk(cancel_->reg->mu);
  return cancel_->cause;
}

std::optional<SteadyPoint> Context::Deadline() const { return cancel_->deadline; }

void Context::Wait() const {
  std::unique_lock lk(cancel_->reg->mu);
  cancel_->reg->cv.wait(lk, [&] { return cancel_->done.load(); });
}

bool Context::WaitFor(Duration d) const {
  return WaitUntil(std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

bool Context::WaitUntil(SteadyPoint t) const {
  std::unique_lock lk(cancel_->reg->mu);
  return cancel_->reg->cv.wait_until(lk, t, [&] { return cancel_->done.load(); });
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  CancelRegistration r;
  if (cancel_->Register(fn, r)) return r;
  // Already done: never inline, where it would run under the caller's locks.
  auto reg = cancel_->reg;
  {
    std::lock_guard lk(reg->mu);
    r.state_ = reg;
    r.id_ = reg->next_id++;
    reg->callbacks.emplace(r.id_, std::move(fn));
  }
  TimerService::Global().Schedule(std::chrono::steady_clock::now(), [reg] { reg->RunPending(); });
  return r;
}

const void* Context::FindValue(const void* key) const {
  for (const ValueNode* n = values_.get(); n != nullptr; n = n->next.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

Context Context::AddValue(const Context& parent, const void* key, std::shared_ptr<const void> v) {
  auto node = std::make_shared<ValueNode>(ValueNode{key, std::move(v), parent.values_});
  return Context(parent.cancel_, std::move(node));
}

void Canceler::Cancel(const Error& cause) const {
  if (!state_) return;
  const Error& err = cause.Is(ErrDeadlineExceeded()) ? ErrDeadlineExceeded() : ErrCanceled();
  state_->Cancel(err, cause);
}

std::pair<Context, Canceler> WithCancel(const Context& parent) {
  auto s = std::make_shared<Context::CancelState>();
  s->deadline = parent.cancel_->deadline;
  std::weak_ptr<Context::CancelState> weak = s;
  auto parent_state = parent.cancel_;
  std::function<void()> propagate = [weak, parent_state] {
    if (auto child = weak.lock()) {
      child->Cancel(*parent_state->err, *parent_state->cause);
    }
  };
  if (!parent_state->Register(propagate, s->parent_link)) {
    // A done parent gives a child that is done from the start.
    std::optional<Error> err, cause;
    {
      std::lock_guard lk(parent_state->reg->mu);
      err = parent_state->err;
      cause = parent_state->cause;
    }
    s->Cancel(*err, *cause);
  }
  return {Context(s, parent.values_), Canceler(s)};
}

std::pair<Context, Canceler> WithDeadline(const Context& parent, SteadyPoint deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto& s = ctx.cancel_;
  if (s->deadline && *s->deadline <= deadline) return {ctx, cancel};
  s->deadline = deadline;
  std::weak_ptr<Context::CancelState> weak = s;
  auto fire = [weak] {
    if (auto st = weak.lock()) st->Cancel(ErrDeadlineExceeded(), ErrDeadlineExceeded());
  };
  if (deadline <= std::chrono::steady_clock::now()) {
    fire();
  } else {
    std::lock_guard lk(s->reg->mu);
    if (!s->done) s->timer_id = TimerService::Global().Schedule(deadline, fire);
  }
  return {ctx, cancel};
}

std::pair<Context, Canceler> WithTimeout(const Context& parent, Duration d) {
  return WithDeadline(parent, std::chrono::steady_clock::now() +
                                  std::chrono::duration_cast<SteadyPoint::duration>(d));
}

}  // namespace oru::base
