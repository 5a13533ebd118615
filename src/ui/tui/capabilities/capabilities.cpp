/*
 * Builds the escape sequences that ask a terminal what it supports and folds the replies into a
 * Capabilities value. The environment decides whether the fuller set of queries is sent and
 * whether the graphics query is wrapped for tmux. Replies arrive one message at a time through
 * Update, in whatever order, and each touches only its own fields. The Kitty, Sixel and OSC 99
 * flags are only ever raised there, while the other fields take the latest value.
 */
#include "ui/tui/capabilities/capabilities.h"

#include <algorithm>
#include <optional>

#include "base/ascii.h"
#include "platform/termui/ansi.h"

namespace oru::ui::tui::capabilities {
namespace {

namespace termui = platform::termui;

// Sent with the query and looked for in the reply, so that answers to other OSC 99 traffic are not
// counted.
constexpr std::string_view kOSC99QueryID = "i=oru-osc99-query";

// The last entry for the key wins; an empty value still counts as present.
std::optional<std::string_view> Lookup(const std::vector<std::string>& env, std::string_view key) {
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::string_view e = *it;
    // Requiring '=' right after the key keeps TERM from matching TERM_PROGRAM=x. The result is a
    // view into env, which must outlive it.
    if (e.size() > key.size() && e.starts_with(key) && e[key.size()] == '=') return e.substr(key.size() + 1);
  }
  return std::nullopt;
}

// Inside tmux the query travels in a passthrough sequence, where each escape character must be
// doubled; otherwise the query's own terminator would end the wrapper early.
std::string KittyQuery(bool tmux) {
  std::string q = "\x1b_Gi=31,s=1,v=1,a=q,t=d,f=24;AAAA\x1b\\";
  if (!tmux) return q;
  std::string doubled;
  for (char c : q) {
    doubled += c;
    if (c == '\x1b') doubled += c;
  }
  return "\x1bPtmux;" + doubled + "\x1b\\";
}

}  // namespace

