#include "ui/tui/schedule_menu.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "ui/tui/internal/test_util.h"

namespace oru::ui::tui {
namespace {

using testing::ModelFixture;

// The scheduler as the menu sees it: rows it holds, actions applied to them.
class FakeSchedules final : public ScheduleMenuServices {
 public:
  base::Result<std::vector<ScheduleMenuItem>> Schedules(const base::Context& ctx) override {
    ++loads;
    deadline = ctx.Deadline();
    if (!load_error.empty()) return base::Error::New(load_error);
    return rows;
  }
  base::Result<std::string> RunScheduleNow(const base::Context&, const std::string& id) override {
    calls.push_back("run " + id);
    if (!action_error.empty()) return base::Error::New(action_error);
    return "Run run_" + id + " queued";
  }
  base::Result<std::string> SetScheduleEnabled(const base::Context&, const std::string& id,
                                               bool enabled) override {
    calls.push_back((enabled ? "resume " : "pause ") + id);
    for (auto& r : rows) {
      if (r.id != id) continue;
      r.enabled = enabled;
      r.state = enabled ? "active" : "paused";
    }
    return std::string(enabled ? "Schedule resumed" : "Schedule paused");
  }
  base::Result<void> DeleteSchedule(const base::Context&, const std::string& id) override {
    calls.push_back("delete " + id);
    std::erase_if(rows, [&](const ScheduleMenuItem& r) { return r.id == id; });
    return base::Ok();
  }

  std::vector<ScheduleMenuItem> rows = {
      {.id = "s2",
       .name = "Nightly",
       .when = "0 2 * * *",
       .next = "in 3h (Mar 7 02:00)",
       .state = "active · last succeeded",
       .target = "new session",
       .prompt = "run the build",
       .enabled = true},
      {.id = "s1",
       .name = "Weekly",
       .when = "0 9 * * 1",
       .next = "not scheduled",
       .state = "paused",
       .target = "session ses_1234",
       .enabled = false},
  };
  std::string load_error, action_error;
  int loads = 0;
  std::optional<base::SteadyPoint> deadline;
  std::vector<std::string> calls;
};

struct ScheduleFixture : ModelFixture {
  FakeSchedules svc;
  ScheduleFixture() { m->schedule_services = &svc; }

  // Runs what the key or message gives and feeds the schedules' answers back.
  void Drive(const Cmd& cmd) {
    for (const auto& msg : testing::Run(cmd)) {
      if (std::any_cast<SchedulesLoadedMsg>(&msg) || std::any_cast<ScheduleActionDoneMsg>(&msg)) {
        Drive(m->Update(msg));
      }
    }
  }
  void Open() { Drive(OpenSchedulesMenu(*m)); }
  void Choose(std::string_view label) {
    auto rows = m->CurrentMenuItems();
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].label == label) m->menu.frames.back().selected_idx = static_cast<int>(i);
    }
    Drive(m->Update(KeyMsgOf("enter", 0)));
  }
  const MenuFrame& Top() const { return m->menu.frames.back(); }
  std::vector<std::string> Kinds() const {
    std::vector<std::string> out;
    for (const auto& f : m->menu.frames) out.push_back(f.kind);
    return out;
  }
  std::vector<std::string> Labels() const {
    std::vector<std::string> out;
    for (const auto& it : m->CurrentMenuItems()) out.push_back(it.label);
    return out;
  }
  std::string SelectedLabel() const {
    return m->CurrentMenuItems()[static_cast<size_t>(Top().selected_idx)].label;
  }
  std::string Error() const { return m->last_error ? m->last_error->Message() : ""; }
};

