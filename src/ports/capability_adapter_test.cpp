#include "ports/capability_adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/log/test_util.h"
#include "tools/deferred/store.h"
#include "tools/toolpolicy/toolpolicy.h"

namespace oru::ports {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace cap = model::capability;
namespace cfg = foundation::config;

st::ToolDefinition Def(std::string name) {
  st::ToolDefinition d;
  d.name = std::move(name);
  d.description = "d";
  d.parameters = base::RawJson::Unchecked(R"({"type":"object"})");
  d.risk = st::kRiskLow;
  return d;
}

// A tool that remembers the context it was bound to, and which source made it.
struct ScopedTool : st::Tool, tools::Rebindable {
  ScopedTool(std::string name, std::string source, tools::ToolContext tctx = {})
      : name(std::move(name)), source(std::move(source)), tctx(std::move(tctx)) {}
  st::ToolDefinition Definition() const override { return Def(name); }
  base::Result<st::ToolResult> Execute(const base::Context&, const st::ToolRequest&) override {
    return st::ToolResult{};
  }
  std::shared_ptr<st::Tool> Rebind(const tools::ToolContext& c) const override {
    return std::make_shared<ScopedTool>(name, source, c);
  }
  std::string name, source;
  tools::ToolContext tctx;
};

const ScopedTool& Unwrap(const std::shared_ptr<st::Tool>& tool) {
  auto* policy = dynamic_cast<tools::toolpolicy::PolicyTool*>(tool.get());
  return dynamic_cast<const ScopedTool&>(policy ? *policy->Wrapped() : *tool);
}

struct OneModel : cap::ModelPort {
  base::Result<cap::ResolvedModel> Resolve(const base::Context&, const st::ModelRef& ref) override {
    if (ref.model_id.String() == "missing") return base::Error::New("unknown model missing");
    st::Model m;
    m.ref = ref;
    m.protocol_id = st::ProtocolID("openai-chat-completions");
    m.context_window = 100000;
    m.capabilities.tools = true;
    return cap::ResolvedModel{
        .ref = ref, .protocol_id = m.protocol_id, .model = m, .capability_revision = 1};
  }
};

struct CapabilityAdapterTest : ::testing::Test {
  void SetUp() override {
    for (const char* n : {"Read", "CodeGraph", "Outline", "SearchSymbols", "run_code", "notes"}) {
      ASSERT_TRUE(registry->Register(std::make_shared<ScopedTool>(n, "registry")));
    }
    registry->Defer("SearchSymbols");
    registry->Defer("notes");
    manager = cap::NewManager(std::make_shared<OneModel>(), registry, nullptr, nullptr, nullptr);
    manager->SetDeferredTools(std::make_shared<tools::deferred::Store>(
        registry, nullptr, tools::deferred::ModeSetting{tools::deferred::Mode::kAlways}));
  }
  st::CycleSnapshot Snap(CodeModeFunc allowed, std::string dir) {
    auto adapter = CapabilityAdapter::New(manager, std::move(allowed));
    EXPECT_TRUE(adapter);
    st::TurnSnapshot turn;
    turn.session_id = st::SessionID("s1");
    turn.turn_id = st::TurnID("t1");
    turn.working_directory = std::move(dir);
    auto snap =
        (*adapter)->CreateCycleSnapshot(base::Context::Background(), turn, st::CycleID("c1"),
                                        st::ModelRef{st::ProviderID("p"), st::ModelID("m")});
    EXPECT_TRUE(snap) << snap.error().Message();
    return snap.value_or(st::CycleSnapshot{});
  }
  static std::vector<std::string> Names(const std::vector<st::ToolDefinition>& defs) {
    std::vector<std::string> out;
    for (const auto& d : defs) out.push_back(d.name);
    return out;
  }

