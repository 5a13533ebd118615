// Commands to the agent and to the session services (each captures what it needs now and
// answers with one message off the loop), their acknowledgements and session switches.
#include <utility>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "foundation/standard/approval.h"
#include "ui/tui/model.h"

namespace oru::ui::tui {

namespace {

base::Error Unavailable(std::string_view service) {
  return base::Errorf("{} is unavailable", service);
}

}  // namespace

// Copies the session, the turn and the services while still on the loop, then builds and executes
// the envelope when the command runs. A command made before a session switch therefore still goes
// to the session it was made for. Failures come back in the message and are shown by HandleAck.
Cmd UIModel::SendCommand(const st::CommandType& type, base::RawJson payload) {
  st::SessionID session = projection.session_id;
  st::TurnID turn = projection.turn_id;
  st::CommandService* service = commands;
  base::Context c = ctx;
  base::Clock* clk = clock;
  // Use just the locals in here: naming a member would make [=] capture this and read the model
  // off the loop.
  return [=]() -> Msg {
    CommandAckMsg m;
    if (!service) {
      m.err = Unavailable("command service");
      return m;
    }
    if (session.String().empty()) {
      m.err = Unavailable("session");
      return m;
    }
    st::CommandEnvelope env;
    env.id = st::CommandID(fmt::format("cmd-{}", NextIDStamp(clk ? clk->Now() : base::Now())));
    env.session_id = session;
    env.turn_id = turn;
    env.type = type;
    env.payload = payload;
    // The answer carries the command and its payload back because HandleAck needs both, to resend
    // a rejected steer and to store an accepted model switch.
    m.command = type;
    m.payload = payload;
    auto ack = service->Execute(c, env);
    if (ack) {
      m.ack = *ack;
    } else {
      m.err = ack.error();
    }
    return m;
  };
}

// Turns the user's choice into an "approve" command, whether the decision allows or denies.
// Without a pending request that has an id it reports an error and sends nothing.
Cmd UIModel::ResolveApprovalWith(const std::string& decision, const std::string& scope,
                                 std::vector<st::AskAnswer> answers) {
  if (!approval || approval->id.String().empty()) {
    SetError(base::Error::New("approval request is unavailable"));
    return nullptr;
  }
  const auto& req = *approval;
  // The dialog closes before the command has run, so a failed or rejected answer shows up later as
  // an error from HandleAck and doesn't reopen the dialog here.
  modal = kModalNone;
  focus = kFocusComposer;
  st::ApprovalResponse resp;
  resp.approval_id = req.id;
  resp.tool_call_id = req.tool_call_id;
  // Copied unchanged from the request, which ties the answer to the exact arguments the user was
  // shown.
  resp.arguments_hash = req.arguments_hash;
  resp.decision = st::ApprovalDecision(decision);
  resp.scope = st::ApprovalScope(scope.empty() ? "once" : scope);
  resp.answers = std::move(answers);
  resp.resolved_at = base::Now();
  nlohmann::json j = resp;
  return SendCommand(st::CommandType("approve"), base::RawJson::FromJson(j));
}

std::string UIModel::ContextSummary() const {
  if (!projection.usage) return "Context usage is not available yet";
  const auto& u = *projection.usage;
  return fmt::format("Context usage: input {} · output {} · cache read {}", u.input_tokens,
                     u.output_tokens, u.cache_read);
}

// Opens the event feed of one session under its own child context, so that it can be cancelled
// without ending the model's context.
Cmd UIModel::SubscribeSessionEvents(const st::SessionID& id) {
  if (!events || id.String().empty()) return nullptr;
  auto [child, cancel] = base::WithCancel(ctx);
  st::EventSubscriber* sub = events;
  return [sub, id, child = child, cancel = cancel]() -> Msg {
    EventSubscriptionMsg m;
    m.session_id = id;
    auto ch = sub->Subscribe(child, id, 0);
    if (!ch) {
      // On failure the message carries no cancel function, so the child context has to be ended
      // here. On success that duty passes to whoever receives the message.
      cancel();
      m.err = ch.error();
      return m;
    }
    m.events = *ch;
    m.cancel = cancel;
    return m;
  };
}

// Blocks for one event, then takes whatever else is already waiting, up to kPumpBatch, without
// blocking again. A burst thus reaches the loop as one message instead of many. Each command
// answers once, so the wait must be issued again for further events.
Cmd UIModel::WaitSessionEvent(EventQueue queue, const st::SessionID& id) const {
  if (!queue) return nullptr;
  return [queue, id]() -> Msg {
    auto first = queue->Receive();
    // Nothing received means the feed has ended: the message has an empty event and its last field
    // set to true.
    if (!first) return SessionEventMsg{id, {}, true};
    std::vector<st::EventEnvelope> batch;
    batch.push_back(std::move(*first));
    while (batch.size() < kPumpBatch) {
      auto next = queue->TryReceive();
      if (!next) {
        // Events taken before the queue closed are still delivered, together with the end mark,
        // even when there is just one.
        if (queue->Closed()) return SessionBatchEventMsg{id, std::move(batch), true};
        break;
      }
      batch.push_back(std::move(*next));
    }
    if (batch.size() == 1) return SessionEventMsg{id, std::move(batch.front()), false};
    return SessionBatchEventMsg{id, std::move(batch), false};
  };
}

Cmd UIModel::LoadProjection() const {
  st::QueryService* q = queries;
  st::SessionID id = projection.session_id;
  base::Context c = ctx;
  return [q, id, c]() -> Msg {
    ProjectionMsg m;
    if (!q) {
      m.err = Unavailable("query service");
      return m;
    }
    auto p = q->Projection(c, id);
    if (p) {
      m.projection = std::move(*p);
    } else {
      m.err = p.error();
    }
    return m;
  };
}

// Without a settings service there is no command at all, while LoadProjection answers a missing
// service with an error.
Cmd UIModel::LoadSettings() const {
  SettingsService* s = settings;
  if (!s) return nullptr;
  base::Context c = ctx;
  return [s, c]() -> Msg {
    SettingsMsg m;
    auto snap = s->Snapshot(c);
    if (snap) {
      m.settings = std::move(*snap);
    } else {
      m.err = snap.error();
    }
    return m;
  };
}

// Reads a session's stored events for HandleHistory to replay. The local block counter is noted
// now, so that blocks added while the read runs can be told from those shown before it.
Cmd UIModel::LoadSessionHistory(const st::SessionID& id) const {
  auto* history = dynamic_cast<SessionHistoryService*>(settings);
  base::Context c = ctx;
  return [history, id, c, local_from = local_blocks]() -> Msg {
    SessionHistoryMsg m;
    m.session_id = id;
    m.local_from = local_from;
    // A service without history support gives an empty answer and no error, so HandleHistory still
    // runs and shows any pending notice.
    if (!history) return m;
    auto evs = history->SessionEvents(c, id);
    if (evs) {
      m.events = std::move(*evs);
    } else {
      m.err = evs.error();
    }
    return m;
  };
}

Cmd UIModel::LoadDraft(const st::SessionID& id) const {
  DraftStore* store = drafts;
  if (!store || id.String().empty()) return nullptr;
  base::Context c = ctx;
  // The prompt count is taken when the read is asked for; if it has moved by the time the answer
  // arrives, the draft is dropped.
  return [store, id, c, sent = prompts_sent]() -> Msg {
    DraftLoadedMsg m;
    m.session_id = id;
    m.sent = sent;
    auto d = store->LoadDraft(c, id);
    if (d) {
      m.draft = std::move(*d);
    } else {
      m.err = d.error();
    }
    return m;
  };
}

Cmd UIModel::ApplySettings(SettingsPatch patch) const {
  auto* mut = dynamic_cast<SettingsMutationService*>(settings);
  base::Context c = ctx;
  // A typed key lives in one place and is wiped once the service has it.
  auto held = std::make_shared<SettingsPatch>(std::move(patch));
  return [mut, c, held]() -> Msg {
    // Wipes on each way out, the missing service included. The patch is shared by copies of the
    // command, so this command is good for one run.
    struct Wipe {
      SettingsPatch& p;
      ~Wipe() {
        if (p.search_key) WipeString(p.search_key->key);
        if (p.zizuveve_api_key) WipeString(*p.zizuveve_api_key);
      }
    } wipe{*held};
    SettingsMsg m;
    // Marks the answer as the result of a change; LoadSettings leaves the field alone.
    m.applied = true;
    if (!mut) {
      m.err = Unavailable("settings mutation service");
      return m;
    }
    auto snap = mut->ApplySettings(c, *held);
    if (snap) {
      m.settings = std::move(*snap);
    } else {
      m.err = snap.error();
    }
    return m;
  };
}

Cmd UIModel::NewSession() {
  // Must run while the projection still names the old session: the switch replaces the projection
  // and empties the composer, and unsaved text would be lost. OpenSelectedSession flushes first
  // for the same reason.
  FlushDraft();
  auto* svc = dynamic_cast<SessionService*>(settings);
  base::Context c = ctx;
  return [svc, c]() -> Msg {
    SessionChangedMsg m;
    if (!svc) {
      m.err = Unavailable("session service");
      return m;
    }
    auto p = svc->NewSession(c);
    if (p) {
      m.projection = std::move(*p);
    } else {
      m.err = p.error();
    }
    return m;
  };
}

Cmd UIModel::OpenSelectedSession(const st::SessionID& id) {
  FlushDraft();
  auto* svc = dynamic_cast<SessionService*>(settings);
  base::Context c = ctx;
  return [svc, c, id]() -> Msg {
    SessionChangedMsg m;
    if (!svc) {
      m.err = Unavailable("session service");
      // The error comes back as a SessionChangedMsg, and HandleSessionChanged then keeps the
      // current session untouched.
      return m;
    }
    auto p = svc->OpenSession(c, id);
    if (p) {
      m.projection = std::move(*p);
    } else {
      m.err = p.error();
    }
    return m;
  };
}

// Fetches the queue from the service once and keeps it, then waits for a single notice. The
// handler of NoticeMsg calls this again for the next one.
Cmd UIModel::SubscribeNotices() {
  if (!notices) {
    if (auto* src = dynamic_cast<NoticeSource*>(settings)) notices = src->Notifications();
  }
  if (!notices) return nullptr;
  auto q = notices;
  return [q, ctx = ctx]() -> Msg {
    auto text = q->Receive(ctx);
    // An empty message ends the chain, because no NoticeMsg arrives to renew the wait.
    if (!text) return {};
    return NoticeMsg{std::move(*text)};
  };
}

// Works as SubscribeNotices does, for the name of the workspace's branch.
Cmd UIModel::SubscribeBranch() {
  if (!branches) {
    if (auto* src = dynamic_cast<WorkspaceBranchSource*>(settings)) branches = src->BranchUpdates();
  }
  if (!branches) return nullptr;
  auto q = branches;
  return [q, ctx = ctx]() -> Msg {
    auto name = q->Receive(ctx);
    if (!name) return {};
    return BranchMsg{std::move(*name)};
  };
}

void UIModel::FlushPendingNotice() {
  if (pending_notice.empty()) return;
  // Empties the field before the text is appended, so the same notice can't be shown twice.
  AppendSystem(std::exchange(pending_notice, {}));
}

ComposerDraft UIModel::CurrentDraftSnapshot() const {
  ComposerDraft d;
  d.input = composer.input;
  d.cursor = composer.cursor_pos;
  d.pastes = composer.pastes;
  d.paste_counter = composer.paste_counter;
  return d;
}

// Saves on the spot instead of through a command, so the text is stored before a session switch
// goes on. Clearing draft_dirty also makes a save timer that is still running end without a second
// save.
void UIModel::FlushDraft() {
  if (!drafts || projection.session_id.String().empty() || !draft_dirty) return;
  draft_dirty = false;
  // A failed save keeps the composer as it is; nothing to show at this point.
  (void)drafts->SaveDraft(base::Context::Background(), projection.session_id,
                          CurrentDraftSnapshot());
}

// Arms one timer at a time and doesn't restart it on further typing, so long typing is still saved
// at intervals. The text is read when the timer fires, so the save includes what was typed during
// the wait.
Cmd UIModel::EnsureDraftSave() {
  if (!drafts || projection.session_id.String().empty() || !draft_dirty || draft_save_armed) {
    return nullptr;
  }
  draft_save_armed = true;
  uint64_t seq = ++draft_seq;
  return platform::termui::Tick(kDraftSaveDelay,
                                [seq](base::TimePoint) { return Msg(DraftSaveMsg{seq}); });
}

Cmd UIModel::SaveDraftCommand() {
  DraftStore* store = drafts;
  st::SessionID id = projection.session_id;
  if (!store || id.String().empty()) return nullptr;
  // The text and the session id are captured together on the loop, so a later switch can't store
  // this text under another session.
  return [store, id, d = CurrentDraftSnapshot()]() -> Msg {
    // Saves outlive a cancelled run; a failure leaves the last saved draft.
    (void)store->SaveDraft(base::Context::Background(), id, d);
    return {};
  };
}

Cmd UIModel::ClearDraftCommand() const {
  DraftStore* store = drafts;
  st::SessionID id = projection.session_id;
  if (!store || id.String().empty()) return nullptr;
  return [store, id]() -> Msg {
    // The clear outlives a cancelled run; its failure only leaves an old draft behind.
    (void)store->ClearDraft(base::Context::Background(), id);
    return {};
  };
}

// Sorts the answer into a failed send, an accepted command and a rejected one. Failure and
// rejection both stop the run display and drop a pending exit; acceptance leaves them alone, since
// the turn's own events follow.
Cmd UIModel::HandleAck(const CommandAckMsg& m) {
  // Done before the branches, so the card of a rejected compaction goes away whichever of them
  // returns.
  if (m.command.String() == "compact_context" && !m.ack.accepted) RetireCompactionCard(timeline);
  auto stop_run = [&] {
    pending_exit = false;
    status.active = false;
    status.ClearRetry();
  };
  if (m.err) {
    stop_run();
    SetError(*m.err);
    SyncModals();
    return nullptr;
  }
  if (m.ack.accepted) {
    // An accepted switch is also saved as the default model. A payload that can't be decoded, or
    // that names no model, skips the save and ends like other accepted commands.
    if (m.command.String() == "switch_model" && !m.payload.Empty()) {
      auto ref = st::DecodeSwitchModelPayload(m.payload);
      if (ref && !ref->model_id.String().empty()) {
        SettingsPatch patch;
        patch.default_model = *ref;
        return ApplySettings(std::move(patch));
      }
    }
    SyncModals();
    return nullptr;
  }
  stop_run();
  // A rejected steer is sent again as a new turn with the same payload, and no error is shown. It
  // can't loop: if that is rejected too, the command is "submit_turn" and the error below appears.
  if (m.command.String() == "steer" && !m.payload.Empty()) {
    return SendCommand(st::CommandType("submit_turn"), m.payload);
  }
  if (m.ack.error) {
    SetError(m.ack.error->ToError());
  } else {
    SetError(base::Errorf("command {} was rejected", m.ack.command_id.String()));
  }
  SyncModals();
  return nullptr;
}

// Replaces the session on screen: ends the old feed, resets what belonged to the old session, then
// starts the loads for the new one. On an error nothing has been touched yet, so the old session
// goes on.
Cmd UIModel::HandleSessionChanged(const SessionChangedMsg& m) {
  if (m.err) {
    SetError(*m.err);
    return nullptr;
  }
  if (has_cancel_events) cancel_events();
  has_cancel_events = false;
  event_channel.reset();
  event_session = {};
  SetProjection(m.projection);
  // A position left from the old session, say 90, would make a projection of the new one read at 5
  // look outdated and be read again and again.
  last_event_seq = 0;
  timeline.Clear();
  screen.scroll = ScreenScroll{};
  screen.scroll.follow = true;
  screen.scroll.initialized = true;
  // The click counter only grows, so a delayed click armed before the switch stays stale.
  screen.transcript = TranscriptInteraction{.click_id = screen.transcript.click_id};
  turn_outcome_done = false;
  // Brings the remembered status level with the new session, so Update sees no change and a
  // session whose turn completed long ago isn't marked as just finished.
  last_turn_status = projection.turn_status;
  composer.history.clear();
  composer.history_idx = 0;
  menu.Close();
  // The composer also has to be empty for the draft requested below to be accepted.
  ComposerChanged("");
  status.active = false;
  status.ClearRetry();
  const auto& id = projection.session_id;
  std::vector<Cmd> cmds;
  if (!id.String().empty()) cmds.push_back(LoadSessionHistory(id));
  // This and the subscription check for an empty id themselves and then add a null command to the
  // batch.
  cmds.push_back(LoadDraft(id));
  cmds.push_back(SubscribeSessionEvents(id));
  cmds.push_back(LoadSettings());
  cmds.push_back(ResetSubagents());
  return BatchCmds(std::move(cmds));
}

// Rebuilds the timeline by replaying the stored events, then puts back what was shown locally in
// the meantime. An answer for a session already left is ignored, and a failed read keeps the
// timeline as it is.
Cmd UIModel::HandleHistory(const SessionHistoryMsg& m) {
  if (m.session_id != projection.session_id) return nullptr;
  if (m.err) {
    SetError(*m.err);
    FlushPendingNotice();
    return nullptr;
  }
  // What was shown here since the read was asked for (a command typed while the session
  // loaded) is not in the events: it stays, after them.
  std::vector<TimelineBlock> shown_since;
  for (const auto& b : std::as_const(timeline.blocks)) {
    // With local_from at 4, blocks numbered 5 and 6 are kept and block 3 is not. They are copied
    // out because the timeline is cleared next.
    if (b.local_seq > m.local_from) shown_since.push_back(b);
  }
  timeline.Clear();
  screen.scroll.follow = true;
  screen.scroll.initialized = true;
  // The replay starts at the first event, so the position must go back to zero with the cleared
  // timeline.
  last_event_seq = 0;
  std::vector<Cmd> cmds;
  for (const auto& ev : m.events) cmds.push_back(ApplyEvent(ev));
  for (auto& b : shown_since) timeline.AppendBlock(std::move(b));
  // Comes after the replay, as a notice appended earlier would be lost when the timeline is
  // cleared.
  FlushPendingNotice();
  SeedPromptHistory();
  screen.transcript = TranscriptInteraction{.click_id = screen.transcript.click_id};
  turn_outcome_done = false;
  // The replay may have moved the status; matching it here keeps Update from taking an old
  // completion for a new one.
  last_turn_status = projection.turn_status;
  // A turn left marked running by a process that is gone must not spin here forever.
  auto* live = dynamic_cast<TurnLiveness*>(settings);
  // A service that can't tell counts as running, so blocks are settled only when it clearly says
  // that no turn runs.
  bool running = !live || live->TurnRunning(projection.session_id);
  if (!running) {
    status.active = false;
    status.ClearRetry();
    SettleAllBlocks(timeline);
    if (projection.turn_status == st::kTurnRunning) {
      AppendSystem("⚠ Turn still marked running, but not in this window — another oru process may own it.");
    }
  }
  return BatchCmds(std::move(cmds));
}

// Does nothing when the service can't name sessions or no session is open.
Cmd UIModel::AutoNameSession() {
  auto* namer = dynamic_cast<SessionAutoNamer*>(settings);
  if (!namer || projection.session_id.String().empty()) return nullptr;
  base::Context c = ctx;
  st::SessionID id = projection.session_id;
  return [namer, c, id]() -> Msg {
    // The new name arrives as the session's own event; a failure leaves the old one.
    (void)namer->AutoNameSession(c, id);
    return {};
  };
}

}  // namespace oru::ui::tui
