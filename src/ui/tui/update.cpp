// The update entry: the checks that run before any message's own handling, the dispatch, and
// the terminal's own messages (size, focus, resume, background colour, pastes, timers).
#include <algorithm>
#include <utility>

#include "base/utf8.h"
#include "ui/tui/deliverables.h"
#include "ui/tui/menu_browser.h"
#include "ui/tui/model.h"
#include "ui/tui/schedule_menu.h"
#include "ui/tui/tool_media.h"

namespace oru::ui::tui {

namespace tu = platform::termui;

namespace {

// Weighs the channels by how bright the eye finds them, with green counting most: pure green at
// 200 gives 0.56 and is light, pure red at 200 gives 0.17 and is dark. For greys the line falls
// between 127 (dark) and 128 (light).
bool IsDark(tu::Rgb c) {
  double l = (0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b) / 255.0;
  return l < 0.5;
}

// The screen's mouse messages and the input filter's wheel batches.
bool IsMouseInput(const Msg& msg) {
  return IsMouseMessage(msg) || std::any_cast<CoalescedWheelMsg>(&msg) != nullptr;
}

}  // namespace

// Wraps UpdateInner with the work every message needs. The image key is taken before the message
// is handled and compared afterwards, which tells whether the message changed how blocks are
// drawn.
Cmd UIModel::Update(const Msg& msg) {
  // Has to come before the handling: drawn_since_update_ still speaks of the previous update here,
  // and it is reset below.
  ReleaseWrittenImages();
  const uint64_t image_key = ImageRenderKey();
  Cmd cmd = UpdateInner(msg);
  // The outcome flag is set on a change of status, not on each message, so once a focus message
  // clears it, it stays clear until the status moves again.
  if (projection.turn_status != last_turn_status) {
    last_turn_status = projection.turn_status;
    turn_outcome_done = projection.turn_status == st::kTurnCompleted;
  }
  drawn_since_update_ = false;
  // These run after the handler, so a draft that this message made dirty gets its save timer in
  // the same pass.
  return BatchCmds({cmd, screen.EnsureFrameGC(), EnsureDraftSave(), ReloadImagesIfRedrawn(image_key)});
}

Cmd UIModel::UpdateInner(const Msg& msg) {
  scroll_only = false;
  // Raises msg_seq on whichever return is taken. The flag is read at exit, so a branch can still
  // set scroll_only after this point and keep the count where it was.
  struct CountOnExit {
    UIModel* m;
    ~CountOnExit() {
      if (!m->scroll_only) ++m->msg_seq;
    }
  } count{this};
  if (std::any_cast<WheelFlushArmMsg>(&msg)) {
    scroll_only = true;
    return tu::Tick(kInputGate, [](base::TimePoint) { return Msg(WheelFlushMsg{}); });
  }
  if (IsMouseInput(msg)) {
    // With the mouse off, reports end here and leave msg_seq alone.
    if (!mouse_enabled) {
      scroll_only = true;
      return nullptr;
    }
    auto [cmd, handled] = HandleMouseReport(msg);
    scroll_only = !handled;
    return cmd;
  }

  const auto* key = std::any_cast<tu::KeyMsg>(&msg);
  const auto* paste = std::any_cast<tu::PasteMsg>(&msg);
  if (key || paste) {
    auto now = Now();
    // Read before NoteInput, so this input is judged by the grace period it arrived in and not by
    // one it has just extended.
    bool grace = dialogs.InGracePeriod(now);
    // A dropped key is input too: typing that runs on into a fresh dialog keeps its grace
    // alive instead of landing on the dialog once 425 ms pass.
    dialogs.NoteInput(now);
    if (grace) return nullptr;
  }
  // Sees each message that got past the mouse and grace checks, and sees it before the dispatch,
  // so the graphics check below works with up-to-date capabilities.
  caps.Update(msg);
  if (std::any_cast<KittyQueryAgainMsg>(&msg)) {
    // Taking the string out makes the repeat query a single shot: a second message finds it empty
    // and writes nothing.
    std::string again = std::exchange(kitty_query_again, {});
    if (caps.KittyGraphics || again.empty()) return nullptr;
    return tu::RawWrite(std::move(again));
  }

  if (std::any_cast<tu::ResumeMsg>(&msg)) {
    screen.DropCaches();
    return EnsureAnimation();
  }
  if (std::any_cast<tu::BlurMsg>(&msg)) {
    window_blurred = true;
    FlushReveal();
    return nullptr;
  }
  if (std::any_cast<tu::FocusMsg>(&msg)) {
    window_blurred = false;
    turn_outcome_done = false;
    return EnsureAnimation();
  }
  if (const auto* m = std::any_cast<tu::WindowSizeMsg>(&msg))
    return HandleWindowSize(m->width, m->height);
  if (const auto* m = std::any_cast<ResizeApplyMsg>(&msg)) {
    // Only the newest timer may apply its size. If three held sizes arm timers 1, 2 and 3, the
    // first two find resize_seq at 3 and do nothing.
    if (resize_pending_set && m->seq == resize_seq) {
      resize_pending_set = false;
      width = resize_pending_width;
      height = resize_pending_height;
    }
    return nullptr;
  }
  if (const auto* m = std::any_cast<tu::BackgroundColorMsg>(&msg)) {
    dark_background = IsDark(m->color);
    terminal_background = m->color;
    SyncModals();
    return nullptr;
  }
  if (const auto* m = std::any_cast<tu::CursorBlinkMsg>(&msg)) return composer.cursor.Update(*m);
  if (const auto* m = std::any_cast<DraftSaveMsg>(&msg)) {
    // Cleared before the checks, so a tick that saves nothing doesn't block later saves:
    // EnsureDraftSave can arm a new timer at the end of this same update.
    draft_save_armed = false;
    if (m->seq != draft_seq || !draft_dirty) return nullptr;
    draft_dirty = false;
    return SaveDraftCommand();
  }
  if (const auto* m = std::any_cast<ToastExpireMsg>(&msg)) {
    // The timer of an older toast must not wipe the text of a newer one.
    if (m->seq == toast_seq) toast_text.clear();
    return nullptr;
  }
  if (const auto* m = std::any_cast<AnimTickMsg>(&msg)) return HandleAnimTick(m->gen);
  if (std::any_cast<FrameGCMsg>(&msg)) {
    screen.OnFrameGC(Now());
    return nullptr;
  }
  // Gets its turn before the type checks below; a message it reports as handled goes no further.
  if (auto [cmd, handled] = HandleSubagentMessage(msg); handled) return cmd;
  if (const auto* m = std::any_cast<ToolResultImagesMsg>(&msg)) {
    ApplyToolResultImages(timeline, *m);
    SyncModals();
    return nullptr;
  }
  if (const auto* m = std::any_cast<ScrollbarHideMsg>(&msg)) {
    HandleScrollbarHide(*m);
    return nullptr;
  }
  if (const auto* m = std::any_cast<DelayedTranscriptClickMsg>(&msg)) {
    HandleDelayedTranscriptClick(*m);
    return nullptr;
  }
  if (paste) return HandlePaste(paste->text);
  if (const auto* m = std::any_cast<tu::ClipboardMsg>(&msg)) return HandlePaste(m->content);
  if (const auto* m = std::any_cast<ExternalEditorMsg>(&msg)) {
    if (m->err) {
      SetError(*m->err);
      return nullptr;
    }
    // Drops the line ends an editor leaves at the end of a file, so "fix it\r\n" comes back as
    // "fix it". Line breaks inside the text stay.
    std::string text = m->text;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    ComposerChanged(text);
    return composer.cursor.Focus();
  }

  if (const auto* m = std::any_cast<EventSubscriptionMsg>(&msg)) return HandleSubscription(*m);
  if (const auto* m = std::any_cast<ShellCommandStreamMsg>(&msg)) return HandleShellStream(*m);
  if (const auto* m = std::any_cast<MemoryMsg>(&msg)) {
    HandleMemory(*m);
    return nullptr;
  }
  if (const auto* m = std::any_cast<ZizuVeveProbeMsg>(&msg)) {
    AppendSystem(ZizuVeveProbeText(*m));
    return nullptr;
  }
  if (const auto* m = std::any_cast<ProcessKillMsg>(&msg)) {
    HandleProcessKill(*m);
    SyncModals();
    return nullptr;
  }
  if (const auto* m = std::any_cast<ProcessDetailMsg>(&msg)) {
    HandleProcessDetail(*m);
    return nullptr;
  }
  if (const auto* m = std::any_cast<SessionTreeMsg>(&msg)) {
    HandleSessionTreeMsg(*m);
    return nullptr;
  }
  if (const auto* m = std::any_cast<ArtifactMsg>(&msg)) {
    HandleArtifactMsg(*m);
    return nullptr;
  }
  if (const auto* m = std::any_cast<ClipboardImageMsg>(&msg)) {
    HandleClipboardImage(*m);
    return nullptr;
  }
  if (const auto* m = std::any_cast<DeliverableOpenedMsg>(&msg)) {
    ApplyDeliverableOpened(*this, *m);
    return nullptr;
  }
  if (const auto* m = std::any_cast<ShellContextMsg>(&msg)) {
    if (m->err) SetError(m->err->Wrap("record shell output in session context"));
    SyncModals();
    return nullptr;
  }
  if (const auto* m = std::any_cast<NativeNotifierMsg>(&msg)) return SendNotificationWith(*m);
  if (const auto* m = std::any_cast<CodeGraphMsg>(&msg)) {
    code_graph = m->status;
    return EnsureAnimation();
  }
  if (const auto* m = std::any_cast<NoticeMsg>(&msg)) {
    if (!m->text.empty()) AppendSystem(m->text);
    // One subscription yields one notice, so the next wait has to be queued here or later notices
    // would never be read. The branch message below renews its own wait in the same way.
    return BatchCmds({SubscribeNotices(), LoadSettings()});
  }
  if (const auto* m = std::any_cast<BranchMsg>(&msg)) {
    config.git_branch = m->branch;
    return SubscribeBranch();
  }
  if (const auto* m = std::any_cast<SessionEventMsg>(&msg)) return HandleSessionEvent(*m);
  if (const auto* m = std::any_cast<SessionBatchEventMsg>(&msg)) return HandleBatch(*m);
  if (const auto* m = std::any_cast<DurableEventMsg>(&msg)) return HandleDurable(*m);
  if (const auto* m = std::any_cast<CommandAckMsg>(&msg)) return HandleAck(*m);
  if (const auto* m = std::any_cast<SessionChangedMsg>(&msg)) return HandleSessionChanged(*m);
  if (const auto* m = std::any_cast<SlashResultMsg>(&msg)) {
    Cmd cmd = HandleSlashResult(*m);
    SyncModals();
    return cmd;
  }
  if (const auto* m = std::any_cast<SessionHistoryMsg>(&msg)) return HandleHistory(*m);
  if (const auto* m = std::any_cast<ProjectionMsg>(&msg)) {
    if (m->err) {
      SetError(*m->err);
      return nullptr;
    }
    // A read taken before events already applied here would set their turn back (a running
    // turn read as idle is quit without a pause): it is read again. Reads a source does not
    // number (0) are taken as they are.
    const auto read_at = m->projection.last_durable_seq;
    // With events applied up to 42, a read numbered 40 is dropped and asked for again, while one
    // numbered 42 is taken.
    if (m->projection.session_id == projection.session_id && read_at != 0 &&
        read_at < last_event_seq) {
      return LoadProjection();
    }
    // The event cursor stays where the timeline is: a projection read after events the feed
    // has not delivered yet must not make the feed drop them.
    SetProjection(m->projection);
    last_error.reset();
    return nullptr;
  }
  if (const auto* m = std::any_cast<SettingsMsg>(&msg)) return HandleSettings(*m);
  // This pair and the next lead with the flag, whereas the one from HandleSubagentMessage leads
  // with the command.
  if (auto [taken, cmd] = HandleScheduleMsg(*this, msg); taken) return cmd;
  if (auto [taken, cmd] = HandleBrowserMsg(*this, msg); taken) return cmd;
  if (const auto* m = std::any_cast<A2AGatewayMsg>(&msg)) {
    HandleA2AGateway(*m);
    SyncModals();
    return nullptr;
  }
  if (const auto* m = std::any_cast<SessionDeletedMsg>(&msg)) return HandleSessionDeleted(*m);
  if (const auto* m = std::any_cast<ProviderLogoutMsg>(&msg)) return HandleProviderLogout(*m);
  if (const auto* m = std::any_cast<ProviderCredentialMsg>(&msg)) {
    Cmd cmd = HandleProviderCredential(*m);
    SyncModals();
    return cmd;
  }
  if (const auto* m = std::any_cast<ProviderAccountEventMsg>(&msg)) {
    Cmd cmd = HandleProviderAccountEvent(*m);
    SyncModals();
    return cmd;
  }
  if (const auto* m = std::any_cast<SlashResultMsg>(&msg)) return HandleSlashResult(*m);
  if (const auto* m = std::any_cast<DraftLoadedMsg>(&msg)) {
    // The answer may come after the session was switched or after the user began to type; in both
    // cases the composer is left as it is.
    if (m->err || m->session_id != projection.session_id) return nullptr;
    if (m->draft.input.empty() || !composer.input.empty()) return nullptr;
    // A prompt sent since the read was asked for replaced what the read found.
    if (m->sent != prompts_sent) return nullptr;
    composer.SetText(m->draft.input);
    // The stored cursor may lie past the end of the text, so it is clamped to the input's size.
    composer.cursor_pos = std::min(m->draft.cursor, composer.input.size());
    composer.pastes = m->draft.pastes;
    composer.paste_counter = m->draft.paste_counter;
    return nullptr;
  }
  if (key) {
    Cmd cmd = HandleKeyPress(*key);
    SyncModals();
    return cmd;
  }
  SyncModals();
  return nullptr;
}

// Applies a size at once when resizing has been quiet for longer than kResizeDebounce, and
// otherwise holds the latest size until a timer fires. A single resize shows without delay, while
// a drag of the window settles on its last size.
Cmd UIModel::HandleWindowSize(int w, int h) {
  auto now = Now();
  // A default last_resize_at means no size has come yet, so the first one is never held. While a
  // size is pending, newer ones must wait too: applied at once, they would be overwritten when the
  // older pending size's timer fired.
  bool at_once = (last_resize_at == base::TimePoint{} || now - last_resize_at > kResizeDebounce) &&
                 !resize_pending_set;
  last_resize_at = now;
  if (at_once) {
    width = w;
    height = h;
    return nullptr;
  }
  resize_pending_width = w;
  resize_pending_height = h;
  resize_pending_set = true;
  // The new number makes the timers already running stale, so each held size restarts the wait.
  uint64_t seq = ++resize_seq;
  return tu::Tick(kResizeDebounce, [seq](base::TimePoint) { return Msg(ResizeApplyMsg{seq}); });
}

Cmd UIModel::HydrateToolResultImages(const TimelineBlock& b, const st::ToolResult& r) {
  return tui::HydrateToolResultImages(queries, ctx, b, r);
}

void UIModel::ReleaseWrittenImages() {
  // Set by the output writer once a frame reached the terminal; that frame's blocks keep their
  // image sequences in their render caches. Bytes that came with an update no view has drawn
  // yet are in no cache: a frame written before them must not release them.
  if (!drawn_since_update_) return;
  // The exchange uses the flag up, so one written frame leads to one release. The early return
  // above leaves it set, and the release happens in a later update, after a draw.
  if (image_release_due->exchange(false)) ReleaseFinishedImageBytes(timeline);
}

// Wraps the output so that a written frame raises image_release_due. ReleaseWrittenImages picks
// the flag up on the loop, and the atomic exchange and store are the link between the two threads.
std::shared_ptr<tu::Writer> UIModel::FrameWriter(std::shared_ptr<tu::Writer> out) {
  // The writer runs on the renderer thread: it leaves the blocks to the loop.
  return std::make_shared<FrameImageWriter>(std::move(out), screen.frame_images,
                                            [due = image_release_due] { due->store(true); });
}

// Mixes the state that decides how blocks with images are drawn. A new setting that makes them
// render afresh has to be added here; without it, images whose bytes were already released would
// not be loaded again.
uint64_t UIModel::ImageRenderKey() const {
  VersionMix m;
  m.Int(width).Bool(tool_expanded).Bool(config.show_images).Bool(config.show_reasoning);
  m.Bool(config.hide_thinking).Str(config.theme).Bool(dark_background).Add(block_toggles);
  return m.Value();
}

// Compares against the key taken before the message. Turning images on changes the key and so
// loads them; turning them off returns early.
Cmd UIModel::ReloadImagesIfRedrawn(uint64_t render_key_before) {
  if (!config.show_images || ImageRenderKey() == render_key_before) return nullptr;
  return ReloadReleasedImages(timeline, queries, ctx);
}

// Offers the text to an open ask form first, then to the modal that takes text, and last to the
// composer. An empty paste that the form doesn't take just focuses the composer's cursor.
Cmd UIModel::HandlePaste(const std::string& text) {
  if (PasteAskForm(text)) return nullptr;
  if (!text.empty()) {
    if (modal == "history_search") {
      PasteHistorySearchQuery(text);
      // Leaves without focusing the composer's cursor, unlike the provider dialog, which goes on
      // to the return at the end.
      return nullptr;
    } else if (modal == "provider_auth") {
      PasteProviderAuth(text);
    } else {
      composer.InsertPaste(text);
      ComposerContentChanged();
    }
  }
  return composer.cursor.Focus();
}

}  // namespace oru::ui::tui
