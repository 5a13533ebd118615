// Reading one model stream: the reply, its tool calls and flags, live fragments for the views,
// and a watchdog that cuts off a provider that stops making progress. The tap hands each tool
// call over as soon as its arguments are complete, so tools start while the model streams.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/runtime/ports.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "foundation/standard/model_request.h"

namespace oru::agent::runtime {

struct ModelOutcome {
  std::optional<st::AssistantMessage> message;
  std::vector<st::ToolCallContent> toolCalls;
  bool truncated = false;
  bool malformedToolArguments = false;
  st::AssistantDisposition disposition;
  base::Duration timeToFirstToken{0};
  base::Duration streamDuration{0};
};

// How the cycle engine reaches the stream consumer.
class cycleStreamConsumer {
 public:
  virtual ~cycleStreamConsumer() = default;
  virtual base::Result<ModelOutcome> Consume(const base::Context& ctx, const st::SessionID& session,
                                             const st::TurnID& turn, const st::CycleID& cycle,
                                             const st::RequestID& request,
                                             st::ModelStream& stream) = 0;
};

// A stream that can be told to hand over nothing more.
class cutOffNotifier {
 public:
  virtual ~cutOffNotifier() = default;
  virtual void markCutOff() = 0;
};

class StreamConsumer : public cycleStreamConsumer {
 public:
  StreamConsumer(TransientEventBus* transient, base::Clock& clock,
                 base::Duration progressWindow = base::Duration::zero())
      : transientBus_(transient), clock_(&clock), progressWindow_(progressWindow) {}

  base::Result<ModelOutcome> Consume(const base::Context& ctx, const st::SessionID& session,
                                     const st::TurnID& turn, const st::CycleID& cycle,
                                     const st::RequestID& request,
                                     st::ModelStream& stream) override;

 private:
  TransientEventBus* transientBus_;
  base::Clock* clock_;
  base::Duration progressWindow_;
};

// Hands each completed tool call to onComplete, at most once per call.
class toolCallTapStream : public st::ModelStream, public cutOffNotifier {
 public:
  toolCallTapStream(st::ModelStream& inner, std::function<void(const st::ToolCallContent&)> done)
      : inner_(inner), onComplete_(std::move(done)) {}
  void Events(const st::ModelEventYield& yield) override;
  base::Result<void> Close() override { return inner_.Close(); }
  void markCutOff() override { cutOff_.store(true); }

 private:
  struct pass;
  st::ModelStream& inner_;
  std::function<void(const st::ToolCallContent&)> onComplete_;
  std::atomic<bool> cutOff_{false};
};

inline constexpr std::string_view kDispositionMarker = "<disposition>needs_user</disposition>";

// The text without the first marker (trailing blanks trimmed) and the disposition it gave.
std::pair<std::string, st::AssistantDisposition> stripDisposition(std::string_view text);
void mergeToolCall(std::vector<st::ToolCallContent>& calls, const st::ToolCallEvent& fragment,
                   bool replace);
// Empty or invalid arguments become "{}"; true when any invalid ones were replaced.
bool normalizeToolCallArguments(st::AssistantMessage* message,
                                std::vector<st::ToolCallContent>& calls);
// One JSON value in the strict sense: valid UTF-8, sound escapes, no repeated member names.
bool validToolArguments(std::string_view text);
st::EventID transientDeltaID(std::string_view kind);
// "provider stream made no progress for <window>".
base::Error stallError(base::Duration window);

}  // namespace oru::agent::runtime
