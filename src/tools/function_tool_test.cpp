#include "tools/function_tool.h"

#include <gtest/gtest.h>

#include "tools/tooltest/fakes.h"

namespace oru::tools {
namespace {

struct EchoArgs {
  std::string text;
  int64_t repeat = 0;
  template <typename V>
  static void Fields(V& v, EchoArgs& a) {
    v("text", a.text, {.optional = true});
    v("repeat", a.repeat, {.minimum = 0, .optional = true});
  }
};

struct Plain : TextResult {
  std::string text;
  std::map<std::string, std::string> ResultMetadata() const override { return {{"k", "v"}}; }
  std::string ResultText() const override { return text; }
};

struct Record {
  std::string value;
};
void to_json(nlohmann::json& j, const Record& r) { j = {{"value", r.value}}; }

class Resolver : public SessionArtifactResolver {
 public:
  base::Result<std::shared_ptr<sd::ArtifactStore>> ArtifactsForSession(
      const base::Context&, const sd::SessionID& s) override {
    if (s.String() == "broken") return base::Error::New("no store");
    return store;
  }
  std::shared_ptr<tooltest_fakes::MemoryArtifacts> store =
      std::make_shared<tooltest_fakes::MemoryArtifacts>();
};

std::shared_ptr<sd::Tool> Echo(ToolContext tctx, FunctionMeta meta = {}) {
  meta.id = sd::ToolID("tools/echo");
  meta.name = "Echo";
  return RegisterFunctionRequest<EchoArgs, Plain>(
      meta, std::move(tctx),
      [](const base::Context&, const sd::ToolRequest&, const ToolContext&,
         const EchoArgs& a) -> base::Result<Plain> {
        if (a.text == "fail") return base::Error::New("boom");
        Plain p;
        for (int i = 0; i < std::max<int64_t>(a.repeat, 1); ++i) p.text += a.text;
        return p;
      });
}

sd::ToolRequest Call(std::string args, std::string session = "s") {
  sd::ToolRequest r;
  r.execution_id = sd::ToolExecutionID("e1");
  r.call_id = "c1";
  r.call_index = 2;
  r.name = "Echo";
  r.session_id = sd::SessionID(session);
  r.arguments = base::RawJson::Unchecked(std::move(args));
  return r;
}

std::string Text(const sd::ToolResult& r) { return r.content.at(0).text->text; }

TEST(FunctionTool, DefinitionDefaults) {
  auto def = Echo({})->Definition();
  EXPECT_EQ(def.effect, sd::kToolEffectReadOnly);
  EXPECT_EQ(def.effects, sd::ToolEffectRead);
  EXPECT_EQ(def.idempotency, sd::kToolIdempotencyPure);
  EXPECT_EQ(def.risk, sd::kRiskLow);
  EXPECT_EQ(def.concurrency, sd::kConcurrencyParallel);
  EXPECT_EQ(def.source, sd::kToolSourceNative);
  EXPECT_EQ(
      def.parameters.Bytes(),
      R"({"properties":{"repeat":{"minimum":0,"type":"integer"},"text":{"type":"string"}},"type":"object"})");
  auto nonidem = Echo({}, {.effect = sd::kToolEffectNonIdempotentWrite})->Definition();
  EXPECT_EQ(nonidem.effects, sd::ToolEffectWrite);
  EXPECT_EQ(nonidem.idempotency, sd::kToolIdempotencyNonIdempotent);
  auto kept = Echo({}, {.effect = sd::kToolEffectProcessTransition,
                        .effects = sd::ToolEffects{6},
                        .idempotency = sd::kToolIdempotencyUnknown})
                  ->Definition();
  EXPECT_EQ(kept.effects, sd::ToolEffects{6});
  EXPECT_EQ(kept.idempotency, sd::kToolIdempotencyUnknown);
}

TEST(FunctionTool, ExecuteErrorsInlineAndSpill) {
  auto resolver = std::make_shared<Resolver>();
  ToolContext tctx;
  tctx.artifact_resolver = resolver;
  tctx.artifact_inline_limit = 10;
  auto tool = Echo(tctx);
  base::Context ctx = base::Context::Background();

  auto empty = tool->Execute(ctx, Call(""));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->is_error);
  EXPECT_EQ(Text(*empty), "");

