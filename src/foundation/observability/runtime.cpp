#include "foundation/observability/runtime.h"

#include <cstdlib>

#include "base/ascii.h"
#include "base/url.h"
#include "foundation/observability/internal/env.h"
#include "foundation/observability/log_bridge.h"
#include "foundation/observability/logs.h"
#include "foundation/observability/metric.h"
#include "foundation/observability/otlp.h"

namespace oru::foundation::observability {

namespace {

using internal::EnvValue;

// Milliseconds from a standard variable, or the default.
base::Duration EnvMillis(const char* name, base::Duration def) {
  std::string v = EnvValue(name);
  if (v.empty()) return def;
  char* end = nullptr;
  long long ms = std::strtoll(v.c_str(), &end, 10);
  if (end == nullptr || *end != 0 || ms < 0) return def;
  return std::chrono::milliseconds(ms);
}

size_t EnvSize(const char* name, size_t def) {
  std::string v = EnvValue(name);
  if (v.empty()) return def;
  char* end = nullptr;
  long long n = std::strtoll(v.c_str(), &end, 10);
  if (end == nullptr || *end != 0 || n <= 0) return def;
  return static_cast<size_t>(n);
}

BatchOptions SpanBatchOptions() {
  BatchOptions o;
  o.delay = EnvMillis("OTEL_BSP_SCHEDULE_DELAY", std::chrono::milliseconds(5000));
  o.export_timeout = EnvMillis("OTEL_BSP_EXPORT_TIMEOUT", std::chrono::milliseconds(30000));
  o.max_queue = EnvSize("OTEL_BSP_MAX_QUEUE_SIZE", 2048);
  o.max_batch = EnvSize("OTEL_BSP_MAX_EXPORT_BATCH_SIZE", 512);
  return o;
}

BatchOptions LogBatchOptions() {
  BatchOptions o;
  o.delay = EnvMillis("OTEL_BLRP_SCHEDULE_DELAY", std::chrono::milliseconds(1000));
  o.export_timeout = EnvMillis("OTEL_BLRP_EXPORT_TIMEOUT", std::chrono::milliseconds(30000));
  o.max_queue = EnvSize("OTEL_BLRP_MAX_QUEUE_SIZE", 2048);
  o.max_batch = EnvSize("OTEL_BLRP_MAX_EXPORT_BATCH_SIZE", 512);
  return o;
}

PeriodicReaderOptions ReaderOptions() {
  PeriodicReaderOptions o;
  o.interval = EnvMillis("OTEL_METRIC_EXPORT_INTERVAL", std::chrono::milliseconds(60000));
  o.timeout = EnvMillis("OTEL_METRIC_EXPORT_TIMEOUT", std::chrono::milliseconds(30000));
  if (o.interval <= base::Duration::zero()) o.interval = std::chrono::milliseconds(60000);
  return o;
}

base::Result<OtlpOptions> CheckedOptions(Signal signal, std::string_view endpoint_url) {
  auto o = OtlpOptionsFromEnv(signal, endpoint_url);
  if (!o) return o.error();
  auto u = base::Url::Parse(o->url);
  if (!u || (u->Scheme() != "http" && u->Scheme() != "https")) {
    return base::Errorf("invalid OTLP endpoint {}: not an http or https URL", o->url);
  }
  return o;
}

}  // namespace

struct Runtime::State {
  std::shared_ptr<TracerProvider> tracer_provider;
  std::shared_ptr<MeterProvider> meter_provider;
  std::shared_ptr<LoggerProvider> logger_provider;
  Tracer tracer;
  std::shared_ptr<log::Handler> log_handler;
  std::vector<std::string> signals;
  Int64Counter turns, cycles, tool_calls, tool_errors, model_calls, compactions, tokens;
  Float64Counter cost_usd;
  Float64Histogram duration;
};

bool sdkDisabled() {
  std::string v = base::ascii::Lower(EnvValue("OTEL_SDK_DISABLED"));
  return v == "1" || v == "yes" || v == "true";
}

bool exporterEnabled(std::string_view signal) {
  std::string var = "OTEL_" + std::string(signal) + "_EXPORTER";
  var = base::ascii::Upper(var);
  std::string v = base::ascii::Lower(EnvValue(var));
  return v.empty() || v == "otlp";
}

SignalSet resolveSignals(bool enabled) {
  bool traces_ep = false, metrics_ep = false, logs_ep = false;
  if (!EnvValue("OTEL_EXPORTER_OTLP_ENDPOINT").empty()) {
    traces_ep = metrics_ep = logs_ep = true;
  } else {
    traces_ep = !EnvValue("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT").empty();
    metrics_ep = !EnvValue("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT").empty();
    logs_ep = !EnvValue("OTEL_EXPORTER_OTLP_LOGS_ENDPOINT").empty();
  }
  SignalSet s;
  s.traces = exporterEnabled("traces") && (enabled || traces_ep);
  s.metrics = exporterEnabled("metrics") && (enabled || metrics_ep);
  s.logs = exporterEnabled("logs") && logs_ep;
  return s;
}

std::string signalEndpoint(std::string_view endpoint, std::string_view suffix) {
  auto u = base::Url::Parse(endpoint);
  if (!u || !u->HasAuthority()) return std::string(endpoint);
  std::string path = u->Path();
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) {
    path = std::string(suffix);
  } else {
    for (std::string_view known : {"/v1/traces", "/v1/metrics", "/v1/logs"}) {
      if (path.ends_with(known)) {
        path = path.substr(0, path.size() - known.size()) + std::string(suffix);
        break;
      }
    }
  }
  u->SetPath(std::move(path));
  return u->String();
}

