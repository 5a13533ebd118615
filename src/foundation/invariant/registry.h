// Named checks that every durable session event must pass before the event store writes it.
// Packages register their checks once at start-up; the store observes each event inside its
// write transaction, and any failing check refuses the write.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "foundation/standard/envelope.h"

namespace oru::foundation::invariant {

using CheckFunc = std::function<base::Result<void>(const base::Context& ctx,
                                                   const standard::EventEnvelope& event)>;

struct Check {
  std::string package;  // the registering package's dotted name, such as "agent.task"
  std::string name;
  CheckFunc run;
};

// Payload of the error a failing check becomes; the error's cause is the check's own error.
struct Violation {
  std::string package;
  std::string check;
  base::Error err;
};

// The error of a violation: "invariant violated by %q: %s: %v", unwrapping to v.err.
base::Error ViolationError(const Violation& v);

class Registry {
 public:
  Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Refuses an empty package or name, a missing run function and a key ("package/name")
  // registered before.
  base::Result<void> Register(std::string_view package, std::string_view name, CheckFunc run);
  // Runs every check in registration order, each even after an earlier one failed; the
  // failures are joined, one line each. Never takes the registration lock.
  base::Result<void> Observe(const base::Context& ctx, const standard::EventEnvelope& event) const;
  // The keys of all checks in ascending byte order.
  std::vector<std::string> Checks() const;

 private:
  std::mutex mu_;
  std::set<std::string> keys_;
  // Replaced whole on every registration, never changed once published.
  std::atomic<std::shared_ptr<const std::vector<Check>>> checks_;
};

// Forms that accept a missing registry: registration fails, observation passes.
base::Result<void> Register(Registry* registry, std::string_view package, std::string_view name,
                            CheckFunc run);
base::Result<void> Observe(const Registry* registry, const base::Context& ctx,
                           const standard::EventEnvelope& event);

}  // namespace oru::foundation::invariant
