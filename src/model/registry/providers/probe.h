// The provider probe: picks a cheap chat model of a provider and sends it one tiny streamed
// request, measuring time to first token, duration, output speed, reasoning and cost.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "foundation/standard/model_request.h"
#include "model/registry/providers/catalog.h"

namespace oru::model::registry::providers {

struct ProbeResult {
  standard::ProviderID provider_id;
  standard::ModelRef model_ref;
  std::string model_name;
  base::Duration ttft{0};      // to the first text or reasoning delta; the duration without one
  base::Duration duration{0};  // to the end of the stream or the failure
  int64_t output_tokens = 0;
  double speed = 0;  // output tokens per second from the first delta to the end
  bool has_thinking = false;
  double cost = 0;
  std::string reply;
  std::string reasoning;
  std::optional<base::Error> error;  // the failure, when the probe failed
};

// The provider's cheapest-looking streaming chat model.
base::Result<standard::Model> SelectProbeModel(const Catalog* catalog,
                                               std::string_view provider_id);

// Sends the prompt ("Reply with exactly 1 word: OK" when empty). A failure comes back in the
// result's error, beside what was measured up to it.
ProbeResult ProbeProvider(const base::Context& ctx, standard::Provider* provider,
                          std::string_view prompt, const standard::Model& model,
                          base::Clock& clock = base::RealClock());

}  // namespace oru::model::registry::providers