  std::shared_ptr<tools::Registry> registry = tools::NewRegistry();
  std::shared_ptr<cap::Manager> manager;
};

TEST_F(CapabilityAdapterTest, CodeToolsOfferedOnlyWhereCodeModeIsOn) {
  std::vector<std::string> asked;
  auto in_repo = [&](std::string_view dir) {
    asked.emplace_back(dir);
    return dir == "/repo";
  };
  st::CycleSnapshot outside = Snap(in_repo, "  /tmp/plain \n");
  EXPECT_THAT(Names(outside.tools), ElementsAre("Read"));
  EXPECT_THAT(outside.deferred_tools, ElementsAre("notes"));
  EXPECT_THAT(outside.deferred_tool_catalog, ElementsAre("notes"));
  EXPECT_THAT(asked, ElementsAre("/tmp/plain"));

  // The same session moving into a repository gets them back.
  st::CycleSnapshot inside = Snap(in_repo, "/repo");
  EXPECT_THAT(Names(inside.tools), ElementsAre("CodeGraph", "Outline", "Read", "run_code"));
  EXPECT_THAT(inside.deferred_tool_catalog, ElementsAre("SearchSymbols", "notes"));

  // Without a code-mode test nothing is withdrawn.
  EXPECT_EQ(Names(Snap(nullptr, "/tmp/plain").tools), Names(inside.tools));
}

TEST_F(CapabilityAdapterTest, ManagerErrorsPassThroughAndDependenciesAreChecked) {
  auto adapter = CapabilityAdapter::New(manager);
  ASSERT_TRUE(adapter);
  auto snap = (*adapter)->CreateCycleSnapshot(
      base::Context::Background(), st::TurnSnapshot{}, st::CycleID("c"),
      st::ModelRef{st::ProviderID("p"), st::ModelID("missing")});
  ASSERT_FALSE(snap);
  EXPECT_THAT(snap.error().Message(), HasSubstr("unknown model missing"));
  EXPECT_EQ((*adapter)->SkillRevision(), 0u);
  EXPECT_FALSE(CapabilityAdapter::New(nullptr));
}

struct FakeMCP : MCPToolSource {
  std::shared_ptr<st::Tool> AdapterFor(std::string_view dir, std::string_view name) override {
    asked.emplace_back(std::string(dir) + ":" + std::string(name));
    if (name == "CodeGraph" || name == "Read" || name == "mcp__srv__t") {
      return std::make_shared<ScopedTool>(std::string(name), "mcp");
    }
    return nullptr;
  }
  std::vector<std::string> asked;
};

struct ToolResolverTest : ::testing::Test {
  void SetUp() override {
    for (const char* n : {"Read", "CodeGraph", "subagent", "shared"}) {
      ASSERT_TRUE(registry->Register(std::make_shared<ScopedTool>(n, "registry")));
    }
    ASSERT_TRUE(session_tools->Register(st::SessionID("s1"),
                                        std::make_shared<ScopedTool>("shared", "session")));
    auto logger = foundation::log::NewLogger(foundation::log::Level::kInfo, "json", log_out,
                                             nullptr, nullptr);
    ASSERT_TRUE(logger);
    tools::ToolContext base;
    base.work_dir = "/launch";
    base.workspace_roots = {"/launch", "/other"};
    base.code_enabled = true;
    auto r = ToolResolver::New({.tools = registry,
                                .mcp = mcp,
                                .base = base,
                                .code_enabled = [](std::string_view d) { return d != "/plain"; },
                                .overrides = overrides,
                                .session_tools = session_tools,
                                .logger = *logger});
    ASSERT_TRUE(r);
    resolver = *r;
  }
  static st::CycleSnapshot Snap(std::string dir, std::string session = "s1") {
    st::CycleSnapshot s;
    s.session_id = st::SessionID(session);
    s.working_directory = std::move(dir);
    return s;
  }

