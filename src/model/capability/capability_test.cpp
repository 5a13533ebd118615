#include "model/capability/capability.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "foundation/standard/structured_error.h"

namespace oru::model::capability {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

standard::ToolDefinition Tool(std::string name, bool always_load = false) {
  standard::ToolDefinition t;
  t.name = std::move(name);
  t.always_load = always_load;
  t.parameters = base::RawJson::Unchecked(R"({"type":"object"})");
  return t;
}

standard::SkillSummary Skill(std::string id, std::string name) {
  return standard::SkillSummary{.id = standard::SkillID(id),
                                .name = std::move(name),
                                .required_tools = {"read"},
                                .triggers = {"t"}};
}

standard::Model ModelWith(std::string provider, std::string id, bool tools, bool parallel) {
  standard::Model m;
  m.ref = standard::ModelRef{.provider_id = standard::ProviderID(provider),
                             .model_id = standard::ModelID(id)};
  m.protocol_id = standard::ProtocolID("openai-chat-completions");
  m.context_window = 1000;
  m.max_output = 100;
  m.capabilities.tools = tools;
  m.capabilities.parallel_tools = parallel;
  return m;
}

struct FakeModels : ModelPort {
  std::map<std::string, standard::Model> models;
  std::vector<standard::ModelRef> asked;
  base::Result<ResolvedModel> Resolve(const base::Context&,
                                      const standard::ModelRef& ref) override {
    asked.push_back(ref);
    auto it = models.find(ref.String());
    if (it == models.end()) return base::Error::New("unknown model " + ref.String());
    return ResolvedModel{.ref = ref,
                         .protocol_id = it->second.protocol_id,
                         .model = it->second,
                         .capability_revision = 1};
  }
};

struct FakeTools : ToolCatalog, modelAwareToolCatalog, deferredModelToolCatalog {
  std::vector<standard::ToolDefinition> tools;
  std::vector<standard::ToolDefinition> held_back;
  uint64_t revision = 1;
  std::vector<standard::ToolDefinition> Definitions() override { return tools; }
  uint64_t Revision() override { return revision; }
  std::vector<standard::ToolDefinition> DefinitionsForModel(const standard::Model&) override {
    return tools;
  }
  std::vector<standard::ToolDefinition> DeferredDefinitionsForModel(
      const standard::Model&) override {
    return held_back;
  }
};

struct FakeMCP : MCPCatalog {
  std::vector<standard::ToolDefinition> tools;
  uint64_t revision = 1;
  std::vector<standard::ToolDefinition> Definitions() override { return tools; }
  uint64_t Revision() override { return revision; }
};

struct FakeSkills : SkillCatalog, skillRevisionCatalog {
  std::map<uint64_t, std::vector<standard::SkillSummary>> at;
  uint64_t revision = 1;
  uint64_t Revision() override { return revision; }
  std::vector<standard::SkillSummary> Summaries() override { return at[revision]; }
  std::vector<standard::SkillSummary> SummariesAt(uint64_t r) override {
    return at[r == 0 ? revision : r];
  }
};

struct FakeConfig : ConfigView {
  standard::ModelRef effective;
  uint64_t revision = 7;
  standard::ModelRef EffectiveModel() override { return effective; }
  uint64_t Revision() override { return revision; }
};

struct FakeDeferred : DeferredToolProvider {
  bool enabled = true;
  std::vector<standard::ToolDefinition> deferred;
  std::vector<standard::ToolDefinition> activated;
  bool Enabled(const standard::Model&) override { return enabled; }
  std::vector<standard::ToolDefinition> DeferredDefinitions() override { return deferred; }
  std::vector<standard::ToolDefinition> Activated(const standard::SessionID& s) override {
    return s.Empty() ? std::vector<standard::ToolDefinition>{} : activated;
  }
};

std::vector<std::string> Names(const std::vector<standard::ToolDefinition>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    models_->models["acme/m"] = ModelWith("acme", "m", true, true);
    models_->models["acme/serial"] = ModelWith("acme", "serial", true, false);
    models_->models["acme/plain"] = ModelWith("acme", "plain", false, false);
    models_->models["home/default"] = ModelWith("home", "default", true, true);
    config_->effective = standard::ParseModelRef("home/default");
    tools_->tools = {Tool("read"), Tool("ToolSearch"), Tool("bash")};
    mcp_->tools = {Tool("mcp__srv__eager", true), Tool("mcp__srv__lazy")};
    skills_->at[1] = {Skill("s2", "zeta"), Skill("s1", "alpha")};
    manager_ = NewManager(models_, tools_, mcp_, skills_, config_);
  }

  SnapshotInput Input(std::string model = "acme/m") {
    SnapshotInput in;
    in.turn.turn_id = standard::TurnID("turn-1");
    in.turn.session_id = standard::SessionID("ses_1");
    in.turn.working_directory = "/work";
    in.cycle_id = standard::CycleID("cycle-1");
    in.requested_model = standard::ParseModelRef(model);
    return in;
  }

