/*
 * Runs scripted turns against a real git repository in a temporary folder and checks which file
 * changes the runtime reports for each. A turn's action writes files directly, standing in for the
 * work of a tool. Results are read from two places: the session's stored events and the event bus,
 * whose feed is subscribed in SetUp before the first turn. RunTurn waits for the turn to complete,
 * and Reports then drains what the feed holds, so each call sees only events since the previous
 * one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "agent/runtime/event_bus.h"
#include "agent/runtime/test_util.h"
#include "platform/gitworktree/git.h"
#include "testkit/env_guard.h"
#include "testkit/temp_dir.h"

namespace oru::agent::runtime::testing {
namespace {

using ::testing::ElementsAre;
namespace fs = std::filesystem;

// A failed assertion here returns from Git alone; the calling test carries on with the failure
// recorded.
void Git(const std::string& dir, const std::vector<std::string>& args) {
  auto r = platform::gitworktree::internal::run(base::Context::Background(), dir, args);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
}

class WorkspaceReportTest : public RuntimeTest {
 protected:
  void SetUp() override {
    repo_ = (tmp_.Path() / "repo").string();
    fs::create_directories(repo_);
    Git(repo_, {"init", "-q", "-b", "main"});
    RuntimeConfig cfg;
    cfg.working_directory = repo_;
    Make(cfg);
    std::tie(feed_, stop_) = bus_.Subscribe(base::Context::Background(), st::SessionID("s1"));
  }
  // The subscription ends first, while the runtime of the base fixture and the bus are both still
  // there.
  void TearDown() override {
    stop_();
    RuntimeTest::TearDown();
  }
  void extra(RuntimeDependencies& d) override { d.transient = bus_.AsTransientBus(); }
  // The counter n_ names the command and is also the number of completed turns to wait for: the
  // second turn sends "c2" and waits for the second "turn_completed". Every turn of a test must
  // therefore go through here, or the wait would match an earlier turn.
  void RunTurn(std::function<void()> action) {
    script_->Set({Step{.action = std::move(action)}});
    ASSERT_TRUE(Exec(Cmd("c" + std::to_string(++n_), st::kCommandSubmitTurn, Input("x"))).accepted);
    ASSERT_TRUE(sessions_->WaitFor("turn_completed", n_));
  }
  std::vector<json> Reports() {
    std::vector<json> out;
    // TryReceive does not wait, so an empty feed ends the loop; events of other types are consumed
    // and dropped.
    while (auto e = feed_->TryReceive()) {
      if (e->type.String() == "task_evidence_changed")
        out.push_back(json::parse(e->payload.Bytes()));
    }
    return out;
  }

  testkit::TempDir tmp_{"oru-runtime-ws-"};
  std::string repo_;
  EventBus bus_{&clock_};
  EventQueue feed_;
  std::function<void()> stop_;
  int n_ = 0;
};

TEST_F(WorkspaceReportTest, TurnReportsTheFilesItChanged) {
  // Written before the turn starts, so it must not appear among the changed files although git has
  // never tracked it.
  std::ofstream(repo_ + "/before.txt") << "already\n";
  RunTurn([&] {
    std::ofstream(repo_ + "/b.txt") << "1\n2\n3";
    std::ofstream(repo_ + "/a.txt") << "x\n";
  });
  json evidence;
  // Later events overwrite earlier ones, leaving the last evidence of the turn.
  for (const auto& e : sessions_->Events()) {
    if (e.type.String() == "task_evidence_updated") evidence = json::parse(e.payload.Bytes());
  }
  EXPECT_EQ(evidence["changed_files"], json({"a.txt", "b.txt"}));
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  // Three lines from b.txt, whose last line has no newline but still counts, plus one from a.txt.
  // Index 1 is b.txt although it was written first, so the files are ordered by path.
  EXPECT_EQ(reports[0]["added"], 4);
  EXPECT_EQ(reports[0]["files"][1]["path"], "b.txt");
  EXPECT_EQ(reports[0]["files"][1]["added"], 3);
  EXPECT_FALSE(reports[0]["turn_id"].get<std::string>().empty());

  RunTurn([] {});  // nothing changed
  EXPECT_TRUE(Reports().empty());
}

// The work tree is found from a folder deep inside it, also when reached through a link.
TEST_F(WorkspaceReportTest, FolderInsideTheTreeIsTracked) {
  fs::create_directories(repo_ + "/sub/deep");
  fs::create_directory_symlink(repo_ + "/sub", tmp_.Path() / "link");
  for (std::string dir : {repo_ + "/sub/deep", (tmp_.Path() / "link").string()}) {
    rt_->UpdateConfig([&](RuntimeConfig& c) { c.working_directory = dir; });
    // Named before RunTurn raises n_, so the two passes write f0.txt and f1.txt and cannot be
    // mistaken for each other.
    std::string name = "f" + std::to_string(n_) + ".txt";
    RunTurn([&] { std::ofstream(dir + "/" + name) << "x\n"; });
    auto reports = Reports();
    ASSERT_EQ(reports.size(), 1u) << dir;
    // Only the end of the path is checked, which leaves open how the folder part is written.
    EXPECT_EQ(reports[0]["files"][0]["path"].get<std::string>().ends_with(name), true) << dir;
    // Staging the first pass's file means the second pass starts with a non-empty index and must
    // still report just its own file.
    Git(repo_, {"add", "-A"});
  }
}

TEST_F(WorkspaceReportTest, FolderOutsideGitIsNotTracked) {
  std::string plain = (tmp_.Path() / "plain").string();
  fs::create_directories(plain);
  rt_->UpdateConfig([&](RuntimeConfig& c) { c.working_directory = plain; });
  RunTurn([&] { std::ofstream(plain + "/x.txt") << "x\n"; });
  // Neither the stored events nor the bus may carry evidence for a folder without a repository.
  for (const auto& t : sessions_->Types()) EXPECT_NE(t, "task_evidence_updated");
  EXPECT_TRUE(Reports().empty());
}

}  // namespace
}  // namespace oru::agent::runtime::testing
