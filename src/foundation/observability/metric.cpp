#include "foundation/observability/metric.h"

#include <algorithm>
#include <limits>

#include "foundation/log/panic.h"

namespace oru::foundation::observability {

const std::vector<double>& DefaultHistogramBounds() {
  static const std::vector<double> bounds = {0,   5,   10,   25,   50,   75,   100,  250,
                                             500, 750, 1000, 2500, 5000, 7500, 10000};
  return bounds;
}

namespace internal {

struct AttrSetLess {
  bool operator()(const std::vector<KeyValue>& a, const std::vector<KeyValue>& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](const KeyValue& x, const KeyValue& y) {
                                          if (x.key != y.key) return x.key < y.key;
                                          return x.value < y.value;
                                        });
  }
};

class Instrument {
 public:
  Instrument(std::string name, std::string description, MetricData::Type type,
             std::shared_ptr<std::atomic<bool>> shut_down)
      : name_(std::move(name)),
        description_(std::move(description)),
        type_(type),
        shut_down_(std::move(shut_down)) {}

  void AddInt(int64_t v, const std::vector<KeyValue>& attrs) {
    if (shut_down_->load(std::memory_order_relaxed)) return;
    std::lock_guard lk(mu_);
    Point(attrs).int_value += v;
  }
  void AddDouble(double v, const std::vector<KeyValue>& attrs) {
    if (shut_down_->load(std::memory_order_relaxed)) return;
    std::lock_guard lk(mu_);
    Point(attrs).double_value += v;
  }
  void RecordHistogram(double v, const std::vector<KeyValue>& attrs) {
    if (shut_down_->load(std::memory_order_relaxed)) return;
    const auto& bounds = DefaultHistogramBounds();
    std::lock_guard lk(mu_);
    MetricPoint& p = Point(attrs);
    if (p.bucket_counts.empty()) p.bucket_counts.assign(bounds.size() + 1, 0);
    // Buckets are upper-inclusive: (b[i-1], b[i]].
    size_t i =
        static_cast<size_t>(std::lower_bound(bounds.begin(), bounds.end(), v) - bounds.begin());
    ++p.bucket_counts[i];
    if (p.count == 0 || v < p.min) p.min = v;
    if (p.count == 0 || v > p.max) p.max = v;
    ++p.count;
    p.sum += v;
  }

  // nullopt when nothing was recorded yet.
  std::optional<MetricData> Snapshot(base::TimePoint start, base::TimePoint now) {
    std::lock_guard lk(mu_);
    if (points_.empty()) return std::nullopt;
    MetricData d;
    d.name = name_;
    d.description = description_;
    d.type = type_;
    if (type_ == MetricData::Type::kHistogram) d.bounds = DefaultHistogramBounds();
    d.start = start;
    d.time = now;
    for (const auto& [attrs, p] : points_) {
      d.points.push_back(p);
      d.points.back().attrs = attrs;
    }
    return d;
  }

 private:
  MetricPoint& Point(const std::vector<KeyValue>& attrs) {
    if (attrs.size() <= 1 || std::is_sorted(attrs.begin(), attrs.end())) {
      auto it = points_.find(attrs);
      if (it != points_.end()) return it->second;
      return points_[attrs];
    }
    std::vector<KeyValue> sorted = attrs;
    std::stable_sort(sorted.begin(), sorted.end());
    return points_[sorted];
  }

  std::string name_;
  std::string description_;
  MetricData::Type type_;
  std::shared_ptr<std::atomic<bool>> shut_down_;
  std::mutex mu_;
  std::map<std::vector<KeyValue>, MetricPoint, AttrSetLess> points_;
};

}  // namespace internal

void Int64Counter::Add(int64_t value, const std::vector<KeyValue>& attrs) const {
  if (impl_) impl_->AddInt(value, attrs);
}
void Float64Counter::Add(double value, const std::vector<KeyValue>& attrs) const {
  if (impl_) impl_->AddDouble(value, attrs);
}
void Float64Histogram::Record(double value, const std::vector<KeyValue>& attrs) const {
  if (impl_) impl_->RecordHistogram(value, attrs);
}

