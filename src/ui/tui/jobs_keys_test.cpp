/*
 * These tests press keys, enter slash commands and feed events into a model wired to fakes, then
 * check focus, modals, notices and what the fakes recorded. The fixture writes jobs straight into
 * the model's projection, while stops, loads and slash requests go out to the fakes. Pressing a
 * key also feeds back the answers of the command it started, so a load or stop is complete by the
 * next line. Where a test needs a load still in flight, it sets the state by hand or holds the
 * command back without running it.
 */
#include "ui/tui/jobs.h"

#include <gtest/gtest.h>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "platform/termui/ansi.h"
#include "platform/termui/text.h"
#include "platform/termui/view.h"
#include "testkit/vterm_screen.h"
#include "ui/tui/internal/test_util.h"

namespace oru::ui::tui {
namespace {

using testing::ModelFixture;
using testing::Of;

// One object stands in for three services and records each stop, load and slash request in call
// order, so a test can check both the ids and how often they were asked for.
class FakeFacade : public SettingsService, public ProcessControlService, public SlashCommandService {
 public:
  base::Result<SettingsSnapshot> Snapshot(const base::Context&) override {
    return SettingsSnapshot{};
  }
  base::Result<void> KillProcess(const base::Context&, const st::SessionID&,
                                 const std::string& id) override {
    // Recorded before the failure check, so a refused stop still counts as an attempt.
    killed.push_back(id);
    if (id == "bad") return base::Error::New("no such job");
    return base::Ok();
  }
  base::Result<JobDetail> ProcessDetail(const base::Context&, const st::SessionID&,
                                        const std::string& id) override {
    loads.push_back(id);
    // The output has two lines: finding "line two" in the drawn panel shows that text past the
    // first line break is kept.
    return JobDetail{.id = id, .status = "running", .output = "line one\nline two"};
  }
  base::Result<SlashResult> ExecuteSlash(const base::Context&, const SlashRequest& r) override {
    slash.push_back(r);
    return SlashResult{};
  }
  std::vector<std::string> killed, loads;
  std::vector<SlashRequest> slash;
};

// Answers with a fixed tree of two branches and three nodes, or with no branches and nodes when
// empty is set.
class TreeQueries : public testing::FakeQueries {
 public:
  base::Result<st::SessionTreeView> SessionTree(const base::Context&,
                                                const st::SessionID& id) override {
    st::SessionTreeView v;
    v.session_id = id;
    // An empty tree is a successful answer that still carries the session id, not an error.
    if (empty) return v;
    v.branches = {{.id = st::BranchID("main"), .name = "main", .head = st::NodeID("n3")},
                  {.id = st::BranchID("alt"), .name = "alt", .head = st::NodeID("n2")}};
    // n2 is the one assistant message, so a list limited to user messages holds n1 and n3, and
    // index 1 then means n3 instead of n2.
    v.nodes = {{.id = st::NodeID("n1"), .type = st::NodeType("user_message"), .summary = "hi"},
               {.id = st::NodeID("n2"), .type = st::NodeType("assistant_message"),
                .summary = "hello\n  there"},
               {.id = st::NodeID("n3"), .type = st::NodeType("user_message"), .summary = "more"}};
    return v;
  }
  bool empty = false;
};

struct JobsFixture : ModelFixture {
  FakeFacade facade;
  TreeQueries tree;
  JobsFixture() {
    // The model gets the addresses of the fixture's own members, so the fixture has to stay in
    // place while the model is in use.
    m->settings = &facade;
    m->queries = &tree;
  }
  // Ids count from job0 on every call, so a second call overwrites: AddJobs(1, "exited") and then
  // AddJobs(2) leaves job0 and job1 both running.
  void AddJobs(int n, std::string_view status = "running") {
    for (int i = 0; i < n; ++i) {
      st::ProcessState p;
      p.id = "job" + std::to_string(i);
      p.status = st::ProcessStatus(std::string(status));
      p.pid = 100 + i;
      p.command = "sleep " + std::to_string(i);
      // Lower ids are older: job0 started 5 seconds ago, job1 4 seconds ago. From job6 on the
      // start would lie in the future.
      p.started_at = clock.Now() - std::chrono::seconds(5 - i);
      m->projection.processes[p.id] = p;
    }
  }
  // The key, with every answer of its command fed back.
  void Press(std::string_view key, uint8_t mod = 0) {
    for (const auto& msg : Key(key, mod)) Feed(msg);
  }
  // Replaces whatever the composer holds and sends it with enter, so the command takes the same
  // path as typed input.
  void Slash(std::string text) {
    m->composer.SetText(std::move(text));
    Press("enter");
  }
  std::string Body() {
    // Escapes are stripped so that expected bodies can be written as plain text.
    return platform::termui::StripEscapes(m->ModalBody(m->ModalContentWidth()));
  }
};

TEST(JobsPanelTest, CtrlBFocusesOnlyWithLiveJobs) {
  JobsFixture f;
  f.Press("b", platform::termui::kModCtrl);
  EXPECT_EQ(f.m->focus, "composer");
  EXPECT_FALSE(f.m->jobs.focused);
  // A ctrl+b that finds no live job must not end up as text in the composer either.
  EXPECT_EQ(f.m->composer.input, "");

  f.AddJobs(1, "exited");
  f.Press("b", platform::termui::kModCtrl);
  EXPECT_FALSE(f.m->jobs.focused);

  // This overwrites the exited job0 with a running one and adds job1, so there are now two live
  // jobs.
  f.AddJobs(2);
  // Index 7 is left over from a longer list; taking the focus pulls it back to 1, the last of two
  // jobs, and drops the old notice.
  f.m->jobs.selected_idx = 7;
  f.m->jobs.notice = "old";
  f.Press("b", platform::termui::kModCtrl);
  EXPECT_TRUE(f.m->jobs.focused);
  EXPECT_EQ(f.m->focus, "jobs");
  EXPECT_EQ(f.m->jobs.selected_idx, 1);
  EXPECT_EQ(f.m->jobs.notice, "");
}

TEST(JobsPanelTest, KeysOfTheFocusedPanel) {
  struct Case {
    std::string keys;  // space separated
    int selected;
    bool focused;
    std::string killed;
  } cases[] = {
      {"up", 0, true, ""},
      {"down down down", 2, true, ""},
      {"down k", 1, true, "job1"},
      {"x q", 0, true, ""},
      {"esc", 0, false, ""},
  };
  // With three jobs the indexes run from 0 to 2: "up" stays at 0 and three "down" stop at 2, so
  // the selection does not wrap. In "x q" neither key acts on the panel, yet both are swallowed
  // and never reach the composer.
  for (const auto& c : cases) {
    JobsFixture f;
    f.AddJobs(3);
    f.Press("b", platform::termui::kModCtrl);
    for (auto k : base::ascii::Split(c.keys, ' ')) f.Press(k);
    EXPECT_EQ(f.m->jobs.selected_idx, c.selected) << c.keys;
    EXPECT_EQ(f.m->jobs.focused, c.focused) << c.keys;
    EXPECT_EQ(f.m->focus, c.focused ? "jobs" : "composer") << c.keys;
    EXPECT_EQ(f.m->composer.input, "") << c.keys;
    // The empty check guards front(), which is undefined on an empty vector. Only the first stop
    // is compared.
    EXPECT_EQ(f.facade.killed.empty() ? "" : f.facade.killed.front(), c.killed) << c.keys;
  }
}

TEST(JobsPanelTest, StopShowsNoticeWhileFocused) {
  JobsFixture f;
  f.AddJobs(2);
  f.Press("b", platform::termui::kModCtrl);
  // The selection starts at 0, so this stops job0; the fake's answer, fed back by Press, has
  // already set the notice when the next line runs.
  f.Press("k");
  EXPECT_EQ(f.m->jobs.notice, "Stopped background job job0");
  EXPECT_EQ(f.m->timeline.blocks.back().content, "Stopped background job job0");
  // ctrl+b is the dispatcher's focus key before it is the panel's: it keeps the focus.
  f.Press("b", platform::termui::kModCtrl);
  EXPECT_TRUE(f.m->jobs.focused);
  f.Press("esc");
  EXPECT_FALSE(f.m->jobs.focused);
  // Leaving the panel drops its notice; the copy in the timeline is a block of its own.
  EXPECT_EQ(f.m->jobs.notice, "");
  EXPECT_EQ(f.m->focus, "composer");

  // A failed stop outside the panel is an error of the transcript.
  f.m->Update(ProcessKillMsg{"bad", base::Error::New("no such job")});
  EXPECT_EQ(f.m->jobs.notice, "");
  ASSERT_TRUE(f.m->last_error);
}

TEST(JobsPanelTest, ApprovalTakesThePanelsKeys) {
  JobsFixture f;
  f.AddJobs(1);
  f.Press("b", platform::termui::kModCtrl);
  st::ApprovalRequest req;
  req.id = st::ApprovalID("ap1");
  req.tool_name = "Bash";
  f.RequestApproval(req);
  EXPECT_EQ(f.m->modal, "approval");
  EXPECT_FALSE(f.m->jobs.focused) << "keys after the dialog would go to a panel not focused";
}

// Opened by key, the tree has no action and lists all three nodes, the assistant's included; /fork
// shows a shorter list.
TEST(JobsPanelTest, CtrlTOpensTheSessionTree) {
  JobsFixture f;
  f.Press("t", platform::termui::kModCtrl);
  EXPECT_EQ(f.m->modal, "session_tree");
  EXPECT_EQ(f.m->session_tree.action, "");
  EXPECT_EQ(f.m->session_tree.view.nodes.size(), 3u);
}

TEST(JobsPanelTest, EnterOpensOutputAndRefreshesOncePerSecond) {
  JobsFixture f;
  f.AddJobs(1);
  f.Press("b", platform::termui::kModCtrl);
  f.Press("enter");
  EXPECT_TRUE(f.m->jobs.expanded);
  ASSERT_TRUE(f.m->jobs.detail);
  EXPECT_EQ(f.m->jobs.detail->output, "line one\nline two");
  EXPECT_FALSE(f.m->jobs.detail_loading);
  EXPECT_EQ(f.facade.loads.size(), 1u);
  EXPECT_NE(platform::termui::StripEscapes(f.m->JobsWidget(80)).find("line two"),
            std::string::npos);

  // The fixture's clock has not moved since the load, so no reload is due.
  EXPECT_FALSE(f.m->RefreshOpenJob());
  f.clock.Advance(std::chrono::milliseconds(1001));
  // The command is kept without being run, which leaves the model with a load in flight for the
  // checks below.
  Cmd reload = f.m->RefreshOpenJob();
  ASSERT_TRUE(reload);
  EXPECT_FALSE(f.m->RefreshOpenJob()) << "not while a load runs";
  // The output stays shown while it reloads.
  EXPECT_NE(platform::termui::StripEscapes(f.m->JobsWidget(80)).find("line two"),
            std::string::npos);
  // Running the held command and feeding its answer back completes the second load.
  for (const auto& msg : testing::Run(reload)) f.m->Update(msg);
  EXPECT_EQ(f.facade.loads.size(), 2u);

  f.Press("enter");
  EXPECT_FALSE(f.m->jobs.expanded);
  // With the output closed there is nothing to refresh, however old the last load is.
  EXPECT_FALSE(f.m->RefreshOpenJob());
}

TEST(JobsPanelTest, LastJobEndingReturnsFocusAtNextKey) {
  JobsFixture f;
  f.AddJobs(1);
  f.Press("b", platform::termui::kModCtrl);
  // The jobs vanish without an event, so the panel still holds the focus until a key makes it
  // look.
  f.m->projection.processes.clear();
  f.Press("x");
  EXPECT_FALSE(f.m->jobs.focused);
  EXPECT_EQ(f.m->focus, "composer");
  EXPECT_EQ(f.m->composer.input, "") << "the key that found no job is not typed";
}

// The event that ends the last job lets the panel go: the next key is typed.
TEST(JobsPanelTest, LastJobEndedEventReleasesThePanel) {
  JobsFixture f;
  f.AddJobs(1);
  f.Press("b", platform::termui::kModCtrl);
  f.Press("enter");
  ASSERT_TRUE(f.m->jobs.expanded);
  // Starts from the job's present state and changes the status alone, so the event describes the
  // same job0, now ended.
  st::ProcessState p = f.m->projection.processes.at("job0");
  p.status = st::ProcessStatus("exited");
  auto ev = testing::DurableEvent(st::SessionID("ses_a"), "process_state_changed", nlohmann::json(p));
  f.Feed(SessionEventMsg{st::SessionID("ses_a"), ev, false});
  EXPECT_FALSE(f.m->jobs.focused);
  EXPECT_FALSE(f.m->jobs.expanded);
  f.Type("x");
  EXPECT_EQ(f.m->composer.input, "x");
}

TEST(JobsPanelTest, StatusStackCarriesTheWidget) {
  JobsFixture f;
  f.AddJobs(2);
  const std::string doc = platform::termui::StripEscapes(f.m->RenderFullDocument());
  EXPECT_NE(doc.find("job0 · running"), std::string::npos);
  EXPECT_EQ(f.m->status_rows.jobs_rows, 2);
  EXPECT_EQ(f.m->status_rows.jobs_offset, 0);

  // The screen knows the widget's document rows, for a click on them.
  f.m->View();
  const ScreenScroll& s = f.m->screen.scroll;
  ASSERT_EQ(s.jobs_rows, 2);
  const int at = s.jobs_top - s.frame_top;
  ASSERT_GE(at, 0);
  // The row after it is read too, so at + 1 must also lie inside the frame; the assert stops the
  // test before a bad index.
  ASSERT_LT(at + 1, static_cast<int>(s.frame_lines.size()));
  EXPECT_NE(platform::termui::StripEscapes(s.frame_lines[static_cast<size_t>(at)]).find("job0"),
            std::string::npos);
  EXPECT_NE(platform::termui::StripEscapes(s.frame_lines[static_cast<size_t>(at + 1)]).find("job1"),
            std::string::npos);
}

TEST(TaskModalTest, Keys) {
  JobsFixture f;
  f.AddJobs(3);
  // A selection and notice left from earlier use must be reset when the modal opens.
  f.m->jobs.selected_idx = 2;
  f.m->jobs.notice = "old";
  f.Slash("/task");
  EXPECT_EQ(f.m->modal, "task");
  EXPECT_EQ(f.m->focus, "modal");
  EXPECT_EQ(f.m->jobs.selected_idx, 0);
  EXPECT_EQ(f.m->jobs.notice, "");

  f.Press("down");
  EXPECT_EQ(f.m->jobs.selected_idx, 1);
  // Enter while a load still runs starts another; once loaded, Enter closes the detail.
  f.m->jobs.detail = JobDetail{.id = "job1"};
  f.m->jobs.detail_loading = true;
  f.Press("enter");
  // One load for job1 shows that enter asked again although the loading flag was already set.
  EXPECT_EQ(f.facade.loads, std::vector<std::string>{"job1"});
  ASSERT_TRUE(f.m->jobs.detail);
  EXPECT_EQ(f.m->jobs.detail->status, "running");
  EXPECT_NE(f.Body().find("Job job1"), std::string::npos);
  f.Press("enter");
  EXPECT_FALSE(f.m->jobs.detail);
  // Opens the detail of job1 again, so that the move up to job0 has something to close.
  f.Press("enter");
  f.Press("up");
  EXPECT_FALSE(f.m->jobs.detail) << "a selection move closes the detail";
  f.Press("k");
  EXPECT_EQ(f.facade.killed, std::vector<std::string>{"job0"});
  EXPECT_EQ(f.m->jobs.notice, "Stopped background job job0");
  f.Press("esc");
  EXPECT_EQ(f.m->modal, "none");
  EXPECT_EQ(f.m->focus, "composer");
}

TEST(TaskModalTest, WithoutJobsArrowsScroll) {
  JobsFixture f;
  f.Slash("/task");
  // With no job to select, the arrow goes to the scroll of the body and the index stays at 0.
  f.Press("down");
  EXPECT_EQ(f.m->jobs.selected_idx, 0);
  // The body is shorter than the box: scrolling comes back to the top when drawn.
  f.m->RenderModal(f.m->width - 4, f.m->height);
  EXPECT_EQ(f.m->modal_scroll, 0);
  EXPECT_EQ(f.Body(),
            "No active task plan for this session.\n"
            "Tasks are tracked automatically during goal decomposition and execution.\n\n");
}

TEST(SessionTreeTest, ForkListsUserMessagesAndForksAtTheChosenNode) {
  JobsFixture f;
  // The current branch decides the marks in the body below: main gets the filled one, alt the
  // hollow one.
  f.m->projection.branch_id = st::BranchID("main");
  f.Slash("/fork");
  EXPECT_EQ(f.m->modal, "session_tree");
  ASSERT_EQ(f.m->session_tree.view.nodes.size(), 2u);
  f.m->width = 60;
  EXPECT_EQ(f.Body(), "ses_a\n● main → n3\n○ alt → n2\n\n› n1 · user_message · hi\n"
                      "  n3 · user_message · more\n");
  f.Press("down");
  // The second press finds no further node: the list holds two, so the index stops at 1.
  f.Press("down");
  EXPECT_EQ(f.m->session_tree.selected_idx, 1);
  f.Press("enter");
  EXPECT_EQ(f.m->modal, "none");
  ASSERT_EQ(f.facade.slash.size(), 1u);
  EXPECT_EQ(f.facade.slash[0].action, "fork");
  // Index 1 counts within the filtered list, so it names n3; in the full tree the same index would
  // be n2. The node travels in its own field and the argument stays empty.
  EXPECT_EQ(f.facade.slash[0].node_id, "n3");
  EXPECT_EQ(f.facade.slash[0].argument, "");
}

TEST(SessionTreeTest, RewindSendsTheNodeBetweenTurns) {
  JobsFixture f;
  f.Slash("/rewind");
  ASSERT_EQ(f.m->session_tree.view.nodes.size(), 3u);
  // Rewind lists all three nodes, so one step down lands on n2, the assistant's message.
  f.Press("down");
  f.Press("enter");
  ASSERT_EQ(f.commands.sent.size(), 1u);
  EXPECT_EQ(f.commands.sent[0].type.String(), "rewind");
  EXPECT_EQ(f.commands.sent[0].turn_id.String(), "");
  // Compared as parsed JSON, so spacing in the payload does not matter.
  EXPECT_EQ(nlohmann::json::parse(f.commands.sent[0].payload.Bytes()), (nlohmann::json{{"target_node", "n2"}}));
}

TEST(SessionTreeTest, EnterOnEmptyTreeKeepsTheModal) {
  JobsFixture f;
  f.tree.empty = true;
  f.Slash("/tree");
  // There is no node to act on, so enter must neither close the modal nor send anything.
  f.Press("enter");
  EXPECT_EQ(f.m->modal, "session_tree");
  EXPECT_TRUE(f.commands.sent.empty());
  EXPECT_TRUE(f.facade.slash.empty());
}

TEST(ArtifactTest, DiffOpensTheNewestArtifact) {
  JobsFixture f;
  TimelineBlock a, b, c;
  a.artifact_ref = "art_old";
  b.artifact_ref = "art_new";
  // The newest artifact goes by position in the timeline: the search passes over c, which has no
  // reference, and takes b before a.
  f.m->timeline.blocks = {a, b, c};
  f.Slash("/diff");
  EXPECT_EQ(f.m->modal, "artifact");
  EXPECT_EQ(f.m->artifact.id.String(), "art_new");
  EXPECT_FALSE(f.m->artifact.loading);
  // The fake holds nothing under art_new, so the load ends in an error, which the body shows once
  // loading is off.
  EXPECT_EQ(f.Body(), "× no artifact");
}

// Tool output in the artifact view keeps its colours, but none of its strings (title,
// clipboard, device control, program commands, in 7-bit or 8-bit form) reaches the terminal.
TEST(ArtifactTest, ToolOutputKeepsColoursButPassesNoTerminalString) {
  JobsFixture f;
  TimelineBlock b;
  b.artifact_ref = "art_out";
  f.m->timeline.blocks = {b};
  // The literal is split after the 8-bit introducers because a hex escape takes every hex digit
  // that follows: joined up, the "2" or "c" of the text would become part of the escape.
  f.tree.artifacts["art_out"] =
      "\x1b]0;pwned-title\x07\x1b]52;c;Y2xpcA==\x07\x1bPq#0;2;0;0;0-dcs\x1b\\"
      "\x1b_Gi=1;apc-data\x1b\\\x1b^pm-data\x1b\\\x1bXsos-data\x1b\\"
      "\xc2\x9d"
      "2;c1-title\x07\xc2\x90"
      "c1-dcs\xc2\x9c"
      "\x1b[31mred\x1b[0m plain\n";
  f.Slash("/diff");
  ASSERT_EQ(f.m->modal, "artifact");
  // Only the content: the frame's own title and status sequences are not under test.
  platform::termui::View v;
  v.content = f.m->View().content;
  platform::termui::FrameEncoder enc(f.m->width, f.m->height);
  const std::string bytes = enc.Encode(v);
  for (std::string_view intro :
       {"\x1b]", "\x1bP", "\x1b_", "\x1b^", "\x1bX", "\xc2\x9d", "\xc2\x90"}) {
    EXPECT_EQ(bytes.find(intro), std::string::npos) << "passed on: " << base::Quote(intro);
  }
  testkit::VtermScreen vt(f.m->width, f.m->height);
  // Sets a known title first; a title sequence that got through in the frame would replace it.
  vt.Feed("\x1b]2;before\x07");
  vt.Feed(bytes);
  EXPECT_EQ(vt.Title(), "before");
  // The texts after the 8-bit introducers are not in this list, since they are expected to show.
  const std::string text = vt.Text();
  // An 8-bit introducer is dropped alone: what followed it shows as plain text.
  for (std::string_view leaked : {"pwned", "Y2xp", "0-dcs", "apc", "pm-data", "sos"}) {
    EXPECT_EQ(text.find(leaked), std::string::npos) << leaked << " shown:\n" << text;
  }
  bool red = false;
  for (int r = 0; r < vt.Rows() && !red; ++r) {
    const std::string row = vt.Row(r);
    size_t at = row.find("red plain");
    if (at == std::string::npos) continue;
    // Columns, not bytes: the frame's border may hold multi-byte characters.
    int col = platform::termui::StringWidth(row.substr(0, at));
    // Column col holds the "r" of "red" and col + 4 the "p" of "plain". A colour on the first and
    // the default on the second proves that both the colour and its reset survived.
    red = !vt.Cell(col, r).fg_default && vt.Cell(col + 4, r).fg_default;
  }
  EXPECT_TRUE(red) << "the colour is lost:\n" << text;
}

}  // namespace
}  // namespace oru::ui::tui
