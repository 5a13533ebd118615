// The one open modal: keeping the dialog overlay in step with it, its box and its scrolling.
#include <algorithm>

#include <fmt/format.h>

#include "base/ascii.h"
#include "platform/termui/ansi.h"

#include "platform/termui/text.h"
#include "ui/tui/approval.h"
#include "ui/tui/dialog/frame.h"
#include "ui/tui/model.h"
#include "ui/tui/view.h"

namespace oru::ui::tui {

namespace tu = platform::termui;

namespace {

// Each modal state needs an id of its own, since SyncModals tells by the id whether the dialog in
// front already belongs to the open modal. An unlisted state gets an empty id.
std::string DialogID(std::string_view state) {
  static const std::map<std::string, std::string, std::less<>> kIDs = {
      {"find", "find"},
      {"task", "task"},
      {"approval", "approval"},
      {"artifact", "artifact"},
      {"session_tree", "session-tree"},
      {"paste_preview", "paste-preview"},
      {"provider_auth", "provider-auth"},
      {"history_search", "history-search"}};
  auto it = kIDs.find(state);
  return it == kIDs.end() ? std::string() : it->second;
}

std::string ModalTitle(const UIModel& m) {
  const std::string_view state = m.modal;
  if (state == "find") return "FIND IN CONVERSATION";
  if (state == "task") return "TASK STATUS & EXECUTION PLAN";
  if (state == "artifact") {
    // Escapes are stripped so that the id cannot restyle the title or move the cursor.
    return fmt::format("ARTIFACT {} · offset {}", tu::StripEscapes(m.artifact.id.String()),
                       m.artifact.offset);
  }
  if (state == "session_tree") return "SESSION TREE";
  if (state == "provider_auth") {
    const std::string& method = m.provider_auth.method;
    if (method == "account") return "ACCOUNT SIGN-IN";
    if (method == "search_key") return "SEARCH API KEY";
    if (method == "zizuveve_key") return "ZIZUVEVE API KEY";
    if (method == "zizuveve_model") return "ZIZUVEVE MODEL";
    if (method == "zizuveve_base_url") return "ZIZUVEVE ENDPOINT";
    return "API KEY";
  }
  if (state == "history_search") return "PROMPT HISTORY";
  return "";
}

// The order of the tests counts: a task modal with live processes offers the stop key, and without
// them falls through to the scroll text. A session tree with no nodes ends at the plain "Esc
// close".
std::string ModalHelp(const UIModel& m) {
  const std::string_view state = m.modal;
  if (state == "find") return "type to search · ↑/↓ select · Enter jump · Esc close";
  if (state == "task" && !LiveProcesses(m.projection).empty()) {
    return "↑/↓ select · enter info · k stop · Esc close";
  }
  if (state == "task" || state == "artifact" || state == "paste_preview") {
    return "pgup/pgdn scroll · Esc close";
  }
  if (state == "session_tree" && !m.session_tree.view.nodes.empty()) {
    return "↑/↓ select · Enter navigate · Esc close";
  }
  if (state == "provider_auth") {
    return m.provider_auth.method == "account" ? "Enter sign in · Esc cancel"
                                               : "Enter save · Esc cancel · Ctrl+V paste";
  }
  if (state == "history_search") return "type to filter · ↑/↓ select · Enter insert · Esc close";
  return "Esc close";
}

// A final newline ends the last line and does not start an empty one, so "a\nb\n" gives two lines.
// The result holds views into body, which must outlive them.
std::vector<std::string_view> BodyLines(std::string_view body) {
  if (body.ends_with('\n')) body.remove_suffix(1);
  return base::ascii::Split(body, '\n');
}

// The context keeps the pointer to fs, so the styles have to outlive it. The width handed on stays
// within 24 to 80 cells whatever the caller passes.
dialog::RenderContext ModalContext(const dialog::FrameStyles* fs, int width, const UiStyles& st) {
  return dialog::RenderContext{.styles = fs,
                               .width = std::clamp(width, 24, 80),
                               .gap = 1,
                               .title_grad_from = st.colors.accent,
                               .title_grad_to = st.colors.border};
}

// The overlay's stand-in for the open modal; the controller draws and routes it itself.
class ModelDialog final : public dialog::Dialog {
 public:
  ModelDialog(std::string id, std::string state, UIModel* m)
      : id_(std::move(id)), state_(std::move(state)), m_(m) {}
  dialog::Action HandleMsg(const Msg&) override { return {}; }
  std::string ID() const override { return id_; }
  std::string Render(int width, int height) override {
    // A dialog whose modal has been replaced draws nothing, even before SyncModals closes it.
    return m_->modal == state_ ? m_->RenderModal(width, height) : "";
  }

