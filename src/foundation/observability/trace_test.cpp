#include "foundation/observability/trace.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace oru::foundation::observability {
namespace {

class Capture : public SpanExporter {
 public:
  base::Result<void> ExportSpans(const base::Context&, std::vector<SpanData> spans) override {
    std::lock_guard lk(mu_);
    for (auto& s : spans) spans_.push_back(std::move(s));
    return base::Ok();
  }
  std::vector<SpanData> Spans() {
    std::lock_guard lk(mu_);
    return spans_;
  }

 private:
  std::mutex mu_;
  std::vector<SpanData> spans_;
};

TEST(TraceContextTest, InjectThenExtractKeepsTheSpan) {
  auto capture = std::make_shared<Capture>();
  auto provider = std::make_shared<TracerProvider>(Resource{}, capture, BatchOptions{});
  Tracer tracer = provider->GetTracer("oru");
  auto [ctx, span] = tracer.Start(base::Context::Background(), "client");
  ctx = ContextWithBaggage(ctx, {{"tenant", "a b,c"}});

  CompositePropagator prop(
      {std::make_shared<TraceContextPropagator>(), std::make_shared<BaggagePropagator>()});
  base::HttpHeaders headers;
  prop.Inject(ctx, headers);
  EXPECT_EQ(headers.Get("traceparent"),
            "00-" + span->Context().TraceIDHex() + "-" + span->Context().SpanIDHex() + "-01");
  EXPECT_EQ(headers.Get("baggage"), "tenant=a%20b%2Cc");

  base::Context server = prop.Extract(base::Context::Background(), headers);
  EXPECT_EQ(BaggageFromContext(server).at("tenant"), "a b,c");
  auto [child_ctx, child] = tracer.Start(server, "server");
  child->End();
  span->End();
  ASSERT_TRUE(provider->ForceFlush(base::Context::Background()).has_value());
  auto spans = capture->Spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].name, "server");
  EXPECT_EQ(spans[0].context.trace_id, span->Context().trace_id);
  EXPECT_EQ(spans[0].parent_span_id, span->Context().span_id);
}

TEST(TracerProviderTest, ForceFlushWithADoneContextReturns) {
  auto provider =
      std::make_shared<TracerProvider>(Resource{}, std::make_shared<Capture>(), BatchOptions{});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // On a thread of its own, so a deadlock fails the test instead of hanging it.
  auto returned = std::make_shared<std::promise<void>>();
  std::thread([provider, ctx, returned] {
    (void)provider->ForceFlush(ctx);
    returned->set_value();
  }).detach();
  ASSERT_EQ(returned->get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(TraceContextTest, MalformedHeadersAreIgnored) {
  TraceContextPropagator prop;
  const std::string bad[] = {
      "",
      "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331",           // no flags
      "00-00000000000000000000000000000000-b7ad6b7169203331-01",        // zero trace id
      "00-0AF7651916CD43DD8448EB211C80319C-b7ad6b7169203331-01",        // upper case
      "ff-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01",        // forbidden version
      "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01-extra",  // 00 has no extras
  };
  for (const auto& tp : bad) {
    base::HttpHeaders h{{"traceparent", tp}};
    auto ctx = prop.Extract(base::Context::Background(), h);
    EXPECT_FALSE(SpanFromContext(ctx)->Context().IsValid()) << tp;
  }
  base::HttpHeaders future{
      {"traceparent", "01-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-00-x"}};
  auto ctx = prop.Extract(base::Context::Background(), future);
  EXPECT_TRUE(SpanFromContext(ctx)->Context().IsValid());
  EXPECT_FALSE(SpanFromContext(ctx)->Context().sampled);
}

TEST(TracerTest, UnsampledParentGivesNonRecordingChildren) {
  auto capture = std::make_shared<Capture>();
  auto provider = std::make_shared<TracerProvider>(Resource{}, capture, BatchOptions{});
  SpanContext parent;
  parent.trace_id[15] = 7;
  parent.span_id[7] = 9;
  parent.sampled = false;
  auto ctx = ContextWithRemoteSpanContext(base::Context::Background(), parent);
  auto [child_ctx, child] = provider->GetTracer("oru").Start(ctx, "work");
  EXPECT_FALSE(child->IsRecording());
  EXPECT_EQ(child->Context().trace_id, parent.trace_id);
  child->End();
  ASSERT_TRUE(provider->Shutdown(base::Context::Background()).has_value());
  EXPECT_TRUE(capture->Spans().empty());
}

}  // namespace
}  // namespace oru::foundation::observability
