/*
 * Turns Markdown into styled terminal lines. TermRenderer::Render strips escapes, parses with
 * cmark-gfm and hands the tree to a Walker, which goes down it block by block. Block methods
 * return finished lines, and containers narrow the width for their children and put a prefix
 * before what comes back. Inline nodes become styled segments first, which WrapSegs and
 * LineBuilder break into lines, so wrapping works on visible text and escapes are added last.
 * Styles pass down by value, each level applied over its parent's, so siblings don't affect one
 * another.
 */
#include "ui/tui/markdown/internal/term.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/ascii.h"
#include "platform/termui/ansi.h"
#include "platform/termui/cell.h"
#include "platform/termui/style.h"
#include "platform/termui/text.h"
#include "ui/tui/markdown/internal/margin.h"
#include "ui/tui/styles/styles.h"
#include "ui/tui/xchroma/lexer.h"

namespace oru::ui::tui::markdown::internal {
namespace termui = platform::termui;
using styles::StylePrimitive;
using Lines = std::vector<std::string>;

namespace {

struct Seg {
  termui::Style st;
  std::string text;
};
using Segs = std::vector<Seg>;

// Lays a sheet entry over an inherited style. Unset fields keep what the parent had, and a colour
// that can't be parsed counts as unset. The attributes have three states: true sets the bit, false
// clears an inherited one, and no value leaves it alone, so a sheet can switch bold off inside a
// bold heading.
termui::Style Apply(termui::Style s, const StylePrimitive& p) {
  if (p.color) {
    if (auto c = xchroma::ParseColour(*p.color)) s.fg = termui::ToColor(*c);
  }
  if (p.background_color) {
    if (auto c = xchroma::ParseColour(*p.background_color)) s.bg = termui::ToColor(*c);
  }
  auto flag = [&](const std::optional<bool>& v, uint8_t bit) {
    if (!v) return;
    s.attrs = *v ? (s.attrs | bit) : (s.attrs & ~bit);
  };
  flag(p.bold, termui::kBold);
  flag(p.italic, termui::kItalic);
  flag(p.underline, termui::kUnderline);
  flag(p.crossed_out, termui::kStrikethrough);
  return s;
}

std::string TypeString(cmark_node* n) { return cmark_node_get_type_string(n); }

std::string Literal(cmark_node* n) {
  const char* s = cmark_node_get_literal(n);
  // cmark returns null for a node without literal text, and a std::string must not be built from
  // null.
  return s ? s : "";
}

// Emoji short codes that models write most.
std::string ReplaceEmoji(std::string_view s) {
  static const std::pair<std::string_view, std::string_view> kTable[] = {
      {"smile", "😄"},        {"smiley", "😃"}, {"grin", "😁"},     {"joy", "😂"},
      {"wink", "😉"},         {"heart", "❤️"},   {"thumbsup", "👍"}, {"+1", "👍"},
      {"thumbsdown", "👎"},   {"-1", "👎"},     {"tada", "🎉"},     {"rocket", "🚀"},
      {"fire", "🔥"},         {"star", "⭐"},    {"warning", "⚠️"},   {"x", "❌"},
      {"white_check_mark", "✅"}, {"heavy_check_mark", "✔️"}, {"bulb", "💡"},
      {"memo", "📝"},         {"bug", "🐛"},    {"sparkles", "✨"}, {"eyes", "👀"},
      {"thinking", "🤔"},     {"construction", "🚧"}, {"lock", "🔒"}, {"wrench", "🔧"},
      {"point_right", "👉"},  {"check", "✔️"},   {"zap", "⚡"},      {"100", "💯"}};
  if (s.find(':') == std::string_view::npos) return std::string(s);
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ':') {
      size_t end = s.find(':', i + 1);
      // The limit of 20 allows codes of up to 19 bytes and keeps a lone colon from pairing with
      // one far off in the text.
      if (end != std::string_view::npos && end - i <= 20) {
        std::string_view code = s.substr(i + 1, end - i - 1);
        auto it = std::find_if(std::begin(kTable), std::end(kTable),
                               [&](const auto& e) { return e.first == code; });
        if (it != std::end(kTable)) {
          out.append(it->second);
          i = end + 1;
          continue;
        }
      }
    }
    // An unknown code gives up its opening colon alone, so its closing colon can still open the
    // next one: in ":b:tada:" the first pair fails and the second becomes the emoji.
    out += s[i++];
  }
  return out;
}

