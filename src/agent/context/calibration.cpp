#include "agent/context/calibration.h"

#include <cmath>

namespace oru::agent::context {

namespace {

double ClampCalibrationRatio(double r) {
  if (std::isnan(r) || r < 0.5) return 0.5;
  if (r > 2) return 2;
  return r;
}

}  // namespace

CalibratedEstimator NewCalibratedEstimator() { return {}; }

void CalibratedEstimator::Observe(const sd::ProviderID& provider, const sd::ModelID& model,
                                  int64_t estimated, int64_t actual) {
  if (estimated <= 0 || actual <= 0) return;
  double r = ClampCalibrationRatio(static_cast<double>(actual) / static_cast<double>(estimated));
  std::lock_guard lk(mu_);
  auto [it, inserted] = states_.try_emplace({provider.String(), model.String()});
  if (inserted) {
    it->second = State{1, r};
    return;
  }
  it->second.ratio = ClampCalibrationRatio(0.8 * it->second.ratio + 0.2 * r);
  it->second.samples++;
}

std::pair<double, bool> CalibratedEstimator::AppliedRatio(const sd::ProviderID& provider,
                                                          const sd::ModelID& model) const {
  std::lock_guard lk(mu_);
  auto it = states_.find({provider.String(), model.String()});
  if (it == states_.end() || it->second.samples < 3) return {1.0, false};
  return {it->second.ratio, true};
}

CalibratedEstimator& DefaultCalibrator() {
  static CalibratedEstimator* calibrator = new CalibratedEstimator();
  return *calibrator;
}

void ObserveUsage(const sd::ProviderID& provider, const sd::ModelID& model, int64_t estimated,
                  int64_t actual) {
  DefaultCalibrator().Observe(provider, model, estimated, actual);
}

}  // namespace oru::agent::context
