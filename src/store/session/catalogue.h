// The check a stored log passes before it is folded: durable sequence numbers 1, 2, 3 ... without
// gap, repeat or step back, and the catalogue's rules of foundation/standard/envelope.h (known
// types only, a JSON object where the payload is a record), which every append applies too.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "foundation/standard/envelope.h"

namespace oru::store::session {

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
