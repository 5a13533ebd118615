#include "foundation/observability/logs.h"

namespace oru::foundation::observability {

void OtelLogger::Emit(const base::Context& ctx, LogRecordData record) const {
  if (!provider_) return;
  const SpanContext& sc = SpanFromContext(ctx)->Context();
  if (sc.IsValid()) record.span = sc;
  record.scope = scope_;
  provider_->OnEmit(std::move(record));
}

LoggerProvider::LoggerProvider(Resource resource, std::shared_ptr<LogExporter> exporter,
                               BatchOptions batch)
    : resource_(std::move(resource)),
      exporter_(std::move(exporter)),
      batch_(batch, [this](const base::Context& ctx, std::vector<LogRecordData> records) {
        return exporter_->ExportLogs(ctx, std::move(records));
      }) {}

LoggerProvider::~LoggerProvider() { (void)Shutdown(base::Context::Background()); }

OtelLogger LoggerProvider::GetLogger(std::string name, std::string version) {
  return OtelLogger(shared_from_this(), InstrumentationScope{std::move(name), std::move(version)});
}

base::Result<void> LoggerProvider::ForceFlush(const base::Context& ctx) {
  return batch_.ForceFlush(ctx);
}

base::Result<void> LoggerProvider::Shutdown(const base::Context& ctx) {
  std::call_once(shutdown_once_, [&] { shutdown_result_ = batch_.Shutdown(ctx); });
  return shutdown_result_;
}

namespace {
std::mutex& LoggerMu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<LoggerProvider>& GlobalLogger() {
  static std::shared_ptr<LoggerProvider> p;
  return p;
}
}  // namespace

void SetLoggerProvider(std::shared_ptr<LoggerProvider> provider) {
  std::lock_guard lk(LoggerMu());
  GlobalLogger() = std::move(provider);
}

std::shared_ptr<LoggerProvider> GetLoggerProvider() {
  std::lock_guard lk(LoggerMu());
  return GlobalLogger();
}

}  // namespace oru::foundation::observability
