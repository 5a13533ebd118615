/*
 * Builds the default key bindings in six groups and arranges them for the help display. Default
 * fills a map and returns it by value; ShortHelp and FullHelp then hand out pointers into the map
 * they are called on, so that map must outlive the lists. Within one group no key is bound twice,
 * and Global, Editor and Chat share none between them. Dialog, Menu and Completion do reuse keys
 * of the others, such as esc, enter and ctrl+p, so a key has a single meaning only once the group
 * is known.
 */
#include "ui/tui/keys/keys.h"

namespace oru::ui::tui::keys {

namespace {

// The first argument lists the key names of the binding, the other two are text for the help. They
// need not agree: Interrupt lists ctrl+c and esc but shows just esc.
Binding B(std::vector<std::string> keys, std::string help_key, std::string help_desc) {
  return Binding{std::move(keys), std::move(help_key), std::move(help_desc)};
}

}  // namespace

KeyMap Default() {
  KeyMap m;
  // Taken by reference, here and for the other groups; a copy would lose the assignments when the
  // function returns.
  auto& g = m.Global;
  g.Quit = B({"ctrl+d"}, "ctrl+d", "quit");
  g.Interrupt = B({"ctrl+c", "esc"}, "esc", "interrupt");
  g.Models = B({"ctrl+m"}, "ctrl+m", "models");
  g.Sessions = B({"ctrl+t"}, "ctrl+t", "sessions");
  g.CycleModel = B({"ctrl+p"}, "ctrl+p", "cycle model");
  g.Paste = B({"ctrl+v", "ctrl+y"}, "ctrl+v", "paste image/text");
  g.NewSession = B({"ctrl+n"}, "ctrl+n", "new session");
  g.Settings = B({"ctrl+g"}, "ctrl+g", "settings");
  g.Help = B({"ctrl+h"}, "ctrl+h", "shortcuts");
  g.Compact = B({"ctrl+l"}, "ctrl+l", "compact context");
  g.ClearInput = B({"ctrl+k"}, "ctrl+k", "clear input");
  g.RemoveAttachment = B({"ctrl+r"}, "ctrl+r", "remove attachment");
  g.Jobs = B({"ctrl+b"}, "ctrl+b", "background jobs");
  g.Subagents = B({"ctrl+shift+a"}, "ctrl+shift+a", "subagents");
  g.Suspend = B({"ctrl+z"}, "ctrl+z", "suspend");
  g.HistorySearch = B({"alt+r"}, "alt+r", "history");
  g.Find = B({"alt+f"}, "alt+f", "find");

  auto& e = m.Editor;
  e.Send = B({"enter", "ctrl+enter"}, "enter", "send");
  // In the classic terminal encoding shift+enter arrives as a plain enter, while ctrl+j has a byte
  // of its own, the line feed. The help names ctrl+j.
  e.Newline = B({"shift+enter", "ctrl+j"}, "ctrl+j", "newline");
  e.GuideRunning = B({"alt+enter"}, "alt+enter", "guide running turn");
  e.GuideQueued = B({"alt+g"}, "alt+g", "guide queued follow-up");
  e.Commands = B({"/"}, "/", "commands");
  e.HistoryPrev = B({"up"}, "↑", "history");
  e.HistoryNext = B({"down"}, "↓", "history");
  // Key names carry their modifiers, so the shift form has to be listed as well. Left and right
  // share one help text that covers both arrows.
  e.MoveLeft = B({"left", "shift+left"}, "←/→", "move");
  e.MoveRight = B({"right", "shift+right"}, "←/→", "move");
  e.MoveWordLeft =
      B({"alt+left", "ctrl+left", "alt+shift+left", "ctrl+shift+left"}, "alt+←", "word left");
  e.MoveWordRight =
      B({"alt+right", "ctrl+right", "alt+shift+right", "ctrl+shift+right"}, "alt+→", "word right");
  e.DeleteWordBackward = B({"alt+backspace", "ctrl+w", "ctrl+backspace"}, "ctrl+w", "delete word");
  e.DeleteWordForward = B({"ctrl+delete"}, "ctrl+del", "delete word forward");
  e.DeleteLineStart = B({"ctrl+u"}, "ctrl+u", "delete to start");
  e.Undo = B({"alt+z"}, "alt+z", "undo");
  e.Redo = B({"alt+y"}, "alt+y", "redo");
  e.LineStart = B({"home", "ctrl+a"}, "home/ctrl+a", "line start");
  e.LineEnd = B({"end", "ctrl+e"}, "end/ctrl+e", "line end");
  e.DeleteBackward = B({"backspace"}, "backspace", "delete");
  e.DeleteForward = B({"delete"}, "delete", "delete forward");
  e.PageUp = B({"pgup"}, "pgup", "scroll up");
  e.PageDown = B({"pgdown"}, "pgdown", "scroll down");
  e.OpenExternal = B({"alt+e"}, "alt+e", "edit prompt");
  e.PreviewPaste = B({"alt+p"}, "alt+p", "preview paste");

  auto& c = m.Chat;
  c.ExpandTool = B({"ctrl+o"}, "ctrl+o", "tools");
  c.CopyLastMessage = B({"ctrl+x"}, "ctrl+x", "copy");
  c.FocusDeliverables = B({"ctrl+f"}, "ctrl+f", "deliverables");
  // Plain up, down, pgup, pgdown, home and end belong to the Editor group; shift keeps the
  // transcript's scrolling apart from them.
  c.ScrollUp = B({"shift+up"}, "shift+↑", "scroll up");
  c.ScrollDown = B({"shift+down"}, "shift+↓", "scroll down");
  c.PageUp = B({"shift+pgup"}, "shift+pgup", "page up");
  c.PageDown = B({"shift+pgdown"}, "shift+pgdown", "page down");
  c.ScrollTop = B({"shift+home"}, "shift+home", "session start");
  c.ScrollBottom = B({"shift+end"}, "shift+end", "session end");
  c.ToggleMouse = B({"alt+m"}, "alt+m", "mouse");
  c.FocusTranscript = B({"alt+t"}, "alt+t", "transcript");

  auto& d = m.Dialog;
  d.Confirm = B({"enter"}, "enter", "confirm");
  d.Cancel = B({"esc"}, "esc", "cancel");
  d.Up = B({"up"}, "↑", "up");
  d.Down = B({"down"}, "↓", "down");
  d.Backspace = B({"backspace"}, "backspace", "delete");
  d.KillProcess = B({"x"}, "x", "terminate process");
  // Either letter gives the same answer, while the help shows the first. These are bare letters,
  // so a new dialog key must avoid a, y, s, r, n and x.
  d.AllowOnce = B({"a", "y"}, "a", "allow once");
  d.AllowSession = B({"s"}, "s", "allow session");
  d.Reject = B({"r", "n"}, "r", "reject");

  auto& n = m.Menu;
  n.Up = B({"up"}, "↑", "up");
  n.Down = B({"down"}, "↓", "down");
  n.PagePrev = B({"left", "h", "pgup"}, "←/h", "page back");
  n.PageNext = B({"right", "l", "pgdown"}, "→/l", "page forward");
  n.Select = B({"enter"}, "enter", "select");
  // Both spellings of the space bar are listed, the character itself and its name.
  n.Toggle = B({" ", "space"}, "space", "toggle");
  n.Backspace = B({"backspace"}, "backspace", "delete");
  n.Escape = B({"esc"}, "esc", "cancel");
  n.Save = B({"ctrl+s"}, "ctrl+s", "save");
  // ctrl+a is also line start in the Editor group, and ctrl+x below is copy in Chat.
  n.SelectAll = B({"ctrl+a"}, "ctrl+a", "all");
  n.ClearSelection = B({"ctrl+x"}, "ctrl+x", "none");
  n.DeleteSession = B({"delete"}, "del", "delete session");
  n.ToggleProvider = B({"ctrl+p"}, "ctrl+p", "provider");
  // Opt is the macOS name of the Alt key, so both names are accepted for moving an entry.
  n.MoveUp = B({"alt+up", "opt+up"}, "alt+↑", "move up");
  n.MoveDown = B({"alt+down", "opt+down"}, "alt+↓", "move down");

  auto& p = m.Completion;
  p.Up = B({"up"}, "↑", "up");
  p.Down = B({"down"}, "↓", "down");
  p.PagePrev = B({"left", "h", "pgup"}, "←/h", "page back");
  p.PageNext = B({"right", "l", "pgdown"}, "→/l", "page forward");
  // Tab completes and enter runs, so the two stay separate here, whereas Menu has a single select
  // key.
  p.Accept = B({"tab"}, "tab", "complete");
  p.Run = B({"enter"}, "enter", "run");
  p.Escape = B({"esc"}, "esc", "cancel");
  return m;
}

// The order is a ranking: the one-line help stops at the first item that does not fit, so on a
// narrow screen the send key outlasts the model key. The pointers refer to this map, so calling
// this on a temporary, as in Default().ShortHelp(), would leave them dangling.
std::vector<const Binding*> KeyMap::ShortHelp() const {
  return {&Editor.Send, &Global.Interrupt, &Chat.ExpandTool, &Global.CycleModel};
}

// Each inner list becomes one column of the full help, and columns that do not fit are dropped
// from the right, Completion first. The lists are kept by hand: a binding added to Default but not
// here would be missing from the help.
std::vector<std::vector<const Binding*>> KeyMap::FullHelp() const {
  // These must stay references. With plain copies the addresses below would point at locals that
  // are gone after the return.
  const auto& g = Global;
  const auto& e = Editor;
  const auto& c = Chat;
  const auto& d = Dialog;
  const auto& n = Menu;
  const auto& p = Completion;
  return {
      {&g.Quit, &g.Interrupt, &g.Models, &g.Sessions, &g.CycleModel, &g.Paste, &g.NewSession,
       &g.Settings, &g.Help, &g.Compact, &g.RemoveAttachment, &g.ClearInput, &g.Jobs, &g.Subagents,
       &g.Suspend, &g.HistorySearch, &g.Find},
      {&e.Send,
       &e.Newline,
       &e.GuideRunning,
       &e.GuideQueued,
       &e.Commands,
       &e.HistoryPrev,
       &e.HistoryNext,
       &e.MoveLeft,
       &e.MoveRight,
       &e.MoveWordLeft,
       &e.MoveWordRight,
       &e.LineStart,
       &e.LineEnd,
       &e.DeleteBackward,
       &e.DeleteForward,
       &e.DeleteWordBackward,
       &e.DeleteWordForward,
       &e.DeleteLineStart,
       &e.Undo,
       &e.Redo,
       &e.PageUp,
       &e.PageDown,
       &e.OpenExternal,
       &e.PreviewPaste},
      {&c.ExpandTool, &c.CopyLastMessage, &c.FocusDeliverables, &c.ScrollUp, &c.ScrollDown,
       &c.PageUp, &c.PageDown, &c.ScrollTop, &c.ScrollBottom, &c.ToggleMouse, &c.FocusTranscript},
      {&d.Confirm, &d.Cancel, &d.Up, &d.Down, &d.Backspace, &d.KillProcess, &d.AllowOnce,
       &d.AllowSession, &d.Reject},
      {&n.Up, &n.Down, &n.PagePrev, &n.PageNext, &n.Select, &n.Toggle, &n.Backspace, &n.Escape,
       &n.Save, &n.SelectAll, &n.ClearSelection, &n.DeleteSession, &n.ToggleProvider, &n.MoveUp,
       &n.MoveDown},
      {&p.Up, &p.Down, &p.PagePrev, &p.PageNext, &p.Accept, &p.Run, &p.Escape},
  };
}

}  // namespace oru::ui::tui::keys
