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
    if (!piece.empty()) StyledPiece(out, st, sgr, piece);
  }
}

struct Registry {
  std::mutex mu;
  std::map<std::string, Formatter, std::less<>> table;
};

Registry& Formatters() {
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
      if (next <= i) next = i + 1;
      std::string_view g = text.substr(i, next - i);
      out.append(g);
      col += termui::GraphemeWidth(g);
      i = next;
    }
  }
  return out;
}

base::Result<void> Formatter::Format(const Writer& w, const Theme* theme,
                                     const std::vector<Token>& tokens) const {
  const Theme* th = theme_ ? theme_ : theme ? theme : &FallbackTheme();
  // The SGR of each kind, made on first use within this call.
  struct Made {
    termui::Style style;
    std::string sgr;
  };
  std::array<std::optional<Made>, kTokenTypes> styles;
  std::string out;
  for (const auto& tok : tokens) {
    if (tok.text.empty()) continue;
    auto& st = styles[static_cast<size_t>(tok.type)];
    if (!st) {
      const StyleEntry& e = th->Get(tok.type);
      termui::Style s;
      if (!e.IsZero()) {
        if (background_) s.bg = ToColour(*background_);
        else if (e.background) s.bg = ToColour(*e.background);
        if (e.bold == Tri::kYes) s.attrs |= termui::kBold;
        if (e.italic == Tri::kYes) s.attrs |= termui::kItalic;
        if (e.underline == Tri::kYes) s.attrs |= termui::kUnderline;
        if (e.colour) s.fg = ToColour(*e.colour);
      }
      st = Made{s, s == termui::Style{} ? "" : termui::SgrFor(s)};
    }
    out.clear();
    std::string_view text = tok.text;
    std::string expanded;
    if (text.find('\t') != std::string_view::npos) {
      expanded = ExpandTabs(text);
      text = expanded;
    }
    if (st->sgr.empty()) {
      out.append(text);
    } else {
      RenderLines(out, text, st->style, st->sgr);
    }
    if (auto r = w(out); !r) return r;
  }
  return {};
}

std::string Formatter::FormatString(const Theme* theme, const std::vector<Token>& tokens) const {
  std::string out;
  (void)Format(
      [&out](std::string_view s) -> base::Result<void> {
        out.append(s);
        return {};
      },
      theme, tokens);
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
  return it->second;
}

}  // namespace oru::ui::tui::xchroma
