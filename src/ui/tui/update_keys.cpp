// The key dispatcher: which consumer a key belongs to, the composer's bindings, submitting,
// interrupting and quitting.
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/utf8.h"
#include "foundation/standard/commands.h"
#include "ui/tui/deliverables.h"
#include "ui/tui/model.h"
#include "ui/tui/platform.h"

namespace oru::ui::tui {

namespace tu = platform::termui;

namespace {

// How long a toast lives before the timer started in ShowToast posts its expiry message.
constexpr base::Duration kToastLife = std::chrono::milliseconds(2500);
constexpr std::string_view kNoModelWarning =
    "⚠ No model is configured — the message was kept. Choose one with /model, or add a "
    "provider key in /settings.";

// Matches text made up of nothing but mouse reports, one or more back to back, each with or
// without its leading ESC. "[<0;12;7M" matches, while the same report followed by a letter does
// not and stays ordinary text. The static local compiles the expression once, on first use.
const RE2& MouseReportPattern() {
  static const RE2 re(R"(^(?:\x1b?\[<\d+;\d+;\d+[Mm])+$)");
  return re;
}

// Replies a terminal writes into the input stream, in the shape they have once the leading ESC is
// lost. "[c" matches through the empty parameter list of the second form, "]11;rgb:0/0/0" through
// the third. The anchors demand that the whole text is one reply, so a sentence that merely
// contains such a sequence is kept.
const RE2& ChatterPattern() {
  static const RE2 re(
      R"(^(\[[0-9;?]*\$y|\[[0-9;?]*[cutR]|\][0-9]+;[^\x07\x1b]*|[>P][|>][^\x1b]*|_[A-Za-z][A-Za-z0-9;=,_-]*|[0-9]+;[0-9]+;[0-9]+t)$)");
  return re;
}

}  // namespace

bool IsMouseReport(std::string_view text) {
  return !text.empty() && RE2::FullMatch(text, MouseReportPattern());
}

// Decides in two steps: one control rune anywhere condemns the whole text, and text without any is
// then compared with the known reply shapes. Empty text is not chatter.
bool IsTerminalChatter(std::string_view text) {
  if (text.empty()) return false;
  size_t runes = 0;
  // The decoded width advances the index, so the count is in runes and not in bytes: "名" is three
  // bytes but one rune.
  for (size_t i = 0; i < text.size();) {
    size_t w = 1;
    char32_t r = base::DecodeRune(text, i, &w);
    // Tab and newline are the two C0 controls let through. DEL, the C1 range and U+FFFD count as
    // noise, and "x\ry" is refused whole because of its carriage return.
    if ((r < 0x20 && r != '\t' && r != '\n') || r == 0x7F || (r >= 0x80 && r <= 0x9F) ||
        r == 0xFFFD) {
      return true;
    }
    ++runes;
    i += w;
  }
  // The shortest reply the pattern accepts, such as "[c", has two runes, so a single typed "[" or
  // ">" is settled here as text.
  if (runes < 2) return false;
  return RE2::FullMatch(text, ChatterPattern());
}

// The column at which vertical cursor moves wrap the text. A width of 80 gives 76 and then 75; a
// width of 3 is raised to 1 at both steps, so the result is at least 1 however narrow the window
// gets.
int UIModel::ComposerWrapWidth() const { return std::max(1, std::max(1, width - 4) - 1); }

// Runs one cursor motion with or without selecting. When extending, the selection has to begin
// before the motion, while the cursor still stands at the old place, and is stretched only after
// it. A plain motion drops the selection first.
void UIModel::MoveComposer(bool extend, void (ComposerModel::*motion)()) {
  if (extend) {
    composer.BeginSelection();
    (composer.*motion)();
    composer.ExtendSelectionToCursor();
  } else {
    composer.ClearSelection();
    (composer.*motion)();
  }
}

// Replaces the whole text and then runs the same follow-up as a direct edit does. Code that calls
// SetText alone, as Submit does, skips that follow-up.
void UIModel::ComposerChanged(std::string_view text) {
  composer.SetText(text);
  ComposerContentChanged();
}

// Steps to an older prompt. history_idx counts back from the newest entry and 0 means the user's
// own draft: with {"first", "second"}, index 1 reads history[2 - 1], "second", and index 2 reads
// "first". At the oldest entry a further step does nothing.
void UIModel::RecallHistoryPrevious() {
  auto& c = composer;
  if (c.history.empty()) return;
  // Saved only on leaving index 0; at a later step the composer holds a recalled entry, which
  // would overwrite the draft.
  if (c.history_idx == 0) c.draft = c.input;
  if (c.history_idx >= static_cast<int>(c.history.size())) return;
  ++c.history_idx;
  ComposerChanged(c.history[c.history.size() - static_cast<size_t>(c.history_idx)]);
}

// The way back to newer prompts. From index 1 it reaches 0 and restores the draft that
// RecallHistoryPrevious put aside.
void UIModel::RecallHistoryNext() {
  auto& c = composer;
  if (c.history_idx == 0 || c.history.empty()) return;
  --c.history_idx;
  if (c.history_idx == 0) {
    ComposerChanged(c.draft);
  } else {
    ComposerChanged(c.history[c.history.size() - static_cast<size_t>(c.history_idx)]);
  }
}

// Rebuilds the prompt history from the user blocks of the timeline, oldest first, trimmed and
// without blank ones. It replaces the old list, so the index goes back to 0 rather than pointing
// into different entries.
void UIModel::SeedPromptHistory() {
  std::vector<std::string> h;
  for (const auto& b : timeline.blocks) {
    if (b.type != "user") continue;
    auto t = base::utf8::TrimSpace(b.content);
    if (!t.empty()) h.emplace_back(t);
  }
  // Keeps the newest 200: of 250 prompts the first 50 are erased.
  if (h.size() > 200) h.erase(h.begin(), h.end() - 200);
  composer.history = std::move(h);
  composer.history_idx = 0;
}

// Shows a text and starts its timer. The timer's message carries the number of the toast it was
// started for, so the expiry of an earlier toast can be told from that of the one now showing.
Cmd UIModel::ShowToast(std::string text) {
  toast_text = std::move(text);
  uint64_t seq = ++toast_seq;
  return tu::Tick(kToastLife, [seq](base::TimePoint) { return Msg(ToastExpireMsg{seq}); });
}

// Picks what to copy in falling order: the composer's text, the latest assistant block with
// content, then the latest block with content that is neither a system note nor an error. With
// none of these only a toast appears.
Cmd UIModel::CopyLastMessageOrInput() {
  if (!composer.input.empty()) return CopyWithToast(composer.input);
  for (auto it = timeline.blocks.rbegin(); it != timeline.blocks.rend(); ++it) {
    if (it->type == "assistant" && !it->content.empty()) return CopyWithToast(it->content);
  }
  for (auto it = timeline.blocks.rbegin(); it != timeline.blocks.rend(); ++it) {
    if (!it->content.empty() && it->type != "system" && it->type != "error") {
      return CopyWithToast(it->content);
    }
  }
  return ShowToast("Nothing to copy");
}

Cmd UIModel::CopyWithToast(std::string text) {
  return BatchCmds({CopyToSystemClipboard(std::move(text)), ShowToast("✓ Copied to clipboard")});
}

// Aborts the running turn, or quits when a second press comes inside kDoublePressWindow. The flag
// is needed because a null command alone doesn't tell the caller whether the press was used; when
// idle it stays false and the key goes on to clearing text or quitting.
Cmd UIModel::InterruptTurn(bool* acted) {
  *acted = false;
  if (!TurnRunning()) return nullptr;
  *acted = true;
  auto now = Now();
  // A default time point means no press so far. The comparison is strict, and a press outside the
  // window falls through to abort again and start a new window.
  if (exit_press_at != base::TimePoint{} && now - exit_press_at < kDoublePressWindow) {
    // Leaving at once still keeps what was typed.
    FlushDraft();
    return tu::Quit();
  }
  exit_press_at = now;
  return SendCommand(st::CommandType("abort"));
}

Cmd UIModel::RequestQuit() {
  if (!config.confirm_on_quit) return QuitSession();
  // Keeps a repeated request from stacking a second confirmation. The empty check has to come
  // first, as back() on an empty list is undefined.
  if (!menu.frames.empty() && menu.frames.back().kind == "quit_confirm") return nullptr;
  OpenQuitConfirmation();
  return nullptr;
}

// Leaves at once when idle. During a turn it asks for a pause instead and sets pending_exit, so
// that the program goes when the pause is reported. The draft is flushed first on both paths.
Cmd UIModel::QuitSession() {
  FlushDraft();
  if (TurnRunning()) {
    pending_exit = true;
    return SendCommand(st::CommandType("pause"));
  }
  return tu::Quit();
}

// Takes the text out of the composer, then routes it: a known slash command, a shell line starting
// with "!", or a turn for the model. The key matters only during a running turn, where alt+enter
// steers and the others queue a follow-up.
Cmd UIModel::Submit(const std::string& key) {
  std::string expanded = composer.ExpandedText();
  std::string trimmed(base::utf8::TrimSpace(expanded));
  if (trimmed.empty()) return nullptr;
  bool steering = key == "alt+enter";
  ++prompts_sent;
  composer.SetText("");
  composer.history_idx = 0;
  composer.draft.clear();
  // History keeps the text untrimmed, and it keeps commands and shell lines too.
  composer.history.push_back(expanded);
  draft_dirty = false;
  // Only built here; it takes effect on the paths that return it. The path without a model returns
  // null, which leaves the saved draft alone.
  Cmd clear_draft = ClearDraftCommand();
  // Sending brings the view back to the bottom and ends any block focus or selection in the
  // transcript.
  screen.scroll.follow = true;
  screen.scroll.initialized = true;
  turn_outcome_done = false;
  screen.transcript.focused = false;
  screen.transcript.selecting = false;
  screen.transcript.has_selection = false;

  // A leading "//" is the escape for a message that starts with a slash, so it skips command
  // lookup. An unknown name falls through as well: "/notacommand x" goes to the model as typed.
  if (trimmed.starts_with("/") && !trimmed.starts_with("//")) {
    std::string word = SplitCommand(trimmed).first;
    // Only this command is compared in lower case; the lookups below take the word as typed.
    if (base::utf8::Lower(word) == "/find") {
      OpenFind(std::string(base::utf8::TrimSpace(std::string_view(trimmed).substr(word.size()))));
      return clear_draft;
    }
    if (slash_by_name.contains(word) || word == "/a2a" || PromptTemplateNamed(word)) {
      return BatchCmds({HandleSlashCommand(trimmed), clear_draft});
    }
  }
  if (trimmed.starts_with("!")) {
    bool priv = trimmed.starts_with("!!");
    std::string command(base::utf8::TrimSpace(std::string_view(trimmed).substr(1)));
    // "!!" marks a private command. "!!ls" loses one mark above and the second here, leaving "ls",
    // while "!!!ls" leaves "!ls". The second substr stays in range because a private line still
    // starts with "!" after the first cut.
    if (priv) command = std::string(base::utf8::TrimSpace(std::string_view(command).substr(1)));
    if (command.empty()) {
      SetError(base::Error::New("shell command cannot be empty"));
      return nullptr;
    }
    return BatchCmds({StartShellCommand(command, priv), clear_draft});
  }
  // "//etc" is sent as "/etc", cut from the trimmed text. Other messages keep their surrounding
  // spaces.
  std::string text = trimmed.starts_with("//") ? trimmed.substr(1) : expanded;
  // The composer was emptied above, so the text is inserted again and marked dirty for saving.
  // Attachments are still in place, as they are reset only further down.
  if (!projection.model) {
    composer.InsertText(text);
    draft_dirty = true;
    AppendSystem(std::string(kNoModelWarning));
    return nullptr;
  }
  st::SubmitTurnPayload payload;
  payload.input = text;
  if (attachments) {
    // The images are copied into the payload before Reset, so they go out with this message and
    // not again with the next.
    for (const auto& a : attachments->List()) {
      st::ImageContent img;
      img.media_type = a.Mime;
      img.data = a.Content;
      payload.images.push_back(std::move(img));
    }
    attachments->Reset();
  }
  nlohmann::json j = payload;
  auto raw = base::RawJson::FromJson(j);
  if (TurnRunning()) {
    return BatchCmds(
        {SendCommand(st::CommandType(steering ? "steer" : "queue_followup"), raw), clear_draft});
  }
  return BatchCmds(
      {StartRunStatus(Now()), SendCommand(st::CommandType("submit_turn"), raw), clear_draft});
}

// Turns the oldest queued follow-up into guidance for the running turn. Its timeline block is
// changed at once, and a missing block does not hold back the command.
Cmd UIModel::GuideQueued() {
  if (!TurnRunning()) return nullptr;
  if (projection.pending_followups.empty()) {
    SetError(base::Error::New("no queued follow-up to guide"));
    return nullptr;
  }
  auto id = projection.pending_followups.front().id;
  if (auto* b = timeline.FindByID("followup-" + id.String())) {
    b->pending = false;
    b->guided = true;
    b->content.clear();
    b->Touch();
  }
  st::SteerQueuedPayload p{id};
  nlohmann::json j = p;
  return SendCommand(st::CommandType("steer_queued"), base::RawJson::FromJson(j));
}

// Moves the transcript window. With 100 rows in total and a height of 30 the last top row is 70,
// so shift+up from the bottom lands on 69 and stops following.
Cmd UIModel::HandleScrollKey(const std::string& key) {
  int last_top = std::max(0, screen.scroll.total - std::max(height, 1));
  if (key == "shift+home") {
    screen.scroll.top = 0;
    screen.scroll.follow = false;
    screen.scroll.initialized = true;
  } else if (key == "shift+end") {
    screen.scroll.follow = true;
    screen.scroll.initialized = true;
  } else {
    // While the view follows the bottom, the stored top may be out of date, so the step starts
    // from the last top row.
    int current =
        (!screen.scroll.initialized || screen.scroll.follow) ? last_top : screen.scroll.top;
    // One row less than the height, so a page step keeps one row of context: 29 rows for a height
    // of 30.
    int page = std::max(height - 1, 1);
    int next = current;
    if (key == "shift+up") next = current - 1;
    if (key == "shift+down") next = current + 1;
    if (key == "shift+pgup") next = current - page;
    if (key == "shift+pgdown") next = current + page;
    next = std::clamp(next, 0, last_top);
    screen.scroll.top = next;
    // Reaching the last row by any of these steps turns following back on.
    screen.scroll.follow = next >= last_top;
    screen.scroll.initialized = true;
  }
  scroll_only = true;
  return RevealScrollbar();
}

// Offers the key to one consumer after another and stops at the first that takes it, so the order
// of the stages decides who wins. Bindings compare the name in key, modifiers included; typed is
// the text to insert and is used only by the transcript focus and the last stage.
Cmd UIModel::HandleKeyPress(const tu::KeyMsg& msg) {
  const std::string key = msg.String();
  const std::string& typed = msg.key.text;

  // Stage 1: the subagent viewer takes every key but ctrl+c.
  if (auto [cmd, handled] = HandleSubagentViewerKey(key); handled) return cmd;

  // Stage 2: the attachment strip in delete mode, then the open file completion popup.
  if (modal == kModalNone && attachments &&
      (attachments->InDeleteMode() || (key == "ctrl+r" && attachments->Len() > 0))) {
    // A key the strip declines goes on. With no attachments ctrl+r does not come here at all and
    // reaches the history search instead.
    if (attachments->HandleKey(msg)) return nullptr;
  }
  if (modal == kModalNone && completions && completions->IsOpen()) {
    auto [reply, handled] = completions->Update(msg);
    if (handled) {
      HandleCompletionResult(reply);
      return nullptr;
    }
  }

  // Stage 4: panels and view keys. A focused strip takes every key but the interrupt keys.
  if (modal == kModalNone && key == "ctrl+b") {
    // The key is used up even when there is no live process to show.
    if (!LiveProcesses(projection).empty()) FocusJobs();
    return nullptr;
  }
  if (modal == kModalNone && key == "ctrl+shift+a") {
    if (!subagents.list.empty()) FocusSubagents();
    return nullptr;
  }
  if (modal == kModalNone && jobs.focused && key != "ctrl+c" && key != "ctrl+d") {
    return HandleJobsKey(key);
  }
  if (modal == kModalNone && subagents.focused && key != "ctrl+c") {
    // Unlike in the strips above and below, ctrl+d belongs to this panel; only ctrl+c passes
    // through.
    return HandleSubagentsPanelKey(key);
  }
  if (modal == kModalNone && focus == kFocusDeliverables && key != "ctrl+c" && key != "ctrl+d") {
    return HandleDeliverablesKey(*this, key);
  }
  if (modal == kModalNone && key == "ctrl+f") {
    if (FocusDeliverables(*this)) menu.Close();
    return nullptr;
  }
  if (modal == kModalNone && key == "ctrl+o") {
    tool_expanded = !tool_expanded;
    menu.Close();
    focus = kFocusComposer;
    return nullptr;
  }

  // Stage 5: an open modal takes every key.
  if (modal == "task") {
    // The pair has handled first here and in the session tree, the reverse of the subagent viewer
    // and the slash shortcuts. A key not handled falls to the general modal rules below.
    if (auto [handled, cmd] = HandleTaskMenuKey(key); handled) return cmd;
  }
  if (modal == "session_tree") {
    if (auto [handled, cmd] = HandleSessionTreeKey(key); handled) return cmd;
  }
  if (modal == "find") {
    HandleFindKey(msg, key);
    return nullptr;
  }
  if (modal == "history_search") return HandleHistorySearchKey(msg, key);
  if (modal == kModalApproval) {
    bool taken = false;
    Cmd cmd = HandleApprovalKey(msg, key, &taken);
    if (taken) return cmd;
  }
  // Runs before the provider dialog, so a scroll key is not taken as input there.
  if (modal != kModalNone && HandleModalScrollKey(key)) return nullptr;
  if (modal == "provider_auth") return HandleProviderAuthKey(msg, key);
  if (modal != kModalNone) {
    // Esc closes a modal without rules of its own, but not an approval, which needs an answer. Any
    // other key ends here and cannot reach the composer behind it.
    if (key == "esc" && modal != "approval") {
      modal = kModalNone;
      focus = kFocusComposer;
    }
    return nullptr;
  }

  // Stage 6: a line break, also with a menu open.
  if (key == "shift+enter" || key == "ctrl+j") {
    menu.Close();
    composer.InsertText("\n");
    ComposerContentChanged();
    return composer.cursor.Focus();
  }

  // Stage 7: the slash shortcut keys, then the menu stack's interrupt and quit keys; its other
  // keys are the menus'.
  if (auto [cmd, handled] = HandleSlashShortcut(key); handled) return cmd;
  if (!menu.frames.empty()) {
    // Read before Close, which takes the frames away. Pressing ctrl+c or ctrl+d on the
    // confirmation counts as a yes.
    bool quit_confirm = menu.frames.back().kind == "quit_confirm";
    if (key == "ctrl+c" || key == "ctrl+d") {
      menu.Close();
      if (quit_confirm) {
        focus = kFocusComposer;
        return QuitSession();
      }
      // This abort does not set exit_press_at, so it does not count as the first press of a double
      // press. The composer's text is kept.
      if (key == "ctrl+c" && TurnRunning()) return SendCommand(st::CommandType("abort"));
      if (composer.input.empty()) return RequestQuit();
      ComposerChanged("");
      return nullptr;
    }
    return HandleMenuKey(msg, key);
  }

  // Stage 8: transcript block focus; a key it has no use for ends the mode and goes on.
  if (screen.transcript.focused) {
    auto r = screen.HandleTranscriptFocusKey(timeline, key, typed, height, tool_expanded,
                                             config.show_reasoning, config.hide_thinking);
    if (r.handled && (key == "space" || key == " ")) ++block_toggles;
    if (r.handled) return r.copy.empty() ? nullptr : CopyWithToast(std::move(r.copy));
    screen.transcript.focused = false;
  }
  // Stage 9.
  if (key == "alt+t") {
    screen.ToggleTranscriptFocus(timeline, height);
    return nullptr;
  }

  // Stage 10: the composer's bindings.
  if (key == "alt+f") {
    OpenFind("");
    return nullptr;
  }
  if (key == "alt+r" || key == "ctrl+r") return OpenHistorySearch();
  if (key == "ctrl+m") {
    OpenModelMenu();
    return LoadSettings();
  }
  if (key == "ctrl+p") return CycleScopedModel();
  if (key == "ctrl+t") return OpenSessionTreeFor("");
  auto focus_cmd = [&] { return composer.cursor.Focus(); };
  using CM = ComposerModel;
  // The flag says whether the motion extends the selection. shift+home and shift+end are missing
  // on purpose of the table's use: they scroll the transcript further down.
  static const std::map<std::string, std::pair<void (CM::*)(), bool>> kMoves = {
      {"left", {&CM::MoveLeft, false}},
      {"shift+left", {&CM::MoveLeft, true}},
      {"right", {&CM::MoveRight, false}},
      {"shift+right", {&CM::MoveRight, true}},
      {"alt+left", {&CM::MoveWordLeft, false}},
      {"ctrl+left", {&CM::MoveWordLeft, false}},
      {"alt+shift+left", {&CM::MoveWordLeft, true}},
      {"ctrl+shift+left", {&CM::MoveWordLeft, true}},
      {"alt+right", {&CM::MoveWordRight, false}},
      {"ctrl+right", {&CM::MoveWordRight, false}},
      {"alt+shift+right", {&CM::MoveWordRight, true}},
      {"ctrl+shift+right", {&CM::MoveWordRight, true}},
      {"home", {&CM::MoveLineStart, false}},
      {"ctrl+a", {&CM::MoveLineStart, false}},
      {"end", {&CM::MoveLineEnd, false}},
      {"ctrl+e", {&CM::MoveLineEnd, false}},
  };
  if (auto it = kMoves.find(key); it != kMoves.end()) {
    MoveComposer(it->second.second, it->second.first);
    return focus_cmd();
  }
  static const std::map<std::string, void (CM::*)()> kDeletes = {
      {"backspace", &CM::DeleteBackward},          {"delete", &CM::DeleteForward},
      {"alt+backspace", &CM::DeleteWordBackward},  {"ctrl+w", &CM::DeleteWordBackward},
      {"ctrl+backspace", &CM::DeleteWordBackward}, {"ctrl+delete", &CM::DeleteWordForward},
      {"ctrl+u", &CM::DeleteToLineStart},
  };
  if (auto it = kDeletes.find(key); it != kDeletes.end()) {
    (composer.*(it->second))();
    ComposerContentChanged();
    return focus_cmd();
  }
  if (key == "up") {
    // Only a real newline counts: a long line that merely wraps still recalls history.
    if (composer.input.find('\n') == std::string::npos) {
      RecallHistoryPrevious();
    } else {
      composer.MoveVertical(-1, ComposerWrapWidth());
    }
    return focus_cmd();
  }
  if (key == "down") {
    // Once a recall is under way, down keeps walking the history even if the recalled prompt has
    // several lines.
    if (composer.history_idx >= 1) {
      RecallHistoryNext();
    } else {
      composer.MoveVertical(1, ComposerWrapWidth());
    }
    return focus_cmd();
  }
  if (key == "pgup" || key == "pgdown") {
    composer.MoveVertical(key == "pgup" ? -20 : 20, ComposerWrapWidth());
    return focus_cmd();
  }
  if (key == "alt+z" || key == "alt+y") {
    if (key == "alt+z" ? composer.Undo() : composer.Redo()) ComposerContentChanged();
    return focus_cmd();
  }
  if (key == "shift+up" || key == "shift+down" || key == "shift+pgup" || key == "shift+pgdown" ||
      key == "shift+home" || key == "shift+end") {
    return HandleScrollKey(key);
  }
  if (key == "ctrl+k") {
    ComposerChanged("");
    return nullptr;
  }
  if (key == "ctrl+x") {
    std::string cut = composer.CutSelection();
    if (!cut.empty()) {
      ComposerContentChanged();
      return BatchCmds({CopyWithToast(std::move(cut)), focus_cmd()});
    }
    return CopyLastMessageOrInput();
  }
  if (key == "ctrl+v" || key == "ctrl+y") return PasteFromClipboard();
  if (key == "alt+e") return OpenExternalEditor();
  if (key == "alt+p") return OpenPastePreview();
  if (key == "ctrl+z") {
    // The callback is copied into the command, which runs later and so needs nothing from the
    // model. It may be empty.
    auto fn = suspend_terminal;
    return [fn]() -> Msg {
      if (fn) fn();
      return {};
    };
  }
  if (key == "alt+m") {
    mouse_enabled = !mouse_enabled;
    // Without mouse reports a selection made by mouse could not be carried on, so it is dropped.
    // The new state then goes out as a settings patch.
    if (!mouse_enabled) {
      screen.transcript.selecting = false;
      screen.transcript.has_selection = false;
    }
    SettingsPatch patch;
    patch.mouse = mouse_enabled;
    return ApplySettings(std::move(patch));
  }

  // Interrupt and quit.
  if (key == "esc") {
    // Esc undoes one thing at a time: the composer's selection, then the running turn, then the
    // transcript's selection. It does not quit.
    if (composer.HasSelection()) {
      composer.ClearSelection();
      return nullptr;
    }
    if (TurnRunning()) return SendCommand(st::CommandType("abort"));
    if (screen.transcript.selecting || screen.transcript.has_selection) {
      screen.transcript.selecting = false;
      screen.transcript.has_selection = false;
    }
    return nullptr;
  }
  if (key == "ctrl+c" || key == "ctrl+d") {
    // A selection turns ctrl+c into copy, ahead of interrupting; ctrl+d skips this and goes
    // straight on.
    if (key == "ctrl+c" && composer.HasSelection()) {
      auto [a, b] = composer.SelectionRange();
      return CopyWithToast(composer.input.substr(a, b - a));
    }
    bool acted = false;
    Cmd c = InterruptTurn(&acted);
    if (acted) return c;
    // When idle, the first press clears the text and only a press on an empty composer asks to
    // quit.
    if (!composer.input.empty()) {
      ComposerChanged("");
      return nullptr;
    }
    return RequestQuit();
  }

  // Submitting.
  if (key == "enter") {
    // With this setting enter only breaks the line; ctrl+enter and alt+enter submit under either
    // setting.
    if (config.send_key == "ctrl+enter") {
      composer.InsertText("\n");
      ComposerContentChanged();
      return focus_cmd();
    }
    return Submit(key);
  }
  if (key == "ctrl+enter" || key == "alt+enter") return Submit(key);
  if (key == "alt+g") return GuideQueued();

  // Stage 11: typed text.
  if (!typed.empty() && !IsMouseReport(typed) && !IsTerminalChatter(typed)) {
    // Reports and replies that leaked into the input are dropped before this point. What remains
    // is inserted as a unit and moves the focus back to the composer.
    focus = kFocusComposer;
    composer.InsertText(typed);
    ComposerContentChanged();
    return focus_cmd();
  }
  return nullptr;
}

}  // namespace oru::ui::tui
