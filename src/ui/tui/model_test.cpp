/*
 * Drives the terminal UI model without a terminal: a test hands a message to Update, runs the
 * command that comes back, and checks the model's fields or the messages produced. The helper Run
 * executes a command and collects its messages, and Of picks out those of one type. Delayed work
 * such as resizes, toasts and draft saves carries a sequence number, so tests keep an old number
 * and deliver it late to show that stale timers are ignored. Fakes for settings, notices, branches
 * and the whole application stand in for the services, and the last test builds the model through
 * the application entry points.
 */
#include <gtest/gtest.h>

#include <future>

#include "ui/tui/app.h"
#include "ui/tui/internal/test_util.h"

namespace oru::ui::tui {
namespace {

using namespace std::chrono_literals;
using testing::ModelFixture;
using testing::Of;
namespace tu = platform::termui;

TEST(UIModelTest, ConstructionDefaultsAndSlashTable) {
  // All four service pointers may be null at construction; the values below are what the model
  // holds before any settings snapshot or projection result arrives.
  auto m = NewUIModelWithSettings(nullptr, nullptr, nullptr, nullptr, {});
  EXPECT_EQ(m->width, 100);
  EXPECT_EQ(m->height, 30);
  EXPECT_EQ(m->composer.placeholder, "What do you want to build?");
  EXPECT_EQ(m->config.theme, "dark");
  EXPECT_EQ(m->config.execution_preset, "auto-approve");
  EXPECT_DOUBLE_EQ(m->config.compaction_ratio, 0.7);
  EXPECT_EQ(m->focus, "composer");
  EXPECT_EQ(m->modal, "none");
  // Hidden commands stay runnable by name through slash_by_name but are left out of slash_specs.
  for (const char* hidden : {"/memory", "/find", "/rewind", "/abort"}) {
    ASSERT_TRUE(m->slash_by_name.contains(hidden)) << hidden;
    for (const auto& spec : m->slash_specs) EXPECT_NE(spec.name, hidden);
  }
  // A name always wins over another command's alias; aliases reach their command.
  for (size_t i = 0; i < m->slash_commands.size(); ++i) {
    // slash_by_name holds indexes into slash_commands, so the two must be built together and in
    // the same order.
    EXPECT_EQ(m->slash_by_name.at(m->slash_commands[i].spec.name), static_cast<int>(i));
    // Only presence is checked, not the index, because an alias equal to another command's name
    // resolves to that other command.
    for (const auto& alias : m->slash_commands[i].spec.aliases) {
      ASSERT_TRUE(m->slash_by_name.contains(alias));
    }
  }
}

TEST(UIModelTest, CurrentModelAndProviderLookups) {
  // The model ID decides whether anything is configured: a provider alone still reads as
  // unconfigured, while a model alone is shown without a slash.
  struct Case {
    std::optional<std::pair<std::string, std::string>> ref;
    std::string want;
  } cases[] = {
      {std::nullopt, "unconfigured"},
      {std::pair{"p", ""}, "unconfigured"},
      {std::pair{"", "m"}, "m"},
      {std::pair{"p", "m"}, "p/m"},
  };
  for (const auto& tc : cases) {
    st::RuntimeProjection p;
    if (tc.ref) {
      p.model.emplace();
      p.model->ref = {st::ProviderID(tc.ref->first), st::ModelID(tc.ref->second)};
    }
    auto m = NewUIModelWithSettings(nullptr, nullptr, nullptr, nullptr, p);
    EXPECT_EQ(m->FormatCurrentModel(), tc.want);
  }
  auto m = NewUIModelWithSettings(nullptr, nullptr, nullptr, nullptr, {});
  SettingsSnapshot s;
  s.mouse = false;
  s.providers = {{.id = "a", .name = "A"}, {.id = "b", .name = "B"}, {.id = "a", .name = "A2"}};
  // Adopting a snapshot with the mouse off must drop a transcript selection that already exists.
  m->screen.transcript.has_selection = true;
  m->AdoptSettingsSnapshot(s);
  EXPECT_FALSE(m->screen.transcript.has_selection);
  EXPECT_EQ(m->ProviderSettingFor("a")->name, "A2");  // a later duplicate wins
  EXPECT_EQ(m->ProviderSettingFor("b")->name, "B");
  EXPECT_FALSE(m->ProviderSettingFor("zzz").has_value());
}

TEST(UIModelTest, InitWithoutASessionLoadsOnlyProjectionAndSettings) {
  testing::FakeQueries queries;
  auto m = NewUIModelWithSettings(nullptr, &queries, nullptr, nullptr, {});
  auto msgs = testing::Run(m->Init());
  EXPECT_EQ(Of<ProjectionMsg>(msgs).size(), 1u);
  EXPECT_TRUE(Of<SessionHistoryMsg>(msgs).empty());
  EXPECT_TRUE(Of<EventSubscriptionMsg>(msgs).empty());

  // With no query service Init still yields one projection message, carrying an error, so the
  // failure reaches the model as an ordinary message.
  auto bare = NewUIModelWithSettings(nullptr, nullptr, nullptr, nullptr, {});
  auto none = Of<ProjectionMsg>(testing::Run(bare->Init()));
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].err->Message(), "query service is unavailable");
}

