#include "foundation/observability/otlp.h"

#include <zlib.h>

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/url.h"
#include "foundation/log/logger.h"
#include "foundation/observability/internal/env.h"

namespace oru::foundation::observability {

namespace {

using Json = nlohmann::json;

using base::ascii::TrimSpace;

using internal::EnvValue;

// "k1=v1,k2=v2" with percent-encoded parts; malformed entries are skipped.
void ParseHeaders(std::string_view raw, base::HttpHeaders& out) {
  while (!raw.empty()) {
    size_t comma = raw.find(',');
    std::string_view entry = raw.substr(0, comma);
    raw = comma == std::string_view::npos ? std::string_view() : raw.substr(comma + 1);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = base::PathUnescape(TrimSpace(entry.substr(0, eq)));
    auto value = base::PathUnescape(TrimSpace(entry.substr(eq + 1)));
    if (!key || !value || key->empty() || !base::ValidHttpToken(*key) ||
        !base::ValidHttpHeaderValue(*value)) {
      continue;
    }
    out.Set(*key, *value);
  }
}

std::string Nanos(base::TimePoint t) { return std::to_string(t.time_since_epoch().count()); }

Json AnyValue(const AttrValue& v) {
  return std::visit(
      [](const auto& x) -> Json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return Json{{"boolValue", x}};
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return Json{{"intValue", std::to_string(x)}};
        } else if constexpr (std::is_same_v<T, double>) {
          return Json{{"doubleValue", x}};
        } else if constexpr (std::is_same_v<T, std::string>) {
          return Json{{"stringValue", x}};
        } else {
          Json values = Json::array();
          for (const auto& s : x) values.push_back(Json{{"stringValue", s}});
          return Json{{"arrayValue", Json{{"values", values}}}};
        }
      },
      v);
}

Json Attributes(const std::vector<KeyValue>& attrs) {
  Json out = Json::array();
  for (const auto& kv : attrs) out.push_back(Json{{"key", kv.key}, {"value", AnyValue(kv.value)}});
  return out;
}

Json ResourceJson(const Resource& r) { return Json{{"attributes", Attributes(r.attrs)}}; }

Json ScopeJson(const InstrumentationScope& s) {
  Json out{{"name", s.name}};
  if (!s.version.empty()) out["version"] = s.version;
  return out;
}

template <typename T, typename F>
Json ByScope(const std::vector<T>& items, const char* list_key, F to_json) {
  Json scopes = Json::array();
  std::vector<InstrumentationScope> seen;
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& scope = items[i].scope;
    bool done = false;
    for (const auto& s : seen) done = done || (s.name == scope.name && s.version == scope.version);
    if (done) continue;
    seen.push_back(scope);
    Json list = Json::array();
    for (size_t k = i; k < items.size(); ++k) {
      if (items[k].scope.name == scope.name && items[k].scope.version == scope.version) {
        list.push_back(to_json(items[k]));
      }
    }
    scopes.push_back(Json{{"scope", ScopeJson(scope)}, {list_key, list}});
  }
  return scopes;
}

std::string Gzip(std::string_view data) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

std::string_view SignalName(Signal signal) {
  switch (signal) {
    case Signal::kTraces: return "traces";
    case Signal::kMetrics: return "metrics";
    case Signal::kLogs: return "logs";
  }
  return "";
}

