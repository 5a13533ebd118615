// The program's checks on every durable event, installed in the session store.
#include <cstdio>
#include <cstdlib>

#include "agent/runtime/invariants.h"
#include "app/internal/stages.h"
#include "foundation/task/evidence.h"

namespace oru::app {

namespace {

// A failed registration is a programming fault: the program cannot go on without its checks.
void registerChecks(foundation::invariant::Registry* registry,
                    base::Result<void> (*fn)(foundation::invariant::Registry*)) {
  if (auto r = fn(registry); !r) {
    std::fprintf(stderr, "oru: %s\n", r.error().Message().c_str());
    std::abort();
  }
}

}  // namespace

std::shared_ptr<foundation::invariant::Registry> installedInvariants() {
  auto registry = std::make_shared<foundation::invariant::Registry>();
  registerChecks(registry.get(), store::database::RegisterInvariants);
  registerChecks(registry.get(), agent::runtime::RegisterInvariants);
  registerChecks(registry.get(), foundation::task::RegisterInvariants);
  return registry;
}

void installInvariants(store::session::Manager& manager,
                       std::shared_ptr<foundation::invariant::Registry> registry) {
  manager.SetInvariants(registry.get());
}

}  // namespace oru::app