// The kitty query goes out once more when its wait ends without an answer, and only once.
TEST(UIModelTest, UnansweredKittyQueryIsAskedOnceMore) {
  struct Case {
    std::string name;
    bool answered;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"unanswered", false, {"Q"}},
      {"answered", true, {}},
  };
  for (const auto& c : cases) {
    ModelFixture f;
    f.m->kitty_query_again = "Q";
    if (c.answered) (void)f.m->Update(tu::KittyGraphicsMsg{.options = "i=31", .payload = "OK"});
    std::vector<std::string> written;
    // The wait's end is delivered twice. Unanswered, the first writes Q and the second writes
    // nothing, giving one entry; an answer that came before leaves both silent.
    for (int i = 0; i < 2; ++i) {
      for (const auto& w : Of<tu::RawWriteMsg>(testing::Run(f.m->Update(KittyQueryAgainMsg{})))) {
        written.push_back(w.bytes);
      }
    }
    EXPECT_EQ(written, c.want) << c.name;
  }
}

TEST(UIModelTest, ResizeIsDebounced) {
  ModelFixture f;
  f.Feed(tu::WindowSizeMsg{120, 40});
  EXPECT_EQ(f.m->width, 120);
  f.clock.Advance(10ms);
  (void)f.m->Update(tu::WindowSizeMsg{130, 41});
  // The second size is only pending. Its command is discarded, so no timer fires by itself and the
  // test delivers ResizeApplyMsg by hand.
  EXPECT_EQ(f.m->width, 120);
  ASSERT_TRUE(f.m->resize_pending_set);
  // This number belongs to the 130x41 request. The 140x42 one replaces it, so applying the old
  // number leaves the width at 120, and the current number goes straight to 140x42 without passing
  // through 130.
  uint64_t first = f.m->resize_seq;
  f.clock.Advance(10ms);
  (void)f.m->Update(tu::WindowSizeMsg{140, 42});
  f.Feed(ResizeApplyMsg{first});  // stale: a newer size re-armed the timer
  EXPECT_EQ(f.m->width, 120);
  f.Feed(ResizeApplyMsg{f.m->resize_seq});
  EXPECT_EQ(f.m->width, 140);
  EXPECT_EQ(f.m->height, 42);
}

TEST(UIModelTest, PastesAndToasts) {
  ModelFixture f;
  std::string big;
  // Twelve newlines make thirteen lines, since the empty text after the last newline counts; hence
  // +13 in the placeholder.
  for (int i = 0; i < 12; ++i) big += "line\n";
  f.Feed(tu::PasteMsg{big});
  EXPECT_EQ(f.m->composer.input, "[paste #1 +13 lines]");
  f.Feed(tu::PasteMsg{""});  // nothing, but no harm
  EXPECT_EQ(f.m->composer.input, "[paste #1 +13 lines]");
  // Clipboard text goes into the composer like a paste, and a short single line is inserted as it
  // is, after the placeholder.
  f.Feed(tu::ClipboardMsg{'c', " more"});
  EXPECT_EQ(f.m->composer.input, "[paste #1 +13 lines] more");

  (void)f.m->ShowToast("first");
  // The first toast's expiry can arrive while the second is showing; its older number must not
  // clear the newer text.
  uint64_t old = f.m->toast_seq;
  (void)f.m->ShowToast("second");
  f.Feed(ToastExpireMsg{old});
  EXPECT_EQ(f.m->toast_text, "second");
  f.Feed(ToastExpireMsg{f.m->toast_seq});
  EXPECT_EQ(f.m->toast_text, "");
}

