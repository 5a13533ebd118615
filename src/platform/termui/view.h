// The view record a model returns for every frame, and the encoder that turns a frame into the
// bytes that change the terminal from the last frame to this one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/termui/cell.h"
#include "platform/termui/msg.h"

namespace oru::platform::termui {

enum class MouseMode { kNone, kCellMotion, kAllMotion };

struct Cursor {
  enum class Shape { kBlock, kUnderline, kBar };
  int x = 0, y = 0;
  std::optional<Rgb> color;
  Shape shape = Shape::kBlock;
  bool blink = false;
  bool operator==(const Cursor&) const = default;
};

struct ProgressBar {
  enum class State { kNone, kDefault, kError, kIndeterminate, kWarning };
  State state = State::kNone;
  int value = 0;  // percent
  bool operator==(const ProgressBar&) const = default;
};

struct ProgramStatus {
  std::string state, id, app, kind;
  int progress = 0;
  bool has_progress = false;
  std::string title, message;
  bool operator==(const ProgramStatus&) const = default;
};

struct View {
  std::string content;
  std::optional<Cursor> cursor;
  std::optional<Rgb> background_color;
  std::optional<Rgb> foreground_color;
  std::string window_title;
  std::optional<ProgressBar> progress_bar;
  std::optional<ProgramStatus> program_status;
  bool alt_screen = false;
  bool report_focus = false;
  bool disable_bracketed_paste = false;
  MouseMode mouse_mode = MouseMode::kNone;
  int keyboard_enhancements = 0;  // kitty progressive-enhancement flags; 0 leaves them off
};

// OSC 7501 for a change of the program status; a status with another id first clears the old.
std::string EncodeProgramStatus(const std::optional<ProgramStatus>& prev,
                                const std::optional<ProgramStatus>& next);

// Where frames go: the terminal, or a wrapper of the caller's around it.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Result<size_t> Write(std::string_view bytes) = 0;
};

// Keeps what the terminal shows and encodes each new frame as the difference.
class FrameEncoder {
 public:
  FrameEncoder(int width, int height);

  // The bytes that take the terminal from the last frame to this one (empty when nothing
  // changed).
  std::string Encode(const View& view);
  // A new size: the next frame is drawn whole.
  void Resize(int width, int height);
  // The next frame is drawn whole and sets every mode again (after the terminal was released).
  void Invalidate();
  // The bytes that leave every mode the frames set and give the screen back.
  std::string Restore();

 private:
  int width_, height_;
  bool valid_ = false;  // false: the terminal's state is unknown
  bool clear_ = true;
  View last_;
  std::vector<std::string> rows_;
  // Per row, the line of text it was drawn from and the style in effect before and after it:
  // a row whose line and starting style did not change is not drawn again.
  struct Line {
    std::string text;
    Style in, out;
  };
  std::vector<Line> lines_;
};

}  // namespace oru::platform::termui
