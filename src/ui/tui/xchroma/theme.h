// Colour themes of the syntax colouring: one entry per token kind, written in the usual style
// notation ("#cc6666 bg:#3c2828 bold"), resolved through the kinds' parents.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/termui/msg.h"
#include "ui/tui/xchroma/token.h"

namespace oru::ui::tui::xchroma {

using platform::termui::Rgb;

enum class Tri : uint8_t { kUnset, kYes, kNo };

struct StyleEntry {
  std::optional<Rgb> colour, background, border;
  Tri bold = Tri::kUnset, italic = Tri::kUnset, underline = Tri::kUnset;
  bool no_inherit = false;

  bool IsZero() const {
    return !colour && !background && !border && bold == Tri::kUnset && italic == Tri::kUnset &&
           underline == Tri::kUnset && !no_inherit;
  }
  bool operator==(const StyleEntry&) const = default;
};

// Reads "#rrggbb", "#rgb", "bg:#..", "border:#..", bold/nobold, italic/noitalic,
// underline/nounderline and noinherit; a colour it cannot read stays unset, unknown words are
// skipped.
StyleEntry ParseStyleEntry(std::string_view text);
// The entry in the same notation, items in that order ("" for an empty entry).
std::string FormatStyleEntry(const StyleEntry& e);
std::optional<Rgb> ParseColour(std::string_view hex);

class Theme {
 public:
  // entries holds style-notation texts by kind; the parent's entries stand where the child
  // sets none; transform, when given, rewrites every entry afterwards.
  static std::shared_ptr<const Theme> Build(
      std::string name, const Theme* parent,
      const std::map<TokenType, std::string>& entries,
      const std::function<StyleEntry(TokenType, StyleEntry)>& transform = nullptr);

  const std::string& Name() const { return name_; }
  // Unique per built theme, never reused: caches key on it rather than on an address.
  uint64_t Id() const { return id_; }
  // The entry as set for the kind, without inheritance.
  const StyleEntry& Own(TokenType t) const { return own_[static_cast<size_t>(t)]; }
  // The entry with what the kind's parents (down to Background) add.
  const StyleEntry& Get(TokenType t) const { return resolved_[static_cast<size_t>(t)]; }

 private:
  std::string name_;
  uint64_t id_ = 0;
  std::array<StyleEntry, kTokenTypes> own_{};
  std::array<StyleEntry, kTokenTypes> resolved_{};
};

// The theme used when none is given.
const Theme& FallbackTheme();

// The theme with every token on the given background, cached per theme and colour; without a
// background, the theme itself (the fallback when theme is null).
const Theme* Style(const Theme* theme, std::optional<Rgb> background);

}  // namespace oru::ui::tui::xchroma
