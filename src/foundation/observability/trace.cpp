#include "foundation/observability/trace.h"

#include <atomic>
#include <random>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/url.h"

namespace oru::foundation::observability {

namespace {

const base::ContextKey<std::shared_ptr<Span>> kSpanKey{"observability.span"};
const base::ContextKey<Baggage> kBaggageKey{"observability.baggage"};

template <size_t N>
bool AllZero(const std::array<uint8_t, N>& a) {
  for (uint8_t b : a) {
    if (b != 0) return false;
  }
  return true;
}

template <size_t N>
std::string Hex(const std::array<uint8_t, N>& a) {
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(a.data()), N));
}

template <size_t N>
bool ParseHex(std::string_view s, std::array<uint8_t, N>& out) {
  if (s.size() != 2 * N) return false;
  for (char c : s) {
    // Upper-case hex is invalid in traceparent.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  auto bytes = base::HexDecode(s);
  if (!bytes || bytes->size() != N) return false;
  for (size_t i = 0; i < N; ++i) out[i] = static_cast<uint8_t>((*bytes)[i]);
  return true;
}

// Span and trace ids need uniqueness, not secrecy: a per-thread generator seeded once.
template <size_t N>
std::array<uint8_t, N> RandomID() {
  thread_local std::mt19937_64 gen([] {
    std::string seed = base::RandomBytes(8);
    uint64_t v = 0;
    for (char c : seed) v = (v << 8) | static_cast<uint8_t>(c);
    return v;
  }());
  std::array<uint8_t, N> out{};
  do {
    for (size_t i = 0; i < N; i += 8) {
      uint64_t v = gen();
      for (size_t k = 0; k < 8 && i + k < N; ++k) out[i + k] = static_cast<uint8_t>(v >> (8 * k));
    }
  } while (AllZero(out));
  return out;
}

std::shared_ptr<TracerProvider>& GlobalTracer() {
  static std::shared_ptr<TracerProvider> p;
  return p;
}
std::mutex& GlobalMu() {
  static std::mutex mu;
  return mu;
}

class NoopPropagator : public TextMapPropagator {
 public:
  void Inject(const base::Context&, base::HttpHeaders&) const override {}
  base::Context Extract(const base::Context& ctx, const base::HttpHeaders&) const override {
    return ctx;
  }
};

std::shared_ptr<TextMapPropagator>& GlobalPropagator() {
  static std::shared_ptr<TextMapPropagator> p = std::make_shared<NoopPropagator>();
  return p;
}

bool IsToken(std::string_view s) { return !s.empty() && base::ValidHttpToken(s); }

std::string PercentEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    bool plain = (c >= 0x21 && c <= 0x7E) && c != '"' && c != ',' && c != ';' && c != '\\' &&
                 c != '%' && c != ' ';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

bool SpanContext::IsValid() const { return !AllZero(trace_id) && !AllZero(span_id); }
std::string SpanContext::TraceIDHex() const { return Hex(trace_id); }
std::string SpanContext::SpanIDHex() const { return Hex(span_id); }

std::shared_ptr<Span> SpanFromContext(const base::Context& ctx) {
  if (const auto* s = ctx.Value(kSpanKey)) {
    if (*s) return *s;
  }
  static const std::shared_ptr<Span> kEmpty = std::make_shared<Span>();
  return kEmpty;
}

base::Context ContextWithSpan(const base::Context& parent, std::shared_ptr<Span> span) {
  return base::WithValue(parent, kSpanKey, std::move(span));
}

base::Context ContextWithRemoteSpanContext(const base::Context& parent, SpanContext sc) {
  sc.remote = true;
  return ContextWithSpan(parent, std::make_shared<Span>(std::move(sc)));
}

class RecordingSpan : public Span {
 public:
  RecordingSpan(std::shared_ptr<TracerProvider> provider, SpanData data)
      : Span(data.context), provider_(std::move(provider)), data_(std::move(data)) {}

  bool IsRecording() const override {
    std::lock_guard lk(mu_);
    return !ended_;
  }
  void SetAttributes(std::vector<KeyValue> attrs) override {
    std::lock_guard lk(mu_);
    if (ended_) return;
    for (auto& kv : attrs) SetAttr(data_.attrs, std::move(kv));
  }
  void AddEvent(std::string name, std::vector<KeyValue> attrs) override {
    std::lock_guard lk(mu_);
    if (ended_) return;
    data_.events.push_back(SpanEvent{std::move(name), base::Now(), std::move(attrs)});
  }
  void SetStatus(StatusCode code, std::string description) override {
    std::lock_guard lk(mu_);
    if (ended_ || data_.status == StatusCode::kOk) return;  // Ok is final
    data_.status = code;
    data_.status_description = code == StatusCode::kError ? std::move(description) : "";
  }
  void RecordError(const base::Error& err) override {
    AddEvent("exception", {StringAttr("exception.message", err.Message())});
    SetStatus(StatusCode::kError, err.Message());
  }
  void End() override {
    SpanData out;
    {
      std::lock_guard lk(mu_);
      if (ended_) return;
      ended_ = true;
      data_.end = base::Now();
      out = std::move(data_);
    }
    provider_->OnEnd(std::move(out));
  }

 private:
  std::shared_ptr<TracerProvider> provider_;
  mutable std::mutex mu_;
  bool ended_ = false;
  SpanData data_;
};

std::pair<base::Context, std::shared_ptr<Span>> Tracer::Start(const base::Context& ctx,
                                                              std::string_view name,
                                                              std::vector<KeyValue> attrs) const {
  const SpanContext& parent = SpanFromContext(ctx)->Context();
  if (!provider_) {
    auto span = std::make_shared<Span>(parent);
    return {ctx, span};
  }
  SpanContext sc;
  SpanID parent_id{};
  if (parent.IsValid()) {
    sc.trace_id = parent.trace_id;
    sc.sampled = parent.sampled;
    sc.trace_state = parent.trace_state;
    parent_id = parent.span_id;
  } else {
    sc.trace_id = RandomID<16>();
    sc.sampled = true;
  }
  sc.span_id = RandomID<8>();
  std::shared_ptr<Span> span;
  if (!sc.sampled) {
    span = std::make_shared<Span>(sc);
  } else {
    SpanData data;
    data.context = sc;
    data.parent_span_id = parent_id;
    data.name = std::string(name);
    data.start = base::Now();
    for (auto& kv : attrs) SetAttr(data.attrs, std::move(kv));
    data.scope = scope_;
    span = std::make_shared<RecordingSpan>(provider_, std::move(data));
  }
  return {ContextWithSpan(ctx, span), span};
}

TracerProvider::TracerProvider(Resource resource, std::shared_ptr<SpanExporter> exporter,
                               BatchOptions batch)
    : resource_(std::move(resource)),
      exporter_(std::move(exporter)),
      batch_(batch, [this](const base::Context& ctx, std::vector<SpanData> spans) {
        return exporter_->ExportSpans(ctx, std::move(spans));
      }) {}

TracerProvider::~TracerProvider() { (void)Shutdown(base::Context::Background()); }

Tracer TracerProvider::GetTracer(std::string name, std::string version) {
  return Tracer(shared_from_this(), InstrumentationScope{std::move(name), std::move(version)});
}

void TracerProvider::OnEnd(SpanData data) { batch_.Enqueue(std::move(data)); }

base::Result<void> TracerProvider::ForceFlush(const base::Context& ctx) {
  return batch_.ForceFlush(ctx);
}

base::Result<void> TracerProvider::Shutdown(const base::Context& ctx) {
  std::call_once(shutdown_once_, [&] { shutdown_result_ = batch_.Shutdown(ctx); });
  return shutdown_result_;
}

void SetTracerProvider(std::shared_ptr<TracerProvider> provider) {
  std::lock_guard lk(GlobalMu());
  GlobalTracer() = std::move(provider);
}

std::shared_ptr<TracerProvider> GetTracerProvider() {
  std::lock_guard lk(GlobalMu());
  return GlobalTracer();
}

void SetTextMapPropagator(std::shared_ptr<TextMapPropagator> propagator) {
  if (!propagator) return;
  std::lock_guard lk(GlobalMu());
  GlobalPropagator() = std::move(propagator);
}

std::shared_ptr<TextMapPropagator> GetTextMapPropagator() {
  std::lock_guard lk(GlobalMu());
  return GlobalPropagator();
}

void TraceContextPropagator::Inject(const base::Context& ctx, base::HttpHeaders& headers) const {
  const SpanContext& sc = SpanFromContext(ctx)->Context();
  if (!sc.IsValid()) return;
  headers.Set("traceparent",
              "00-" + sc.TraceIDHex() + "-" + sc.SpanIDHex() + (sc.sampled ? "-01" : "-00"));
  if (!sc.trace_state.empty()) headers.Set("tracestate", sc.trace_state);
}

base::Context TraceContextPropagator::Extract(const base::Context& ctx,
                                              const base::HttpHeaders& headers) const {
  std::string tp = std::string(base::ascii::TrimBlanks(headers.Get("traceparent")));
  // version-traceid-spanid-flags; later versions may append fields after the flags.
  if (tp.size() < 55 || tp[2] != '-' || tp[35] != '-' || tp[52] != '-') return ctx;
  std::string_view v(tp);
  std::string_view version = v.substr(0, 2);
  std::array<uint8_t, 1> parsed_version{};
  if (version == "ff" || !ParseHex(version, parsed_version)) return ctx;
  if (version == "00" && tp.size() != 55) return ctx;
  if (tp.size() > 55 && tp[55] != '-') return ctx;
  SpanContext sc;
  std::array<uint8_t, 1> flags{};
  if (!ParseHex(v.substr(3, 32), sc.trace_id) || !ParseHex(v.substr(36, 16), sc.span_id) ||
      !ParseHex(v.substr(53, 2), flags) || !sc.IsValid()) {
    return ctx;
  }
  sc.sampled = (flags[0] & 0x01) != 0;
  sc.trace_state = std::string(base::ascii::TrimBlanks(headers.Get("tracestate")));
  return ContextWithRemoteSpanContext(ctx, std::move(sc));
}

Baggage BaggageFromContext(const base::Context& ctx) {
  const Baggage* b = ctx.Value(kBaggageKey);
  return b ? *b : Baggage{};
}

base::Context ContextWithBaggage(const base::Context& parent, Baggage baggage) {
  return base::WithValue(parent, kBaggageKey, std::move(baggage));
}

void BaggagePropagator::Inject(const base::Context& ctx, base::HttpHeaders& headers) const {
  Baggage b = BaggageFromContext(ctx);
  std::string out;
  for (const auto& [k, v] : b) {
    if (!IsToken(k)) continue;
    if (!out.empty()) out += ',';
    out += k + "=" + PercentEncode(v);
  }
  if (!out.empty()) headers.Set("baggage", out);
}

base::Context BaggagePropagator::Extract(const base::Context& ctx,
                                         const base::HttpHeaders& headers) const {
  std::string raw = headers.Get("baggage");
  if (raw.empty()) return ctx;
  Baggage b;
  std::string_view rest(raw);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view member = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    member = member.substr(0, member.find(';'));  // properties are not kept
    size_t eq = member.find('=');
    if (eq == std::string_view::npos) return ctx;  // a malformed header is ignored whole
    std::string_view key = base::ascii::TrimBlanks(member.substr(0, eq));
    auto value = base::PathUnescape(base::ascii::TrimBlanks(member.substr(eq + 1)));
    if (!IsToken(key) || !value) return ctx;
    b[std::string(key)] = *value;
  }
  return ContextWithBaggage(ctx, std::move(b));
}

void CompositePropagator::Inject(const base::Context& ctx, base::HttpHeaders& headers) const {
  for (const auto& p : parts_) p->Inject(ctx, headers);
}

base::Context CompositePropagator::Extract(const base::Context& ctx,
                                           const base::HttpHeaders& headers) const {
  base::Context out = ctx;
  for (const auto& p : parts_) out = p->Extract(out, headers);
  return out;
}

}  // namespace oru::foundation::observability
