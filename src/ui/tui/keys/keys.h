// The terminal UI's table of keyboard shortcuts and the help texts drawn from it. The key
// handling matches key texts of its own; this map only feeds the help views.
#pragma once

#include <string>
#include <vector>

#include "ui/tui/styles/styles.h"

namespace oru::ui::tui::keys {

struct Binding {
  std::vector<std::string> keys;  // key texts as the decoder names them
  std::string help_key;
  std::string help_desc;
  bool disabled = false;

  bool Enabled() const { return !disabled && !keys.empty(); }
};

struct GlobalKeyMap {
  Binding Quit, Interrupt, Models, Sessions, CycleModel, Paste, NewSession, Settings, Help, Compact,
      ClearInput, RemoveAttachment, Jobs, Subagents, Suspend, HistorySearch, Find;
};

struct EditorKeyMap {
  Binding Send, Newline, GuideRunning, GuideQueued, Commands, HistoryPrev, HistoryNext, MoveLeft,
      MoveRight, MoveWordLeft, MoveWordRight, DeleteWordBackward, DeleteWordForward,
      DeleteLineStart, Undo, Redo, LineStart, LineEnd, DeleteBackward, DeleteForward, PageUp,
      PageDown, OpenExternal, PreviewPaste;
};

struct ChatKeyMap {
  Binding ExpandTool, CopyLastMessage, FocusDeliverables, ScrollUp, ScrollDown, PageUp, PageDown,
      ScrollTop, ScrollBottom, ToggleMouse, FocusTranscript;
};

struct DialogKeyMap {
  Binding Confirm, Cancel, Up, Down, Backspace, KillProcess, AllowOnce, AllowSession, Reject;
};

struct MenuKeyMap {
  Binding Up, Down, PagePrev, PageNext, Select, Toggle, Backspace, Escape, Save, SelectAll,
      ClearSelection, DeleteSession, ToggleProvider, MoveUp, MoveDown;
};

struct CompletionKeyMap {
  Binding Up, Down, PagePrev, PageNext, Accept, Run, Escape;
};

// What the help renderers read: the one-line selection and the columns of the full help.
class HelpKeyMap {
 public:
  virtual ~HelpKeyMap() = default;
  virtual std::vector<const Binding*> ShortHelp() const = 0;
  virtual std::vector<std::vector<const Binding*>> FullHelp() const = 0;
};

struct KeyMap final : HelpKeyMap {
  GlobalKeyMap Global;
  EditorKeyMap Editor;
  ChatKeyMap Chat;
  DialogKeyMap Dialog;
  MenuKeyMap Menu;
  CompletionKeyMap Completion;

  std::vector<const Binding*> ShortHelp() const override;
  std::vector<std::vector<const Binding*>> FullHelp() const override;
};

KeyMap Default();

// A typed entry point of the help ("/" and "command menu"); either text may be empty.
struct EntryPoint {
  std::string key;
  std::string description;
};

// The help of the key map at a width in cells: one line, or the full columns. Empty below
// width 1 or without a key map; st may be null (plain built-in styles).
std::string RenderHelp(const styles::Styles* st, const HelpKeyMap* km, int width, bool full);
// The entry points with a key as an aligned two-column list.
std::string RenderSurfaceList(const styles::Styles* st, const std::vector<EntryPoint>& entries,
                              int width);
// The one-line help, then the entry points in the muted style when more than 5 cells remain.
std::string RenderHint(const styles::Styles* st, const HelpKeyMap* km,
                       const std::vector<EntryPoint>& entries, int width);

}  // namespace oru::ui::tui::keys
