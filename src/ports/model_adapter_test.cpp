#include "ports/model_adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/standard/structured_error.h"

namespace oru::ports {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace prov = model::registry::providers;

st::ModelRef Ref(std::string provider, std::string model) {
  return st::ModelRef{st::ProviderID(std::move(provider)), st::ModelID(std::move(model))};
}

struct ScriptStream : st::ModelStream {
  ScriptStream(std::vector<st::ModelEvent> events, std::function<void()> between, bool* closed)
      : events(std::move(events)), between(std::move(between)), closed(closed) {}
  void Events(const st::ModelEventYield& yield) override {
    for (const auto& ev : events) {
      if (between) between();
      if (!yield(ev, std::nullopt)) return;
    }
  }
  base::Result<void> Close() override {
    *closed = true;
    return base::Ok();
  }
  std::vector<st::ModelEvent> events;
  std::function<void()> between;
  bool* closed;
};

struct ScriptProvider : st::Provider {
  explicit ScriptProvider(std::string id) : id(std::move(id)) {}
  st::ProviderID ID() const override { return st::ProviderID(id); }
  std::string Name() const override { return id; }
  base::Result<std::unique_ptr<st::ModelStream>> Stream(const base::Context&,
                                                        const st::ModelRequest& req) override {
    requests.push_back(req);
    return std::make_unique<ScriptStream>(events, between, &closed);
  }
  std::string id;
  std::vector<st::ModelEvent> events;
  std::function<void()> between;
  std::vector<st::ModelRequest> requests;
  bool closed = false;
};

st::ModelEvent Text(std::string text) {
  st::ModelEvent ev;
  ev.type = st::kModelEventTextDelta;
  ev.data.text = std::move(text);
  return ev;
}

struct ModelAdapterTest : ::testing::Test {
  void SetUp() override {
    reg->Register(provider);
    st::Model m = reg->Catalog()->DefaultFor("openai", "mem-small");
    m.max_output = 2000;
    reg->Catalog()->Register(m);
  }
  std::shared_ptr<ModelAdapter> Adapter(st::ModelRef def = {},
                                        ModelAdapter::DefaultModelFunc fn = nullptr) {
    auto a = ModelAdapter::New(reg, std::move(def), std::move(fn), 7);
    EXPECT_TRUE(a);
    return *a;
  }
  std::shared_ptr<prov::Registry> reg = prov::NewRegistry();
  std::shared_ptr<ScriptProvider> provider = std::make_shared<ScriptProvider>("openai");
  base::Context ctx = base::Context::Background();
};

void ExpectSwitchModel(const base::Result<st::Model>& r, std::string code, std::string message) {
  ASSERT_FALSE(r);
  const st::StructuredError* se = st::AsStructured(r.error());
  ASSERT_NE(se, nullptr) << r.error().Message();
  EXPECT_EQ(se->error_class, st::kErrorClassPermanent);
  EXPECT_EQ(se->code, code);
  EXPECT_EQ(se->message, message);
  EXPECT_EQ(se->recovery, st::kRecoverySwitchModel);
}

TEST_F(ModelAdapterTest, ResolveModel) {
  auto a = Adapter();
  ExpectSwitchModel(a->ResolveModel(ctx, Ref("openai", "")), "provider.model_not_found",
                    "no model is selected: choose one with /model (TUI) or the web model picker, "
                    "set default_model in ~/.oru/config.yaml, or pass --model provider/model");
  // No default configured: the same refusal.
  ExpectSwitchModel(a->DefaultModel(ctx), "provider.model_not_found",
                    "no model is selected: choose one with /model (TUI) or the web model picker, "
                    "set default_model in ~/.oru/config.yaml, or pass --model provider/model");

  auto listed = a->ResolveModel(ctx, Ref("openai", "gpt-4o"));
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(listed->ref, Ref("openai", "gpt-4o"));

  // Not catalogued, active provider: the conservative fallback, reported as such by Resolve.
  auto unknown = a->ResolveModel(ctx, Ref("openai", "brand-new"));
  ASSERT_TRUE(unknown) << unknown.error().Message();
  EXPECT_EQ(unknown->ref, Ref("openai", "brand-new"));
  auto resolved = a->Resolve(ctx, Ref("openai", "brand-new"));
  ASSERT_TRUE(resolved);
  EXPECT_TRUE(resolved->fallback);
  EXPECT_EQ(resolved->capability_revision, 1u);
  EXPECT_EQ(resolved->protocol_id, unknown->protocol_id);
  EXPECT_FALSE(a->Resolve(ctx, Ref("openai", "gpt-4o"))->fallback);

  // Catalogued but not active.
  auto inactive = a->ResolveModel(ctx, Ref("anthropic", "claude-sonnet-4-5"));
  ExpectSwitchModel(inactive, "provider.unavailable", "provider is not registered: anthropic");
}

TEST_F(ModelAdapterTest, OnlyResolveChecksTheCredential) {
  auto a = Adapter();
  std::vector<std::string> checked;
  a->SetCredentialFailure([&](const st::ProviderID& id) -> base::Result<void> {
    checked.push_back(id.String());
    return std::unexpected(base::Error::New("credential of " + id.String() + " unreadable"));
  });
  auto r = a->Resolve(ctx, Ref("openai", "gpt-4o"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "credential of openai unreadable");
  EXPECT_TRUE(a->ResolveModel(ctx, Ref("openai", "gpt-4o")));
  EXPECT_EQ(checked, std::vector<std::string>{"openai"});
}

TEST_F(ModelAdapterTest, DefaultModelFollowsTheLiveSetting) {
  st::ModelRef live = Ref("openai", "gpt-4o");
  auto a = Adapter(Ref("openai", "mem-small"), [&] { return live; });
  EXPECT_EQ(a->EffectiveModel(), live);
  EXPECT_EQ(a->DefaultModel(ctx)->ref, live);
  live = Ref("openai", "mem-small");
  EXPECT_EQ(a->DefaultModel(ctx)->ref, live);
  EXPECT_EQ(Adapter(Ref("openai", "gpt-4o"))->EffectiveModel(), Ref("openai", "gpt-4o"));
  EXPECT_EQ(a->Revision(), 7u);
  EXPECT_FALSE(ModelAdapter::New(nullptr, {}, nullptr, 0));
}

TEST(MemoryOutputCap, RaisedToTheModelLimitUpTo32768) {
  struct Case {
    int64_t requested, model_max, want;
  } cases[] = {
      {8192, 64000, 32768}, {8192, 2000, 2000}, {50000, 64000, 50000},
      {8192, 0, 8192},      {0, 0, 4096},       {0, 2000, 2000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MemoryOutputCap(c.requested, c.model_max), c.want)
        << c.requested << " against " << c.model_max;
  }
}

TEST_F(ModelAdapterTest, InvokeBuildsOneUserRequest) {
  provider->events = {Text("  first "), Text("part  ")};
  auto inv = ModelInvoker::New(reg, Ref("openai", "mem-small"));
  ASSERT_TRUE(inv);
  auto answer = (*inv)->Invoke(ctx, "sys\xff", "prompt", 8192);
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(*answer, "first part");
  EXPECT_TRUE(provider->closed);

  ASSERT_EQ(provider->requests.size(), 1u);
  const st::ModelRequest& req = provider->requests[0];
  EXPECT_THAT(req.request_id.String(), StartsWith("req_mem_"));
  EXPECT_EQ(req.turn_id.String(), "mem-" + req.request_id.String());
  EXPECT_TRUE(req.session_id.Empty());
  EXPECT_EQ(req.max_tokens, 2000);
  EXPECT_EQ(req.model.ref, Ref("openai", "mem-small"));
  ASSERT_EQ(req.system.size(), 1u);
  EXPECT_EQ(req.system[0].text->text, "sys\xEF\xBF\xBD");
  ASSERT_EQ(req.messages.size(), 1u);
  EXPECT_EQ(req.messages[0].role, st::kRoleUser);
  EXPECT_EQ(req.messages[0].id.String(), "msg_" + req.request_id.String());
  EXPECT_EQ(req.messages[0].content[0].text->text, "prompt");
  EXPECT_EQ(req.reasoning_effort, st::kReasoningEffortOff);
  ASSERT_TRUE(req.reasoning);
  EXPECT_FALSE(req.reasoning->enabled);
  EXPECT_TRUE(req.tools.empty());
  EXPECT_FALSE(req.temperature);
}

TEST_F(ModelAdapterTest, InvokeFallsBackToTheFinalMessage) {
  st::ModelEvent done;
  done.type = st::kModelEventComplete;
  done.data.message.emplace();
  done.data.message->content = {st::NewTextContent(" one"), st::NewTextContent("two ")};
  provider->events = {done};
  auto answer = (*ModelInvoker::New(reg, Ref("openai", "gpt-4o")))->Invoke(ctx, "s", "p", 0);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "onetwo");
}

TEST_F(ModelAdapterTest, InvokeFailures) {
  auto missing = (*ModelInvoker::New(reg, Ref("nowhere", "m")))->Invoke(ctx, "s", "p", 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), R"(memory model provider "nowhere" is not configured)");

  // Cancelled while the stream runs: the context's error, and the stream still closed.
  auto [child, cancel] = base::WithCancel(ctx);
  provider->events = {Text("a"), Text("b")};
  int seen = 0;
  provider->between = [&, cancel = cancel] {
    if (++seen == 2) cancel();
  };
  auto r = (*ModelInvoker::New(reg, Ref("openai", "gpt-4o")))->Invoke(child, "s", "p", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), child.Err()->Message());
  EXPECT_TRUE(provider->closed);
}

}  // namespace
}  // namespace oru::ports
