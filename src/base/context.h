// Cancellation, deadlines and request-scoped values, passed first to anything that blocks.
// A cancelled context cancels all its children; callbacks registered with OnCancel let blocking
// I/O be interrupted.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/time.h"

namespace oru::base {

// "context canceled" and "context deadline exceeded".
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

template <typename T>
struct ContextKey {
  const char* name = "";
};

class Context;

// Removes its callback when destroyed or stopped. Once Stop has returned, the callback is not
// running and never will (Stop from inside the callback itself does not wait).
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept { *this = std::move(other); }
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  ~CancelRegistration() { Stop(); }
  // True when the callback was removed before it ran.
  bool Stop();

 private:
  friend class Context;
  struct State;
  std::shared_ptr<State> state_;
  uint64_t id_ = 0;
};

class Canceler;

class Context {
 public:
  // The root context: never cancelled, no deadline, no values.
  static Context Background();

  bool Done() const;
  // Canceled or DeadlineExceeded once done; nothing before.
  std::optional<Error> Err() const;
  // The cause given to Cancel, else Err().
  std::optional<Error> Cause() const;
  std::optional<SteadyPoint> Deadline() const;

  void Wait() const;
  // True when the context is done within d.
  bool WaitFor(Duration d) const;
  bool WaitUntil(SteadyPoint t) const;

  // Runs fn once when the context is done, on the cancelling thread; when it is already done,
  // soon on the timer thread, never inline under the caller's locks. fn must be quick and must
  // not block on this context's registrations.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

  template <typename T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }

  // Derived contexts.
  friend std::pair<Context, Canceler> WithCancel(const Context& parent);
  friend std::pair<Context, Canceler> WithDeadline(const Context& parent, SteadyPoint deadline);
  friend std::pair<Context, Canceler> WithTimeout(const Context& parent, Duration d);
  template <typename T>
  friend Context WithValue(const Context& parent, const ContextKey<T>& key, T value);

  struct CancelState;
  struct ValueNode;

 private:
  Context(std::shared_ptr<CancelState> c, std::shared_ptr<const ValueNode> v)
      : cancel_(std::move(c)), values_(std::move(v)) {}
  const void* FindValue(const void* key) const;
  static Context AddValue(const Context& parent, const void* key, std::shared_ptr<const void> v);

  std::shared_ptr<CancelState> cancel_;
  std::shared_ptr<const ValueNode> values_;
};

// Cancels the context it came with; copying shares it. Cancelling twice keeps the first cause.
class Canceler {
 public:
  Canceler() = default;
  void operator()() const { Cancel(ErrCanceled()); }
  void Cancel(const Error& cause) const;

 private:
  friend std::pair<Context, Canceler> WithCancel(const Context& parent);
  friend std::pair<Context, Canceler> WithDeadline(const Context& parent, SteadyPoint deadline);
  explicit Canceler(std::shared_ptr<Context::CancelState> s) : state_(std::move(s)) {}
  std::shared_ptr<Context::CancelState> state_;
};

std::pair<Context, Canceler> WithCancel(const Context& parent);
std::pair<Context, Canceler> WithDeadline(const Context& parent, SteadyPoint deadline);
std::pair<Context, Canceler> WithTimeout(const Context& parent, Duration d);

template <typename T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return Context::AddValue(parent, &key, std::make_shared<const T>(std::move(value)));
}

}  // namespace oru::base