 private:
  std::string id_;
  std::string state_;
  UIModel* m_;
};

}  // namespace

// Brings the overlay in line with modal: it closes everything when none is open, keeps the front
// dialog when its id matches, and otherwise puts one new dialog in place of the old. The reopen
// flag matters only for a matching dialog.
void UIModel::SyncModals(bool reopen) {
  if (!dialogs.now) dialogs.now = [this] { return Now(); };
  // Another modal took the place of the key entry: the typed key goes with it.
  if (modal != "provider_auth" && !provider_auth.secret.empty()) WipeString(provider_auth.secret);
  if (modal == kModalNone) {
    dialogs.CloseAll();
    return;
  }
  const std::string id = DialogID(modal);
  if (dialogs.Front() && dialogs.Front()->ID() == id) {
    // A request that replaces the one shown is new to the user: it gets its grace afresh.
    if (reopen) dialogs.RestartGrace();
    return;
  }
  dialogs.CloseAll();
  auto d = std::make_shared<ModelDialog>(id, modal, this);
  if (modal == kModalApproval || modal == "provider_auth") {
    dialogs.OpenDialogWithGrace(std::move(d));
  } else {
    dialogs.OpenDialog(std::move(d));
  }
}

// Rows above the input block, less the header and the status lines.
int UIModel::ModalRows() const { return std::clamp(height - 9, 6, 22); }

// Draws the open modal in one of three ways: an approval without questions from a cached layout,
// an approval with questions as a window on its full text, and the others as a framed box. Drawing
// also corrects modal_scroll, because the length that limits it is known only here.
std::string UIModel::RenderModal(int width, int /*height*/) {
  if (modal == kModalNone) return "";
  const UiStyles& st = screen.styles.Get(config.theme, dark_background);
  if (modal == kModalApproval) {
    if (!approval) return "";
    const ScreenInputs in = Inputs();
    RenderEnv env;
    env.width = width;
    env.theme = ChooseTheme(in.theme, in.dark_background).name;
    env.dark = env.theme == "dark";
    env.show_images = in.show_images;
    env.tool_expanded = in.tool_expanded;
    env.show_reasoning = in.show_reasoning;
    env.working_directory = in.working_directory;
    // Only the transcript's last lines show above the dialog: its blocks are drawn from the
    // end back until they give enough, not all of a long transcript on every frame.
    std::string transcript;
    for (int i = static_cast<int>(timeline.Size()); i-- > 0;) {
      // Inserting at the front keeps the blocks in reading order while i walks backwards.
      transcript.insert(0, RenderTimelineRange(timeline, i, i + 1, env, st, false, in.has_model,
                                               in.now));
      std::string_view shown = transcript;
      while (!shown.empty() && shown.back() == '\n') shown.remove_suffix(1);
      // Trailing newlines are already left out, so blank ends do not count towards the limit. Two
      // newlines inside the text mean three lines, hence the + 1.
      if (!shown.empty() &&
          static_cast<size_t>(std::count(shown.begin(), shown.end(), '\n')) + 1 >=
              kDialogTailLines) {
        break;
      }
    }
    const int rows = std::max(height - 8, 3);
    if (approval->questions.empty()) {
      auto& d = approval_drawing;
      // The layout keeps the rows it has made, so it is reused between frames until something it
      // was built from changes: the request, the selection, the width, the colours or the working
      // directory.
      if (!d || d->selected != approval_selected || d->width != width ||
          d->theme != config.theme || d->dark != dark_background ||
          d->working_directory != config.working_directory || !(d->request == *approval)) {
        d = ApprovalDrawing{*approval, approval_selected, width, config.theme, dark_background,
                            config.working_directory,
                            std::make_shared<ApprovalLayout>(*approval, approval_selected, width,
                                                             config.working_directory, st)};
      }
      // Only the rows in the window are made; a dialog taller than the window scrolls.
      ApprovalLayout& layout = *d->layout;
      const auto tail = TranscriptTailLines(transcript);
      const int above = static_cast<int>(tail.size());
      modal_scroll = std::max(modal_scroll, 0);
      // Rows are asked for only down to the window's lower edge. With an offset of 4, a window of
      // 20 and 6 transcript lines above, that is 4 + 20 - 6 = 18.
      const size_t made =
          layout.Ensure(static_cast<size_t>(std::max(modal_scroll + rows - above, 0)));
      int from = modal_scroll;
      int count = rows;
      // The full length is unknown until the layout is complete, so the upper limit on the offset
      // waits for that. With 6 lines above and 30 dialog rows in a window of 20, the offset stops
      // at 16.
      if (layout.Complete()) {
        const int total = above + static_cast<int>(made);
        if (total <= rows) {
          from = 0;
          count = total;
        } else {
          from = modal_scroll = std::min(modal_scroll, total - rows);
        }
      }
      std::string out;
      auto add = [&, first = true](std::string_view prefix, std::string_view row) mutable {
        if (!first) out += "\n";
        first = false;
        out.append(prefix).append(row);
      };
      for (int i = from; i < std::min(from + count, above); ++i) add("", tail[static_cast<size_t>(i)]);
      const int shown = std::max(from, above);
      if (from + count > shown) {
        for (const auto& row : layout.Rows(static_cast<size_t>(shown - above),
                                           static_cast<size_t>(from + count - shown))) {
          add("  ", row);
        }
      }
      return out;
    }
    // The cached layout serves only approvals without questions, so it is dropped here and built
    // anew for the next of those.
    approval_drawing.reset();
    std::string dialog =
        WithTranscriptTail(transcript, RenderAskDialog(*approval, ask_form, width, st));
    // A dialog taller than the window scrolls; nothing of it is out of reach.
    auto lines = base::ascii::Split(dialog, '\n');
    const int total = static_cast<int>(lines.size());
    if (total <= rows) return dialog;
    modal_scroll = std::clamp(modal_scroll, 0, total - rows);
    std::string out;
    for (int i = modal_scroll; i < modal_scroll + rows; ++i) {
      if (i > modal_scroll) out += "\n";
      out += lines[static_cast<size_t>(i)];
    }
    return out;
  }
  const dialog::FrameStyles fs = dialog::BuiltinFrameStyles(
      st.colors.border, st.colors.accent, st.colors.muted, st.colors.success, st.colors.text);
  const dialog::RenderContext rc = ModalContext(&fs, width, st);
  const int rows = std::max(rc.ListSize(ModalRows()), 1);
  const int c = std::max(rc.ContentWidth() - 1, 8);
  std::string text = ModalBody(c);
  // This has to come before BodyLines takes views into text, as an erase would shift what they
  // show. Only the carriage return of a pair goes; a lone one stays.
  for (size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos;) text.erase(at, 1);
  const auto body = BodyLines(text);
  const int total = static_cast<int>(body.size());
  modal_scroll = std::min(std::max(total - rows, 0), std::max(modal_scroll, 0));
  std::vector<std::string> box = {rc.Title(ModalTitle(*this)), ""};
  // Blank rows fill up a short body, so the box keeps its height as the content changes.
  for (int i = 0; i < rows; ++i) {
    const int at = modal_scroll + i;
    box.emplace_back(at < total ? std::string(body[static_cast<size_t>(at)]) : std::string());
  }
  box.emplace_back();
  box.push_back(rc.Help(ModalHelp(*this)));
  const std::string framed = rc.Frame(box);
  const auto lines = base::ascii::Split(framed, '\n');
  int widest = 0;
  for (auto l : lines) widest = std::max(widest, tu::StringWidth(l));
  // One margin, taken from the widest line, serves all lines so that the frame's edges stay
  // aligned.
  const std::string margin(static_cast<size_t>(std::max((width - widest) / 2, 0)), ' ');
  // Half of the spare rows go above the box: with 22 rows and an 18-line box, 2 newlines.
  std::string out(
      static_cast<size_t>(std::max((ModalRows() - static_cast<int>(lines.size())) / 2, 0)), '\n');
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n";
    out += margin + std::string(lines[i]);
  }
  return out;
}

