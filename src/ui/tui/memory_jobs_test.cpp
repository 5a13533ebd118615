/*
 * Runs the memory and process commands, feeds their messages to the model and checks the resulting
 * error or timeline block. Both tests begin with the fixture's own settings, which lead to the
 * unavailable answers, and then switch to a fake that offers search and process control.
 */
#include "ui/tui/memory_jobs.h"

#include <gtest/gtest.h>

#include "ui/tui/internal/test_util.h"

namespace oru::ui::tui {
namespace {

using testing::ModelFixture;
using testing::Run;

// Implements the service interfaces on the same object as the settings, which is what lets the
// dynamic_cast in the command builders find them. Memory administration is left out.
class FakeFacade : public SettingsService, public MemorySearchService, public ProcessControlService {
 public:
  base::Result<SettingsSnapshot> Snapshot(const base::Context&) override { return SettingsSnapshot{}; }
  base::Result<std::vector<MemoryRecord>> SearchMemory(const base::Context&, const std::string& q,
                                                       int limit) override {
    // Pins the record limit that LoadMemory passes on.
    EXPECT_EQ(limit, 10);
    if (q == "none") return std::vector<MemoryRecord>{};
    return std::vector<MemoryRecord>{{"src1", "belief", "likes tea"}, {"src2", "", "raw note"}};
  }
  base::Result<void> KillProcess(const base::Context&, const st::SessionID&,
                                 const std::string& id) override {
    if (id == "bad") return base::Error::New("no such job");
    return base::Ok();
  }
  base::Result<JobDetail> ProcessDetail(const base::Context&, const st::SessionID&,
                                        const std::string& id) override {
    return JobDetail{id, "running"};
  }
};

// Plays the part of the event loop: runs the command to completion, then updates the model with
// each message in order.
void FeedAll(ModelFixture& f, Cmd cmd) {
  for (const auto& m : Run(cmd)) f.m->Update(m);
}

TEST(MemoryJobsTest, MemoryAnswersBecomeLines) {
  ModelFixture f;
  FeedAll(f, f.m->LoadMemory("tea"));
  ASSERT_TRUE(f.m->last_error);
  EXPECT_EQ(f.m->last_error->Message(), "memory query service is unavailable");
  FeedAll(f, f.m->ClearMemory());
  // The missing admin service shows up as a system block, not through last_error.
  EXPECT_EQ(f.m->timeline.blocks.back().content, "Memory administration is unavailable");
  EXPECT_EQ(f.m->timeline.blocks.back().type, "system");

  FakeFacade facade;
  f.m->settings = &facade;
  FeedAll(f, f.m->LoadMemory("tea"));
  // The second record has an empty tier, so its line has no brackets.
  EXPECT_EQ(f.m->timeline.blocks.back().content,
            "src1 [belief] · likes tea\nsrc2 · raw note\n"
            "Forget a belief with /memory forget <claim-id>. Clear everything with /memory clear confirm.");
  FeedAll(f, f.m->LoadMemory("none"));
  EXPECT_EQ(f.m->timeline.blocks.back().content, "No matching memory records");
}

TEST(MemoryJobsTest, StoppingAJob) {
  ModelFixture f;
  FeedAll(f, f.m->KillProcess("j1"));
  EXPECT_EQ(f.m->last_error->Message(), "process control is unavailable");
  FakeFacade facade;
  f.m->settings = &facade;
  FeedAll(f, f.m->KillProcess("j1"));
  EXPECT_EQ(f.m->timeline.blocks.back().content, "Stopped background job j1");
  FeedAll(f, f.m->KillProcess("bad"));
  EXPECT_EQ(f.m->last_error->Message(), "no such job");
  // The messages are inspected directly here and are not passed through Update.
  auto msgs = testing::Run(f.m->LoadProcessDetail("j2"));
  ASSERT_EQ(testing::Of<ProcessDetailMsg>(msgs).size(), 1u);
  EXPECT_EQ(testing::Of<ProcessDetailMsg>(msgs)[0].detail.status, "running");
}

}  // namespace
}  // namespace oru::ui::tui
