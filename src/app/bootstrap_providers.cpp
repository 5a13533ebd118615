// The provider registry at start-up: the known specs, the credentials and the providers that
// can be activated.
#include "app/internal/assembly.h"

namespace oru::app {

void Assembly::registerProviders() {
  for (const auto& [id, spec] : model::registry::providers::BuiltinProviderSpecs()) {
    providers->RegisterSpec(spec);
  }
  logger().Info("provider registry initialized", log::String("component", "bootstrap"),
                log::Int("providers_count", static_cast<int64_t>(providers->List().size())));
}

}  // namespace oru::app