  auto bad = tool->Execute(ctx, Call(R"({"text":"a","text":"b"})"));
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->is_error);
  EXPECT_EQ(bad->call_id, "c1");
  EXPECT_EQ(bad->call_index, 2);
  EXPECT_EQ(Text(*bad).rfind("Invalid arguments JSON: ", 0), 0u);
  EXPECT_EQ(Text(*tool->Execute(ctx, Call(R"({"text":"fail"})"))), "Tool error: boom");

  auto at_limit = tool->Execute(ctx, Call(R"({"text":"0123456789"})"));
  EXPECT_EQ(Text(*at_limit), "0123456789");
  EXPECT_EQ(at_limit->metadata.at("k"), "v");
  EXPECT_FALSE(at_limit->truncated);

  auto over = tool->Execute(ctx, Call(R"({"text":"0123456789","repeat":2})"));
  ASSERT_TRUE(over);
  EXPECT_TRUE(over->truncated);
  ASSERT_TRUE(over->artifact);
  EXPECT_EQ(over->artifact->name, "echo-output");
  EXPECT_EQ(over->artifact->media_type, "text/plain");
  EXPECT_EQ(Text(*over).rfind("Output truncated (0 bytes omitted)", 0), 0u);

  EXPECT_FALSE(tool->Execute(ctx, Call(R"({"text":"x"})", "broken")));
  resolver->store->fail = true;
  auto failed = tool->Execute(ctx, Call(R"({"text":"0123456789","repeat":2})"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "store tool output artifact: disk full");

  // Without any store the whole text stays inline.
  auto bare = Echo(ToolContext{.artifact_inline_limit = 10});
  auto whole = bare->Execute(ctx, Call(R"({"text":"0123456789","repeat":3})"));
  EXPECT_EQ(Text(*whole).size(), 30u);
  EXPECT_FALSE(whole->truncated);
  // Rebinding gives the new context.
  auto rebound = dynamic_cast<Rebindable&>(*bare).Rebind(tctx);
  resolver->store->fail = false;
  EXPECT_TRUE(rebound->Execute(ctx, Call(R"({"text":"0123456789","repeat":3})"))->truncated);
}

TEST(FunctionTool, JsonResultsAndCallRisk) {
  auto store = std::make_shared<tooltest_fakes::MemoryArtifacts>();
  ToolContext tctx;
  tctx.artifacts = store;
  tctx.artifact_inline_limit = 5;
  FunctionMeta meta{.id = sd::ToolID("x/rec"), .name = "Rec"};
  meta.risk_for_call = [](const base::RawJson& raw) {
    return raw.Bytes().find("rm") != std::string::npos ? sd::kRiskHigh : sd::kRiskLow;
  };
  auto tool = RegisterFunctionRequest<EchoArgs, Record>(
      meta, tctx,
      [](const base::Context&, const sd::ToolRequest&, const ToolContext&,
         const EchoArgs& a) -> base::Result<Record> { return Record{a.text}; });
  auto r = tool->Execute(base::Context::Background(), Call(R"({"text":"\u00ff"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->artifact->media_type, "application/json");
  EXPECT_EQ(store->data.begin()->second.first, "{\"value\":\"\xc3\xbf\"}");
  sd::ToolCallContent call;
  call.arguments = base::RawJson::Unchecked(R"({"text":"rm"})");
  EXPECT_EQ(sd::CallRiskOf(*tool, call), sd::kRiskHigh);
}

}  // namespace
}  // namespace oru::tools
