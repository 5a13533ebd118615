#include "ui/tui/xchroma/format.h"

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

std::string RenderLines(std::string_view text, const termui::Style& st) {
  if (text.find('\n') == std::string_view::npos) return termui::Styled(st, text);
  std::string out;
  bool first = true;
  for (auto piece : base::ascii::Split(text, '\n')) {
    if (!first) out += '\n';
    first = false;
    if (!piece.empty()) out += termui::Styled(st, piece);
  }
  return out;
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
  for (const auto& tok : tokens) {
    if (tok.text.empty()) continue;
    std::string text = ExpandTabs(tok.text);
    const StyleEntry& e = th->Get(tok.type);
    if (e.IsZero()) {
      if (auto r = w(text); !r) return r;
      continue;
    }
    termui::Style st;
    if (background_) st.bg = ToColour(*background_);
    else if (e.background) st.bg = ToColour(*e.background);
    if (e.bold == Tri::kYes) st.attrs |= termui::kBold;
    if (e.italic == Tri::kYes) st.attrs |= termui::kItalic;
    if (e.underline == Tri::kYes) st.attrs |= termui::kUnderline;
    if (e.colour) st.fg = ToColour(*e.colour);
    if (auto r = w(RenderLines(text, st)); !r) return r;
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