base::Result<Runtime> New(const base::Context& ctx, bool enabled, std::string_view endpoint,
                          std::string_view service_name, std::string_view service_version) {
  (void)ctx;
  if (sdkDisabled()) return Runtime();
  SignalSet on = resolveSignals(enabled);
  if (!on.traces && !on.metrics && !on.logs) return Runtime();

  auto resource = buildResource(service_name, service_version);
  if (!resource) return resource.error();

  auto state = std::make_shared<Runtime::State>();
  if (on.traces) state->signals.push_back("traces");
  if (on.metrics) state->signals.push_back("metrics");
  if (on.logs) state->signals.push_back("logs");

  auto close_built = [&state] {
    Runtime partial(state);
    (void)partial.Close(base::Context::Background());
  };

  if (on.traces) {
    std::string url = endpoint.empty() ? "" : signalEndpoint(endpoint, "/v1/traces");
    auto opts = CheckedOptions(Signal::kTraces, url);
    if (!opts) return base::Errorf("create OTLP trace exporter: {}", opts.error());
    auto exporter = std::make_shared<OtlpExporter>(Signal::kTraces, std::move(*opts), *resource);
    state->tracer_provider =
        std::make_shared<TracerProvider>(*resource, std::move(exporter), SpanBatchOptions());
    SetTracerProvider(state->tracer_provider);
  }
  if (on.metrics) {
    std::string url = endpoint.empty() ? "" : signalEndpoint(endpoint, "/v1/metrics");
    auto opts = CheckedOptions(Signal::kMetrics, url);
    if (!opts) {
      close_built();
      return base::Errorf("create OTLP metric exporter: {}", opts.error());
    }
    auto exporter = std::make_shared<OtlpExporter>(Signal::kMetrics, std::move(*opts), *resource);
    state->meter_provider =
        std::make_shared<MeterProvider>(*resource, std::move(exporter), ReaderOptions());
    SetMeterProvider(state->meter_provider);
  }
  if (on.logs) {
    // The configured endpoint is for traces and metrics; logs follow the environment alone.
    auto opts = CheckedOptions(Signal::kLogs, "");
    if (!opts) {
      close_built();
      return base::Errorf("create OTLP log exporter: {}", opts.error());
    }
    auto exporter = std::make_shared<OtlpExporter>(Signal::kLogs, std::move(*opts), *resource);
    state->logger_provider =
        std::make_shared<LoggerProvider>(*resource, std::move(exporter), LogBatchOptions());
    SetLoggerProvider(state->logger_provider);
    state->log_handler = std::make_shared<otelLogHandler>(
        state->logger_provider->GetLogger("oru", std::string(service_version)));
  }

  SetTextMapPropagator(
      std::make_shared<CompositePropagator>(std::vector<std::shared_ptr<TextMapPropagator>>{
          std::make_shared<TraceContextPropagator>(), std::make_shared<BaggagePropagator>()}));

  if (state->tracer_provider) state->tracer = state->tracer_provider->GetTracer("oru");

  Meter meter;
  if (auto mp = GetMeterProvider()) meter = mp->GetMeter("oru");
  state->turns = meter.CreateInt64Counter("oru.turns", "Turns started");
  state->cycles = meter.CreateInt64Counter("oru.cycles", "Cycles started");
  state->tool_calls = meter.CreateInt64Counter("oru.tool.calls", "Tool calls executed");
  state->tool_errors =
      meter.CreateInt64Counter("oru.tool.errors", "Tool calls that came back as errors");
  state->model_calls = meter.CreateInt64Counter("oru.model.calls", "Model requests sent");
  state->compactions = meter.CreateInt64Counter("oru.compactions", "Context compactions applied");
  state->tokens = meter.CreateInt64Counter("oru.tokens",
                                           "Tokens reported by model calls, by gen_ai.token.type");
  state->cost_usd = meter.CreateFloat64Counter(
      "oru.cost.usd", "Cost reported by cost-aware providers, in US dollars");
  state->duration = meter.CreateFloat64Histogram("oru.operation.duration_ms",
                                                 "Operation latency in milliseconds");
  return Runtime(std::move(state));
}