base::Result<OtlpOptions> OtlpOptionsFromEnv(Signal signal, std::string_view endpoint_url) {
  std::string name = base::ascii::Upper(SignalName(signal));
  OtlpOptions o;
  std::string path = "/v1/" + std::string(SignalName(signal));
  if (!endpoint_url.empty()) {
    o.url = std::string(endpoint_url);
  } else if (std::string own = EnvValue("OTEL_EXPORTER_OTLP_" + name + "_ENDPOINT"); !own.empty()) {
    o.url = own;
  } else if (std::string base = EnvValue("OTEL_EXPORTER_OTLP_ENDPOINT"); !base.empty()) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    o.url = base + path;
  } else {
    o.url = "http://localhost:4318" + path;
  }
  ParseHeaders(EnvValue("OTEL_EXPORTER_OTLP_HEADERS"), o.headers);
  ParseHeaders(EnvValue("OTEL_EXPORTER_OTLP_" + name + "_HEADERS"), o.headers);
  for (const std::string& var :
       {std::string("OTEL_EXPORTER_OTLP_TIMEOUT"), "OTEL_EXPORTER_OTLP_" + name + "_TIMEOUT"}) {
    std::string v = EnvValue(var);
    if (v.empty()) continue;
    char* end = nullptr;
    long long ms = std::strtoll(v.c_str(), &end, 10);
    if (end != nullptr && *end == 0 && ms >= 0) o.timeout = std::chrono::milliseconds(ms);
  }
  for (const std::string& var : {std::string("OTEL_EXPORTER_OTLP_COMPRESSION"),
                                 "OTEL_EXPORTER_OTLP_" + name + "_COMPRESSION"}) {
    std::string v = EnvValue(var);
    if (v.empty()) continue;
    o.gzip = v == "gzip";
  }
  const std::pair<std::string, std::string*> files[] = {
      {"CERTIFICATE", &o.ca_file},
      {"CLIENT_CERTIFICATE", &o.client_cert_file},
      {"CLIENT_KEY", &o.client_key_file},
  };
  for (const auto& [suffix, field] : files) {
    for (const std::string& var :
         {"OTEL_EXPORTER_OTLP_" + suffix, "OTEL_EXPORTER_OTLP_" + name + "_" + suffix}) {
      if (std::string v = EnvValue(var); !v.empty()) *field = v;
    }
  }
  return o;
}

base::HttpRequest OtlpRequest(const OtlpOptions& options, std::string body) {
  base::HttpRequest req;
  req.method = "POST";
  req.url = options.url;
  req.headers = options.headers;
  req.headers.Set("Content-Type", "application/json");
  if (options.gzip) {
    req.headers.Set("Content-Encoding", "gzip");
    req.body = Gzip(body);
  } else {
    req.body = std::move(body);
  }
  if (options.timeout > base::Duration::zero()) req.timeout = options.timeout;
  req.max_response_bytes = 1 << 20;
  req.ca_file = options.ca_file;
  req.client_cert_file = options.client_cert_file;
  req.client_key_file = options.client_key_file;
  return req;
}

