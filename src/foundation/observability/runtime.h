// The process's telemetry runtime: traces, metrics and logs exported over OTLP/HTTP, and the
// counters and latency histogram of the agent's work. Off by default; an absent (default)
// Runtime does nothing on every operation, so callers never test for it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "foundation/log/handler.h"
#include "foundation/observability/attribute.h"
#include "foundation/observability/trace.h"

namespace oru::foundation::observability {

class Runtime {
 public:
  // The absent runtime.
  Runtime() = default;
  explicit operator bool() const { return state_ != nullptr; }

  // "traces", "metrics", "logs" as switched on, in that order.
  std::vector<std::string> Signals() const;
  // The log export bridge; null when logs are off.
  std::shared_ptr<log::Handler> SlogHandler() const;

  // A span named name, child of the span in ctx; the caller ends it.
  std::pair<base::Context, std::shared_ptr<Span>> Start(const base::Context& ctx,
                                                        std::string_view name,
                                                        std::vector<KeyValue> attrs = {}) const;
  void Record(const base::Context& ctx, std::string_view operation, base::TimePoint start,
              const std::vector<KeyValue>& attrs = {}) const;
  // Milliseconds at microsecond resolution, with the caller's attributes and "operation".
  void RecordDuration(const base::Context& ctx, std::string_view operation, base::Duration d,
                      const std::vector<KeyValue>& attrs = {}) const;
  void Turn(const base::Context& ctx) const;
  void Cycle(const base::Context& ctx) const;
  void ModelCall(const base::Context& ctx) const;
  void ToolCall(const base::Context& ctx) const;
  void Compaction(const base::Context& ctx) const;
  void ToolError(const base::Context& ctx, std::string_view tool) const;
  void CostUSD(const base::Context& ctx, std::string_view provider, std::string_view model,
               double cost) const;
  void RecordUsage(const base::Context& ctx, int64_t input, int64_t output, int64_t cache_read,
                   int64_t cache_write) const;
  // Shuts down logs, metrics and traces, in that order, flushing what is queued within ctx.
  base::Result<void> Close(const base::Context& ctx) const;

  struct State;

 private:
  friend base::Result<Runtime> New(const base::Context& ctx, bool enabled,
                                   std::string_view endpoint, std::string_view service_name,
                                   std::string_view service_version);
  explicit Runtime(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Builds the runtime from the configuration's switch and endpoint and the standard environment;
// the absent runtime when no signal is on.
base::Result<Runtime> New(const base::Context& ctx, bool enabled, std::string_view endpoint,
                          std::string_view service_name, std::string_view service_version);

// gen_ai.operation.name = "chat", then provider, model and conversation when not empty.
std::vector<KeyValue> GenAIAttrs(std::string_view provider, std::string_view model,
                                 std::string_view conversation);

// The signal switches read from the environment.
bool sdkDisabled();
bool exporterEnabled(std::string_view signal);
struct SignalSet {
  bool traces = false;
  bool metrics = false;
  bool logs = false;
};
SignalSet resolveSignals(bool enabled);
// The endpoint of one signal: an empty path or one ending in a signal's path gets suffix;
// other paths stay.
std::string signalEndpoint(std::string_view endpoint, std::string_view suffix);

}  // namespace oru::foundation::observability