// --- wrapping of styled segments -------------------------------------------------------------

struct Piece {
  termui::Style st;
  std::string text;
  int width = 0;
};

// Fills lines greedily from whole words. Spaces are held back in spaces_ until the next word is
// known to fit on the same line; at a break they are dropped, so wrapped lines neither start nor
// end with blanks. Callers pass words and spaces in text order and call Finish once at the end,
// which moves the lines out.
class LineBuilder {
 public:
  explicit LineBuilder(int width) : width_(std::max(width, 1)) {}

  void Word(std::vector<Piece> word) {
    int w = 0;
    for (const auto& p : word) w += p.width;
    int space = 0;
    for (const auto& p : spaces_) space += p.width;
    // With width 10, "hello" and then "world" need 5 + 1 + 5 = 11 cells, so the second word goes
    // to a new line; at width 11 both stay on one.
    if (cur_w_ > 0 && cur_w_ + space + w <= width_) {
      for (auto& p : spaces_) Put(std::move(p));
    } else if (cur_w_ > 0) {
      Break();
    }
    spaces_.clear();
    if (w <= width_ - cur_w_) {
      for (auto& p : word) Put(std::move(p));
      return;
    }
    // Longer than a line: cut between graphemes.
    for (auto& p : word) {
      size_t i = 0;
      while (i < p.text.size()) {
        size_t next = termui::NextGrapheme(p.text, i);
        // Forces at least one byte of progress, without which the loop would not end.
        if (next <= i) next = i + 1;
        std::string g = p.text.substr(i, next - i);
        int gw = termui::GraphemeWidth(g);
        // A grapheme wider than the whole line is still placed when the line is empty. Breaking
        // there would produce empty lines without making room.
        if (cur_w_ + gw > width_ && cur_w_ > 0) Break();
        Put(Piece{p.st, std::move(g), gw});
        i = next;
      }
    }
  }
  void Space(Piece p) {
    if (cur_w_ > 0) spaces_.push_back(std::move(p));
  }
  void Break() {
    Flush();
    spaces_.clear();
  }
  Lines Finish() {
    // Text of no width leaves cur_w_ at 0, so cur_ is checked too. Empty input still gives one
    // empty line, while a break at the end of the text adds no second one.
    if (cur_w_ > 0 || !cur_.empty() || lines_.empty()) Flush();
    return std::move(lines_);
  }

 private:
  void Put(Piece p) {
    cur_w_ += p.width;
    // Joins neighbours of the same style, so a run of plain words gets one pair of escapes and not
    // one for each word.
    if (!cur_.empty() && cur_.back().st == p.st) {
      cur_.back().text += p.text;
    } else {
      cur_.push_back(std::move(p));
    }
  }
  void Flush() {
    std::string line;
    for (const auto& p : cur_) line += termui::Styled(p.st, p.text);
    lines_.push_back(std::move(line));
    cur_.clear();
    cur_w_ = 0;
  }

  int width_;
  int cur_w_ = 0;
  std::vector<Piece> cur_, spaces_;
  Lines lines_;
};