// Works out the body width without drawing, by the same steps as RenderModal, so the two have to
// change together. It takes the modal to be 4 cells narrower than the terminal, the width
// HandleModalScrollKey also passes.
int UIModel::ModalContentWidth() const {
  const ThemeColors& t = DarkTheme();
  const dialog::FrameStyles fs =
      dialog::BuiltinFrameStyles(t.border, t.accent, t.muted, t.success, t.text);
  const dialog::RenderContext rc = ModalContext(&fs, std::max(width - 4, 1), UiStyles{});
  return std::max(rc.ContentWidth() - 1, 8);
}

// Supplies the text of the framed box. RenderModal handles an approval before it gets here, and a
// state without a branch gives an empty body.
std::string UIModel::ModalBody(int content_width) {
  const UiStyles& st = screen.styles.Get(config.theme, dark_background);
  if (modal == "task") {
    TaskModalText t = TaskModalParts(projection, jobs, content_width, st, Now());
    return t.task + t.jobs;
  }
  if (modal == "session_tree") {
    return SessionTreeBody(session_tree, projection.branch_id, content_width);
  }
  if (modal == "artifact") return ArtifactBody(artifact, content_width, st);
  if (modal == "find") return FindBody(content_width);
  if (modal == "history_search") return HistorySearchBody(content_width);
  if (modal == "paste_preview") return PastePreviewBody(content_width);
  if (modal == "provider_auth") return ProviderAuthBody(content_width);
  return "";
}

// Returns false for a key that does not scroll, leaving the offset alone. A page for an approval
// has to equal the window height in RenderModal: at height 30 it is 22 rows, against 21 for the
// other modals.
bool UIModel::HandleModalScrollKey(const std::string& key) {
  const int page = modal == kModalApproval ? std::max(height - 8, 3) : ModalRows();
  int step = 0;
  if (key == "up") step = -1;
  if (key == "down") step = 1;
  if (key == "pgup") step = -page;
  if (key == "pgdown") step = page;
  if (step == 0) return false;
  // The offset is clamped against the body when it is drawn.
  modal_scroll = std::max(modal_scroll + step, 0);
  // The drawn text is dropped; the call is made for its limit on modal_scroll. An offset past the
  // end of a tall dialog comes back at once and does not pile up with further key presses. A width
  // other than the drawn one would rebuild the cached layout.
  if (modal == kModalApproval) RenderModal(std::max(width - 4, 1), height);
  return true;
}

}  // namespace oru::ui::tui