TEST(UIModelTest, DraftsSaveOnceAfterTheFirstChange) {
  ModelFixture f;
  f.Type("a");
  ASSERT_TRUE(f.m->draft_save_armed);
  uint64_t armed = f.m->draft_seq;
  f.Type("b");  // no second timer while one waits
  EXPECT_EQ(f.m->draft_seq, armed);
  testing::Run(f.m->Update(DraftSaveMsg{armed}));
  ASSERT_EQ(f.drafts.saved.size(), 1u);
  EXPECT_EQ(f.drafts.saved[0].second, "ab");  // what the composer holds when it fires
  EXPECT_FALSE(f.m->draft_dirty);
  // The save has fired, so this change arms a new timer with a new number. The old number then
  // saves nothing, and the count stays at one.
  f.Type("c");
  testing::Run(f.m->Update(DraftSaveMsg{armed}));  // stale
  EXPECT_EQ(f.drafts.saved.size(), 1u);
  testing::Run(f.m->Update(DraftSaveMsg{f.m->draft_seq}));
  EXPECT_EQ(f.drafts.saved.back().second, "abc");
  // Sending clears the stored draft.
  f.Key("enter");
  EXPECT_EQ(f.drafts.cleared, std::vector<std::string>{"ses_a"});
}

// A stored draft read before the user sent what they typed is stale: it is not put back.
TEST(UIModelTest, ADraftReadBeforeASendStaysOut) {
  ModelFixture f;
  // The message records prompts_sent as it stood when the draft was read. The model compares it
  // with its current count to tell whether something was sent in between.
  DraftLoadedMsg early{f.m->projection.session_id, ComposerDraft{.input = "old words"},
                       std::nullopt, f.m->prompts_sent};
  // A slash command counts as a send too, so it also makes the earlier draft stale.
  f.Type("/a2a timeout=5000");
  f.Key("enter");
  ASSERT_EQ(f.m->composer.input, "");
  f.Feed(early);
  EXPECT_EQ(f.m->composer.input, "");
  // Only the count differs from the rejected message, which shows that the count alone decided the
  // outcome.
  DraftLoadedMsg later = early;
  later.sent = f.m->prompts_sent;
  f.Feed(later);
  EXPECT_EQ(f.m->composer.input, "old words");
}

TEST(UIModelTest, NoticesRearmAndBranchNamesLand) {
  // One object serves three roles. The model receives it through a single constructor argument and
  // still reaches the notice and branch feeds.
  struct Feeds : public SettingsService, public NoticeSource, public WorkspaceBranchSource {
    base::Result<SettingsSnapshot> Snapshot(const base::Context&) override {
      ++snapshots;
      return SettingsSnapshot{};
    }
    std::shared_ptr<base::Channel<std::string>> Notifications() override { return notices; }
    std::shared_ptr<base::Channel<std::string>> BranchUpdates() override { return branches; }
    std::shared_ptr<base::Channel<std::string>> notices =
        std::make_shared<base::Channel<std::string>>(4);
    std::shared_ptr<base::Channel<std::string>> branches =
        std::make_shared<base::Channel<std::string>>(4);
    int snapshots = 0;
  } feeds;
  auto m = NewUIModelWithSettings(nullptr, nullptr, nullptr, &feeds, {});
  ASSERT_TRUE(feeds.notices->Send("indexing done"));
  // Queued up front so that the wait re-armed by the first notice has a value to return.
  ASSERT_TRUE(feeds.notices->Send(""));
  auto msgs = testing::Run(m->SubscribeNotices());
  ASSERT_EQ(Of<NoticeMsg>(msgs).size(), 1u);
  msgs = testing::Run(m->Update(msgs[0]));  // shows it, waits for the next, reloads settings
  EXPECT_EQ(m->timeline.blocks.back().content, "indexing done");
  EXPECT_EQ(Of<NoticeMsg>(msgs).size(), 1u);
  EXPECT_EQ(feeds.snapshots, 1);
  size_t blocks = m->timeline.blocks.size();
  (void)m->Update(Of<NoticeMsg>(msgs)[0]);  // the empty notice adds nothing
  EXPECT_EQ(m->timeline.blocks.size(), blocks);

  ASSERT_TRUE(feeds.branches->Send("feature/x"));
  auto b = Of<BranchMsg>(testing::Run(m->SubscribeBranch()));
  ASSERT_EQ(b.size(), 1u);
  (void)m->Update(b[0]);
  EXPECT_EQ(m->config.git_branch, "feature/x");
  feeds.notices->Close();
  EXPECT_TRUE(testing::Run(m->SubscribeNotices()).empty());  // a closed feed ends

  // A feed that stays open lets its wait end with the model's context, as the program ends.
  auto [run, end_run] = base::WithCancel(base::Context::Background());
  // The context is set before the wait is created and cancelled before it runs, while the branch
  // channel is still open and empty, so only the cancellation can end it.
  m->ctx = run;
  auto wait = m->SubscribeBranch();
  end_run();
  // Run on another thread so that a wait that ignores the context shows up as a failed check after
  // 20 seconds, not as a hung test.
  auto ended = std::async(std::launch::async, [&] { return testing::Run(wait); });
  const bool in_time = ended.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Closed only after in_time is recorded. It releases a wait that is still stuck; otherwise get,
  // and the destructor of a future from std::async, would block forever.
  feeds.branches->Close();
  EXPECT_TRUE(in_time) << "the wait outlived the context";
  EXPECT_TRUE(ended.get().empty());
}