// A word ends at a space, a line break or the end of the input, not at the end of a segment. A
// word whose first half is bold arrives as two segments but is collected as two pieces of one
// word, and so isn't split where the style changes.
Lines WrapSegs(const Segs& segs, int width) {
  LineBuilder b(width);
  std::vector<Piece> word;
  auto end_word = [&] {
    if (!word.empty()) b.Word(std::move(word));
    // The vector has been moved from, which leaves its contents unspecified, so it is cleared
    // before the next word.
    word.clear();
  };
  for (const auto& s : segs) {
    size_t i = 0;
    const std::string& t = s.text;
    while (i < t.size()) {
      if (t[i] == '\n') {
        end_word();
        b.Break();
        ++i;
      } else if (t[i] == ' ') {
        end_word();
        size_t j = t.find_first_not_of(' ', i);
        if (j == std::string::npos) j = t.size();
        b.Space(Piece{s.st, t.substr(i, j - i), static_cast<int>(j - i)});
        i = j;
      } else {
        size_t j = t.find_first_of(" \n", i);
        if (j == std::string::npos) j = t.size();
        std::string w = t.substr(i, j - i);
        int ww = termui::StringWidth(w);
        word.push_back(Piece{s.st, std::move(w), ww});
        i = j;
      }
    }
  }
  end_word();
  return b.Finish();
}

int SegsWidth(const Segs& segs) {
  int w = 0;
  for (const auto& s : segs) w += termui::StringWidth(s.text);
  return w;
}

std::string Spaces(int n) { return std::string(static_cast<size_t>(std::max(n, 0)), ' '); }

// --- the renderer ----------------------------------------------------------------------------

class Walker {
 public:
  Walker(const TermOptions& o, const xchroma::Formatter* f, const xchroma::Theme* theme)
      : o_(o), sheet_(o.sheet), formatter_(f), theme_(theme) {}

  Lines Document(cmark_node* doc, int width) {
    termui::Style base = Apply({}, sheet_.document.p);
    return Children(doc, width, base);
  }

 private:
  // tight: the blocks of an item of a tight list, which follow each other without margins.
  Lines Children(cmark_node* parent, int width, const termui::Style& base, bool tight = false) {
    Lines out;
    for (cmark_node* c = cmark_node_first_child(parent); c; c = cmark_node_next(c)) {
      Lines b = Block(c, width, base);
      if (tight) {
        out.insert(out.end(), b.begin(), b.end());
      } else {
        // Loose blocks go through JoinBlocks, which deals with the margin between them; tight ones
        // are appended directly.
        JoinBlocks(out, std::move(b));
      }
    }
    return out;
  }

