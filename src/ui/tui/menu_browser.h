// The browser and computer control menus. Status texts, the pairing text, the credential
// rotation and the helper restart are asked of the facade in commands; their message opens or
// rebuilds the frame, or writes the text to the transcript.
#pragma once

#include <string>
#include <utility>

#include "ui/tui/model.h"

namespace oru::ui::tui {

// A frame whose title carries a service text, ready to be pushed.
struct BrowserFrameMsg {
  std::string from;     // the Input of the frame the request was made on
  std::string input;    // the frame to open
  bool replace = false;  // the frame it came from goes first
  std::string text;
};

// Opens the frame of a tree by its Input ("/browser", "/computer vision", ...); a frame that
// shows a service text comes with the command that fetches it.
Cmd OpenBrowserFrame(UIModel& m, const std::string& input, bool replace = false);
// The frame of that Input with the service text it showed, pushed again.
void ReopenBrowserFrame(UIModel& m, const std::string& input, const std::string& title);
// The executors of the kinds "browser" and "computer".
Cmd ExecuteBrowserMenuItem(UIModel& m, const MenuItem& item);
Cmd ExecuteComputerMenuItem(UIModel& m, const MenuItem& item);
// "status" or "tabs" of /browser, delivered as a slash result.
Cmd BrowserTextCommand(UIModel& m, const std::string& which);
std::pair<bool, Cmd> HandleBrowserMsg(UIModel& m, const Msg& msg);

// "helper: unavailable or computer control is disabled\nchecked at: " and the local time.
std::string ComputerUnavailableText(base::TimePoint now);

}  // namespace oru::ui::tui
