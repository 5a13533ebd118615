#include "store/session/catalogue.h"

#include "base/gofmt.h"

namespace oru::store::session {

namespace standard = foundation::standard;

base::Result<void> replaySequenceValidator::Validate(const standard::EventEnvelope& event) {
  if (event.durability != standard::kEventDurabilityDurable) return base::Ok();
  if (event.seq == 0) {
    return base::Errorf("replay validation: durable event {} ({}) has no sequence number", event.id,
                        event.type);
  }
  if (expected_ == 0) {
    if (event.seq != 1) {
      return base::Errorf("replay validation: first durable event has sequence {}, want 1",
                          event.seq);
    }
  } else if (event.seq == expected_) {
    return base::Errorf("replay validation: duplicate sequence {} on event {} ({})", event.seq,
                        event.id, event.type);
  } else if (event.seq < expected_) {
    return base::Errorf("replay validation: out-of-order sequence {} after {} on event {} ({})",
                        event.seq, expected_, event.id, event.type);
  } else if (event.seq != expected_ + 1) {
    return base::Errorf("replay validation: sequence gap {} -> {} on event {} ({})", expected_,
                        event.seq, event.id, event.type);
  }
  expected_ = event.seq;
  switch (standard::CheckEventCatalogue(event)) {
    case standard::CatalogueFault::kNone: return base::Ok();
    case standard::CatalogueFault::kUnknownType:
      return base::Errorf(
          "replay validation: unknown event type {} on event {} (log produced by an incompatible "
          "writer?)",
          base::Quote(event.type.String()), event.id);
    case standard::CatalogueFault::kMalformedPayload:
      return base::Errorf("replay validation: malformed payload on event {} ({})", event.id,
                          event.type);
  }
  return base::Ok();
}

base::Result<void> ValidateReplaySequence(const std::vector<standard::EventEnvelope>& events) {
  replaySequenceValidator validator;
  for (const auto& event : events) ORU_TRY(validator.Validate(event));
  return base::Ok();
}

}  // namespace oru::store::session