  Lines Block(cmark_node* n, int width, const termui::Style& base) {
    // Nested quotes and lists subtract their prefixes from the width, which can take it to zero or
    // below. The methods called from here count on at least one cell; Code, for one, steps by the
    // width.
    width = std::max(width, 1);
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_PARAGRAPH: {
        Segs segs;
        Inlines(n, Apply(Apply(base, sheet_.paragraph.p), sheet_.text), segs, false);
        return WrapSegs(segs, width);
      }
      case CMARK_NODE_HEADING: return Heading(n, width, base);
      case CMARK_NODE_THEMATIC_BREAK: {
        termui::Style st = Apply(base, sheet_.horizontal_rule);
        std::string format = sheet_.horizontal_rule.format.value_or("--------");
        Lines out;
        // The format may hold line breaks, and its empty pieces stay as empty lines, so the sheet
        // can put space around the rule.
        for (auto piece : base::ascii::Split(format, '\n')) {
          out.push_back(piece.empty() ? "" : termui::Styled(st, termui::Truncate(piece, width)));
        }
        return out;
      }
      case CMARK_NODE_CODE_BLOCK: return Code(n, width, base);
      case CMARK_NODE_HTML_BLOCK: {
        termui::Style st = Apply(base, sheet_.html_block.p);
        Segs segs{{st, std::string(TrimNewlines(Literal(n)))}};
        return WrapSegs(segs, width);
      }
      case CMARK_NODE_BLOCK_QUOTE: {
        termui::Style st = Apply(base, sheet_.block_quote.p);
        std::string token;
        int levels = sheet_.block_quote.indent.value_or(1);
        // The token is repeated for each indent level and its full width taken from the children:
        // a two-cell token at one level leaves 38 of 40 cells. The prefix then goes before each
        // inner line, wrapped and blank ones included, so the bar has no gaps.
        for (int i = 0; i < levels; ++i) token += sheet_.block_quote.indent_token.value_or("  ");
        int tw = termui::StringWidth(token);
        Lines inner = Children(n, width - tw, st);
        std::string prefix = termui::Styled(st, token);
        for (auto& l : inner) l = prefix + l;
        return inner;
      }
      case CMARK_NODE_LIST: return List(n, width, base);
      default: break;
    }
    // Node types of cmark extensions are registered at run time and can't be case labels, so the
    // table is recognised by name. Other types fall through to their children, which keeps their
    // text.
    std::string type = TypeString(n);
    if (type == "table") return Table(n, width, base);
    return Children(n, width, base);
  }

  static std::string_view TrimNewlines(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    return s;
  }

  Lines Heading(cmark_node* n, int width, const termui::Style& base) {
    int level = std::clamp(cmark_node_get_heading_level(n), 1, 6);
    const styles::StyleBlock* levels[] = {&sheet_.h1, &sheet_.h2, &sheet_.h3,
                                          &sheet_.h4, &sheet_.h5, &sheet_.h6};
    const auto& h = *levels[level - 1];
    termui::Style st = Apply(Apply(base, sheet_.heading.p), h.p);
    Segs segs;
    // The level's own value wins over the one shared by all headings, even when it is an empty
    // string, so a level can turn off a shared prefix.
    auto pick = [&](const std::optional<std::string>& a, const std::optional<std::string>& b) {
      return a ? *a : b.value_or("");
    };
    std::string prefix = pick(h.p.prefix, sheet_.heading.p.prefix);
    std::string suffix = pick(h.p.suffix, sheet_.heading.p.suffix);
    if (!prefix.empty()) segs.push_back({st, prefix});
    Inlines(n, st, segs, false);
    if (!suffix.empty()) segs.push_back({st, suffix});
    // The heading's blanks (level 1 " Title ") belong to its face: keep them unwrapped.
    Lines out = SegsWidth(segs) <= width ? Lines{RenderSegs(segs)} : WrapSegs(segs, width);
    std::string block_suffix = pick(h.p.block_suffix, sheet_.heading.p.block_suffix);
    // Line breaks in the suffix become empty lines below the heading; its other characters are
    // ignored.
    for (char c : block_suffix) {
      if (c == '\n') out.emplace_back();
    }
    return out;
  }

  static std::string RenderSegs(const Segs& segs) {
    std::string out;
    for (const auto& s : segs) out += termui::Styled(s.st, s.text);
    return out;
  }

  // Draws a code block as rows, coloured by the lexer its fence names when there is a formatter
  // and a theme, or in the block's single style otherwise. Rows aren't wrapped at words, since
  // that would disturb the code's alignment: a long row is cut at the width, and where the block
  // has a background, short rows are filled up to it so that it shows as a rectangle.
  Lines Code(cmark_node* n, int width, const termui::Style& base) {
    const auto& cb = sheet_.code_block.b;
    termui::Style st = Apply(base, cb.p);
    std::string code(TrimNewlines(Literal(n)));
    std::string styled, expanded;
    // The rows' text without its styling, to measure in place of the styled rows (the same
    // cells, without the escapes to step over). The formatter expands tabs token by token, so
    // coloured code with tabs is measured styled.
    std::string_view plain;
    bool plain_known = false;
    if (formatter_ && theme_) {
      std::string info;
      if (const char* fi = cmark_node_get_fence_info(n)) info = fi;
      // Keeps the language name in front of further attributes: "python title" gives "python" and
      // "js{1,3}" gives "js". A name without a lexer falls back to plain text.
      info = info.substr(0, info.find_first_of(" \t{"));
      const xchroma::Lexer* lexer = xchroma::LexerByName(info);
      if (!lexer) lexer = &xchroma::PlainText();
      styled = formatter_->FormatString(theme_, lexer->Tokenise(code));
      plain = code;
      plain_known = code.find('\t') == std::string::npos;
    } else {
      expanded = xchroma::ExpandTabs(code);
      plain = expanded;
      plain_known = true;
      bool first = true;
      for (auto line : base::ascii::Split(expanded, '\n')) {
        if (!first) styled += '\n';
        first = false;
        if (!line.empty()) styled += termui::Styled(st, line);
      }
    }
    termui::Style pad;
    pad.bg = st.bg;
    bool padded = pad.bg.kind != termui::Color::Kind::kDefault;
    // The padding's SGR once for the block: Styled would make it again for every row.
    std::string pad_sgr = padded ? termui::SgrFor(pad) : "";
    auto rows = base::ascii::Split(styled, '\n');
    std::vector<std::string_view> plain_rows;
    if (plain_known) plain_rows = base::ascii::Split(plain, '\n');
    // The two lists are matched by index, so a different number of rows makes the plain ones
    // useless; the styled rows are then measured instead.
    if (plain_rows.size() != rows.size()) plain_rows.clear();
    Lines out;
    out.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      std::string_view line = rows[i];
      int w = termui::StringWidth(plain_rows.empty() ? line : plain_rows[i]);
      if (w <= width) {
        // With width 40 and a row of 12 cells, 28 blanks are added, but just when the block has a
        // background. The 4 in the reservation below is the length of the closing reset.
        auto fill = static_cast<size_t>(padded && w < width ? width - w : 0);
        std::string piece;
        piece.reserve(line.size() + (fill ? pad_sgr.size() + fill + 4 : 0));
        piece.append(line);
        if (fill) {
          piece += pad_sgr;
          piece.append(fill, ' ');
          piece += "\x1b[0m";
        }
        out.push_back(std::move(piece));
        continue;
      }
      // At width 40, a row of 95 cells gives pieces starting at 0, 40 and 80. The last holds 15
      // cells and gets 25 blanks. The reset closes a colour that was still on at the cut, so it
      // can't run into the padding or the next line.
      for (int left = 0; left < w; left += width) {
        std::string piece = termui::Cut(line, left, left + width) + "\x1b[0m";
        // The piece is measured again because a wide character at the cut can leave it a cell
        // short.
        int pw = termui::StringWidth(piece);
        if (padded && pw < width) piece += pad_sgr + Spaces(width - pw) + "\x1b[0m";
        out.push_back(std::move(piece));
      }
    }
    return out;
  }

  Lines List(cmark_node* n, int width, const termui::Style& base) {
    bool ordered = cmark_node_get_list_type(n) == CMARK_ORDERED_LIST;
    bool tight = cmark_node_get_list_tight(n) != 0;
    // Ordered lists count on from the number the source gives, so a list written from 3 starts at
    // 3.
    int number = cmark_node_get_list_start(n);
    Lines out;
    for (cmark_node* item = cmark_node_first_child(n); item; item = cmark_node_next(item)) {
      std::string marker;
      termui::Style mst;
      // Task items are an extension type too, so they are told apart by name, and before the
      // ordered check, so that the tick box takes the place of a number.
      if (TypeString(item) == "tasklist") {
        bool done = cmark_gfm_extensions_get_tasklist_item_checked(item);
        marker = done ? sheet_.task.ticked : sheet_.task.unticked;
        mst = Apply(base, sheet_.task.p);
      } else if (ordered) {
        marker = std::to_string(number++) + sheet_.enumeration.block_prefix.value_or(". ");
        mst = Apply(base, sheet_.enumeration);
      } else {
        marker = sheet_.item.block_prefix.value_or("• ");
        mst = Apply(base, sheet_.item);
      }
      // Measured for each item, so the text under "9. " is indented by 3 cells and under "10. " by
      // 4. The same width is taken from the body, which keeps marker and text within the line.
      int mw = termui::StringWidth(marker);
      Lines body = Children(item, width - mw, Apply(base, sheet_.item), tight);
      // An item without content still needs one line to carry its marker.
      if (body.empty()) body.emplace_back();
      for (size_t i = 0; i < body.size(); ++i) {
        body[i] = (i == 0 ? termui::Styled(mst, marker) : Spaces(mw)) + body[i];
      }
      out.insert(out.end(), body.begin(), body.end());
    }
    return out;
  }

  // Lays out a table in three passes: it collects the cells as segments, settles the column widths
  // from their widest content, then wraps the cells and prints the rows line by line. Widths have
  // to be final before anything is wrapped, because a row's height depends on them.
  Lines Table(cmark_node* n, int width, const termui::Style& base) {
    termui::Style st = Apply(base, sheet_.table.b.p);
    int ncols = cmark_gfm_extensions_get_table_columns(n);
    if (ncols <= 0) return {};
    const uint8_t* align = cmark_gfm_extensions_get_table_alignments(n);
    std::vector<std::vector<Segs>> rows;
    bool has_header = false;
    for (cmark_node* row = cmark_node_first_child(n); row; row = cmark_node_next(row)) {
      if (rows.empty() && cmark_gfm_extensions_get_table_row_is_header(row)) has_header = true;
      // Sized by the column count, not by the cells found: a short row gets empty cells at its
      // end, and surplus cells are ignored.
      std::vector<Segs> cells(static_cast<size_t>(ncols));
      int c = 0;
      for (cmark_node* cell = cmark_node_first_child(row); cell && c < ncols; cell = cmark_node_next(cell), ++c) {
        // With inline_table_links off, as the renderer pool sets it, in_table is true here and a
        // link in a cell shows its text without the address.
        Inlines(cell, st, cells[static_cast<size_t>(c)], !o_.inline_table_links);
      }
      rows.push_back(std::move(cells));
    }
    std::vector<int> widths(static_cast<size_t>(ncols), 1);
    for (const auto& r : rows) {
      for (size_t c = 0; c < r.size(); ++c) widths[c] = std::max(widths[c], SegsWidth(r[c]));
    }
    std::string col_sep = " " + sheet_.table.column_separator.value_or("│") + " ";
    int sep_w = termui::StringWidth(col_sep);
    auto total = [&] {
      int t = sep_w * (ncols - 1);
      for (int w : widths) t += w;
      return t;
    };
    if (o_.table_wrap) {
      // Takes one cell at a time from the widest column, so narrow columns keep their width as
      // long as possible. For width 40, columns of 30 and 20 with a 3-cell separator make 53. The
      // first drops to 20, then they take turns and end at 18 and 19, exactly 40 in all. Columns
      // stop at one cell, so a table with very many of them can stay wider than asked.
      while (total() > width) {
        auto it = std::max_element(widths.begin(), widths.end());
        if (*it <= 1) break;
        --*it;
      }
    }
    Lines out;
    std::string sep = termui::Styled(st, col_sep);
    for (size_t r = 0; r < rows.size(); ++r) {
      std::vector<Lines> cell_lines;
      size_t height = 1;
      for (size_t c = 0; c < rows[r].size(); ++c) {
        cell_lines.push_back(WrapSegs(rows[r][c], widths[c]));
        // The tallest cell sets the row's height; shorter cells are filled with empty lines below.
        height = std::max(height, cell_lines.back().size());
      }
      for (size_t l = 0; l < height; ++l) {
        std::string line;
        for (size_t c = 0; c < cell_lines.size(); ++c) {
          if (c) line += sep;
          std::string text = l < cell_lines[c].size() ? cell_lines[c][l] : "";
          // WrapSegs can return a line wider than its column when one character takes two cells
          // and the column has one. Cutting it keeps gap from going negative and the separators in
          // line.
          text = termui::Truncate(text, widths[c]);
          int gap = widths[c] - termui::StringWidth(text);
          char a = align ? static_cast<char>(align[c]) : 0;
          // A centred cell with a gap of 5 gets 2 blanks on the left and the other 3 on the right.
          int left = a == 'r' ? gap : a == 'c' ? gap / 2 : 0;
          std::string cell = Spaces(left) + text;
          // The last column needs no trailing blanks.
          if (c + 1 < cell_lines.size()) cell += Spaces(gap - left);
          line += cell;
        }
        out.push_back(std::move(line));
      }
      if (r == 0 && has_header) {
        std::string rule;
        std::string row_sep = sheet_.table.row_separator.value_or("─");
        // Three pieces wide, to match the separator with its blank on either side, so with
        // one-cell symbols the crossings sit right under the column lines.
        std::string centre = row_sep + sheet_.table.center_separator.value_or("┼") + row_sep;
        for (size_t c = 0; c < widths.size(); ++c) {
          if (c) rule += centre;
          for (int i = 0; i < widths[c]; ++i) rule += row_sep;
        }
        out.push_back(termui::Styled(st, rule));
      }
    }
    return out;
  }

  // Flattens nested inlines into bare text, with line breaks as blanks. The link case compares the
  // result with the address, and images use it as their alternative text.
  static std::string PlainText(cmark_node* n) {
    std::string out;
    for (cmark_node* c = cmark_node_first_child(n); c; c = cmark_node_next(c)) {
      switch (cmark_node_get_type(c)) {
        case CMARK_NODE_TEXT:
        case CMARK_NODE_CODE:
        case CMARK_NODE_HTML_INLINE: out += Literal(c); break;
        case CMARK_NODE_SOFTBREAK:
        case CMARK_NODE_LINEBREAK: out += ' '; break;
        default: out += PlainText(c); break;
      }
    }
    return out;
  }

  void Text(const termui::Style& st, std::string_view text, Segs& out) {
    std::string t = o_.emoji ? ReplaceEmoji(text) : std::string(text);
    // WrapSegs splits at blanks and line breaks only, and a tab's width depends on its column, so
    // tabs become single blanks before anything is measured.
    std::replace(t.begin(), t.end(), '\t', ' ');
    out.push_back({st, std::move(t)});
  }

  // Appends a node's children to out as styled segments. Nesting is expressed by the style passed
  // down: emphasis inside strong text is applied over the strong style, which comes back by itself
  // when the call returns. in_table suppresses the addresses of links and images.
  void Inlines(cmark_node* parent, const termui::Style& st, Segs& out, bool in_table) {
    for (cmark_node* c = cmark_node_first_child(parent); c; c = cmark_node_next(c)) {
      switch (cmark_node_get_type(c)) {
        case CMARK_NODE_TEXT: Text(st, Literal(c), out); break;
        // A line break in the source is just a place where the text may wrap, while a hard break
        // becomes "\n", which makes WrapSegs end the line.
        case CMARK_NODE_SOFTBREAK: out.push_back({st, " "}); break;
        case CMARK_NODE_LINEBREAK: out.push_back({st, "\n"}); break;
        case CMARK_NODE_CODE: {
          const auto& code = sheet_.code;
          std::string lit = Literal(c);
          std::replace(lit.begin(), lit.end(), '\t', ' ');
          out.push_back({Apply(st, code), code.prefix.value_or("") + lit + code.suffix.value_or("")});
          break;
        }
        case CMARK_NODE_EMPH: Inlines(c, Apply(st, sheet_.emph), out, in_table); break;
        case CMARK_NODE_STRONG: Inlines(c, Apply(st, sheet_.strong), out, in_table); break;
        case CMARK_NODE_HTML_INLINE: out.push_back({Apply(st, sheet_.html_span.p), Literal(c)}); break;
        case CMARK_NODE_LINK: {
          std::string url = cmark_node_get_url(c) ? cmark_node_get_url(c) : "";
          std::string text = PlainText(c);
          // True when the text repeats the address, in full or without its scheme. Outside tables
          // such a link prints the address once; another link prints its text, a blank and then
          // the address. In a table the text is printed either way.
          bool autolink = text == url || "mailto:" + text == url ||
                          (url.size() > text.size() && url.ends_with("://" + text));
          if (!autolink || in_table) Inlines(c, Apply(st, sheet_.link_text), out, in_table);
          if (!in_table && !url.empty()) {
            if (!autolink) out.push_back({st, " "});
            out.push_back({Apply(st, sheet_.link), url});
          }
          break;
        }
        case CMARK_NODE_IMAGE: {
          std::string url = cmark_node_get_url(c) ? cmark_node_get_url(c) : "";
          std::string format = sheet_.image_text.format.value_or("{{.text}}");
          std::string alt = PlainText(c);
          // Puts the alternative text in place of the first placeholder, which is 9 characters
          // long. A format without one is printed as it stands.
          if (auto at = format.find("{{.text}}"); at != std::string::npos) format.replace(at, 9, alt);
          out.push_back({Apply(st, sheet_.image_text), format});
          if (!in_table && !url.empty()) {
            out.push_back({st, " "});
            out.push_back({Apply(st, sheet_.image), url});
          }
          break;
        }
        default:
          if (TypeString(c) == "strikethrough") {
            Inlines(c, Apply(st, sheet_.strikethrough), out, in_table);
          } else {
            Inlines(c, st, out, in_table);
          }
          break;
      }
    }
  }

  // Both references point into the options of the TermRenderer that is rendering, so a Walker must
  // not outlive it.
  const TermOptions& o_;
  const styles::StyleConfig& sheet_;
  // Null when no formatter was chosen; Code then uses the sheet's plain style.
  const xchroma::Formatter* formatter_;
  const xchroma::Theme* theme_;
};

