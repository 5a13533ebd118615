/*
 * Drives the terminal UI's model with session events, command acknowledgements, projections and
 * history, and checks the status, timeline blocks and commands that result. The model tests build
 * a ModelFixture, whose fakes record what the model sends and asks. A message goes in through Feed
 * or Update; where the follow-up matters, Run carries out the command that came back and collects
 * its messages. Two tests work without the model: one calls PauseRunningTurn with fakes and the
 * real clock, the other steps an InputFilter by a manual clock, so each of its checks depends on
 * the steps before it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "ui/tui/app.h"
#include "ui/tui/internal/test_util.h"

namespace oru::ui::tui {
namespace {

using namespace std::chrono_literals;
using testing::ModelFixture;
using testing::Of;
namespace tu = platform::termui;

// The approval and session switch tests rely on the fixture showing this same session: events
// carrying another id are dropped, and the draft saved on a switch is filed under "ses_a".
const st::SessionID kSession("ses_a");

// Builds an event with a sequence number but neither payload nor timestamp; tests that need either
// set it on the result. The number matters because the model keeps the highest one applied as its
// cursor.
st::EventEnvelope Durable(std::string type, uint64_t seq) {
  st::EventEnvelope e;
  e.session_id = kSession;
  e.type = st::EventType(std::move(type));
  e.durability = st::kEventDurabilityDurable;
  e.seq = seq;
  return e;
}

// Builds a piece of model text as a transient event. It sets no sequence number, so these events
// do not stand for a place in the durable order. The text sits under data.text in the payload, and
// the time stays zero unless the caller measures a rate.
st::EventEnvelope Delta(std::string text, st::Time at = base::ZeroTime()) {
  st::EventEnvelope e;
  e.timestamp = at;
  e.session_id = kSession;
  e.type = st::EventType("model_text_delta");
  e.durability = st::kEventDurabilityTransient;
  e.payload = base::RawJson::FromJson(nlohmann::json{{"data", {{"text", text}}}});
  return e;
}

TEST(EventStreamTest, RunStatusFollowsTheStream) {
  struct Step {
    std::vector<st::EventEnvelope> events;
    bool active;
    double tokens;
  };
  // The token estimate gives 1 for each of the two Han characters and a quarter for each ASCII
  // letter: 2 + 5 / 4 = 3.25. The last row expects the count to outlive the turn, while active
  // falls back to false.
  std::vector<Step> steps = {
      {{Durable("turn_started", 1)}, true, 0},
      {{Delta("漢字"), Delta("hello")}, true, 3.25},
      {{Durable("turn_completed", 2)}, false, 3.25},
  };
  ModelFixture f;
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    f.clock.Advance(1s);
    // Lone events take the single message and groups take the batch message, so one run of the
    // table covers both ways into the model.
    if (s.events.size() == 1) {
      f.Feed(SessionEventMsg{kSession, s.events[0], false});
    } else {
      f.Feed(SessionBatchEventMsg{kSession, s.events, false});
    }
    EXPECT_EQ(f.m->status.active, s.active) << i;
    EXPECT_DOUBLE_EQ(f.m->status.output_tokens, s.tokens) << i;
  }
  EXPECT_EQ(f.m->projection.turn_status, st::kTurnCompleted);
  EXPECT_TRUE(f.m->turn_outcome_done);
  // The two deltas must end up joined in one assistant block, in the order they came, not as a
  // block each.
  bool shown = std::any_of(
      f.m->timeline.blocks.begin(), f.m->timeline.blocks.end(),
      [](const TimelineBlock& b) { return b.type == "assistant" && b.content == "漢字hello"; });
  EXPECT_TRUE(shown);
}

TEST(EventStreamTest, RunStatusStartsOnceAndTokenRateFallsWhenIdle) {
  ModelFixture f;
  f.Feed(SessionBatchEventMsg{kSession, {Durable("turn_started", 1), Delta("ab")}, false});
  // Kept to show that later deltas leave the start of the turn alone, whichever message brings
  // them.
  auto started = f.m->status.turn_started_at;
  f.Feed(SessionEventMsg{kSession, Delta("abcd", f.clock.Now()), false});
  f.clock.Advance(2s);
  f.Feed(SessionBatchEventMsg{kSession, {Delta("abcd", f.clock.Now())}, false});
  EXPECT_EQ(f.m->status.turn_started_at, started);  // not restarted
  // Each "abcd" counts 4 / 4 = 1 token, and the two arrive two seconds apart, hence 2 tokens over
  // 2 seconds. The "ab" that came with a zero timestamp has no part in the expected figure.
  EXPECT_DOUBLE_EQ(f.m->status.tokens_per_second, 2.0 / 2.0);
  f.clock.Advance(2s);
  // No event arrives here. The rate falls only because the same 2 tokens are now spread over 4
  // seconds, which needs this call to measure against the clock again.
  f.m->UpdateRunningTPS();
  EXPECT_DOUBLE_EQ(f.m->status.tokens_per_second, 2.0 / 4.0);
}

// Events taken late, after the turn already ended by the clock, still time the turn from its
// own start: the summary keeps its duration, by one event or in a batch.
TEST(EventStreamTest, LateStartEventKeepsTheTurnsDuration) {
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch);
    ModelFixture f;
    const st::Time t0 = f.clock.Now();
    // Puts the clock past both event times, so a turn timed by arrival would give a different
    // answer from one timed by the events' own stamps.
    f.clock.Advance(10s);
    auto started = Durable("turn_started", 1);
    started.timestamp = t0;
    auto completed = Durable("turn_completed", 2);
    // The turn runs from t0 to t0 + 3s while the clock stands at t0 + 10s. The summary must
    // therefore read three seconds; a start taken from the clock would lie after this end.
    completed.timestamp = t0 + 3s;
    if (batch) {
      f.Feed(SessionBatchEventMsg{kSession, {started}, false});
    } else {
      f.Feed(SessionEventMsg{kSession, started, false});
    }
    EXPECT_EQ(f.m->status.turn_started_at, t0);
    f.Feed(SessionEventMsg{kSession, completed, false});
    auto summary = std::find_if(f.m->timeline.blocks.begin(), f.m->timeline.blocks.end(),
                                [](const TimelineBlock& b) { return b.type == "turn_summary"; });
    // An assertion rather than an expectation, because the next line dereferences the iterator.
    ASSERT_NE(summary, f.m->timeline.blocks.end());
    EXPECT_TRUE(summary->title.ends_with(" in 00:00:03")) << summary->title;
  }
}

TEST(EventStreamTest, OtherSessionsAndClosedStreamsAreIgnored) {
  ModelFixture f;
  auto q = std::make_shared<base::Channel<st::EventEnvelope>>(16);
  f.m->event_channel = q;
  // The event itself names kSession; the id in the message around it is the foreign one, and that
  // is enough for the model to drop it without any follow-up message.
  auto msgs = f.Feed(SessionEventMsg{st::SessionID("ses_other"), Durable("turn_started", 1)});
  EXPECT_FALSE(f.m->status.active);
  EXPECT_TRUE(msgs.empty());
  // A closed batch applies its events and does not wait for more.
  q->Close();
  // The last field marks the batch as closed. Had the model gone on waiting, the wait on the
  // closed and empty channel would have returned a SessionEventMsg, so finding none among the
  // results shows that no wait was started.
  auto closed =
      testing::Run(f.m->Update(SessionBatchEventMsg{kSession, {Durable("turn_started", 1)}, true}));
  EXPECT_TRUE(f.m->status.active);
  EXPECT_TRUE(Of<SessionEventMsg>(closed).empty());
}

TEST(EventStreamTest, PumpBatchesWhatIsReady) {
  ModelFixture f;
  auto q = std::make_shared<base::Channel<st::EventEnvelope>>(1024);
  // All 300 events are queued before the first read, so the batch sizes depend on the limit per
  // read alone and not on timing between threads.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(q->Send(Delta("x")));
  std::vector<size_t> sizes;
  for (int i = 0; i < 3; ++i) {
    // WaitSessionEvent returns a command; the second pair of parentheses runs it on the spot,
    // without an event loop.
    auto msg = f.m->WaitSessionEvent(q, kSession)();
    sizes.push_back(std::any_cast<SessionBatchEventMsg>(msg).events.size());
  }
  // One read takes at most 128 events and does not wait to fill up: 300 gives 128, 128 and the
  // remaining 44.
  EXPECT_EQ(sizes, (std::vector<size_t>{128, 128, 44}));

  ASSERT_TRUE(q->Send(Delta("one")));
  auto single = f.m->WaitSessionEvent(q, kSession)();
  // The pointer form of any_cast gives null on another type, so this tells a plain event message
  // from a batch of one.
  ASSERT_NE(std::any_cast<SessionEventMsg>(&single), nullptr);
  EXPECT_FALSE(std::any_cast<SessionEventMsg>(single).closed);

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q->Send(Delta("y")));
  q->Close();
  // Events still queued at the close are delivered first, and the same message reports the close.
  // The next read finds the channel drained and gives a single message whose closed flag is set.
  auto last = std::any_cast<SessionBatchEventMsg>(f.m->WaitSessionEvent(q, kSession)());
  EXPECT_EQ(last.events.size(), 3u);
  EXPECT_TRUE(last.closed);
  auto after = std::any_cast<SessionEventMsg>(f.m->WaitSessionEvent(q, kSession)());
  EXPECT_TRUE(after.closed);
}

// Each row acknowledges one command and checks three things: what is sent in answer, which error
// line appears, and whether a pending exit and the active status survive. A command can fail in
// two ways, by a rejection in the acknowledgement or by an error in sending it.
TEST(EventStreamTest, AcknowledgementTable) {
  struct Case {
    std::string command;
    std::string payload;
    bool accepted;
    // When set, the send failed. It outweighs accepted: the "pause" row has accepted true and
    // still counts as refused, showing this text as its error.
    std::optional<std::string> send_error;
    std::string want_resent;  // a command sent in answer
    std::string want_error;   // the error line shown
  } cases[] = {
      {"steer", R"({"input":"go"})", false, std::nullopt, "submit_turn", ""},
      {"steer", "", false, std::nullopt, "", "command cmd-1 was rejected"},
      {"abort", "", false, std::nullopt, "", "command cmd-1 was rejected"},
      {"pause", "", true, "runtime is down", "", "runtime is down"},
      {"submit_turn", "", true, std::nullopt, "", ""},
  };
  for (const auto& tc : cases) {
    ModelFixture f;
    // Both flags start true so that the checks below can see a refusal clear them and an accepted
    // command leave them alone.
    f.m->pending_exit = true;
    f.m->status.active = true;
    CommandAckMsg ack;
    ack.command = st::CommandType(tc.command);
    ack.ack.command_id = st::CommandID("cmd-1");
    ack.ack.accepted = tc.accepted;
    // The payload is left out when empty, which separates the two "steer" rows: with its input at
    // hand, a rejected steer is sent again as submit_turn; without it, the rejection is shown.
    if (!tc.payload.empty()) ack.payload = base::RawJson::Unchecked(tc.payload);
    if (tc.send_error) ack.err = base::Error::New(*tc.send_error);
    auto msgs = testing::Run(f.m->Update(ack));
    auto types = f.commands.Types();
    if (tc.want_resent.empty()) {
      EXPECT_TRUE(types.empty()) << tc.command;
    } else {
      ASSERT_EQ(types.size(), 1u);
      EXPECT_EQ(types[0], tc.want_resent);
      // The text typed for the steer must reach the new turn unchanged, so the payload is compared
      // byte for byte.
      EXPECT_EQ(f.commands.sent[0].payload.Bytes(), tc.payload);
    }
    // A steer that is sent again still counts as refused here: it clears the pending exit and the
    // active status even though no error line is shown.
    bool refused = !tc.accepted || tc.send_error;
    EXPECT_EQ(f.m->pending_exit, !refused) << tc.command;
    EXPECT_EQ(f.m->status.active, !refused) << tc.command;
    if (tc.want_error.empty()) {
      EXPECT_TRUE(f.m->timeline.blocks.empty()) << tc.command;
    } else {
      ASSERT_FALSE(f.m->timeline.blocks.empty()) << tc.command;
      EXPECT_EQ(f.m->timeline.blocks.back().content, tc.want_error);
    }
  }
}

TEST(EventStreamTest, RefusedCompactionRetiresItsCard) {
  ModelFixture f;
  TimelineBlock card;
  card.type = std::string(block::kCompaction);
  card.running = true;
  // The card stands in for the one shown while a compaction runs. If a refused command left it
  // behind, it would go on claiming that work was under way.
  f.m->timeline.AppendBlock(card);
  CommandAckMsg ack;
  ack.command = st::CommandType("compact_context");
  ack.err = base::Error::New("runtime is down");
  (void)f.m->Update(ack);
  // Looks for the block type instead of an empty timeline, since the refusal may leave a line of
  // its own there.
  for (const auto& b : f.m->timeline.blocks) EXPECT_NE(b.type, block::kCompaction);
}

TEST(EventStreamTest, SendCommandWithoutServiceOrSession) {
  ModelFixture f;
  f.m->commands = nullptr;
  // A command that cannot be sent still answers with a CommandAckMsg carrying an error, so the
  // failure takes the same path as one reported by the service.
  auto msgs = testing::Run(f.m->SendCommand(st::CommandType("abort")));
  EXPECT_EQ(Of<CommandAckMsg>(msgs).at(0).err->Message(), "command service is unavailable");
  ModelFixture g;
  // An empty projection has no session id, and the command stops there. It also has no usage,
  // which is what the first ContextSummary check below depends on.
  g.m->SetProjection(st::RuntimeProjection{});
  msgs = testing::Run(g.m->SendCommand(st::CommandType("abort")));
  EXPECT_EQ(Of<CommandAckMsg>(msgs).at(0).err->Message(), "session is unavailable");
  EXPECT_EQ(g.m->ContextSummary(), "Context usage is not available yet");
  // The usage is optional, so it must be given a value before its fields are set. The cache count
  // is left alone and still appears in the summary, as 0.
  g.m->projection.usage = st::Usage{};
  g.m->projection.usage->input_tokens = 1200;
  g.m->projection.usage->output_tokens = 80;
  EXPECT_EQ(g.m->ContextSummary(), "Context usage: input 1200 · output 80 · cache read 0");
}

TEST(EventStreamTest, ApprovalAnswerDefaultsToOnce) {
  ModelFixture f;
  // With no approval open, the answer must send nothing and leave an error line; a command here
  // would carry no request to answer.
  testing::Run(f.m->ResolveApprovalWith("allow", "", {}));
  EXPECT_TRUE(f.commands.sent.empty());
  EXPECT_EQ(f.m->timeline.blocks.back().content, "approval request is unavailable");
  f.m->modal = "approval";
  f.m->approval.emplace();
  f.m->approval->id = st::ApprovalID("approval-x");
  f.m->approval->tool_call_id = "call-1";
  // The empty second argument is the scope, which goes out as "once": an answer with no stated
  // scope covers this request and does not grant more.
  testing::Run(f.m->ResolveApprovalWith("allow", "", {}));
  ASSERT_EQ(f.commands.sent.size(), 1u);
  auto j = nlohmann::json::parse(f.commands.sent[0].payload.Bytes());
  EXPECT_EQ(j["approval_id"], "approval-x");
  EXPECT_EQ(j["tool_call_id"], "call-1");
  EXPECT_EQ(j["decision"], "allow");
  EXPECT_EQ(j["scope"], "once");
  // Answering also closes the approval dialog.
  EXPECT_EQ(f.m->modal, "none");
}

TEST(EventStreamTest, SessionSwitchPublishesTheNewIdAndDropsTheOldStream) {
  ModelFixture f;
  bool cancelled = false;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto reg = ctx.OnCancel([&] { cancelled = true; });
  f.m->cancel_events = cancel;
  // The cancel function is paired with this flag, so a test that plants its own stream has to set
  // both.
  f.m->has_cancel_events = true;
  st::RuntimeProjection p;
  p.session_id = st::SessionID("ses_b");
  f.Feed(SessionChangedMsg{p, std::nullopt});
  // The old stream's context must be ended by the switch itself; otherwise its events would keep
  // coming for a session no longer shown.
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(f.m->shared_session->Load(), st::SessionID("ses_b"));
  // A subscription that arrives for the old session is ended at once.
  auto [old_ctx, old_cancel] = base::WithCancel(base::Context::Background());
  f.Feed(EventSubscriptionMsg{kSession, nullptr, old_cancel, std::nullopt});
  EXPECT_TRUE(old_ctx.Done());
}

// A projection loaded after the turn's first events were stored, but before the feed delivered
// them, leaves the feed's events to the timeline: the user's message is not lost.
TEST(EventStreamTest, ProjectionAheadOfTheFeedDropsNoEvent) {
  ModelFixture f;
  st::RuntimeProjection p = f.m->projection;
  // Claims that events 1 and 2 are stored although neither has been fed. If the model took this
  // number as its own cursor, it would skip both events below as already seen.
  p.last_durable_seq = 2;
  (void)f.m->Update(ProjectionMsg{p, std::nullopt});
  st::Message msg;
  msg.role = st::Role("user");
  msg.content.push_back(st::NewTextContent("say hello"));
  auto user = Durable("user_message_committed", 1);
  user.payload = base::RawJson::FromJson(nlohmann::json(msg));
  (void)f.m->Update(DurableEventMsg{user});
  (void)f.m->Update(DurableEventMsg{Durable("turn_started", 2)});
  ASSERT_FALSE(f.m->timeline.blocks.empty());
  EXPECT_EQ(f.m->timeline.blocks.front().content, "say hello");
  // The cursor stands at 2 because event 2 was applied, and the older projection that follows,
  // numbered 1, must not pull it back.
  EXPECT_EQ(f.m->last_event_seq, 2u);
  // An older projection never lowers the cursor.
  p.last_durable_seq = 1;
  (void)f.m->Update(ProjectionMsg{p, std::nullopt});
  EXPECT_EQ(f.m->last_event_seq, 2u);
}

// A projection read before events the screen already applied (the reload a new branch asks
// for, answered after the turn started) is read again, not adopted: a turn it shows idle would
// be left by a quit without being paused. A source that does not number its reads is
// taken as it is.
TEST(EventStreamTest, ProjectionBehindTheFeedIsReadAgain) {
  ModelFixture f;
  (void)f.m->Update(DurableEventMsg{Durable("branch_created", 1)});
  (void)f.m->Update(DurableEventMsg{Durable("turn_started", 2)});
  ASSERT_TRUE(f.m->TurnRunning());
  st::RuntimeProjection stale = f.m->projection;
  stale.turn_status = st::TurnStatus("");
  // Event 2 is already applied, so a projection numbered 1 is behind the screen. Its empty turn
  // status would make the running turn look idle.
  stale.last_durable_seq = 1;
  const size_t asked = f.queries.asked.size();
  auto msgs = testing::Run(f.m->Update(ProjectionMsg{stale, std::nullopt}));
  EXPECT_TRUE(f.m->TurnRunning());
  // Exactly one new read is asked for, and its answer comes back as a ProjectionMsg. The stale
  // projection itself changes nothing.
  EXPECT_EQ(f.queries.asked.size(), asked + 1);
  EXPECT_EQ(Of<ProjectionMsg>(msgs).size(), 1u);
  (void)testing::Run(f.m->QuitSession());
  // Shows why the stale status had to be kept out: quitting sends "pause" just because the model
  // still knows that the turn is running.
  EXPECT_EQ(f.commands.Types(), std::vector<std::string>{"pause"});

  // Zero means the source gives no number. There is nothing to compare with the cursor, so the
  // projection is adopted and its idle status takes effect.
  stale.last_durable_seq = 0;
  (void)f.m->Update(ProjectionMsg{stale, std::nullopt});
  EXPECT_FALSE(f.m->TurnRunning());
}

TEST(EventStreamTest, SessionSwitchAndHistoryLoad) {
  ModelFixture f;
  // No session service is set yet, so the command answers with an error message instead of a new
  // session.
  auto unavailable = Of<SessionChangedMsg>(testing::Run(f.m->NewSession()));
  ASSERT_EQ(unavailable.size(), 1u);
  EXPECT_EQ(unavailable[0].err->Message(), "session service is unavailable");

  // One object implements the three interfaces but is handed over through settings alone; opening
  // a session and reading its events work from that one pointer.
  struct Sessions : public SettingsService, public SessionService, public SessionHistoryService {
    base::Result<SettingsSnapshot> Snapshot(const base::Context&) override {
      return SettingsSnapshot{};
    }
    base::Result<st::RuntimeProjection> NewSession(const base::Context&) override {
      st::RuntimeProjection p;
      p.session_id = st::SessionID("ses_new");
      return p;
    }
    base::Result<st::RuntimeProjection> OpenSession(const base::Context&,
                                                    const st::SessionID& id) override {
      st::RuntimeProjection p;
      p.session_id = id;
      return p;
    }
    base::Result<std::vector<st::EventEnvelope>> SessionEvents(const base::Context&,
                                                               const st::SessionID& id) override {
      // The spaces around the prompt are deliberate: the composer's history must receive it
      // trimmed, as "earlier prompt".
      return std::vector<st::EventEnvelope>{testing::UserMessageEvent(id, "  earlier prompt  ")};
    }
  } sessions;
  f.m->settings = &sessions;
  // Gives the old session a timeline line and unsent text, so the switch has something to clear
  // and a draft to save.
  f.m->AppendSystem("old session line");
  f.Type("half typed");
  auto changed =
      Of<SessionChangedMsg>(testing::Run(f.m->OpenSelectedSession(st::SessionID("ses_b"))));
  ASSERT_EQ(changed.size(), 1u);
  // The draft is saved under the session being left, and this happens while the switch is asked
  // for, before its result is applied.
  EXPECT_EQ(f.drafts.saved.back(), std::make_pair(std::string("ses_a"), std::string("half typed")));
  // Applying the switch clears the screen at once; the history arrives later as a message of its
  // own, which leaves a gap in which the user can act.
  auto loads = testing::Run(f.m->Update(changed[0]));
  EXPECT_EQ(f.m->projection.session_id, st::SessionID("ses_b"));
  EXPECT_TRUE(f.m->timeline.blocks.empty());
  EXPECT_EQ(f.m->composer.input, "");
  auto history = Of<SessionHistoryMsg>(loads);
  ASSERT_EQ(history.size(), 1u);
  // What the user caused while the session loaded stays, after the session's own blocks.
  f.m->SetError(base::Error::New("typed while loading"));
  (void)f.m->Update(history[0]);
  EXPECT_EQ(f.m->composer.history, std::vector<std::string>{"earlier prompt"});
  EXPECT_EQ(f.m->last_event_seq, 1u);
  // Two blocks remain: the prompt from the history, then the error raised while it was loading.
  // The old session's line is gone.
  ASSERT_EQ(f.m->timeline.blocks.size(), 2u);
  EXPECT_EQ(f.m->timeline.blocks[0].type, "user");
  EXPECT_EQ(f.m->timeline.blocks[1].content.str(), "typed while loading");
  // A read asked for after it replaces it.
  auto again = f.m->LoadSessionHistory(st::SessionID("ses_b"))();
  (void)f.m->Update(again);
  // This read began after the error was shown, so it replaces the whole timeline and the error
  // line goes with it.
  ASSERT_EQ(f.m->timeline.blocks.size(), 1u);
  EXPECT_EQ(f.m->timeline.blocks[0].type, "user");
  // A history of a session no longer shown is dropped.
  history[0].session_id = st::SessionID("ses_gone");
  size_t blocks = f.m->timeline.blocks.size();
  (void)f.m->Update(history[0]);
  EXPECT_EQ(f.m->timeline.blocks.size(), blocks);
}

TEST(ShutdownTest, PausesARunningTurnOnceAndWaitsForPaused) {
  testing::FakeQueries queries;
  testing::FakeCommands commands;
  queries.projection.turn_status = st::kTurnRunning;
  queries.projection.turn_id = st::TurnID("turn-1");
  // The fake answers the pause from another thread after 30 ms, so PauseRunningTurn has to look at
  // the status again after sending. That is also why it gets the real clock: a manual one would
  // not move during the wait.
  commands.on_execute = [&](const st::CommandEnvelope&) {
    std::thread([&] {
      std::this_thread::sleep_for(30ms);
      queries.SetStatus(st::kTurnPaused);
    }).detach();
  };
  PauseRunningTurn(&queries, &commands, kSession, base::RealClock());
  // One command in spite of the delay: waiting for the paused status must not send the pause
  // again.
  ASSERT_EQ(commands.sent.size(), 1u);
  EXPECT_EQ(commands.sent[0].type.String(), "pause");
  EXPECT_TRUE(commands.sent[0].id.String().starts_with("cmd-shutdown-"));
  EXPECT_EQ(commands.sent[0].turn_id, st::TurnID("turn-1"));
  EXPECT_EQ(commands.sent[0].session_id, kSession);

  // A second recorder keeps the pause already sent out of the count. The turn is completed by now,
  // so nothing is to be sent.
  testing::FakeCommands idle_commands;
  queries.SetStatus(st::kTurnCompleted);
  PauseRunningTurn(&queries, &idle_commands, kSession, base::RealClock());
  EXPECT_TRUE(idle_commands.sent.empty());
}

TEST(InputFilterTest, WheelStepsAreSummedAndMotionIsGated) {
  base::ManualClock clock(base::TimePoint{std::chrono::seconds(100)});
  InputFilter filter(&clock);
  auto wheel = [&](tu::MouseButton b) {
    tu::MouseMsg m;
    m.button = b;
    return filter.Filter(m);
  };
  auto arms = [](const Msg& m) { return std::any_cast<WheelFlushArmMsg>(&m) != nullptr; };
  // The first step goes out at once and opens the interval. Down counts as +1 and up as -1.
  auto first = wheel(tu::MouseButton::kWheelDown);
  EXPECT_EQ(std::any_cast<CoalescedWheelMsg>(first).lines, 1);
  clock.Advance(5ms);
  // The first held step asks the loop for a flush tick; later ones wait with it.
  EXPECT_TRUE(arms(wheel(tu::MouseButton::kWheelUp)));
  clock.Advance(5ms);
  EXPECT_FALSE(wheel(tu::MouseButton::kWheelUp).has_value());
  clock.Advance(10ms);
  auto batch = wheel(tu::MouseButton::kWheelUp);
  // The three up steps at 5, 10 and 20 ms come out together as -3; the first two were held because
  // they came too soon after the last output.
  EXPECT_EQ(std::any_cast<CoalescedWheelMsg>(batch).lines, -3);
  clock.Advance(20ms);
  // A sideways step yields nothing and does not use up the interval: the up step right after it,
  // at the same time, still goes out at once.
  EXPECT_FALSE(wheel(tu::MouseButton::kWheelLeft).has_value());
  EXPECT_EQ(std::any_cast<CoalescedWheelMsg>(wheel(tu::MouseButton::kWheelUp)).lines, -1);
  clock.Advance(5ms);
  EXPECT_FALSE(filter.Filter(WheelFlushMsg{}).has_value()) << "a stale flush lets out nothing";
  // Steps held when the wheel stops come out with the flush, not with the next notch.
  EXPECT_TRUE(arms(wheel(tu::MouseButton::kWheelDown)));
  EXPECT_FALSE(wheel(tu::MouseButton::kWheelDown).has_value());
  clock.Advance(16ms);
  // The two held steps come out as +2, 21 ms after the last output, and the flush empties the sum,
  // so a second flush has nothing to give.
  EXPECT_EQ(std::any_cast<CoalescedWheelMsg>(filter.Filter(WheelFlushMsg{})).lines, 2);
  EXPECT_FALSE(filter.Filter(WheelFlushMsg{}).has_value());
  clock.Advance(20ms);
  EXPECT_EQ(std::any_cast<CoalescedWheelMsg>(wheel(tu::MouseButton::kWheelUp)).lines, -1);
  clock.Advance(1ms);
  wheel(tu::MouseButton::kWheelDown);
  wheel(tu::MouseButton::kWheelUp);
  EXPECT_FALSE(filter.Filter(WheelFlushMsg{}).has_value()) << "steps summing to 0: nothing";

  tu::MouseMsg motion;
  motion.action = tu::MouseAction::kMotion;
  // Motion has a gate of its own, measured from the last motion let through: at 0 ms it passes, at
  // 10 ms it is dropped, at 20 ms it passes again. The key message at the end is not held back by
  // it.
  EXPECT_TRUE(filter.Filter(motion).has_value());
  clock.Advance(10ms);
  EXPECT_FALSE(filter.Filter(motion).has_value());
  clock.Advance(10ms);
  EXPECT_TRUE(filter.Filter(motion).has_value());
  EXPECT_TRUE(filter.Filter(tu::KeyMsg{}).has_value());
}

}  // namespace
}  // namespace oru::ui::tui
