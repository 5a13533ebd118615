// Per-model calibration of the token estimate against the input tokens providers report.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "foundation/standard/model_ref.h"

namespace oru::agent::context {

namespace sd = foundation::standard;

class CalibratedEstimator {
 public:
  // Ignores counts of 0 or less; the smoothed ratio stays within [0.5, 2].
  void Observe(const sd::ProviderID& provider, const sd::ModelID& model, int64_t estimated,
               int64_t actual);
  // The ratio once a model has three observations, else (1.0, false).
  std::pair<double, bool> AppliedRatio(const sd::ProviderID& provider,
                                       const sd::ModelID& model) const;

 private:
  struct State {
    int64_t samples = 0;
    double ratio = 1.0;
  };
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, State> states_;
};

CalibratedEstimator NewCalibratedEstimator();

// The process-wide calibrator that the cycle engine feeds and the model rebase reads.
CalibratedEstimator& DefaultCalibrator();
void ObserveUsage(const sd::ProviderID& provider, const sd::ModelID& model, int64_t estimated,
                  int64_t actual);

}  // namespace oru::agent::context