Int64Counter Meter::CreateInt64Counter(std::string name, std::string description) const {
  if (!provider_) return {};
  return Int64Counter(provider_->AddInstrument(scope_, std::move(name), std::move(description),
                                               MetricData::Type::kIntSum));
}
Float64Counter Meter::CreateFloat64Counter(std::string name, std::string description) const {
  if (!provider_) return {};
  return Float64Counter(provider_->AddInstrument(scope_, std::move(name), std::move(description),
                                                 MetricData::Type::kDoubleSum));
}
Float64Histogram Meter::CreateFloat64Histogram(std::string name, std::string description) const {
  if (!provider_) return {};
  return Float64Histogram(provider_->AddInstrument(scope_, std::move(name), std::move(description),
                                                   MetricData::Type::kHistogram));
}

MeterProvider::MeterProvider(Resource resource, std::shared_ptr<MetricExporter> exporter,
                             PeriodicReaderOptions reader)
    : resource_(std::move(resource)),
      exporter_(std::move(exporter)),
      reader_(reader),
      start_(base::Now()) {
  thread_ = std::thread([this] {
    log::RunRecovered(log::BaseLogger(), "observability.metric_reader", [this] { Run(); });
  });
}

MeterProvider::~MeterProvider() { (void)Shutdown(base::Context::Background()); }

Meter MeterProvider::GetMeter(std::string name, std::string version) {
  return Meter(shared_from_this(), InstrumentationScope{std::move(name), std::move(version)});
}

std::shared_ptr<internal::Instrument> MeterProvider::AddInstrument(
    const InstrumentationScope& scope, std::string name, std::string description,
    MetricData::Type type) {
  auto inst = std::make_shared<internal::Instrument>(std::move(name), std::move(description), type,
                                                     shut_down_);
  std::lock_guard lk(mu_);
  instruments_.emplace_back(scope, inst);
  return inst;
}

std::vector<ScopeMetrics> MeterProvider::Collect() {
  std::vector<std::pair<InstrumentationScope, std::shared_ptr<internal::Instrument>>> list;
  {
    std::lock_guard lk(mu_);
    list = instruments_;
  }
  base::TimePoint now = base::Now();
  std::vector<ScopeMetrics> out;
  for (const auto& [scope, inst] : list) {
    auto data = inst->Snapshot(start_, now);
    if (!data) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const ScopeMetrics& s) {
      return s.scope.name == scope.name && s.scope.version == scope.version;
    });
    if (it == out.end()) {
      out.push_back(ScopeMetrics{scope, {}});
      it = out.end() - 1;
    }
    it->metrics.push_back(std::move(*data));
  }
  return out;
}

base::Result<void> MeterProvider::CollectAndExport(const base::Context& ctx) {
  std::lock_guard lk(export_mu_);
  auto metrics = Collect();
  if (metrics.empty()) return base::Ok();
  return exporter_->ExportMetrics(ctx, std::move(metrics));
}

void MeterProvider::Run() {
  std::unique_lock lk(run_mu_);
  for (;;) {
    if (run_cv_.wait_for(lk, reader_.interval, [&] { return stopping_; })) return;
    lk.unlock();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), reader_.timeout);
    (void)CollectAndExport(ctx);
    cancel();
    lk.lock();
  }
}

base::Result<void> MeterProvider::ForceFlush(const base::Context& ctx) {
  if (shut_down_->load()) return base::Ok();
  return CollectAndExport(ctx);
}

base::Result<void> MeterProvider::Shutdown(const base::Context& ctx) {
  std::call_once(shutdown_once_, [&] {
    {
      std::lock_guard lk(run_mu_);
      stopping_ = true;
    }
    run_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    shutdown_result_ = CollectAndExport(ctx);
    shut_down_->store(true);
  });
  return shutdown_result_;
}

namespace {
std::mutex& MeterMu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<MeterProvider>& GlobalMeter() {
  static std::shared_ptr<MeterProvider> p;
  return p;
}
}  // namespace

void SetMeterProvider(std::shared_ptr<MeterProvider> provider) {
  std::lock_guard lk(MeterMu());
  GlobalMeter() = std::move(provider);
}

std::shared_ptr<MeterProvider> GetMeterProvider() {
  std::lock_guard lk(MeterMu());
  return GlobalMeter();
}

}  // namespace oru::foundation::observability
