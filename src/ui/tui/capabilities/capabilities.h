// What the terminal can do, learnt from one burst of queries at start and the answers folded in
// as they arrive. Nothing waits for an answer: a terminal that stays silent leaves zero values.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/termui/msg.h"
#include "platform/termui/program.h"
#include "platform/termui/style.h"

namespace oru::ui::tui::capabilities {

// The body of an OSC 99 reply, handed over as a message of its own.
struct OSC99Reply {
  std::string text;
};

struct Capabilities {
  platform::termui::Profile Profile = platform::termui::Profile::kUnknown;
  int Columns = 0;
  int Rows = 0;
  int PixelX = 0;
  int PixelY = 0;
  bool KittyGraphics = false;
  bool SixelGraphics = false;
  std::vector<std::string> Env;
  std::string TerminalVersion;
  bool ReportFocusEvents = false;
  bool OSC99Notifications = false;
  bool KeyboardEnhancements = false;

  // Folds one message in; anything it does not know is ignored.
  void Update(const platform::termui::Msg& msg);
  bool SupportsTrueColor() const { return Profile == platform::termui::Profile::kTrueColor; }
  // One cell's width and height in pixels; (0, 0) before the window size is known.
  std::pair<int, int> CellSize() const;
};

// The bytes of the query burst for a terminal with this environment ("KEY=VALUE" entries).
std::string QueryBytes(const std::vector<std::string>& env);
// How long the kitty graphics query waits for an answer before it is asked once more.
inline constexpr std::chrono::seconds kKittyAnswerWait{2};
// The kitty graphics query to ask once more when no answer came in that time, or "". Only
// inside tmux, which drops passthrough while its client's first redraw after attaching is
// pending; elsewhere a silent terminal does not speak the protocol.
std::string KittyQueryAgain(const std::vector<std::string>& env);
// True when text holds an answer to our OSC 99 query that lists title support.
bool DetectOSC99Support(std::string_view text);

bool shouldQueryCapabilities(const std::vector<std::string>& env);
bool containsAnyOf(std::string_view text, const std::vector<std::string_view>& parts);
bool isOSC99CapacityPayload(std::string_view payload);

}  // namespace oru::ui::tui::capabilities
