#include "tools/toolpolicy/toolpolicy.h"

#include <gtest/gtest.h>

namespace oru::tools::toolpolicy {
namespace {

using foundation::config::ToolPolicyOverride;

class Base : public sd::Tool, public sd::CallRiskTool {
 public:
  sd::ToolDefinition Definition() const override {
    sd::ToolDefinition d;
    d.name = "T";
    d.effect = sd::kToolEffectReadOnly;
    d.effects = sd::ToolEffectRead;
    d.risk = sd::kRiskLow;
    d.concurrency = sd::kConcurrencyParallel;
    d.description = description;
    return d;
  }
  base::Result<sd::ToolResult> Execute(const base::Context&, const sd::ToolRequest& r) override {
    sd::ToolResult out;
    out.name = r.name + "-" + tag;
    return out;
  }
  sd::RiskLevel RiskForCall(const sd::ToolCallContent&) const override { return sd::kRiskMedium; }
  std::string description = "d";
  std::string tag = "plain";
};

class Smart : public Base, public sd::ModelAwareTool, public Rebindable {
 public:
  sd::ToolDefinition DefinitionForModel(const sd::Model& m) const override {
    auto d = Definition();
    d.description = "for " + m.display_name;
    d.concurrency = sd::kConcurrencyParallel;
    return d;
  }
  std::shared_ptr<sd::Tool> Rebind(const ToolContext& t) const override {
    auto copy = std::make_shared<Smart>();
    copy->tag = t.work_dir;
    return copy;
  }
};

TEST(ToolPolicy, OverridesSnapshotAndDelegation) {
  auto base = std::make_shared<Base>();
  auto plain = Apply(base, {});
  EXPECT_EQ(plain->Definition(), base->Definition());
  base->description = "changed";
  EXPECT_EQ(plain->Definition().description, "d");  // snapshot

  auto critical = Apply(base, ToolPolicyOverride{.risk = sd::kRiskCritical});
  EXPECT_EQ(critical->Definition().risk, sd::kRiskCritical);
  EXPECT_EQ(critical->Definition().effects, sd::ToolEffectRead);
  EXPECT_EQ(sd::CallRiskOf(*critical, {}), sd::kRiskMedium);
  auto again = Apply(critical, ToolPolicyOverride{.risk = sd::kRiskCritical});
  EXPECT_EQ(again->Definition(), critical->Definition());

  // Not rebindable: an equal wrapper that runs the same tool.
  auto rebound = dynamic_cast<Rebindable&>(*critical).Rebind(ToolContext{.work_dir = "/x"});
  EXPECT_EQ(rebound->Definition(), critical->Definition());
  EXPECT_EQ(rebound->Execute(base::Context::Background(), {.name = "n"})->name, "n-plain");
}

TEST(ToolPolicy, ModelAwareAndRebindable) {
  auto smart = std::make_shared<Smart>();
  auto wrapped = Apply(smart, ToolPolicyOverride{.concurrency = sd::kConcurrencyExclusive});
  sd::Model m;
  m.display_name = "m";
  auto def = dynamic_cast<sd::ModelAwareTool&>(*wrapped).DefinitionForModel(m);
  EXPECT_EQ(def.concurrency, sd::kConcurrencyExclusive);
  EXPECT_EQ(def.description, "for m");
  auto rebound = dynamic_cast<Rebindable&>(*wrapped).Rebind(ToolContext{.work_dir = "/ws"});
  EXPECT_EQ(rebound->Definition().concurrency, sd::kConcurrencyExclusive);
  EXPECT_EQ(rebound->Execute(base::Context::Background(), {.name = "n"})->name, "n-/ws");
}

}  // namespace
}  // namespace oru::tools::toolpolicy