// Hands out references to its own members, so it must outlive any model built from it.
class FakeApp : public AppServices {
 public:
  st::CommandService& Commands() override { return commands; }
  st::QueryService& Queries() override { return queries; }
  st::EventSubscriber& Events() override { return events; }
  std::string TempDir() override { return "/private/tmp"; }
  st::CodeGraphStatus CodeGraphStatus() override {
    st::CodeGraphStatus s;
    s.enabled = true;
    s.total = 7;
    return s;
  }

  class NoEvents : public st::EventSubscriber {
   public:
    base::Result<std::shared_ptr<base::Channel<st::EventEnvelope>>> Subscribe(const base::Context&,
                                                                              const st::SessionID&,
                                                                              uint64_t) override {
      // Subscribing fails at once, so Init can be run to its end without a live event channel to
      // wait on.
      return base::Error::New("no events");
    }
  };
  class BrokenQueries : public testing::FakeQueries {
   public:
    base::Result<st::RuntimeProjection> Projection(const base::Context& ctx,
                                                   const st::SessionID& id) override {
      if (broken) return base::Error::New("session store: no such session");
      return FakeQueries::Projection(ctx, id);
    }
    // Starts false so that the model can be built first; the test then flips it to make the same
    // application fail.
    bool broken = false;
  };
  testing::FakeCommands commands;
  BrokenQueries queries;
  NoEvents events;
};

TEST(StartTUITest, BuildsTheModelFromTheApplication) {
  FakeApp app;
  StartOptions o;
  o.session = st::SessionID("ses_x");
  o.open_session_picker = true;
  auto m = BuildUIModel(base::Context::Background(), app, o);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)->projection.session_id, st::SessionID("ses_x"));
  EXPECT_EQ((*m)->temp_dir, "/private/tmp");
  EXPECT_TRUE((*m)->open_session_picker);
  // Comparing addresses shows that the model uses the application's own command service, not a
  // copy.
  EXPECT_EQ((*m)->commands, &app.commands);
  // The code-graph status is asked for at start.
  auto msgs = testing::Run((*m)->Init());
  auto graph = Of<CodeGraphMsg>(msgs);
  ASSERT_EQ(graph.size(), 1u);
  (void)(*m)->Update(graph[0]);
  // The 7 set in the fake's status has travelled through Init, a CodeGraphMsg and Update into the
  // model.
  EXPECT_EQ((*m)->code_graph.total, 7);

  app.queries.broken = true;
  // A failed projection load makes StartTUI return an error, with its own prefix placed before the
  // query's unchanged text.
  auto failed = StartTUI(base::Context::Background(), app, o);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(),
            "load session projection failed: session store: no such session");
}

}  // namespace
}  // namespace oru::ui::tui
