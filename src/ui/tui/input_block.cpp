// The controller's parts of the screen: the run status, the composer with the cursor marker
// and the model line, handed to the screen's view as its input block.
#include <algorithm>

#include "platform/termui/text.h"
#include "ui/tui/deliverables.h"
#include "ui/tui/footer.h"
#include "ui/tui/model.h"
#include "ui/tui/status_widgets.h"
#include "ui/tui/view_composer.h"

namespace oru::ui::tui {

namespace tu = platform::termui;

namespace {

// Returns what follows the first "TERM_PROGRAM=" entry, whose prefix is 13 characters long, or an
// empty string when there is none.
std::string TermProgram(const std::vector<std::string>& env) {
  for (const auto& e : env) {
    if (e.starts_with("TERM_PROGRAM=")) return e.substr(13);
  }
  return "";
}

// The chips' styles from the theme.
attachments::Styles AttachmentStyles(const UiStyles& st) {
  attachments::Styles a;
  if (!st.full) return a;
  a.Normal = st.full->Attachments.Chip.CellStyle();
  a.Deleting = a.Remove = st.full->Attachments.Remove.CellStyle();
  a.Image = Fg(st.colors.accent);
  a.Markdown = Fg(st.colors.text);
  a.Text = st.muted;
  a.Binary = st.dim;
  return a;
}

constexpr std::string_view kSpinnerFrames[] = {"⢄", "⢂", "⢁", "⡁", "⡈", "⡐", "⡠"};

// Lets the screen call back into the model while it draws. An instance lives for a single View or
// RenderFullDocument call, so whatever must outlast the drawing, such as the composer's layout and
// the status rows, is written to the model instead of to this object.
class ControllerScreen : public ScreenHost {
 public:
  explicit ControllerScreen(UIModel& m) : m_(m) {}

  std::string InputBlock(int width) override {
    const UiStyles& st = Styles();
    // An open subagent viewer replaces the whole block, and the composer's layout, the popup
    // position and the input offset are left as they were.
    if (m_.subagent_viewer) return RenderSubagentViewerBar(m_.subagent_viewer, width, st);
    // When nothing runs, an empty row stands in the place of the status line, so the composer does
    // not move as a run starts and the fixed 2 in input_offset_ holds.
    std::string out = "\n";
    if (m_.status.active) {
      // 50 ms ticks, 100 ms a frame.
      std::string_view frame = kSpinnerFrames[(m_.run_anim_ticks / 2) % 7];
      out = RenderRunningStatus(m_.status, frame, m_.ProviderRetryStatus(), m_.Now(), width, st);
    }
    ComposerView v;
    // The composer counts as focused only while no modal and no menu is open, even if the focus
    // field still names it.
    v.focused = m_.focus == kFocusComposer && m_.modal == kModalNone && m_.menu.frames.empty();
    v.hardware_cursor = m_.hardware_cursor;
    v.transcript_focus = m_.screen.transcript.focused;
    if (m_.attachments && m_.attachments->Len() > 0) {
      // The chip styles are set again only when the full style set is a different object from the
      // one last used, so an unchanged theme costs one pointer comparison per draw.
      if (m_.attachment_styles_from != st.full) {
        const attachments::Styles chips = AttachmentStyles(st);
        m_.attachments->GetRenderer()->SetStyles(&chips);
        m_.attachment_styles_from = st.full;
      }
      v.attachments = m_.attachments->Render(std::max(width, 1));
    }
    v.toast = m_.toast_text;
    v.working_directory = m_.config.working_directory;
    v.git_branch = m_.config.git_branch;
    v.code_graph = RenderCodeGraphProgress(m_.code_graph, st);
    FooterSettings fs;
    fs.auto_compact = m_.config.auto_compact;
    fs.reasoning_effort = m_.config.reasoning_effort;
    fs.sandbox.execution_preset = m_.config.execution_preset;
    fs.sandbox.workspace_execution_preset = m_.config.workspace_execution_preset;
    v.footer = RenderMetricsFooter(m_, fs, width, st.colors);
    ComposerGeometry g;
    out += RenderComposer(m_.composer, v, width, st, &g);
    m_.composer_view.layout = std::move(g.layout);
    m_.composer_view.line_count = g.line_count;
    // The blank row the screen puts above the block, the running-status row, then the chips and
    // the top rule.
    input_offset_ = 2 + g.input_offset;
    // The rows above the block, with the blank row the screen puts before it; popups rest on it.
    std::string_view rows = out;
    // A final line break would count as an extra row. For "\nA\nB\n" two breaks remain, which
    // makes three rows plus the blank one above, so lines is 4 and on a height of 24 the popups
    // start from 20.
    if (rows.ends_with('\n')) rows.remove_suffix(1);
    const int lines = 2 + static_cast<int>(std::count(rows.begin(), rows.end(), '\n'));
    m_.popup_input_start = std::max(m_.height - lines, 0);
    return out;
  }

