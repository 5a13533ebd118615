// Log records for export: a logger provider that batches emitted records to an exporter.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "foundation/observability/attribute.h"
#include "foundation/observability/batch.h"
#include "foundation/observability/resource.h"
#include "foundation/observability/trace.h"

namespace oru::foundation::observability {

struct LogRecordData {
  base::TimePoint timestamp{};
  base::TimePoint observed{};
  int severity_number = 0;
  std::string severity_text;
  std::string body;
  std::vector<KeyValue> attrs;
  SpanContext span;  // of the span active where the record was emitted
  InstrumentationScope scope;
};

class LogExporter {
 public:
  virtual ~LogExporter() = default;
  virtual base::Result<void> ExportLogs(const base::Context& ctx,
                                        std::vector<LogRecordData> records) = 0;
};

class LoggerProvider;

class OtelLogger {
 public:
  OtelLogger() = default;
  // Queues the record, tied to the span in ctx; a default logger drops it.
  void Emit(const base::Context& ctx, LogRecordData record) const;

 private:
  friend class LoggerProvider;
  OtelLogger(std::shared_ptr<LoggerProvider> provider, InstrumentationScope scope)
      : provider_(std::move(provider)), scope_(std::move(scope)) {}
  std::shared_ptr<LoggerProvider> provider_;
  InstrumentationScope scope_;
};

class LoggerProvider : public std::enable_shared_from_this<LoggerProvider> {
 public:
  LoggerProvider(Resource resource, std::shared_ptr<LogExporter> exporter, BatchOptions batch);
  ~LoggerProvider();

  OtelLogger GetLogger(std::string name, std::string version = "");
  const Resource& GetResource() const { return resource_; }
  base::Result<void> ForceFlush(const base::Context& ctx);
  base::Result<void> Shutdown(const base::Context& ctx);

 private:
  friend class OtelLogger;
  void OnEmit(LogRecordData record) { batch_.Enqueue(std::move(record)); }

  Resource resource_;
  std::shared_ptr<LogExporter> exporter_;
  BatchProcessor<LogRecordData> batch_;
  std::once_flag shutdown_once_;
  base::Result<void> shutdown_result_ = base::Ok();
};

void SetLoggerProvider(std::shared_ptr<LoggerProvider> provider);
std::shared_ptr<LoggerProvider> GetLoggerProvider();

}  // namespace oru::foundation::observability