  std::shared_ptr<tools::Registry> registry = tools::NewRegistry();
  std::shared_ptr<tools::sessiontools::Registry> session_tools =
      std::make_shared<tools::sessiontools::Registry>();
  std::shared_ptr<FakeMCP> mcp = std::make_shared<FakeMCP>();
  std::map<std::string, cfg::ToolPolicyOverride> overrides;
  std::shared_ptr<foundation::log::testing::BufferWriter> log_out =
      std::make_shared<foundation::log::testing::BufferWriter>();
  std::shared_ptr<ToolResolver> resolver;
};

TEST_F(ToolResolverTest, SourcesInOrder) {
  struct Case {
    std::string name, session, want_source;
  } cases[] = {
      {"shared", "s1", "session"},   // a session tool beats a global one
      {"shared", "s2", "registry"},  // another session's tool is not seen
      {"Read", "s1", "registry"},    // the registry beats MCP
      {"mcp__srv__t", "s1", "mcp"}, {"CodeGraph", "s1", "registry"},  // code mode is on in /repo
  };
  for (const auto& c : cases) {
    auto tool = resolver->Resolve(c.name, Snap(" /repo ", c.session));
    ASSERT_TRUE(tool) << c.name;
    EXPECT_EQ(Unwrap(tool).source, c.want_source) << c.name << " in " << c.session;
  }
  EXPECT_FALSE(resolver->Resolve("nothing", Snap("/repo")));
  EXPECT_THAT(mcp->asked, ElementsAre("/repo:mcp__srv__t", "/repo:nothing"));
}

TEST_F(ToolResolverTest, CodeToolWithdrawnOutsideRepositories) {
  EXPECT_FALSE(resolver->Resolve("CodeGraph", Snap("/plain")));
  EXPECT_TRUE(mcp->asked.empty());  // MCP may not stand in for a withdrawn code tool
  std::string log = log_out->Text();
  EXPECT_THAT(log, HasSubstr(R"("msg":"tool withdrawn for this workspace")"));
  EXPECT_THAT(log, HasSubstr(R"("tool":"CodeGraph")"));
  EXPECT_THAT(log, HasSubstr(R"("session":"s1")"));
  EXPECT_THAT(log, HasSubstr(R"("workspace":"/plain")"));
}

TEST_F(ToolResolverTest, GlobalToolsRunInTheCycleDirectory) {
  auto moved = resolver->Resolve("Read", Snap(" /plain "));
  ASSERT_TRUE(moved);
  EXPECT_EQ(Unwrap(moved).tctx.work_dir, "/plain");
  EXPECT_THAT(Unwrap(moved).tctx.workspace_roots, ElementsAre("/plain"));
  EXPECT_FALSE(Unwrap(moved).tctx.code_enabled);

  // Same directory and code mode as the base, or no directory: the tool as built.
  auto built = registry->Get("Read");
  for (const char* dir : {"/launch", ""}) {
    auto same = resolver->Resolve("Read", Snap(dir));
    ASSERT_TRUE(same);
    EXPECT_EQ(&Unwrap(same), built.get()) << dir;
  }
}

TEST_F(ToolResolverTest, OverridesFollowTheLegacyTaskName) {
  struct Case {
    std::map<std::string, cfg::ToolPolicyOverride> overrides;
    st::RiskLevel want;
  } cases[] = {
      {{{"subagent", {.risk = st::kRiskHigh}}, {"task", {.risk = st::kRiskCritical}}},
       st::kRiskHigh},
      {{{"task", {.risk = st::kRiskCritical}}}, st::kRiskCritical},
      {{}, st::kRiskLow},
  };
  for (const auto& c : cases) {
    auto r = ToolResolver::New({.tools = registry, .overrides = c.overrides});
    ASSERT_TRUE(r);
    auto tool = (*r)->Resolve("task", Snap(""));
    ASSERT_TRUE(tool);
    EXPECT_EQ(tool->Definition().name, "subagent");
    EXPECT_EQ(tool->Definition().risk, c.want);
  }
  EXPECT_FALSE(ToolResolver::New({}));
}

}  // namespace
}  // namespace oru::ports