  int ComposerInputOffset() override { return input_offset_; }

  // Drawing also records in status_rows where the subagent and job rows ended up. StatusWidgetRows
  // only reads that record, so it must be asked after this call to match the current frame.
  std::string StatusLines(int width) override {
    return RenderTaskAndProcessStatus(m_, width, Styles(),
                                      RenderSubagentsWidget(m_.subagents, width, Styles(), m_.Now()),
                                      m_.JobsWidget(width), &m_.status_rows);
  }

  WidgetRows StatusWidgetRows() override {
    const StatusRows& r = m_.status_rows;
    return {r.subagents_offset, r.subagents_rows, r.jobs_offset, r.jobs_rows};
  }

  std::string Deliverables(int width) override {
    if (m_.projection.deliverables.empty()) return "";
    return RenderDeliverables(m_, width, Styles());
  }

  // An open menu takes precedence, and completions are drawn only when the menu has no frames.
  std::string Overlay(int width) override {
    return m_.menu.frames.empty() ? m_.RenderCompletions(width) : m_.RenderInlineMenu(width);
  }
  std::string FullBody(int width, int height) override {
    if (m_.subagent_viewer) return m_.SubagentViewerDocument(width);
    return m_.RenderModal(width, height);
  }

 private:
  const UiStyles& Styles() { return m_.screen.styles.Get(m_.config.theme, m_.dark_background); }

  UIModel& m_;
  int input_offset_ = 0;
};

}  // namespace

// The qualified name is needed because the member hides the free function of the same name; the
// model is passed for both of its first two parameters.
Cmd UIModel::ApplyEvent(const st::EventEnvelope& ev) { return tui::ApplyEvent(*this, *this, ev); }

// Collects the model's state for one draw, so that the screen works from a single set of values,
// including one reading of the clock.
ScreenInputs UIModel::Inputs() {
  ScreenInputs in;
  in.width = width;
  in.height = height;
  in.msg_seq = msg_seq;
  in.scroll_only = scroll_only;
  in.window_blurred = window_blurred;
  in.report_focus = caps.ReportFocusEvents;
  in.kitty_graphics = caps.KittyGraphics;
  in.modal = modal;
  in.viewer_open = subagent_viewer.has_value();
  in.mouse_enabled = mouse_enabled;
  in.scrollbar_setting = config.scrollbar;
  in.scrollbar_visible = scrollbar_visible;
  in.terminal_background = terminal_background;
  in.theme = config.theme;
  in.dark_background = dark_background;
  in.show_images = config.show_images;
  in.tool_expanded = tool_expanded;
  in.show_reasoning = config.show_reasoning;
  in.hide_thinking = config.hide_thinking;
  in.timestamps = config.timestamps;
  in.term_program = TermProgram(caps.Env);
  for (const auto& s : config.sessions) {
    // The empty id is skipped so that a session without an id does not pick up the title of a list
    // entry that has none either.
    if (!s.id.String().empty() && s.id == projection.session_id) in.session_title = s.title;
  }
  in.working_directory = config.working_directory;
  in.git_branch = config.git_branch;
  in.status_active = status.active;
  if (last_error) in.last_error = last_error->Message();
  in.turn_status = projection.turn_status.String();
  in.turn_outcome_done = turn_outcome_done;
  in.has_model = projection.model.has_value();
  in.keys = key_map.get();
  in.controller_shape = DeliverablesShape(*this);
  in.now = Now();
  return in;
}

std::string UIModel::RenderFullDocument() {
  ControllerScreen host(*this);
  std::string doc = screen.FullDocument(timeline, Inputs(), host);
  // The composer's cursor marker places the terminal's cursor; printed, it is noise.
  for (size_t p = doc.find(kCursorMarker); p != std::string::npos; p = doc.find(kCursorMarker, p)) {
    // The erase moves the following text to p, so the search goes on from p rather than past it.
    doc.erase(p, kCursorMarker.size());
  }
  return doc;
}

// Drawing is not read-only: the host stores layout and row positions in the model. The flag is set
// only once the frame has been built.
platform::termui::View UIModel::View() {
  ControllerScreen host(*this);
  auto v = screen.View(timeline, Inputs(), host);
  drawn_since_update_ = true;
  return v;
}

}  // namespace oru::ui::tui
