#include "tools/deferred/store.h"

#include <gtest/gtest.h>

namespace oru::tools::deferred {
namespace {

class Named : public sd::Tool {
 public:
  Named(std::string name, bool defer, std::string desc = "") {
    d.name = std::move(name);
    d.id = sd::ToolID(d.name);
    d.defer = defer;
    d.description = std::move(desc);
    d.parameters = base::RawJson::Unchecked("{}");
  }
  sd::ToolDefinition Definition() const override { return d; }
  base::Result<sd::ToolResult> Execute(const base::Context&, const sd::ToolRequest&) override {
    return sd::ToolResult{};
  }
  sd::ToolDefinition d;
};

class FakeMCP : public Catalog, public ServerStatusCatalog {
 public:
  std::vector<sd::ToolDefinition> Definitions() override { return defs; }
  std::map<std::string, sd::MCPServerStatus> ServerStatuses() override { return statuses; }
  std::vector<sd::ToolDefinition> defs;
  std::map<std::string, sd::MCPServerStatus> statuses;
};

sd::ToolDefinition Def(std::string name, std::string desc, bool always = false) {
  sd::ToolDefinition d;
  d.name = std::move(name);
  d.description = std::move(desc);
  d.always_load = always;
  return d;
}

std::vector<std::string> Names(const std::vector<sd::ToolDefinition>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d.name);
  return out;
}

TEST(DeferredMode, Values) {
  struct Case {
    const char* value;
    Mode mode;
    double ratio;
  } cases[] = {{"", Mode::kAlways, 0},         {" AUTO:25 ", Mode::kAuto, 0.25},
               {"auto:abc", Mode::kAuto, 0.1}, {"auto:0", Mode::kAuto, 0.1},
               {"auto:-3", Mode::kAuto, 0.1},  {"auto:", Mode::kAuto, 0.1},
               {"yes", Mode::kAuto, 0.1},      {"auto:0.05", Mode::kAuto, 0.05},
               {"auto:1", Mode::kAuto, 0.01},  {"Off", Mode::kOff, 0},
               {"tst", Mode::kAlways, 0},      {"tst-auto", Mode::kAuto, 0.1}};
  for (const auto& c : cases) {
    auto m = ParseMode(c.value);
    EXPECT_EQ(m.mode, c.mode) << c.value;
    if (c.mode == Mode::kAuto) {
      EXPECT_DOUBLE_EQ(m.auto_ratio, c.ratio) << c.value;
    }
  }
}

TEST(DeferredStore, EnabledByMode) {
  auto reg = NewRegistry();
  sd::Model m;
  m.capabilities.tools = true;
  m.context_window = 128000;
  EXPECT_FALSE(Store(reg, nullptr, {Mode::kOff, 0}).Enabled(m));
  EXPECT_TRUE(Store(reg, nullptr, {Mode::kAlways, 0}).Enabled(m));
  sd::Model no_tools;
  EXPECT_FALSE(Store(reg, nullptr, {Mode::kAlways, 0}).Enabled(no_tools));
  Store auto_store(reg, nullptr, {Mode::kAuto, 0.1});
  EXPECT_FALSE(auto_store.Enabled(m));
  // name (1) + "{}" (2) + description: 51200 bytes in total.
  ASSERT_TRUE(reg->Register(std::make_shared<Named>("x", true, std::string(51197, 'd'))));
  EXPECT_TRUE(auto_store.Enabled(m));
  m.context_window = 128001;
  EXPECT_FALSE(auto_store.Enabled(m));
  m.context_window = 0;
  EXPECT_TRUE(auto_store.Enabled(m));
}

TEST(DeferredStore, DefinitionsActivationAndPending) {
  auto reg = NewRegistry();
  ASSERT_TRUE(reg->Register(std::make_shared<Named>("A", true, "native")));
  ASSERT_TRUE(reg->Register(std::make_shared<Named>("B", true)));
  ASSERT_TRUE(reg->Register(std::make_shared<Named>("Read", false)));
  auto mcp = std::make_shared<FakeMCP>();
  mcp->defs = {Def("A", "from mcp"), Def("Pinned", "", true)};
  mcp->statuses = {{"b", sd::kMCPServerConnecting},
                   {"a", sd::kMCPServerConnecting},
                   {"c", sd::MCPServerStatus("healthy")}};
  Store store(reg, mcp, {Mode::kAlways, 0});
  auto defs = store.DeferredDefinitions();
  EXPECT_EQ(Names(defs), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(defs[0].description, "from mcp");
  EXPECT_EQ(store.PendingServers(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(store.AvailableName("read"), "Read");

  sd::SessionID s("s");
  store.Activate(s, {" A ", "A", "", "B", "C"});
  EXPECT_EQ(Names(store.Activated(s)), (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(store.Activated(sd::SessionID("other")).empty());
  mcp->defs.push_back(Def("C", ""));
  EXPECT_EQ(Names(store.Activated(s)), (std::vector<std::string>{"A", "B", "C"}));
  store.Reset(s);
  EXPECT_TRUE(store.Activated(s).empty());
}

}  // namespace
}  // namespace oru::tools::deferred
