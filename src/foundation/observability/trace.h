// Traces: spans carried in the context, a tracer provider that batches ended spans to an
// exporter, and the W3C trace-context and baggage propagators for HTTP headers.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_headers.h"
#include "base/time.h"
#include "foundation/observability/attribute.h"
#include "foundation/observability/batch.h"
#include "foundation/observability/resource.h"

namespace oru::foundation::observability {

using TraceID = std::array<uint8_t, 16>;
using SpanID = std::array<uint8_t, 8>;

struct SpanContext {
  TraceID trace_id{};
  SpanID span_id{};
  bool sampled = false;
  bool remote = false;
  std::string trace_state;

  bool IsValid() const;
  std::string TraceIDHex() const;
  std::string SpanIDHex() const;
};

enum class StatusCode { kUnset = 0, kOk = 1, kError = 2 };

struct SpanEvent {
  std::string name;
  base::TimePoint time{};
  std::vector<KeyValue> attrs;
};

struct InstrumentationScope {
  std::string name;
  std::string version;
};

// A finished span as exporters see it.
struct SpanData {
  SpanContext context;
  SpanID parent_span_id{};
  std::string name;
  base::TimePoint start{};
  base::TimePoint end{};
  std::vector<KeyValue> attrs;
  std::vector<SpanEvent> events;
  StatusCode status = StatusCode::kUnset;
  std::string status_description;
  InstrumentationScope scope;
};

// A span; the base records nothing (what an absent runtime or an unsampled trace hands out) but
// still carries its context for propagation.
class Span {
 public:
  explicit Span(SpanContext context = {}) : context_(std::move(context)) {}
  virtual ~Span() = default;

  const SpanContext& Context() const { return context_; }
  virtual bool IsRecording() const { return false; }
  virtual void SetAttributes(std::vector<KeyValue>) {}
  virtual void AddEvent(std::string, std::vector<KeyValue> = {}) {}
  virtual void SetStatus(StatusCode, std::string = "") {}
  // An "exception" event with the error's text, and the error status.
  virtual void RecordError(const base::Error&) {}
  virtual void End() {}

 protected:
  SpanContext context_;
};

// The span in ctx, or a non-recording span with an invalid context.
std::shared_ptr<Span> SpanFromContext(const base::Context& ctx);
base::Context ContextWithSpan(const base::Context& parent, std::shared_ptr<Span> span);
// A context that carries a remote parent (from an incoming request).
base::Context ContextWithRemoteSpanContext(const base::Context& parent, SpanContext sc);

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  virtual base::Result<void> ExportSpans(const base::Context& ctx, std::vector<SpanData> spans) = 0;
};

class TracerProvider;

class Tracer {
 public:
  Tracer() = default;
  // Starts a span, child of the span in ctx (sampled when the parent is, or when there is no
  // parent). Returns the context that carries it. A default tracer records nothing.
  std::pair<base::Context, std::shared_ptr<Span>> Start(const base::Context& ctx,
                                                        std::string_view name,
                                                        std::vector<KeyValue> attrs = {}) const;

 private:
  friend class TracerProvider;
  Tracer(std::shared_ptr<TracerProvider> provider, InstrumentationScope scope)
      : provider_(std::move(provider)), scope_(std::move(scope)) {}
  std::shared_ptr<TracerProvider> provider_;
  InstrumentationScope scope_;
};

class TracerProvider : public std::enable_shared_from_this<TracerProvider> {
 public:
  TracerProvider(Resource resource, std::shared_ptr<SpanExporter> exporter, BatchOptions batch);
  ~TracerProvider();

  Tracer GetTracer(std::string name, std::string version = "");
  const Resource& GetResource() const { return resource_; }
  base::Result<void> ForceFlush(const base::Context& ctx);
  // Exports what is queued; spans ended afterwards are dropped. Runs once.
  base::Result<void> Shutdown(const base::Context& ctx);

 private:
  friend class RecordingSpan;
  void OnEnd(SpanData data);

  Resource resource_;
  std::shared_ptr<SpanExporter> exporter_;
  BatchProcessor<SpanData> batch_;
  std::once_flag shutdown_once_;
  base::Result<void> shutdown_result_ = base::Ok();
};

// The process-wide trace provider (none until set).
void SetTracerProvider(std::shared_ptr<TracerProvider> provider);
std::shared_ptr<TracerProvider> GetTracerProvider();

// Injects a context into outgoing headers and extracts one from incoming headers.
class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  virtual void Inject(const base::Context& ctx, base::HttpHeaders& headers) const = 0;
  virtual base::Context Extract(const base::Context& ctx,
                                const base::HttpHeaders& headers) const = 0;
};

// W3C Trace Context: "traceparent" and "tracestate".
class TraceContextPropagator : public TextMapPropagator {
 public:
  void Inject(const base::Context& ctx, base::HttpHeaders& headers) const override;
  base::Context Extract(const base::Context& ctx, const base::HttpHeaders& headers) const override;
};

// W3C Baggage: "baggage" with the members of the context's baggage.
using Baggage = std::map<std::string, std::string>;
Baggage BaggageFromContext(const base::Context& ctx);
base::Context ContextWithBaggage(const base::Context& parent, Baggage baggage);

class BaggagePropagator : public TextMapPropagator {
 public:
  void Inject(const base::Context& ctx, base::HttpHeaders& headers) const override;
  base::Context Extract(const base::Context& ctx, const base::HttpHeaders& headers) const override;
};

// Runs each propagator in order.
class CompositePropagator : public TextMapPropagator {
 public:
  explicit CompositePropagator(std::vector<std::shared_ptr<TextMapPropagator>> parts)
      : parts_(std::move(parts)) {}
  void Inject(const base::Context& ctx, base::HttpHeaders& headers) const override;
  base::Context Extract(const base::Context& ctx, const base::HttpHeaders& headers) const override;

 private:
  std::vector<std::shared_ptr<TextMapPropagator>> parts_;
};

// The process-wide propagator; until set, one that does nothing.
void SetTextMapPropagator(std::shared_ptr<TextMapPropagator> propagator);
std::shared_ptr<TextMapPropagator> GetTextMapPropagator();

}  // namespace oru::foundation::observability