// Registration is for the whole process, so it runs once however many renderers are built. New
// calls it first, so that Render can look the extensions up by name.
void EnsureExtensions() {
  static std::once_flag once;
  std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
}

}  // namespace

base::Result<std::unique_ptr<TermRenderer>> TermRenderer::New(TermOptions o) {
  EnsureExtensions();
  auto r = std::unique_ptr<TermRenderer>(new TermRenderer());
  if (!o.formatter.empty()) {
    r->formatter_ = xchroma::FormatterByName(o.formatter);
    // An unknown name fails here, before the entry reaches the pool, so the error goes back
    // through NewRenderer and nothing is kept.
    if (!r->formatter_) {
      return std::unexpected(base::Error::New("markdown: no formatter named " + o.formatter));
    }
    r->theme_ = styles::ThemeFromSheet(o.sheet);
  }
  // Moved last, because the formatter's name and the sheet are still read above.
  r->o_ = std::move(o);
  return r;
}

base::Result<std::string> TermRenderer::Render(std::string_view markdown) const {
  // Escapes in the source are removed before parsing, so the ones in the output come from the
  // styling and text can't steer the terminal.
  std::string clean = termui::StripEscapes(markdown);
  cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
  if (!parser) return std::unexpected(base::Error::New("markdown: out of memory"));
  // Attached before the first byte is fed, as the parser needs them while reading. One that isn't
  // registered is skipped, and its syntax stays plain text.
  for (const char* name : {"table", "strikethrough", "tasklist", "autolink"}) {
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser, ext);
    }
  }
  cmark_parser_feed(parser, clean.data(), clean.size());
  cmark_node* doc = cmark_parser_finish(parser);
  cmark_parser_free(parser);
  if (!doc) return std::unexpected(base::Error::New("markdown: parse failed"));
  Walker w(o_, formatter_ ? &*formatter_ : nullptr, theme_.get());
  Lines lines = w.Document(doc, o_.wrap_width);
  // The tree outlives the parser and is owned here. It can go once the lines exist, since they
  // hold copies of its text.
  cmark_node_free(doc);
  // One byte for each line's break plus the lines themselves, so the output is built with a single
  // allocation.
  size_t size = lines.size();
  for (const auto& l : lines) size += l.size();
  std::string out;
  out.reserve(size);
  for (const auto& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

}  // namespace oru::ui::tui::markdown::internal