  standard::CycleSnapshot Snap(const SnapshotInput& in) {
    auto s = manager_->CreateCycleSnapshot(base::Context::Background(), in);
    EXPECT_TRUE(s) << (s ? "" : s.error().Message());
    return s ? *s : standard::CycleSnapshot{};
  }

  std::shared_ptr<FakeModels> models_ = std::make_shared<FakeModels>();
  std::shared_ptr<FakeTools> tools_ = std::make_shared<FakeTools>();
  std::shared_ptr<FakeMCP> mcp_ = std::make_shared<FakeMCP>();
  std::shared_ptr<FakeSkills> skills_ = std::make_shared<FakeSkills>();
  std::shared_ptr<FakeConfig> config_ = std::make_shared<FakeConfig>();
  std::shared_ptr<Manager> manager_;
};

TEST_F(ManagerTest, SnapshotFields) {
  standard::CycleSnapshot s = Snap(Input());
  EXPECT_EQ(s.cycle_id.String(), "cycle-1");
  EXPECT_EQ(s.turn_id.String(), "turn-1");
  EXPECT_EQ(s.provider_id.String(), "acme");
  EXPECT_EQ(s.protocol_id.String(), "openai-chat-completions");
  EXPECT_EQ(s.model.ref.String(), "acme/m");
  EXPECT_EQ(s.history_ownership, standard::kHistoryOwnershipLocal);
  EXPECT_EQ(s.max_parallel_tool_calls, 0);
  EXPECT_FALSE(s.strict_schema);
  EXPECT_EQ(s.config_revision, 7u);
  EXPECT_EQ(s.skill_revision, 1u);
  EXPECT_EQ(s.working_directory, "/work");
  EXPECT_TRUE(s.session_id.Empty());
  EXPECT_FALSE(base::IsZeroTime(s.created_at));

  EXPECT_EQ(Snap(Input("acme/serial")).max_parallel_tool_calls, 1);
  models_->models["acme/m"].compat = standard::ModelCompat{.supports_strict_mode = true};
  EXPECT_TRUE(Snap(Input()).strict_schema);
}

TEST_F(ManagerTest, EmptyModelIdTakesTheConfiguredDefault) {
  standard::CycleSnapshot s = Snap(Input("acme/"));
  EXPECT_EQ(s.model.ref.String(), "home/default");
  EXPECT_EQ(models_->asked.back().String(), "home/default");
}

