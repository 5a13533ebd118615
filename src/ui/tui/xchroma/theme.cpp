/*
 * Turns style-notation texts into entries and entries into themes in which each token kind's style
 * is worked out ahead of time. Theme::Build parses the texts over a copy of the parent theme's own
 * entries, lets the optional transform rewrite them, then resolves inheritance along the token
 * table, so a later lookup is a plain array read. Style uses Build to derive variants with a
 * single background and keeps them in a static cache behind a mutex, keyed by the ids that Build
 * draws from an atomic counter.
 */
#include "ui/tui/xchroma/theme.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <tuple>
#include <vector>

namespace oru::ui::tui::xchroma {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fills only what e leaves unset, so an explicit kNo holds against a parent's kYes. It looks one
// level up, so the parent passed in must already be resolved.
StyleEntry Inherit(StyleEntry e, const StyleEntry& parent) {
  if (e.no_inherit) return e;
  if (!e.colour) e.colour = parent.colour;
  if (!e.background) e.background = parent.background;
  if (!e.border) e.border = parent.border;
  if (e.bold == Tri::kUnset) e.bold = parent.bold;
  if (e.italic == Tri::kUnset) e.italic = parent.italic;
  if (e.underline == Tri::kUnset) e.underline = parent.underline;
  return e;
}

}  // namespace

std::optional<Rgb> ParseColour(std::string_view s) {
  if (s.empty() || s[0] != '#') return std::nullopt;
  s.remove_prefix(1);
  int v[6];
  // This check must precede the loop: it keeps i within the six slots of v.
  if (s.size() != 3 && s.size() != 6) return std::nullopt;
  for (size_t i = 0; i < s.size(); ++i) {
    v[i] = HexDigit(s[i]);
    if (v[i] < 0) return std::nullopt;
  }
  // Multiplying by 17 doubles a hex digit: c is 12 and 12 * 17 = 204 = 0xcc, so "#c66" reads as
  // "#cc6666".
  if (s.size() == 3) {
    return Rgb{static_cast<uint8_t>(v[0] * 17), static_cast<uint8_t>(v[1] * 17),
               static_cast<uint8_t>(v[2] * 17)};
  }
  return Rgb{static_cast<uint8_t>(v[0] * 16 + v[1]), static_cast<uint8_t>(v[2] * 16 + v[3]),
             static_cast<uint8_t>(v[4] * 16 + v[5])};
}

StyleEntry ParseStyleEntry(std::string_view text) {
  StyleEntry e;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\t') ++j;
    std::string_view w = text.substr(i, j - i);
    i = j;
    if (w.empty()) continue;
    // Words apply from left to right and a later one wins: "bold nobold" ends as kNo.
    if (w == "bold") e.bold = Tri::kYes;
    else if (w == "nobold") e.bold = Tri::kNo;
    else if (w == "italic") e.italic = Tri::kYes;
    else if (w == "noitalic") e.italic = Tri::kNo;
    else if (w == "underline") e.underline = Tri::kYes;
    else if (w == "nounderline") e.underline = Tri::kNo;
    else if (w == "noinherit") e.no_inherit = true;
    else if (w.starts_with("bg:")) e.background = ParseColour(w.substr(3));
    else if (w.starts_with("border:")) e.border = ParseColour(w.substr(7));
    else if (w.starts_with("#")) e.colour = ParseColour(w);
  }
  return e;
}

std::string FormatStyleEntry(const StyleEntry& e) {
  std::vector<std::string> parts;
  auto hex = [](Rgb c) { return fmt::format("#{:02x}{:02x}{:02x}", c.r, c.g, c.b); };
  if (e.colour) parts.push_back(hex(*e.colour));
  if (e.background) parts.push_back("bg:" + hex(*e.background));
  if (e.border) parts.push_back("border:" + hex(*e.border));
  // kUnset writes nothing, so that reading the text back keeps it apart from kNo.
  auto tri = [&](Tri t, const char* word) {
    if (t == Tri::kYes) parts.emplace_back(word);
    if (t == Tri::kNo) parts.push_back(std::string("no") + word);
  };
  tri(e.bold, "bold");
  tri(e.italic, "italic");
  tri(e.underline, "underline");
  if (e.no_inherit) parts.emplace_back("noinherit");
  return fmt::format("{}", fmt::join(parts, " "));
}