std::vector<std::string> Runtime::Signals() const {
  return state_ ? state_->signals : std::vector<std::string>{};
}

std::shared_ptr<log::Handler> Runtime::SlogHandler() const {
  return state_ ? state_->log_handler : nullptr;
}

std::pair<base::Context, std::shared_ptr<Span>> Runtime::Start(const base::Context& ctx,
                                                               std::string_view name,
                                                               std::vector<KeyValue> attrs) const {
  if (!state_) return {ctx, std::make_shared<Span>()};
  return state_->tracer.Start(ctx, name, std::move(attrs));
}

void Runtime::Record(const base::Context& ctx, std::string_view operation, base::TimePoint start,
                     const std::vector<KeyValue>& attrs) const {
  if (!state_) return;
  RecordDuration(ctx, operation, base::Now() - start, attrs);
}

void Runtime::RecordDuration(const base::Context&, std::string_view operation, base::Duration d,
                             const std::vector<KeyValue>& attrs) const {
  if (!state_ || !state_->duration || d < base::Duration::zero()) return;
  double ms = static_cast<double>(d.count() / 1000) / 1000.0;
  std::vector<KeyValue> all = attrs;
  all.push_back(StringAttr("operation", std::string(operation)));
  state_->duration.Record(ms, all);
}

void Runtime::Turn(const base::Context&) const {
  if (state_) state_->turns.Add(1);
}
void Runtime::Cycle(const base::Context&) const {
  if (state_) state_->cycles.Add(1);
}
void Runtime::ModelCall(const base::Context&) const {
  if (state_) state_->model_calls.Add(1);
}
void Runtime::ToolCall(const base::Context&) const {
  if (state_) state_->tool_calls.Add(1);
}
void Runtime::Compaction(const base::Context&) const {
  if (state_) state_->compactions.Add(1);
}

void Runtime::ToolError(const base::Context&, std::string_view tool) const {
  if (state_) state_->tool_errors.Add(1, {StringAttr("tool.name", std::string(tool))});
}

void Runtime::CostUSD(const base::Context&, std::string_view provider, std::string_view model,
                      double cost) const {
  if (!state_ || !(cost > 0)) return;
  state_->cost_usd.Add(cost, {StringAttr("provider.id", std::string(provider)),
                              StringAttr("model.id", std::string(model))});
}

void Runtime::RecordUsage(const base::Context& ctx, int64_t input, int64_t output,
                          int64_t cache_read, int64_t cache_write) const {
  if (!state_) return;
  const std::pair<int64_t, const char*> counts[] = {{input, "input"},
                                                    {output, "output"},
                                                    {cache_read, "cache_read"},
                                                    {cache_write, "cache_write"}};
  for (const auto& [n, type] : counts) {
    if (n > 0) state_->tokens.Add(n, {StringAttr("gen_ai.token.type", type)});
  }
  auto span = SpanFromContext(ctx);
  if (!span->IsRecording()) return;
  std::vector<KeyValue> attrs;
  if (input >= 1) attrs.push_back(Int64Attr("gen_ai.usage.input_tokens", input));
  if (output >= 1) attrs.push_back(Int64Attr("gen_ai.usage.output_tokens", output));
  if (!attrs.empty()) span->SetAttributes(std::move(attrs));
}

base::Result<void> Runtime::Close(const base::Context& ctx) const {
  if (!state_) return base::Ok();
  std::vector<base::Error> errors;
  if (state_->logger_provider) {
    if (auto r = state_->logger_provider->Shutdown(ctx); !r) errors.push_back(r.error());
  }
  if (state_->meter_provider) {
    if (auto r = state_->meter_provider->Shutdown(ctx); !r) errors.push_back(r.error());
  }
  if (state_->tracer_provider) {
    if (auto r = state_->tracer_provider->Shutdown(ctx); !r) errors.push_back(r.error());
  }
  if (errors.empty()) return base::Ok();
  return base::Error::Join(errors);
}

std::vector<KeyValue> GenAIAttrs(std::string_view provider, std::string_view model,
                                 std::string_view conversation) {
  std::vector<KeyValue> out{StringAttr("gen_ai.operation.name", "chat")};
  if (!provider.empty()) out.push_back(StringAttr("gen_ai.provider.name", std::string(provider)));
  if (!model.empty()) out.push_back(StringAttr("gen_ai.request.model", std::string(model)));
  if (!conversation.empty()) {
    out.push_back(StringAttr("gen_ai.conversation.id", std::string(conversation)));
  }
  return out;
}

}  // namespace oru::foundation::observability