bool containsAnyOf(std::string_view text, const std::vector<std::string_view>& parts) {
  return std::any_of(parts.begin(), parts.end(),
                     [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

// The Apple check comes first and refuses even a local session. Without SSH_TTY the answer is yes;
// with it, TERM must name a listed terminal, so xterm-kitty passes and xterm-256color does not.
bool shouldQueryCapabilities(const std::vector<std::string>& env) {
  if (auto p = Lookup(env, "TERM_PROGRAM"); p && p->find("Apple") != std::string_view::npos) return false;
  if (!Lookup(env, "SSH_TTY")) return true;
  return containsAnyOf(Lookup(env, "TERM").value_or(""), {"alacritty", "ghostty", "kitty", "rio", "wezterm"});
}

std::string QueryBytes(const std::vector<std::string>& env) {
  // These go out whatever the environment says: device attributes, a key-modifier query, the state
  // of focus mode 1004 and OSC 99 support. The version, pixel size and graphics queries depend on
  // the check below.
  std::string out = "\x1b[c\x1b[?4m\x1b[?1004$p\x1b]99;" + std::string(kOSC99QueryID) + ":p=?;\x07";
  if (shouldQueryCapabilities(env)) {
    out += "\x1b[>q\x1b[14t";
    out += KittyQuery(Lookup(env, "TMUX").has_value());
  }
  return out;
}

// Gives the wrapped graphics query by itself, and nothing outside tmux or where QueryBytes would
// leave it out.
std::string KittyQueryAgain(const std::vector<std::string>& env) {
  if (!shouldQueryCapabilities(env) || !Lookup(env, "TMUX")) return "";
  return KittyQuery(true);
}

// Looks for the exact item "title" in the p list: "p=title,body" passes, "p=subtitle" does not.
bool isOSC99CapacityPayload(std::string_view payload) {
  for (auto item : base::ascii::Split(payload, ':')) {
    size_t eq = item.find('=');
    if (eq == std::string_view::npos || item.substr(0, eq) != "p") continue;
    for (auto part : base::ascii::Split(item.substr(eq + 1), ',')) {
      if (part == "title") return true;
    }
  }
  return false;
}

bool DetectOSC99Support(std::string_view text) {
  bool result = false;
  termui::Token tok;
  while (!text.empty()) {
    size_t n = termui::ScanToken(text, true, tok);
    // A scan that consumes nothing would otherwise loop forever.
    if (n == 0) break;
    text.remove_prefix(n);
    if (tok.kind != termui::TokenKind::kOsc) continue;
    std::string_view d = tok.data;
    size_t semi = d.find(';');
    if (semi == std::string_view::npos || d.substr(0, semi) != "99") continue;
    d.remove_prefix(semi + 1);
    // Accepts replies whose data repeats the number after the first "99;".
    if (d.starts_with("99;")) d.remove_prefix(3);
    size_t sep = d.find(';');
    if (sep == std::string_view::npos) continue;
    bool ours = false, query = false;
    for (auto item : base::ascii::Split(d.substr(0, sep), ':')) {
      ours = ours || item == kOSC99QueryID;
      query = query || item == "p=?";
    }
    // Assigned, not or-ed, so the last matching reply in the text decides. For
    // "99;i=oru-osc99-query:p=?;p=title" the part before the second semicolon identifies the reply
    // and "p=title" is the payload.
    if (ours && query) result = isOSC99CapacityPayload(d.substr(sep + 1));
  }
  return result;
}

void Capabilities::Update(const termui::Msg& msg) {
  if (auto* m = std::any_cast<termui::ColorProfileMsg>(&msg)) {
    Profile = m->profile;
  } else if (auto* m = std::any_cast<termui::WindowSizeMsg>(&msg)) {
    Columns = m->width;
    Rows = m->height;
  } else if (auto* m = std::any_cast<termui::PixelSizeMsg>(&msg)) {
    PixelX = m->width;
    PixelY = m->height;
  } else if (std::any_cast<termui::KittyGraphicsMsg>(&msg)) {
    KittyGraphics = true;
  } else if (auto* m = std::any_cast<termui::PrimaryDeviceAttributesMsg>(&msg)) {
    // Attribute 4 in a primary device attributes reply announces Sixel graphics.
    if (std::find(m->attrs.begin(), m->attrs.end(), 4) != m->attrs.end()) SixelGraphics = true;
  } else if (auto* m = std::any_cast<termui::EnvironmentMsg>(&msg)) {
    Env = m->env;
  } else if (auto* m = std::any_cast<termui::TerminalVersionMsg>(&msg)) {
    TerminalVersion = m->name;
  } else if (auto* m = std::any_cast<termui::ModeReportMsg>(&msg)) {
    // A mode report of 0 means the mode is not recognised; 1 to 4 mean it is known, whether set or
    // reset.
    if (m->dec && m->mode == 1004) ReportFocusEvents = m->value >= 1 && m->value <= 4;
  } else if (auto* m = std::any_cast<termui::KeyboardEnhancementsMsg>(&msg)) {
    KeyboardEnhancements = m->flags != 0;
  } else if (auto* m = std::any_cast<termui::OscMsg>(&msg)) {
    // The message holds the data without its framing, so it is put back for the scanner to see a
    // whole OSC sequence.
    if (DetectOSC99Support("\x1b]" + m->data + "\x07")) OSC99Notifications = true;
  } else if (auto* m = std::any_cast<OSC99Reply>(&msg)) {
    if (DetectOSC99Support(m->text)) OSC99Notifications = true;
  }
}

// Whole pixels, rounded down: 805 pixels over 80 columns give 10. An unknown grid gives {0, 0}
// instead of a division by zero.
std::pair<int, int> Capabilities::CellSize() const {
  if (Columns == 0 || Rows == 0) return {0, 0};
  return {PixelX / Columns, PixelY / Rows};
}

}  // namespace oru::ui::tui::capabilities
