// The messages of the program loop: what the input decoder reads from the terminal and what the
// program itself reports.
#pragma once

#include <any>
#include <cstdint>
#include <string>
#include <vector>

namespace oru::platform::termui {

// A message is any value; a model's update looks at it with std::any_cast.
using Msg = std::any;

enum Mod : uint8_t {
  kModShift = 1,
  kModAlt = 2,
  kModCtrl = 4,
  kModSuper = 8,
  kModHyper = 16,
  kModMeta = 32,
  kModCapsLock = 64,
  kModNumLock = 128,
};

// Keys without a character have codes above the Unicode range.
enum KeyCode : char32_t {
  kKeyNone = 0x110000,
  kKeyUp,
  kKeyDown,
  kKeyRight,
  kKeyLeft,
  kKeyHome,
  kKeyEnd,
  kKeyPgUp,
  kKeyPgDown,
  kKeyInsert,
  kKeyDelete,
  kKeyBackspace,
  kKeyEnter,
  kKeyTab,
  kKeyEsc,
  kKeyF1,  // F1 to F20 follow one by one
  kKeyF20 = kKeyF1 + 19,
};

struct Key {
  char32_t code = 0;  // a character (the unshifted one) or a KeyCode
  std::string text;   // the text the key produces; empty with ctrl or alt held
  uint8_t mod = 0;

  // The key's text form: modifiers in the order ctrl, alt, shift, then the key's name, in lower
  // case ("ctrl+c", "shift+pgdown"); a printable key without ctrl is its character, shift folded
  // into it ("g" for shift+g, whose text is "G").
  std::string KeyText() const;
};

struct KeyMsg {
  Key key;
  std::string String() const { return key.KeyText(); }
};
struct PasteMsg {
  std::string text;
};

enum class MouseButton : uint8_t {
  kNone,
  kLeft,
  kMiddle,
  kRight,
  kWheelUp,
  kWheelDown,
  kWheelLeft,
  kWheelRight,
  kBackward,
  kForward,
};
enum class MouseAction : uint8_t { kPress, kRelease, kMotion };
struct MouseMsg {
  int x = 0, y = 0;  // 0-based cell
  MouseButton button = MouseButton::kNone;
  MouseAction action = MouseAction::kPress;
  uint8_t mod = 0;
  bool IsWheel() const {
    return button >= MouseButton::kWheelUp && button <= MouseButton::kWheelRight;
  }
};

struct FocusMsg {};
struct BlurMsg {};
struct WindowSizeMsg {
  int width = 0, height = 0;
};
struct ResumeMsg {};
struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};
struct BackgroundColorMsg {
  Rgb color;
};
struct ForegroundColorMsg {
  Rgb color;
};
struct CursorColorMsg {
  Rgb color;
};
struct ClipboardMsg {
  char selection = 'c';
  std::string content;
};
struct PrimaryDeviceAttributesMsg {
  std::vector<int> attrs;
};
struct ModifyOtherKeysMsg {
  int mode = 0;
};
struct ModeReportMsg {
  int mode = 0;
  int value = 0;  // 0 unknown, 1 set, 2 reset, 3 permanently set, 4 permanently reset
  bool dec = false;
};
struct KeyboardEnhancementsMsg {
  int flags = 0;
};
struct TerminalVersionMsg {
  std::string name;
};
struct PixelSizeMsg {
  int width = 0, height = 0;
};
struct CursorPositionMsg {
  int row = 0, column = 0;  // 0-based
};
struct KittyGraphicsMsg {
  std::string options;
  std::string payload;
};
// An operating system command reply the decoder does not read itself.
struct OscMsg {
  int number = -1;
  std::string data;
};

}  // namespace oru::platform::termui
