// The mouse on the main screen: the wheel, clicks, drags and releases routed to the modal, the
// menu, the composer, the scrollbar, the status widgets or the transcript.
#include <algorithm>

#include "ui/tui/model.h"
#include "ui/tui/status_widgets.h"

namespace oru::ui::tui {

namespace tu = platform::termui;

namespace {

constexpr base::Duration kScrollbarLinger = std::chrono::seconds(2);

// Counts rows, not newlines: "a\nb" gives 2, "a\n" gives 2 as well, and an empty string gives 0.
int LineCount(std::string_view s) {
  if (s.empty()) return 0;
  return static_cast<int>(std::count(s.begin(), s.end(), '\n')) + 1;
}

}  // namespace

// The bool in the pair does not say whether something moved: a wheel that scrolls the transcript
// also returns false, and the tests expect the view version to stay as it was then.
std::pair<Cmd, bool> UIModel::HandleMouseReport(const Msg& msg) {
  if (const auto* w = std::any_cast<CoalescedWheelMsg>(&msg)) {
    return HandleWheel(w->x, w->y, w->mod, w->lines);
  }
  const auto* m = std::any_cast<tu::MouseMsg>(&msg);
  if (!m) return {nullptr, false};
  if (m->IsWheel()) {
    // Up is negative, as in CoalescedWheelMsg. A wheel button that is neither up nor down gives 0,
    // which HandleWheel drops.
    int lines = m->button == tu::MouseButton::kWheelUp     ? -1
                : m->button == tu::MouseButton::kWheelDown ? 1
                                                           : 0;
    return HandleWheel(m->x, m->y, m->mod, lines);
  }
  switch (m->action) {
    case tu::MouseAction::kPress:
      return HandleTranscriptClick(*m);
    case tu::MouseAction::kMotion:
      return HandleTranscriptDrag(m->x, m->y);
    case tu::MouseAction::kRelease:
      return HandleTranscriptRelease(m->x, m->y);
  }
  return {nullptr, false};
}

// The first taker wins: modal, subagent viewer, menu, composer, then transcript. An open modal or
// menu ends the search even when its selection cannot move, so the transcript never scrolls behind
// it.
std::pair<Cmd, bool> UIModel::HandleWheel(int x, int y, uint8_t /*mods*/, int lines) {
  if (lines == 0) return {nullptr, false};
  if (modal != kModalNone) return {nullptr, ScrollModalWheel(lines)};
  if (subagent_viewer) {
    screen.MoveWindow(3 * lines, height);
    return {nullptr, false};
  }
  if (MenuFrame* f = menu.Current()) {
    int before = f->selected_idx;
    ScrollMenu(lines);
    // ScrollMenu may change the current frame, so f is read again only after menu.Current() still
    // returns it.
    return {nullptr, menu.Current() == f && f->selected_idx != before};
  }
  // The composer gets the wheel before the transcript and may decline it; then the window moves
  // three rows a line, so lines = -2 asks for -6.
  if (auto [cmd, handled] = HandleComposerWheel(lines, x, y); handled) return {cmd, true};
  screen.MoveWindow(3 * lines, height);
  return {RevealScrollbar(), false};
}

bool UIModel::ScrollModalWheel(int lines) {
  // With no live process the task modal has no list to move through and falls down to body
  // scrolling.
  if (modal == "task") {
    const int n = static_cast<int>(LiveProcesses(projection).size());
    if (n > 0) {
      int before = std::clamp(jobs.selected_idx, 0, n - 1);
      int next = std::clamp(before + lines, 0, n - 1);
      // Compared with the stored index, not the clamped one, so a stale index is repaired. With n
      // = 3, a stored 5 and lines = 1, before and next are both 2, and SelectJob(2) still runs.
      if (next == jobs.selected_idx) return false;
      SelectJob(next);
      return true;
    }
  }
  if (modal == "session_tree") {
    const int n = static_cast<int>(session_tree.view.nodes.size());
    if (n == 0) return false;
    int next = std::clamp(session_tree.selected_idx + lines, 0, n - 1);
    if (next == session_tree.selected_idx) return false;
    session_tree.selected_idx = next;
    return true;
  }
  return ScrollModalBody(3 * lines);
}

bool UIModel::ScrollModalBody(int delta) {
  if (delta == 0) return false;
  int max_offset = 0;
  if (modal != kModalApproval) {
    // The furthest offset that keeps the last row in view: 30 lines in 12 rows give 18, and a body
    // that fits gives 0.
    max_offset = std::max(LineCount(ModalBody(ModalContentWidth())) - ModalRows(), 0);
  } else {
    // The approval body is clamped against its own layout when it is drawn.
    max_offset = std::max(modal_scroll + delta, 0);
  }
  int next = std::clamp(modal_scroll + delta, 0, max_offset);
  if (next == modal_scroll) return false;
  modal_scroll = next;
  // The result is dropped; the call is made because drawing clamps the approval body's offset,
  // which had no upper bound above.
  if (modal == kModalApproval) RenderModal(std::max(width - 4, 1), height);
  return true;
}

// y is a screen row, and adding frame_top makes it a frame row like jobs_top and subagents_top.
// The ranges are half-open: a top of 20 with 2 rows covers 20 and 21. A widget with an empty list
// takes no focus.
bool UIModel::FocusStatusRow(int y) {
  const ScreenScroll& s = screen.scroll;
  int row = y + s.frame_top;
  if (s.jobs_rows > 0 && row >= s.jobs_top && row < s.jobs_top + s.jobs_rows &&
      !LiveProcesses(projection).empty()) {
    FocusJobs();
    return true;
  }
  if (s.subagents_rows > 0 && row >= s.subagents_top && row < s.subagents_top + s.subagents_rows &&
      !subagents.list.empty()) {
    FocusSubagents();
    return true;
  }
  return false;
}

// Tests the targets from the most specific to the widest: scroll hint, scrollbar column, composer,
// status widgets, transcript. Each returns once it has the press, so changing the order changes
// who wins where areas meet.
std::pair<Cmd, bool> UIModel::HandleTranscriptClick(const tu::MouseMsg& m) {
  if (m.button != tu::MouseButton::kLeft || !mouse_enabled || modal != kModalNone ||
      !menu.frames.empty() || subagent_viewer) {
    return {nullptr, false};
  }
  const bool scrollbar = ScrollbarShown(config.scrollbar, scrollbar_visible);
  if (screen.ScrollHintClick(m.x, m.y, width, height, scrollbar)) return {RevealScrollbar(), true};
  if (scrollbar && m.x >= std::max(0, width - 1)) return HandleScrollbarPress(m.y);
  if (auto [offset, inside] = ComposerPoint(m.x, m.y); inside) {
    return HandleComposerClick(m.x, m.y, m.mod, offset);
  }
  if (FocusStatusRow(m.y)) return {nullptr, true};
  // The press landed outside the composer, so its selection ends before the transcript starts one
  // of its own.
  composer.sel_active = false;
  composer.sel_anchor = composer.sel_focus = 0;
  bool handled = screen.TranscriptClick(m.x, m.y, (m.mod & tu::kModShift) != 0, width, Now());
  return {nullptr, handled};
}

// A composer or scrollbar drag goes on whatever is open; a text selection stops following the
// pointer under a modal, a menu or the subagent viewer.
std::pair<Cmd, bool> UIModel::HandleTranscriptDrag(int x, int y) {
  if (composer_dragging) return HandleComposerDrag(x, y);
  if (screen.transcript.scroll_drag) return HandleScrollbarDrag(y);
  if (!screen.transcript.selecting || modal != kModalNone || !menu.frames.empty() ||
      subagent_viewer) {
    return {nullptr, false};
  }
  return {nullptr, screen.TranscriptDrag(x, y, width, height)};
}

std::pair<Cmd, bool> UIModel::HandleTranscriptRelease(int x, int y) {
  if (composer_dragging) {
    composer_dragging = false;
    return {nullptr, true};
  }
  TranscriptRelease r = screen.TranscriptReleaseAt(x, y, width);
  if (!r.handled) return {nullptr, false};
  if (!r.copy.empty()) return {CopyWithToast(std::move(r.copy)), true};
  if (r.delayed) {
    // Copied out of r because the tick's callback runs after this function has returned.
    DelayedTranscriptClickMsg click = r.click;
    return {tu::Tick(kDelayedClick, [click](base::TimePoint) { return Msg(click); }), true};
  }
  return {nullptr, true};
}

void UIModel::HandleDelayedTranscriptClick(const DelayedTranscriptClickMsg& msg) {
  if (screen.DelayedClick(timeline, msg, tool_expanded, config.show_reasoning,
                          config.hide_thinking)) {
    ++block_toggles;
  }
}

// Each reveal takes a new number and its tick carries it, so HandleScrollbarHide ignores all but
// the latest. Reveals at 0 s and 1 s send ticks at 2 s and 3 s, and the bar hides at 3 s.
Cmd UIModel::RevealScrollbar() {
  if (config.scrollbar != "default") return nullptr;
  scrollbar_visible = true;
  uint64_t seq = ++scrollbar_seq;
  return tu::Tick(kScrollbarLinger, [seq](base::TimePoint) { return Msg(ScrollbarHideMsg{seq}); });
}

void UIModel::HandleScrollbarHide(const ScrollbarHideMsg& msg) {
  if (msg.seq == scrollbar_seq && config.scrollbar == "default") scrollbar_visible = false;
}

std::pair<Cmd, bool> UIModel::HandleScrollbarPress(int y) {
  if (!screen.ScrollbarPress(y, height)) return {nullptr, false};
  return {RevealScrollbar(), true};
}

std::pair<Cmd, bool> UIModel::HandleScrollbarDrag(int y) {
  if (!screen.transcript.scroll_drag) return {nullptr, false};
  if (!screen.ScrollbarDrag(y, height)) return {nullptr, false};
  // scroll_drag is read again because ScrollbarDrag may have ended the drag; then there is nothing
  // to reveal.
  return {screen.transcript.scroll_drag ? RevealScrollbar() : nullptr, true};
}

}  // namespace oru::ui::tui
