/*
 * Turns lexed tokens into text with terminal colour codes, and keeps a table of formatters by
 * name. Both formatting calls set up one Kinds cache, which makes the style and SGR of a token
 * type when that type first turns up, then hand each non-empty token to AppendToken. There a token
 * without tabs, line breaks or escapes is wrapped in one step; the others have their tabs expanded
 * and, when styled, their lines wrapped one by one. The cache lives for a single call, while the
 * registry is shared and used under its mutex.
 */
#include "ui/tui/xchroma/format.h"

#include <array>
#include <map>
#include <mutex>

#include "base/ascii.h"
#include "platform/termui/cell.h"
#include "platform/termui/style.h"
#include "platform/termui/text.h"

namespace oru::ui::tui::xchroma {
namespace termui = platform::termui;
namespace {

termui::Color ToColour(Rgb c) { return termui::Color::Rgb(c.r, c.g, c.b); }

// One piece styled as termui::Styled does, with the style's SGR made once by the caller.
void StyledPiece(std::string& out, const termui::Style& st, const std::string& sgr, std::string_view piece) {
  // Plain wrapping would let a reset inside the piece end the colour early.
  if (piece.find('\x1b') != std::string_view::npos) {
    out += termui::Styled(st, piece);
    return;
  }
  out += sgr;
  out.append(piece);
  out += "\x1b[0m";
}

void RenderLines(std::string& out, std::string_view text, const termui::Style& st, const std::string& sgr) {
  if (text.find('\n') == std::string_view::npos) {
    StyledPiece(out, st, sgr, text);
    return;
  }
  bool first = true;
  for (auto piece : base::ascii::Split(text, '\n')) {
    if (!first) out += '\n';
    first = false;
    // An empty line gets no codes: "a\n\nb" gives a styled a, two bare line breaks and a styled b.
    if (!piece.empty()) StyledPiece(out, st, sgr, piece);
  }
}

struct Registry {
  std::mutex mu;
  std::map<std::string, Formatter, std::less<>> table;
};

Registry& Formatters() {
  // Not deleted, so a look-up made while static objects are destroyed still finds a live table.
  static Registry* r = [] {
    auto* reg = new Registry;
    reg->table.emplace("oru", Formatter());
    return reg;
  }();
  return *r;
}

}  // namespace

std::string ExpandTabs(std::string_view text) {
  if (text.find('\t') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  int col = 0;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\t') {
      // At column 2 this is 4 - 2 = 2 spaces and at column 4 it is 4 - 0 = 4, so a tab gives at
      // least one.
      int n = 4 - col % 4;
      out.append(static_cast<size_t>(n), ' ');
      col += n;
      ++i;
    } else if (c == '\n') {
      out += c;
      col = 0;
      ++i;
    } else {
      size_t next = termui::NextGrapheme(text, i);
      // Without this step a grapheme end at or before i would keep the loop here forever.
      if (next <= i) next = i + 1;
      std::string_view g = text.substr(i, next - i);
      out.append(g);
      col += termui::GraphemeWidth(g);
      i = next;
    }
  }
  return out;
}

namespace {

// The style of each kind, with its SGR, made on first use within one formatting.
class Kinds {
 public:
  Kinds(const Theme* th, const std::optional<Rgb>& background) : th_(th), background_(background) {}

  struct Made {
    termui::Style style;
    std::string sgr;
  };

  const Made& Get(TokenType t) {
    const Made* m = made_[static_cast<size_t>(t)];
    return m ? *m : Make(t);
  }

 private:
  const Made& Make(TokenType t) {
    const StyleEntry& e = th_->Get(t);
    termui::Style s;
    if (!e.IsZero()) {
      if (background_) s.bg = ToColour(*background_);
      else if (e.background) s.bg = ToColour(*e.background);
      if (e.bold == Tri::kYes) s.attrs |= termui::kBold;
      if (e.italic == Tri::kYes) s.attrs |= termui::kItalic;
      if (e.underline == Tri::kYes) s.attrs |= termui::kUnderline;
      if (e.colour) s.fg = ToColour(*e.colour);
    }
    auto i = static_cast<size_t>(t);
    // AppendToken takes an empty SGR to mean no codes, and so no reset either.
    store_[i] = Made{s, s == termui::Style{} ? "" : termui::SgrFor(s)};
    made_[i] = &store_[i];
    return store_[i];
  }

  const Theme* th_;
  const std::optional<Rgb>& background_;
  // Null until Make fills the same slot of store_. The pointers lead into this very object, so a
  // copy would still refer to the original.
  std::array<const Made*, kTokenTypes> made_{};
  std::array<Made, kTokenTypes> store_;
};

// One token appended to out.
void AppendToken(std::string& out, const Kinds::Made& k, std::string_view text) {
  // Tabs, line breaks and escapes need the slow road; most tokens hold none.
  bool plain = true;
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 && (b == '\t' || b == '\n' || b == 0x1b)) {
      plain = false;
      break;
    }
  }
  if (plain) {
    if (!k.sgr.empty()) out += k.sgr;
    out.append(text);
    if (!k.sgr.empty()) out += "\x1b[0m";
    return;
  }
  std::string expanded;
  if (text.find('\t') != std::string_view::npos) {
    expanded = ExpandTabs(text);
    text = expanded;
  }
  if (k.sgr.empty()) {
    out.append(text);
  } else {
    RenderLines(out, text, k.style, k.sgr);
  }
}

}  // namespace

base::Result<void> Formatter::Format(const Writer& w, const Theme* theme,
                                     const std::vector<Token>& tokens) const {
  Kinds kinds(theme_ ? theme_ : theme ? theme : &FallbackTheme(), background_);
  std::string out;
  for (const auto& tok : tokens) {
    if (tok.text.empty()) continue;
    out.clear();
    AppendToken(out, kinds.Get(tok.type), tok.text);
    // The view is into a buffer reused for the next token, so a writer that keeps the text must
    // copy it.
    if (auto r = w(out); !r) return r;
  }
  return {};
}

std::string Formatter::FormatString(const Theme* theme, const std::vector<Token>& tokens) const {
  Kinds kinds(theme_ ? theme_ : theme ? theme : &FallbackTheme(), background_);
  // The size of every token styled once: one growth of a text this large costs more than the
  // pass.
  size_t size = 0;
  for (const auto& tok : tokens) {
    if (tok.text.empty()) continue;
    const auto& sgr = kinds.Get(tok.type).sgr;
    // The 4 is the length of the reset: escape, [, 0 and m.
    size += tok.text.size() + (sgr.empty() ? 0 : sgr.size() + 4);
  }
  std::string out;
  // The slack covers tabs and tokens over several lines, whose codes repeat on each line; going
  // past it costs just a regrowth.
  out.reserve(size + size / 32 + 64);
  for (const auto& tok : tokens) {
    if (!tok.text.empty()) AppendToken(out, kinds.Get(tok.type), tok.text);
  }
  return out;
}

void RegisterFormatter(std::string name, Formatter f) {
  auto& r = Formatters();
  std::lock_guard lock(r.mu);
  r.table.insert_or_assign(std::move(name), f);
}

std::optional<Formatter> FormatterByName(std::string_view name) {
  auto& r = Formatters();
  std::lock_guard lock(r.mu);
  auto it = r.table.find(name);
  if (it == r.table.end()) return std::nullopt;
  // A copy, so registering the name again does not change what the caller holds. The theme is
  // still shared by pointer.
  return it->second;
}

}  // namespace oru::ui::tui::xchroma