TEST(ScheduleMenuTest, WithoutServicesTheListSaysSo) {
  ModelFixture f;
  f.m->composer.SetText("/schedules");
  f.Key("enter");
  ASSERT_EQ(f.m->menu.frames.size(), 2u);
  EXPECT_EQ(f.m->menu.frames[0].kind, "slash");
  const MenuFrame& top = f.m->menu.frames[1];
  EXPECT_EQ(top.kind, "schedules");
  EXPECT_EQ(top.title, "Scheduled tasks:");
  EXPECT_EQ(top.input, "/schedules");
  ASSERT_EQ(top.items.size(), 1u);
  EXPECT_EQ(top.items[0].label, "Scheduling is unavailable");
  EXPECT_EQ(top.items[0].detail, "This process was started without the schedule store.");
  EXPECT_TRUE(f.Key("enter").empty());  // the placeholder row does nothing
  f.Key("esc");
  EXPECT_EQ(f.m->menu.frames.back().kind, "slash");

  // Rows held from elsewhere: actions answer with the facade's text as an error block.
  f.m->schedule_views = {{.id = "s1", .name = "Weekly"}};
  f.m->schedule_menu_id = "s1";
  for (const auto& msg : testing::Run(ExecuteScheduleMenuItem(*f.m, "schedule_detail",
                                                              MenuItem{.value = "run"}))) {
    f.Feed(msg);
  }
  ASSERT_TRUE(f.m->last_error);
  EXPECT_EQ(f.m->last_error->Message(), "scheduling is unavailable");
}

TEST(ScheduleMenuTest, ListDetailActionsAndDelete) {
  ScheduleFixture f;
  Cmd load = OpenSchedulesMenu(*f.m);
  EXPECT_EQ(f.Labels(), std::vector<std::string>{"Loading schedules…"});
  EXPECT_EQ(f.svc.loads, 0);  // the load runs off the loop
  f.Drive(load);
  ASSERT_TRUE(f.svc.deadline);
  EXPECT_LE(*f.svc.deadline - std::chrono::steady_clock::now(), kScheduleLoadLimit);
  EXPECT_EQ(f.Labels(), (std::vector<std::string>{"Nightly", "Weekly"}));
  auto rows = f.m->CurrentMenuItems();
  EXPECT_EQ(rows[0].value, "schedule:s2");
  EXPECT_EQ(rows[0].current, "active · last succeeded");
  EXPECT_EQ(rows[0].detail,
            "0 2 * * * · next in 3h (Mar 7 02:00) · runs in new session · run the build");
  EXPECT_EQ(rows[1].detail, "0 9 * * 1 · next not scheduled · runs in session ses_1234");

  // The detail replaces the list; its information rows do nothing.
  f.Choose("Nightly");
  EXPECT_EQ(f.Kinds(), (std::vector<std::string>{"slash", "schedule_detail"}));
  EXPECT_EQ(f.Top().title, "Nightly:");
  EXPECT_EQ(f.Top().input, "/schedules s2");
  EXPECT_EQ(f.Labels(), (std::vector<std::string>{"Task", "Runs", "Next run", "Target", "Status",
                                                  "Run now", "Pause", "Delete"}));
  for (auto label : {"Task", "Runs", "Next run", "Target", "Status"}) {
    f.Choose(label);
    EXPECT_EQ(f.Top().kind, "schedule_detail") << label;
  }
  EXPECT_TRUE(f.svc.calls.empty());

  // Pause: the detail comes back with the notice, the new state and the cursor on the row.
  f.Choose("Pause");
  EXPECT_EQ(f.svc.calls, std::vector<std::string>{"pause s2"});
  EXPECT_EQ(f.Top().notice, "Schedule paused");
  EXPECT_EQ(f.SelectedLabel(), "Resume");
  EXPECT_EQ(f.m->CurrentMenuItems()[4].current, "paused");
  f.Choose("Run now");
  EXPECT_EQ(f.Top().notice, "Run run_s2 queued");
  EXPECT_EQ(f.SelectedLabel(), "Run now");

  // Keep it goes back without a call; the confirmed delete reloads the list.
  f.Choose("Delete");
  EXPECT_EQ(f.Top().kind, "schedule_delete");
  EXPECT_EQ(f.Top().title, "Delete Nightly?");
  f.Choose("Keep it");
  EXPECT_EQ(f.Top().kind, "schedule_detail");
  EXPECT_EQ(f.svc.calls.size(), 2u);
  f.Choose("Delete");
  f.m->menu.frames.back().selected_idx = 0;
  Cmd deleted = f.m->Update(f.KeyMsgOf("enter", 0));
  auto done = testing::Of<ScheduleActionDoneMsg>(testing::Run(deleted));
  ASSERT_EQ(done.size(), 1u);
  Cmd reload = f.m->Update(done[0]);
  EXPECT_EQ(f.Kinds(), (std::vector<std::string>{"slash", "schedules"}));
  EXPECT_EQ(f.Labels(), std::vector<std::string>{"Loading schedules…"});
  f.Drive(reload);
  EXPECT_EQ(f.Labels(), std::vector<std::string>{"Weekly"});
  EXPECT_EQ(f.Top().notice, "Schedule deleted");
  EXPECT_EQ(f.m->schedule_menu_id, "");
}