std::string EncodeTraces(const Resource& resource, const std::vector<SpanData>& spans) {
  Json scopes = ByScope(spans, "spans", [](const SpanData& s) {
    Json j{{"traceId", s.context.TraceIDHex()},
           {"spanId", s.context.SpanIDHex()},
           {"name", s.name},
           {"kind", 1},
           {"startTimeUnixNano", Nanos(s.start)},
           {"endTimeUnixNano", Nanos(s.end)},
           {"attributes", Attributes(s.attrs)}};
    SpanContext parent;
    parent.trace_id = s.context.trace_id;
    parent.span_id = s.parent_span_id;
    if (parent.IsValid()) j["parentSpanId"] = parent.SpanIDHex();
    if (!s.context.trace_state.empty()) j["traceState"] = s.context.trace_state;
    if (!s.events.empty()) {
      Json events = Json::array();
      for (const auto& e : s.events) {
        events.push_back(Json{{"timeUnixNano", Nanos(e.time)},
                              {"name", e.name},
                              {"attributes", Attributes(e.attrs)}});
      }
      j["events"] = events;
    }
    Json status = Json::object();
    if (s.status != StatusCode::kUnset) status["code"] = static_cast<int>(s.status);
    if (!s.status_description.empty()) status["message"] = s.status_description;
    j["status"] = status;
    return j;
  });
  Json doc{{"resourceSpans",
            Json::array({Json{{"resource", ResourceJson(resource)}, {"scopeSpans", scopes}}})}};
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string EncodeMetrics(const Resource& resource, const std::vector<ScopeMetrics>& metrics) {
  Json scopes = Json::array();
  for (const auto& sm : metrics) {
    Json list = Json::array();
    for (const auto& m : sm.metrics) {
      Json points = Json::array();
      for (const auto& p : m.points) {
        Json dp{{"attributes", Attributes(p.attrs)},
                {"startTimeUnixNano", Nanos(m.start)},
                {"timeUnixNano", Nanos(m.time)}};
        switch (m.type) {
          case MetricData::Type::kIntSum: dp["asInt"] = std::to_string(p.int_value); break;
          case MetricData::Type::kDoubleSum: dp["asDouble"] = p.double_value; break;
          case MetricData::Type::kHistogram: {
            dp["count"] = std::to_string(p.count);
            dp["sum"] = p.sum;
            Json buckets = Json::array();
            for (uint64_t c : p.bucket_counts) buckets.push_back(std::to_string(c));
            dp["bucketCounts"] = buckets;
            dp["explicitBounds"] = m.bounds;
            dp["min"] = p.min;
            dp["max"] = p.max;
            break;
          }
        }
        points.push_back(std::move(dp));
      }
      Json metric{{"name", m.name}};
      if (!m.description.empty()) metric["description"] = m.description;
      if (m.type == MetricData::Type::kHistogram) {
        metric["histogram"] = Json{{"dataPoints", points}, {"aggregationTemporality", 2}};
      } else {
        metric["sum"] =
            Json{{"dataPoints", points}, {"aggregationTemporality", 2}, {"isMonotonic", true}};
      }
      list.push_back(std::move(metric));
    }
    scopes.push_back(Json{{"scope", ScopeJson(sm.scope)}, {"metrics", list}});
  }
  Json doc{{"resourceMetrics",
            Json::array({Json{{"resource", ResourceJson(resource)}, {"scopeMetrics", scopes}}})}};
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string EncodeLogs(const Resource& resource, const std::vector<LogRecordData>& records) {
  Json scopes = ByScope(records, "logRecords", [](const LogRecordData& r) {
    Json j{{"timeUnixNano", Nanos(r.timestamp)},    {"observedTimeUnixNano", Nanos(r.observed)},
           {"severityNumber", r.severity_number},   {"severityText", r.severity_text},
           {"body", Json{{"stringValue", r.body}}}, {"attributes", Attributes(r.attrs)}};
    if (r.span.IsValid()) {
      j["traceId"] = r.span.TraceIDHex();
      j["spanId"] = r.span.SpanIDHex();
      j["flags"] = r.span.sampled ? 1 : 0;
    }
    return j;
  });
  Json doc{{"resourceLogs",
            Json::array({Json{{"resource", ResourceJson(resource)}, {"scopeLogs", scopes}}})}};
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

OtlpExporter::OtlpExporter(Signal signal, OtlpOptions options, Resource resource,
                           base::HttpClient* client)
    : signal_(signal),
      options_(std::move(options)),
      resource_(std::move(resource)),
      client_(client ? client : &base::DefaultHttpClient()) {}

base::Result<void> OtlpExporter::ExportSpans(const base::Context& ctx,
                                             std::vector<SpanData> spans) {
  if (spans.empty()) return base::Ok();
  return Send(ctx, EncodeTraces(resource_, spans));
}

base::Result<void> OtlpExporter::ExportMetrics(const base::Context& ctx,
                                               std::vector<ScopeMetrics> metrics) {
  if (metrics.empty()) return base::Ok();
  return Send(ctx, EncodeMetrics(resource_, metrics));
}

base::Result<void> OtlpExporter::ExportLogs(const base::Context& ctx,
                                            std::vector<LogRecordData> records) {
  if (records.empty()) return base::Ok();
  return Send(ctx, EncodeLogs(resource_, records));
}

base::Result<void> OtlpExporter::Send(const base::Context& ctx, std::string body) {
  base::HttpRequest req = OtlpRequest(options_, std::move(body));

  base::Result<void> result = base::Ok();
  auto resp = client_->Do(ctx, req);
  if (!resp) {
    result = base::Errorf("otlp: export {}: {}", SignalName(signal_), resp.error());
  } else if (resp->status < 200 || resp->status > 299) {
    result = base::Errorf("otlp: export {}: {} answered HTTP {}", SignalName(signal_),
                          base::RedactUrl(options_.url), resp->status);
  }
  // A failing collector is reported once, not on every batch, and never to the caller that
  // recorded the data.
  if (!result) {
    if (!failing_.exchange(true)) {
      log::Default().Warn("telemetry export failed", log::Component("observability"),
                          log::String("signal", std::string(SignalName(signal_))),
                          log::Err(result.error()));
    }
  } else {
    failing_.store(false);
  }
  return result;
}

}  // namespace oru::foundation::observability