TEST_F(ManagerTest, Failures) {
  auto bare = NewManager(nullptr, tools_, mcp_, skills_, config_);
  auto no_port = bare->CreateCycleSnapshot(base::Context::Background(), Input());
  ASSERT_FALSE(no_port);
  const auto* se = standard::AsStructured(no_port.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->code, "provider.unavailable");
  EXPECT_EQ(se->message, "capability manager: model port is not configured");

  auto unknown = manager_->CreateCycleSnapshot(base::Context::Background(), Input("acme/ghost"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown model acme/ghost");

  struct Case {
    std::vector<standard::ToolDefinition> native, held_back, mcp;
    const char* message;
  } cases[] = {
      {{Tool("a"), Tool("a")}, {}, {}, "duplicate native tool name: a"},
      {{Tool("a")}, {Tool("a")}, {}, "duplicate native tool name: a"},
      {{Tool("a")}, {}, {Tool("a")}, "mcp tool collides with existing tool name: a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    tools_->tools = c.native;
    tools_->held_back = c.held_back;
    mcp_->tools = c.mcp;
    auto r = manager_->CreateCycleSnapshot(base::Context::Background(), Input());
    ASSERT_FALSE(r);
    const auto* e = standard::AsStructured(r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->error_class, standard::kErrorClassPermanent);
    EXPECT_EQ(e->code, "standard.invalid_contract");
    EXPECT_EQ(e->message, c.message);
    EXPECT_EQ(e->recovery, standard::kRecoveryFail);
  }
  EXPECT_EQ(manager_->CatalogBuilds(), 0u);
}

TEST_F(ManagerTest, DeferredLoadingOff) {
  tools_->held_back = {Tool("held")};
  standard::CycleSnapshot s = Snap(Input());
  EXPECT_THAT(Names(s.tools),
              ElementsAre("bash", "held", "mcp__srv__eager", "mcp__srv__lazy", "read"));
  EXPECT_THAT(s.deferred_tools, IsEmpty());
  EXPECT_THAT(s.deferred_tool_catalog, IsEmpty());
}

TEST_F(ManagerTest, DeferredLoadingOn) {
  auto deferred = std::make_shared<FakeDeferred>();
  deferred->deferred = {Tool("mcp__srv__lazy"), Tool("web_fetch"), Tool("notes")};
  manager_->SetDeferredTools(deferred);
  standard::CycleSnapshot s = Snap(Input());
  EXPECT_THAT(Names(s.tools), ElementsAre("ToolSearch", "bash", "mcp__srv__eager", "read"));
  EXPECT_THAT(s.deferred_tool_catalog, ElementsAre("mcp__srv__lazy", "web_fetch", "notes"));
  EXPECT_THAT(s.deferred_tools, ElementsAre("mcp__srv__lazy", "web_fetch", "notes"));

  // Activated tools follow the sorted base list in activation order, each once.
  deferred->activated = {Tool("web_fetch"), Tool("read"), Tool("mcp__srv__lazy"),
                         Tool("web_fetch")};
  s = Snap(Input());
  EXPECT_THAT(Names(s.tools), ElementsAre("ToolSearch", "bash", "mcp__srv__eager", "read",
                                          "web_fetch", "mcp__srv__lazy"));
  EXPECT_THAT(s.deferred_tools, ElementsAre("notes"));
}

TEST_F(ManagerTest, ModelWithoutTools) {
  auto deferred = std::make_shared<FakeDeferred>();
  deferred->activated = {Tool("notes")};
  manager_->SetDeferredTools(deferred);
  EXPECT_THAT(Snap(Input("acme/plain")).tools, IsEmpty());

  // An activated tool that takes an MCP tool's name still fails.
  deferred->activated = {Tool("mcp__srv__eager")};
  auto r = manager_->CreateCycleSnapshot(base::Context::Background(), Input("acme/plain"));
  ASSERT_FALSE(r);
  EXPECT_EQ(standard::AsStructured(r.error())->message,
            "mcp tool collides with existing tool name: mcp__srv__eager");
}

TEST_F(ManagerTest, Skills) {
  skills_->at[5] = {Skill("old", "old")};
  standard::CycleSnapshot all = Snap(Input());
  ASSERT_EQ(all.skills.size(), 2u);
  EXPECT_EQ(all.skills[0].name, "alpha");
  EXPECT_EQ(all.skills[1].name, "zeta");

  SnapshotInput one = Input();
  one.activated_skill_ids = {standard::SkillID("s2")};
  standard::CycleSnapshot only = Snap(one);
  ASSERT_EQ(only.skills.size(), 1u);
  EXPECT_EQ(only.skills[0].id.String(), "s2");

  SnapshotInput pinned = Input();
  pinned.turn.skill_revision = 5;
  standard::CycleSnapshot old = Snap(pinned);
  EXPECT_EQ(old.skill_revision, 5u);
  ASSERT_EQ(old.skills.size(), 1u);
  EXPECT_EQ(old.skills[0].id.String(), "old");
}

TEST_F(ManagerTest, CachedListsAreReusedUntilAnInputChanges) {
  Snap(Input());
  Snap(Input());
  EXPECT_EQ(manager_->CatalogBuilds(), 1u);

  tools_->revision = 2;
  Snap(Input());
  EXPECT_EQ(manager_->CatalogBuilds(), 2u);
  mcp_->revision = 2;
  Snap(Input());
  EXPECT_EQ(manager_->CatalogBuilds(), 3u);

  auto deferred = std::make_shared<FakeDeferred>();
  manager_->SetDeferredTools(deferred);
  Snap(Input());
  EXPECT_EQ(manager_->CatalogBuilds(), 4u);
  deferred->activated = {Tool("notes")};
  Snap(Input());
  EXPECT_EQ(manager_->CatalogBuilds(), 5u);
  manager_->SetDeferredTools(deferred);
  Snap(Input());
  EXPECT_EQ(manager_->CatalogBuilds(), 6u);
  Snap(Input());
  EXPECT_EQ(manager_->CatalogBuilds(), 6u);
}

TEST_F(ManagerTest, SnapshotsDoNotShareTheCache) {
  standard::CycleSnapshot first = Snap(Input());
  first.tools[0].parameters = base::RawJson::Unchecked(R"({"changed":true})");
  first.skills[0].required_tools.push_back("mutated");
  standard::CycleSnapshot second = Snap(Input());
  EXPECT_EQ(second.tools[0].parameters.Bytes(), R"({"type":"object"})");
  EXPECT_THAT(second.skills[0].required_tools, ElementsAre("read"));
  EXPECT_EQ(manager_->CatalogBuilds(), 1u);
}

TEST_F(ManagerTest, Summary) {
  tools_->revision = 3;
  mcp_->revision = 4;
  auto s = manager_->Summary(base::Context::Background());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->model.ref.String(), "home/default");
  EXPECT_THAT(Names(s->tools),
              ElementsAre("ToolSearch", "bash", "mcp__srv__eager", "mcp__srv__lazy", "read"));
  ASSERT_EQ(s->skills.size(), 2u);
  EXPECT_EQ(s->skills[0].name, "alpha");
  EXPECT_EQ(s->revision,
            (standard::CapabilityRevision{.config = 7, .mcp = 4, .skills = 1, .tools = 3}));
  EXPECT_EQ(manager_->SkillRevision(), 1u);

  config_->effective = standard::ParseModelRef("acme/ghost");
  auto unresolved = manager_->Summary(base::Context::Background());
  ASSERT_TRUE(unresolved);
  EXPECT_TRUE(unresolved->model.ref.model_id.Empty());
}

}  // namespace
}  // namespace oru::model::capability