TEST(ScheduleMenuTest, ReloadsAndFailures) {
  ScheduleFixture f;
  f.Open();
  f.Choose("Weekly");
  EXPECT_EQ(f.Labels()[6], "Resume");

  // An action the scheduler refuses: an error block, nothing rebuilt, the notice kept.
  f.m->schedule_notice = "earlier";
  f.svc.action_error = "schedule limit reached";
  f.Choose("Run now");
  EXPECT_EQ(f.Error(), "schedule limit reached");
  EXPECT_EQ(f.Top().notice, "");
  EXPECT_EQ(f.m->schedule_notice, "earlier");

  // A load error with the detail on top only shows the error.
  f.svc.action_error.clear();
  f.svc.load_error = "database is locked";
  f.Drive(OpenSchedulesMenu(*f.m));  // the list goes on top, then fails
  EXPECT_EQ(f.Labels(), std::vector<std::string>{"Could not load schedules"});
  EXPECT_EQ(f.m->CurrentMenuItems()[0].detail, "database is locked");
  f.svc.load_error.clear();
  f.Open();
  f.Choose("Weekly");
  f.svc.load_error = "database is locked";
  f.Choose("Run now");
  EXPECT_EQ(f.Top().kind, "schedule_detail");
  EXPECT_EQ(f.Error(), "database is locked");
  f.svc.load_error.clear();

  // The open schedule deleted elsewhere: the next reload shows the list.
  f.svc.rows.erase(f.svc.rows.begin() + 1);
  f.Choose("Run now");
  EXPECT_EQ(f.Top().kind, "schedules");
  EXPECT_EQ(f.Labels(), std::vector<std::string>{"Nightly"});
  EXPECT_EQ(f.m->schedule_menu_id, "");

  // Choosing a row of a schedule the held rows no longer have reloads instead of acting.
  f.Choose("Nightly");
  f.m->schedule_views.clear();
  const int loads = f.svc.loads;
  const size_t calls = f.svc.calls.size();
  f.Choose("Run now");
  EXPECT_EQ(f.svc.loads, loads + 1);
  EXPECT_EQ(f.svc.calls.size(), calls);

  // A load that lands while another menu is open refreshes the rows only.
  f.svc.rows.push_back({.id = "s3", .name = "New"});
  f.m->menu.Close();
  f.m->OpenThemeMenu();
  f.m->schedule_notice = "stale";
  f.Feed(SchedulesLoadedMsg{.items = f.svc.rows});
  EXPECT_EQ(f.Top().kind, "theme");
  EXPECT_EQ(f.m->schedule_views.size(), 2u);
  EXPECT_EQ(f.m->schedule_notice, "");

  // A settings snapshot rebuilds the open list from the held rows, without a load.
  f.Open();
  const int before = f.svc.loads;
  f.Feed(SettingsMsg{});
  EXPECT_EQ(f.Top().kind, "schedules");
  EXPECT_EQ(f.Labels(), (std::vector<std::string>{"Nightly", "New"}));
  EXPECT_EQ(f.svc.loads, before);
}

}  // namespace
}  // namespace oru::ui::tui
