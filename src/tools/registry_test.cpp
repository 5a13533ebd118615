#include "tools/registry.h"

#include <gtest/gtest.h>

#include "foundation/standard/structured_error.h"

namespace oru::tools {
namespace {

class FakeTool : public sd::Tool {
 public:
  explicit FakeTool(std::string name, bool defer = false, bool always = false) {
    def_.name = std::move(name);
    def_.id = sd::ToolID("t/" + def_.name);
    def_.parameters = base::RawJson::Unchecked(R"({"type":"object"})");
    def_.defer = defer;
    def_.always_load = always;
  }
  sd::ToolDefinition Definition() const override { return def_; }
  base::Result<sd::ToolResult> Execute(const base::Context&, const sd::ToolRequest&) override {
    return sd::ToolResult{};
  }
  sd::ToolDefinition def_;
};

class AwareTool : public FakeTool, public sd::ModelAwareTool {
 public:
  using FakeTool::FakeTool;
  sd::ToolDefinition DefinitionForModel(const sd::Model& model) const override {
    auto d = def_;
    d.description = "for " + model.display_name;
    return d;
  }
};

std::vector<std::string> Names(const std::vector<sd::ToolDefinition>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d.name);
  return out;
}

TEST(Registry, RevisionsAndDuplicates) {
  Registry r;
  EXPECT_EQ(r.Revision(), 1u);
  ASSERT_TRUE(r.Register(std::make_shared<FakeTool>("b")));
  ASSERT_TRUE(r.Register(std::make_shared<FakeTool>("a")));
  EXPECT_EQ(r.Revision(), 3u);
  auto dup = r.Register(std::make_shared<FakeTool>("a"));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(sd::ErrInvalidContract()));
  EXPECT_EQ(dup.error().Message(), "standard.invalid_contract: duplicate tool a");
  EXPECT_EQ(r.Revision(), 3u);
  EXPECT_FALSE(r.Register(std::make_shared<FakeTool>("")));
  EXPECT_FALSE(r.Unregister("zzz"));
  EXPECT_EQ(r.Revision(), 3u);
  EXPECT_EQ(Names(r.Definitions()), (std::vector<std::string>{"a", "b"}));
  r.Invalidate();
  EXPECT_EQ(r.Revision(), 4u);
  EXPECT_TRUE(r.Unregister("a"));
  EXPECT_EQ(r.Revision(), 5u);
}

TEST(Registry, VisibilityDeferralAndNames) {
  Registry r;
  ASSERT_TRUE(r.Register(std::make_shared<FakeTool>("Read")));
  ASSERT_TRUE(r.Register(std::make_shared<FakeTool>("Pinned", true, true)));
  ASSERT_TRUE(r.Register(std::make_shared<FakeTool>("Later", true)));
  ASSERT_TRUE(r.Register(std::make_shared<AwareTool>("Aware")));
  EXPECT_FALSE(r.IsDeferred("Pinned"));
  uint64_t rev = r.Revision();
  r.Defer("Pinned");
  EXPECT_FALSE(r.IsDeferred("Pinned"));
  EXPECT_EQ(r.Revision(), rev);
  EXPECT_TRUE(r.IsDeferred("Later"));
  r.Defer("Ghost");
  EXPECT_TRUE(r.IsDeferred("Ghost"));
  EXPECT_EQ(Names(r.DeferredDefinitions()), std::vector<std::string>{"Later"});

  EXPECT_EQ(r.AvailableName("read"), "Read");
  EXPECT_EQ(r.AvailableName("Later"), std::nullopt);
  r.Hide("Read");
  EXPECT_EQ(r.AvailableName("read"), std::nullopt);
  EXPECT_TRUE(r.Get("Read") && r.Registered("Read"));
  EXPECT_EQ(Names(r.Definitions()), (std::vector<std::string>{"Aware", "Later", "Pinned", "Read"}));
  sd::Model m;
  m.display_name = "m1";
  auto visible = r.DefinitionsForModel(m);
  EXPECT_EQ(Names(visible), (std::vector<std::string>{"Aware", "Pinned"}));
  EXPECT_EQ(visible[0].description, "for m1");
  r.Show("Read");
  EXPECT_EQ(r.AvailableName("READ"), "Read");
  EXPECT_TRUE(r.Unregister("Later"));
  EXPECT_FALSE(r.IsDeferred("Later"));
}

}  // namespace
}  // namespace oru::tools