std::shared_ptr<const Theme> Theme::Build(
    std::string name, const Theme* parent, const std::map<TokenType, std::string>& entries,
    const std::function<StyleEntry(TokenType, StyleEntry)>& transform) {
  auto t = std::make_shared<Theme>();
  static std::atomic<uint64_t> next_id{1};
  t->name_ = std::move(name);
  t->id_ = next_id++;
  // Takes the parent's own entries, not its resolved ones, so inheritance is worked out afresh: a
  // child's new Keyword colour also reaches Keyword.Constant where that has no colour itself.
  if (parent) t->own_ = parent->own_;
  for (const auto& [type, text] : entries) t->own_[static_cast<size_t>(type)] = ParseStyleEntry(text);
  if (transform) {
    for (size_t i = 0; i < kTokenTypes; ++i) t->own_[i] = transform(static_cast<TokenType>(i), t->own_[i]);
  }
  // Parents come before their children in the table, so one pass resolves every kind.
  for (size_t i = 0; i < kTokenTypes; ++i) {
    auto type = static_cast<TokenType>(i);
    auto p = Parent(type);
    // Background is its own parent and ends the chain. Other kinds read a slot filled earlier in
    // this loop, which already holds everything from further up.
    t->resolved_[i] = p == type ? t->own_[i] : Inherit(t->own_[i], t->resolved_[static_cast<size_t>(p)]);
  }
  return t;
}

const Theme& FallbackTheme() {
  static const auto theme = Theme::Build(
      "fallback", nullptr,
      {{TokenType::kComment, "#808080 italic"},
       {TokenType::kCommentPreproc, "#b58900 noitalic"},
       {TokenType::kKeyword, "#268bd2 bold"},
       {TokenType::kKeywordType, "#2aa198 nobold"},
       {TokenType::kNameFunction, "#6c71c4"},
       {TokenType::kNameBuiltin, "#268bd2"},
       {TokenType::kLiteralString, "#859900"},
       {TokenType::kLiteralStringEscape, "#cb4b16"},
       {TokenType::kLiteralNumber, "#d33682"},
       {TokenType::kGenericDeleted, "#dc322f"},
       {TokenType::kGenericInserted, "#859900"},
       {TokenType::kGenericHeading, "bold"},
       {TokenType::kError, "#dc322f"}});
  return *theme;
}

const Theme* Style(const Theme* theme, std::optional<Rgb> background) {
  if (!theme) theme = &FallbackTheme();
  if (!background) return theme;
  using Key = std::tuple<uint64_t, uint8_t, uint8_t, uint8_t>;
  static std::mutex mu;
  static std::map<Key, std::shared_ptr<const Theme>> cache;
  // Held across lookup, build and insert, so threads asking for the same key get the same theme.
  std::lock_guard lock(mu);
  Key key{theme->Id(), background->r, background->g, background->b};
  if (auto it = cache.find(key); it != cache.end()) return it->second.get();
  Rgb bg = *background;
  auto derived = Theme::Build(
      theme->Name(), theme,
      {{TokenType::kBackground, fmt::format("bg:#{:02x}{:02x}{:02x}", bg.r, bg.g, bg.b)}},
      [bg](TokenType, StyleEntry e) {
        // Set on each kind's own entry, so it replaces backgrounds the theme had and reaches kinds
        // marked noinherit too.
        e.background = bg;
        return e;
      });
  // Entries are never erased and the cache shares ownership, so the raw pointer stays valid after
  // the caller drops the base theme.
  return cache.emplace(key, std::move(derived)).first->second.get();
}

}  // namespace oru::ui::tui::xchroma
