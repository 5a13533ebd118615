#include "model/registry/providers/probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model/registry/providers/fakes_test.h"

namespace oru::model::registry::providers {
namespace {

using namespace std::chrono_literals;
using testing::Delta;
using testing::FakeClient;
using testing::Step;

standard::Model M(std::string ref, double in = 1, double out = 1, bool streaming = true) {
  standard::Model m;
  m.ref = standard::ParseModelRef(ref);
  m.capabilities.streaming = streaming;
  if (in > 0 || out > 0) {
    m.cost_rates = standard::ModelCostRates{.input_cost_per_million_tokens = in,
                                            .output_cost_per_million_tokens = out};
  }
  return m;
}

std::string Pick(std::vector<standard::Model> models) {
  Catalog c;
  const std::string provider = models.front().ref.provider_id.String();
  for (auto& m : models) c.Register(std::move(m));
  auto chosen = SelectProbeModel(&c, provider);
  EXPECT_TRUE(chosen);
  return chosen ? chosen->ref.String() : "";
}

TEST(SelectProbeModelTest, Scoring) {
  EXPECT_EQ(Pick({M("p/gpt-4o", 2.5, 10), M("p/gpt-4o-mini", 2.5, 10)}), "p/gpt-4o-mini");
  EXPECT_EQ(Pick({M("p/text-embedding-3-small", 0.01, 0), M("p/big", 50, 50)}), "p/big");
  EXPECT_EQ(Pick({M("p/b", 3, 3), M("p/a", 3, 3)}), "p/a");      // ties keep key order
  EXPECT_EQ(Pick({M("p/whisper-1"), M("p/tts-1")}), "p/tts-1");  // nothing qualifies: the first
  EXPECT_EQ(Pick({M("p/cheap", 0, 0, false), M("p/dear", 90, 90)}), "p/dear");
  EXPECT_EQ(Pick({M("p/x-lite", 1, 1), M("p/x-flash-preview", 1, 1)}), "p/x-flash-preview");
  EXPECT_EQ(Pick({M("p/llama-8b", 0.1, 0.1), M("p/model-turbo", 5, 5)}), "p/model-turbo");
  EXPECT_EQ(Pick({M("nvidia/meta/llama-3.2-11b-vision", 5, 5), M("nvidia/x-mini", 0, 0)}),
            "nvidia/meta/llama-3.2-11b-vision");
}

TEST(SelectProbeModelTest, Errors) {
  EXPECT_EQ(SelectProbeModel(nullptr, "p").error().Message(), "catalog is nil");
  Catalog empty;
  EXPECT_EQ(SelectProbeModel(&empty, "p").error().Message(), "no models found for provider p");
}

class ProbeTest : public ::testing::Test {
 protected:
  standard::Model Model() {
    standard::Model m = M("acme/m1");
    m.display_name = "Model One";
    return m;
  }
  base::ManualClock clock_{base::Now()};
  std::shared_ptr<FakeClient> client_ = std::make_shared<FakeClient>(
      "c", ProtocolFactoryOptions{.provider_id = standard::ProviderID("acme")});
};

TEST_F(ProbeTest, ReasoningOnlyStream) {
  client_->clock = &clock_;
  standard::ModelEvent usage;
  usage.type = standard::kModelEventUsage;
  usage.data.usage =
      standard::Usage{.output_tokens = 20, .cost = standard::Cost{.total_cost = 0.5}};
  client_->steps = {
      Delta(standard::kModelEventReasoningDelta, "  thinking", 300ms),
      Delta(standard::kModelEventReasoningDelta, " more  ", 1s),
      Step{.event = usage, .advance = 1s},
  };
  ProbeResult r = ProbeProvider(base::Context::Background(), client_.get(), "", Model(), clock_);
  ASSERT_FALSE(r.error) << r.error->Message();
  EXPECT_TRUE(r.has_thinking);
  EXPECT_EQ(r.reply, "");
  EXPECT_EQ(r.reasoning, "thinking more");
  EXPECT_EQ(r.ttft, 300ms);
  EXPECT_EQ(r.duration, 2300ms);
  EXPECT_EQ(r.output_tokens, 20);
  EXPECT_DOUBLE_EQ(r.speed, 10);  // 20 tokens over the 2 s from the first delta
  EXPECT_DOUBLE_EQ(r.cost, 0.5);
  EXPECT_EQ(r.model_name, "Model One");
  EXPECT_EQ(r.provider_id.String(), "acme");

  ASSERT_EQ(client_->requests.size(), 1u);
  const standard::ModelRequest& req = client_->requests[0];
  EXPECT_THAT(req.request_id.String(), ::testing::StartsWith("probe-"));
  EXPECT_EQ(req.max_tokens, 64);
  ASSERT_EQ(req.messages.size(), 1u);
  EXPECT_EQ(req.messages[0].id.String(), "msg-probe-1");
  EXPECT_EQ(req.messages[0].role, standard::kRoleUser);
  EXPECT_EQ(req.messages[0].content.at(0).text->text, "Reply with exactly 1 word: OK");
  EXPECT_TRUE(req.system.empty());
  EXPECT_TRUE(req.tools.empty());
  EXPECT_FALSE(req.temperature);
}

TEST_F(ProbeTest, TextWithoutDeltasOrUsage) {
  client_->clock = &clock_;
  client_->steps = {
      Step{.event = standard::ModelEvent{.type = standard::kModelEventComplete}, .advance = 2s}};
  ProbeResult r =
      ProbeProvider(base::Context::Background(), client_.get(), "Reply \xff OK", Model(), clock_);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.ttft, r.duration);
  EXPECT_EQ(r.speed, 0);
  EXPECT_EQ(client_->requests[0].messages[0].content[0].text->text, "Reply \xef\xbf\xbd OK");
}

TEST_F(ProbeTest, Failures) {
  client_->clock = &clock_;
  client_->steps = {Delta(standard::kModelEventTextDelta, "O", 1s),
                    Step{.error = base::Error::New("stream broke"), .advance = 1s}};
  ProbeResult broken =
      ProbeProvider(base::Context::Background(), client_.get(), "hi", Model(), clock_);
  ASSERT_TRUE(broken.error);
  EXPECT_EQ(broken.error->Message(), "stream broke");
  EXPECT_EQ(broken.reply, "");
  EXPECT_EQ(broken.duration, 2s);
  EXPECT_EQ(broken.model_ref.String(), "acme/m1");

  client_->start_error = base::Error::New("refused");
  ProbeResult refused =
      ProbeProvider(base::Context::Background(), client_.get(), "hi", Model(), clock_);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->Message(), "refused");
  EXPECT_EQ(refused.model_name, "Model One");

  ProbeResult none = ProbeProvider(base::Context::Background(), nullptr, "hi", Model(), clock_);
  ASSERT_TRUE(none.error);
  EXPECT_EQ(none.error->Message(), "provider is nil");
}

}  // namespace
}  // namespace oru::model::registry::providers
