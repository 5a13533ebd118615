// The catalogue of durable event types and the check a stored log passes before it is folded:
// durable sequence numbers 1, 2, 3 ... without gap, repeat or step back, known types only, and a
// JSON object (when present) for the types whose payload is a record.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "foundation/standard/envelope.h"

namespace oru::store::session {

// Whether the session store knows this event type.
bool IsKnownEventType(std::string_view type);
// Whether a non-empty payload of this type must be a JSON object.
bool RequiresObjectPayload(std::string_view type);

// One validation pass over one log, fed in sequence order; holds only the last accepted number.
class replaySequenceValidator {
 public:
  base::Result<void> Validate(const foundation::standard::EventEnvelope& event);

 private:
  uint64_t expected_ = 0;
};

// A fresh pass over the list; the first failing event's error.
base::Result<void> ValidateReplaySequence(
    const std::vector<foundation::standard::EventEnvelope>& events);

}  // namespace oru::store::session
