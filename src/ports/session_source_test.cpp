#include "ports/session_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "foundation/standard/cycle_snapshot.h"
#include "foundation/standard/task_state.h"
#include "ports/session_adapter.h"
#include "store/session/test_util.h"

namespace oru::ports {
namespace {

using ::testing::HasSubstr;
namespace sst = store::session::testing;

class SessionSourceTest : public sst::TempDirTest {
 protected:
  void SetUp() override {
    sst::TempDirTest::SetUp();
    store_ = sst::OpenStore(root_ + "/data");
    adapter_ = std::make_shared<SessionAdapter>(store_.manager);
    workspaces_ = std::make_unique<store::database::WorkspaceRepository>(*store_.manager->DB());
    session_ = store_.manager->CreateSession(bg_, "Notes").value()->ID();
  }
  st::EventEnvelope Append(const std::string& type, const std::string& turn,
                           const nlohmann::json& payload) {
    return adapter_
        ->AppendDurable(bg_, session_, st::TurnID(turn), {}, {}, st::EventType(type),
                        payload.dump())
        .value();
  }
  // A message node after the last one; returns its id.
  st::NodeID Say(const std::string& turn, const std::string& text, bool user = true) {
    st::Node n;
    n.id = st::NodeID("n" + std::to_string(++nodes_));
    n.parent = last_;
    n.turn_id = st::TurnID(turn);
    n.type = user ? st::kNodeUserMessage : st::kNodeAssistantMessage;
    n.created_at = base::TimePoint(std::chrono::seconds(1'700'000'000 + nodes_));
    st::Message m;
    m.role = user ? st::kRoleUser : st::kRoleAssistant;
    st::Content c;
    c.type = st::kContentText;
    c.text = st::TextContent{.text = text};
    m.content.push_back(c);
    n.message = m;
    Append("node_created", turn, n);
    last_ = n.id;
    return n.id;
  }
  SessionSourceProvider Provider(bool with_workspaces = false) {
    return SessionSourceProvider(store_.manager, st::ProjectID("launch"), "/launch",
                                 with_workspaces ? workspaces_.get() : nullptr);
  }
  std::string At(int n) {
    base::TimePoint t(std::chrono::seconds(1'700'000'000 + n));
    return base::FormatRFC3339(t, base::LocalOffsetSeconds(t));
  }

  base::Context bg_ = base::Context::Background();
  sst::Store store_;
  std::shared_ptr<SessionAdapter> adapter_;
  std::unique_ptr<store::database::WorkspaceRepository> workspaces_;
  st::SessionID session_;
  st::NodeID last_;
  int nodes_ = 0;
};

TEST_F(SessionSourceTest, RolloutRendersHeaderEventLinesAndNodes) {
  auto provider = Provider();
  EXPECT_FALSE(provider.CurrentSource(bg_, session_).value().has_value());  // no head yet
  EXPECT_FALSE(provider.CurrentSource(bg_, st::SessionID("ses_none")).value().has_value());

  st::CycleSnapshot cycle;
  cycle.model.ref = st::ModelRef{st::ProviderID("acme"), st::ModelID("m1")};
  Append("cycle_started", "t1", cycle);
  Say("t1", "  Hello\n");
  Say("t1", std::string(7000, 'a'), false);
  Append("tool_execution_failed", "t1", {{"error", "disk full"}});
  Append("tool_execution_failed", "t9", {{"error", "not in the path"}});
  st::TaskState state;
  state.goal = "ship \"it\"";
  state.revision = 3;
  state.progress.current = "tests";
  state.plan.steps = {{"1", "write", st::kStepCompleted},
                      {"2", "test", st::kStepActive},
                      {"3", "odd", st::TaskStepStatus("unknown")}};
  Append("task_state_updated", "t1", state);
  Append("turn_failed", "t1", {{"error", "boom"}});
  Say("t2", "   ");

  auto source = provider.CurrentSource(bg_, session_).value();
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(source->head_node, last_);
  EXPECT_EQ(source->watermark, store_.manager->LastSeq(bg_, session_).value());
  EXPECT_EQ(source->project_id.String(), "launch");
  EXPECT_EQ(source->cwd, "/launch");

  std::string want = "# Session " + session_.String() +
                     "\n\n- title: Notes\n- branch: " + source->branch_id.String() +
                     "\n- head: n3\n- project: launch\n- cwd: /launch\n- model: acme/m1\n"
                     "- last_seq: " +
                     std::to_string(source->watermark) + "\n\n" +
                     "[tool failed] {\"error\":\"disk full\"}\n"
                     "[progress] goal=\"ship \\\"it\\\"\" current=\"tests\" completed=[write] "
                     "pending=[test] revision=3\n"
                     "[turn t1 FAILED] {\"error\":\"boom\"}\n"
                     "\n# Conversation (root -> head)\n"
                     "\n## user_message (user, turn t1, at " +
                     At(1) + ")\nHello\n" + "\n## assistant_message (assistant, turn t1)\n" +
                     std::string(6000, 'a') + "\n… [truncated]\n" +
                     "\n## user_message (user, turn t2, at " + At(3) + ")\n\n";
  EXPECT_EQ(provider.Rollout(bg_, *source).value(), want);

  auto gone = *source;
  gone.session_id = st::SessionID("ses_none");
  EXPECT_THAT(provider.Rollout(bg_, gone).error().Message(),
              HasSubstr("session ses_none is not available"));
}

TEST_F(SessionSourceTest, RolloutAfterReadsOnlyWhatIsNew) {
  std::vector<st::NodeID> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(Say("t" + std::to_string(i), "m" + std::to_string(i)));
  auto provider = Provider();
  auto source = *provider.CurrentSource(bg_, session_).value();
  auto headings = [](const std::string& text) {
    std::vector<std::string> out;
    for (size_t at = 0; (at = text.find("\n## ", at)) != std::string::npos; ++at) {
      auto end = text.find('\n', at + 1);
      auto line = text.substr(at + 1, end - at - 1);
      out.push_back(
          line.substr(line.find("turn ") + 5,
                      line.find_first_of(",)", line.find("turn ")) - line.find("turn ") - 5));
    }
    return out;
  };

  auto [none, inc] = provider.RolloutAfter(bg_, ids.back(), source).value();
  EXPECT_EQ(none, "");
  EXPECT_TRUE(inc);

  auto [first, inc1] = provider.RolloutAfter(bg_, ids[0], source).value();
  EXPECT_TRUE(inc1);
  auto prior = first.substr(0, first.find("\n# New messages\n"));
  EXPECT_THAT(prior, HasSubstr("\n# Prior context (coreference only)\n"));
  EXPECT_EQ(headings(prior), (std::vector<std::string>{"t0"}));
  EXPECT_EQ(headings(first).size(), 12u);

  auto [eleventh, inc10] = provider.RolloutAfter(bg_, ids[10], source).value();
  EXPECT_TRUE(inc10);
  EXPECT_EQ(headings(eleventh),
            (std::vector<std::string>{"t5", "t6", "t7", "t8", "t9", "t10", "t11"}));

  auto [whole, inc_whole] = provider.RolloutAfter(bg_, st::NodeID("elsewhere"), source).value();
  EXPECT_FALSE(inc_whole);
  EXPECT_EQ(whole, provider.Rollout(bg_, source).value());
  EXPECT_THAT(whole, HasSubstr("\n# Conversation (root -> head)\n"));
  EXPECT_EQ(provider.RolloutAfter(bg_, {}, source).value(), std::pair(whole, false));

  EXPECT_TRUE(provider.HeadInAncestry(bg_, session_, ids[3]).value());
  EXPECT_FALSE(provider.HeadInAncestry(bg_, session_, st::NodeID("elsewhere")).value());
  EXPECT_FALSE(provider.HeadInAncestry(bg_, session_, {}).value());
  EXPECT_TRUE(provider.ListRecentSessions(bg_, 0).value().empty());
  EXPECT_EQ(provider.ListRecentSessions(bg_, 5).value().size(), 1u);
}

TEST_F(SessionSourceTest, ScopeComesFromTheWorkspaceTheTurnsOrTheLaunch) {
  std::string dir = root_ + "/proj";
  std::filesystem::create_directories(dir);
  auto canonical = std::filesystem::canonical(dir).string();
  // Without a workspace: the launch workspace, then what the turns recorded.
  EXPECT_EQ(Provider().SourceScope(bg_, session_).value(),
            std::pair(st::ProjectID("launch"), std::string("/launch")));
  st::TurnSnapshot turn;
  turn.working_directory = "/elsewhere";
  turn.project_id = st::ProjectID("p-1");
  Append("turn_started", "t1", turn);
  EXPECT_EQ(Provider().SourceScope(bg_, session_).value(),
            std::pair(st::ProjectID("p-1"), std::string("/elsewhere")));
  st::CycleSnapshot cycle;
  cycle.working_directory = canonical;
  Append("cycle_started", "t1", cycle);
  EXPECT_EQ(Provider().SourceScope(bg_, session_).value(),
            std::pair(st::ProjectID("p-1"), canonical));

  // The session's workspace wins.
  auto [ws, created] = workspaces_->EnsureWorkspace(bg_, canonical).value();
  ASSERT_TRUE(workspaces_->BindSession(bg_, session_.String(), ws.id));
  EXPECT_EQ(Provider(true).SourceScope(bg_, session_).value(),
            std::pair(st::ProjectID(std::to_string(ws.id)), canonical));
}

}  // namespace
}  // namespace oru::ports
