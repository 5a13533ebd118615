// Small fixtures shared by this package's screen tests.
#pragma once

#include <string>
#include <string_view>

#include "base/gofmt.h"
#include "platform/termui/view.h"
#include "ui/tui/screen_view.h"

namespace oru::ui::tui::testing {

inline const standard::Time kNow = base::ZeroTime() + std::chrono::hours(24 * 365 * 56);

// Keeps every byte written.
class BufferWriter : public platform::termui::Writer {
 public:
  std::string got;
  base::Result<size_t> Write(std::string_view b) override {
    got += b;
    return b.size();
  }
};

// A frame of w x h with a model, no scrollbar, at kNow.
inline ScreenInputs Inputs(int w, int h) {
  ScreenInputs in;
  in.width = w;
  in.height = h;
  in.now = kNow;
  in.has_model = true;
  in.config_version = "1.2";
  in.scrollbar_setting = "never";
  return in;
}

}  // namespace oru::ui::tui::testing
