// The controller's parts of the screen: the run status, the composer with the cursor marker
// and the model line, handed to the screen's view as its input block.
#include "ui/tui/model.h"

namespace oru::ui::tui {

namespace {

class ControllerScreen : public ScreenHost {
 public:
  explicit ControllerScreen(UIModel& m) : m_(m) {}

  std::string InputBlock(int width) override { return m_.RenderInputBlock(width); }
  std::string Overlay(int width) override {
    return m_.menu.frames.empty() ? m_.RenderCompletions(width) : m_.RenderInlineMenu(width);
  }
  std::string FullBody(int width, int height) override { return m_.RenderModal(width, height); }

 private:
  UIModel& m_;
};

}  // namespace

Cmd UIModel::ApplyEvent(const st::EventEnvelope& ev) { return tui::ApplyEvent(*this, *this, ev); }

ScreenInputs UIModel::Inputs() {
  ScreenInputs in;
  in.width = width;
  in.height = height;
  in.msg_seq = msg_seq;
  in.scroll_only = scroll_only;
  in.window_blurred = window_blurred;
  in.modal = modal;
  in.mouse_enabled = mouse_enabled;
  in.scrollbar_setting = config.scrollbar;
  in.terminal_background = terminal_background;
  in.theme = config.theme;
  in.dark_background = dark_background;
  in.show_images = config.show_images;
  in.tool_expanded = tool_expanded;
  in.show_reasoning = config.show_reasoning;
  in.working_directory = config.working_directory;
  in.git_branch = config.git_branch;
  in.status_active = status.active;
  if (last_error) in.last_error = last_error->Message();
  in.turn_status = projection.turn_status.String();
  in.turn_outcome_done = turn_outcome_done;
  in.has_model = projection.model.has_value();
  in.now = Now();
  return in;
}

std::string UIModel::RenderFullDocument() {
  ControllerScreen host(*this);
  std::string doc = screen.FullDocument(timeline, Inputs(), host);
  // The composer's cursor marker places the terminal's cursor; printed, it is noise.
  for (size_t p = doc.find(kCursorMarker); p != std::string::npos; p = doc.find(kCursorMarker, p)) {
    doc.erase(p, kCursorMarker.size());
  }
  return doc;
}

platform::termui::View UIModel::View() {
  ControllerScreen host(*this);
  return screen.View(timeline, Inputs(), host);
}

}  // namespace oru::ui::tui
