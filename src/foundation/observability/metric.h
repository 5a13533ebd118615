// Metrics: counters and histograms aggregated per attribute set (cumulative), collected and
// exported by a periodic reader on a thread of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "foundation/observability/attribute.h"
#include "foundation/observability/resource.h"
#include "foundation/observability/trace.h"

namespace oru::foundation::observability {

// The default explicit bucket boundaries of histograms.
const std::vector<double>& DefaultHistogramBounds();

struct MetricPoint {
  std::vector<KeyValue> attrs;  // sorted by key
  int64_t int_value = 0;        // integer sums
  double double_value = 0;      // floating-point sums
  uint64_t count = 0;           // histograms
  double sum = 0;
  double min = 0;
  double max = 0;
  std::vector<uint64_t> bucket_counts;
};

struct MetricData {
  enum class Type { kIntSum, kDoubleSum, kHistogram };
  std::string name;
  std::string description;
  Type type = Type::kIntSum;
  std::vector<double> bounds;  // histograms
  base::TimePoint start{};
  base::TimePoint time{};
  std::vector<MetricPoint> points;
};

struct ScopeMetrics {
  InstrumentationScope scope;
  std::vector<MetricData> metrics;
};

class MetricExporter {
 public:
  virtual ~MetricExporter() = default;
  virtual base::Result<void> ExportMetrics(const base::Context& ctx,
                                           std::vector<ScopeMetrics> metrics) = 0;
};

namespace internal {
class Instrument;
}  // namespace internal

// Instruments; a default-constructed one records nothing.
class Int64Counter {
 public:
  Int64Counter() = default;
  explicit Int64Counter(std::shared_ptr<internal::Instrument> impl) : impl_(std::move(impl)) {}
  void Add(int64_t value, const std::vector<KeyValue>& attrs = {}) const;
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  std::shared_ptr<internal::Instrument> impl_;
};

class Float64Counter {
 public:
  Float64Counter() = default;
  explicit Float64Counter(std::shared_ptr<internal::Instrument> impl) : impl_(std::move(impl)) {}
  void Add(double value, const std::vector<KeyValue>& attrs = {}) const;
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  std::shared_ptr<internal::Instrument> impl_;
};

class Float64Histogram {
 public:
  Float64Histogram() = default;
  explicit Float64Histogram(std::shared_ptr<internal::Instrument> impl) : impl_(std::move(impl)) {}
  void Record(double value, const std::vector<KeyValue>& attrs = {}) const;
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  std::shared_ptr<internal::Instrument> impl_;
};

class MeterProvider;

class Meter {
 public:
  Meter() = default;
  // Instruments of a default meter record nothing.
  Int64Counter CreateInt64Counter(std::string name, std::string description) const;
  Float64Counter CreateFloat64Counter(std::string name, std::string description) const;
  Float64Histogram CreateFloat64Histogram(std::string name, std::string description) const;

 private:
  friend class MeterProvider;
  Meter(std::shared_ptr<MeterProvider> provider, InstrumentationScope scope)
      : provider_(std::move(provider)), scope_(std::move(scope)) {}
  std::shared_ptr<MeterProvider> provider_;
  InstrumentationScope scope_;
};

struct PeriodicReaderOptions {
  base::Duration interval = std::chrono::seconds(60);
  base::Duration timeout = std::chrono::seconds(30);
};

class MeterProvider : public std::enable_shared_from_this<MeterProvider> {
 public:
  MeterProvider(Resource resource, std::shared_ptr<MetricExporter> exporter,
                PeriodicReaderOptions reader);
  ~MeterProvider();

  Meter GetMeter(std::string name, std::string version = "");
  const Resource& GetResource() const { return resource_; }
  // Collects and exports now, on the caller's thread.
  base::Result<void> ForceFlush(const base::Context& ctx);
  // A last collection and export, then instruments record nothing. Runs once.
  base::Result<void> Shutdown(const base::Context& ctx);

  // The current aggregates, as the reader exports them.
  std::vector<ScopeMetrics> Collect();

 private:
  friend class Meter;
  std::shared_ptr<internal::Instrument> AddInstrument(const InstrumentationScope& scope,
                                                      std::string name, std::string description,
                                                      MetricData::Type type);
  void Run();
  base::Result<void> CollectAndExport(const base::Context& ctx);

  Resource resource_;
  std::shared_ptr<MetricExporter> exporter_;
  PeriodicReaderOptions reader_;
  base::TimePoint start_;
  std::mutex mu_;  // instruments list
  std::vector<std::pair<InstrumentationScope, std::shared_ptr<internal::Instrument>>> instruments_;
  std::mutex export_mu_;  // one collection and export at a time
  std::mutex run_mu_;
  std::condition_variable run_cv_;
  bool stopping_ = false;
  std::once_flag shutdown_once_;
  base::Result<void> shutdown_result_ = base::Ok();
  std::shared_ptr<std::atomic<bool>> shut_down_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

void SetMeterProvider(std::shared_ptr<MeterProvider> provider);
std::shared_ptr<MeterProvider> GetMeterProvider();

}  // namespace oru::foundation::observability
