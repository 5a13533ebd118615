// The OTLP/HTTP exporter with JSON encoding, configured by the standard OpenTelemetry
// environment variables (endpoint, headers, time-out, compression, TLS files).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.h"
#include "base/http_headers.h"
#include "foundation/observability/logs.h"
#include "foundation/observability/metric.h"
#include "foundation/observability/resource.h"
#include "foundation/observability/trace.h"

namespace oru::foundation::observability {

enum class Signal { kTraces, kMetrics, kLogs };

// "traces", "metrics", "logs".
std::string_view SignalName(Signal signal);

struct OtlpOptions {
  std::string url;
  base::HttpHeaders headers;
  base::Duration timeout = std::chrono::seconds(10);
  bool gzip = false;
  // PEM files; empty: the system's trust store, no client certificate.
  std::string ca_file;
  std::string client_cert_file;
  std::string client_key_file;
};

// The options the environment gives a signal: OTEL_EXPORTER_OTLP_<SIGNAL>_ENDPOINT as is, else
// OTEL_EXPORTER_OTLP_ENDPOINT with "/v1/<signal>" appended, else a collector on localhost:4318;
// headers, time-out (milliseconds), compression, certificate, client certificate and client key
// from the general and the signal's own variables, the signal's winning. endpoint_url, when not
// empty, replaces the endpoint.
base::Result<OtlpOptions> OtlpOptionsFromEnv(Signal signal, std::string_view endpoint_url);

// The export request that carries body under these options.
base::HttpRequest OtlpRequest(const OtlpOptions& options, std::string body);

// The JSON bodies of the three export requests.
std::string EncodeTraces(const Resource& resource, const std::vector<SpanData>& spans);
std::string EncodeMetrics(const Resource& resource, const std::vector<ScopeMetrics>& metrics);
std::string EncodeLogs(const Resource& resource, const std::vector<LogRecordData>& records);

class OtlpExporter : public SpanExporter, public MetricExporter, public LogExporter {
 public:
  // client: null means the program's default client.
  OtlpExporter(Signal signal, OtlpOptions options, Resource resource,
               base::HttpClient* client = nullptr);

  base::Result<void> ExportSpans(const base::Context& ctx, std::vector<SpanData> spans) override;
  base::Result<void> ExportMetrics(const base::Context& ctx,
                                   std::vector<ScopeMetrics> metrics) override;
  base::Result<void> ExportLogs(const base::Context& ctx,
                                std::vector<LogRecordData> records) override;

  const OtlpOptions& Options() const { return options_; }

 private:
  base::Result<void> Send(const base::Context& ctx, std::string body);

  Signal signal_;
  OtlpOptions options_;
  Resource resource_;
  base::HttpClient* client_;
  std::atomic<bool> failing_{false};
};

}  // namespace oru::foundation::observability
