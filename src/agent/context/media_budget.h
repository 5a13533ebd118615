// Model-aware prices of media in the history: what the model accepts and what the artifact
// preparation puts in place of older media.
#pragma once

#include <cstdint>
#include <vector>

#include "agent/context/semantic_unit.h"
#include "foundation/standard/model.h"

namespace oru::agent::context {

struct MediaPlaceholderPrices {
  int64_t artifact_note = 0;  // a reference to a stored artifact
  int64_t omitted = 0;        // historical inline media dropped
  int64_t unsupported = 0;    // a modality the model does not take
};
// Computed once from fixed sample texts.
const MediaPlaceholderPrices& PlaceholderPrices();

// True for media parts and for tool results that hold media at any depth.
bool ContentHasMedia(const sd::Content& part);
bool MessageHasMedia(const sd::Message& message);
int64_t WireMediaTokens(bool current, const sd::Content& part, const sd::ModelCapabilities& caps);
// The deep content estimate at wire media prices, plus 4.
int64_t EstimateWireMessageTokens(bool current, const sd::Message& message,
                                  const sd::ModelCapabilities& caps);
// Re-prices each unit for the model, applying the default calibrator's ratio once it is known.
void RebaseUnitTokensForModel(std::vector<SemanticUnit>& units, const sd::ModelRef& model,
                              const sd::ModelCapabilities& caps);

}  // namespace oru::agent::context
