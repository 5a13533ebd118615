/*
 * Turns the options of a tool call into a styled terminal card and supplies the text helpers that
 * the card families build on. A family calls newView, sets the header, adds body and footer rows,
 * and calls View::render last, which picks the waiting, error or success layout and puts an empty
 * row between the parts. Results go through splitBody and short texts through oneLine before they
 * are painted, because stripping escapes afterwards would take the card's own colours away. Rows
 * hold pointers into the style set, so that set must outlive the view.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/utf8.h"
#include "platform/termui/style.h"
#include "platform/termui/text.h"
#include "ui/tui/chat/internal/chrome.h"
#include "ui/tui/common/format.h"
#include "ui/tui/styles/clean.h"

namespace oru::ui::tui::chat::internal {
namespace termui = platform::termui;
namespace {

// Built on first use and kept until the program ends, so the pointer that newView stores stays
// valid.
const styles::Styles& DefaultStyles() {
  static const styles::Styles s = styles::New(styles::DarkPalette());
  return s;
}

const Opts& EmptyOpts() {
  static const Opts o;
  return o;
}

}  // namespace

// Newlines and tabs turn into one space each, so "a\nb\tc" becomes "a b c" and cannot break a
// header or footer row in two.
std::string oneLine(std::string_view text) {
  std::string s = termui::StripEscapes(text);
  std::replace(s.begin(), s.end(), '\n', ' ');
  std::replace(s.begin(), s.end(), '\t', ' ');
  return s;
}

std::string paint(const styles::TermStyle& s, std::string_view text) {
  return termui::Styled(s.CellStyle(), text);
}

namespace {

// Waiting is tested before the error flag, so a pending call shows the hollow mark whatever else
// is set. A streaming call that already has output gets the tick.
std::string Icon(const View& v) {
  const Opts& o = *v.opts;
  if (Waiting(o)) return paint(v.st->Dim, "◌");
  if (o.IsError) return paint(v.st->Error, "✗");
  return paint(v.st->Success, "✓");
}

// A title that is blank once stripped gives nullopt, and the caller then builds its usual header.
// Line breaks at the end go, inner ones stay, and each line is cut to the width by itself.
std::optional<std::string> ExplicitTitle(const View& v) {
  std::string title = termui::StripEscapes(v.opts->Title);
  std::string_view t = title;
  if (base::utf8::TrimSpace(t).empty()) return std::nullopt;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
  auto lines = base::ascii::Split(t, '\n');
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += v.width > 0 ? termui::Truncate(lines[i], v.width, "…") : std::string(lines[i]);
  }
  return out;
}

std::string CollapseNotice(int hidden, int total, bool tail, bool show_total) {
  if (tail) {
    return show_total ? fmt::format("… ({} earlier lines, {} total, ctrl+o to expand)", hidden, total)
                      : fmt::format("… ({} earlier lines, ctrl+o to expand)", hidden);
  }
  return show_total ? fmt::format("… ({} more lines, {} total, ctrl+o to expand)", hidden, total)
                    : fmt::format("… ({} more lines, ctrl+o to expand)", hidden);
}

// The count in `total` may be larger than the rows at hand, so the hidden number is taken from it
// and not from the vector. The notice stands above a tail and below a head.
std::vector<Line> Collapsed(const View& v, const std::vector<Line>& lines, int total, bool tail) {
  const Opts& o = *v.opts;
  if (o.Expanded) return lines;
  int limit = v.limit <= 0 ? 10 : v.limit;
  // One row over the limit is shown, since a notice would take up the row it saves. With a limit
  // of 5, six rows print whole, while seven print as five and a notice of 2 hidden.
  if (total <= limit + 1) return lines;
  int hidden = total - limit;
  // Fewer rows than the limit may be held when the total came from elsewhere; the smaller count
  // keeps the iterators below in range.
  size_t kept = std::min(lines.size(), static_cast<size_t>(limit));
  // For a truncated result the notice leaves the total out, as the rows at hand are not the whole
  // output.
  Line notice{CollapseNotice(hidden, total, tail, !o.Truncated), &v.st->Dim, false};
  std::vector<Line> out;
  if (tail) {
    out.push_back(notice);
    out.insert(out.end(), lines.end() - static_cast<long>(kept), lines.end());
  } else {
    out.insert(out.end(), lines.begin(), lines.begin() + static_cast<long>(kept));
    out.push_back(notice);
  }
  return out;
}

std::string RenderLines(const View& v, const std::vector<Line>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += renderLine(v, lines[i]);
  }
  return out;
}

// Rows come in a fixed order: those of the family, image placeholders, the truncation note, then
// the duration.
std::vector<Line> Footer(const View& v) {
  const Opts& o = *v.opts;
  std::vector<Line> out = v.footer;
  if (!v.skipImagePlaceholders) {
    for (const auto& img : o.Images) {
      out.push_back({img.MediaType.empty() ? "[image]" : "[image: " + oneLine(img.MediaType) + "]", &v.st->Muted});
    }
  }
  if (o.Truncated && o.Artifact.empty()) out.push_back({"output truncated", &v.st->Dim});
  // A duration of zero counts as unknown and gets no row, and a waiting call has none to report
  // yet.
  if (o.DurationMs > 0 && !Waiting(o)) {
    out.push_back({"took " + common::FormatDuration(std::chrono::milliseconds(o.DurationMs)), &v.st->Muted});
  }
  return out;
}

// The JSON text of an argument without its surrounding white space and quotes.
std::string_view Unquoted(std::string_view s) {
  s = base::ascii::TrimSpace(s);
  // The size check keeps a lone quote character from matching as both ends. Escapes between the
  // quotes stay undecoded, which numbers and flag words do not need.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return s;
}

}  // namespace

// Null arguments are replaced by shared defaults and the width is raised to at least 1, so later
// code uses both pointers without checks. The view keeps the pointers, so the caller's objects
// must live until render returns.
View newView(const styles::Styles* st, int width, const Opts* opts) {
  View v;
  v.st = st ? st : &DefaultStyles();
  v.opts = opts ? opts : &EmptyOpts();
  v.width = std::max(width, 1);
  return v;
}

// Streaming counts as waiting until the first output that is not white space; from then on the
// partial result is drawn.
bool Waiting(const Opts& o) {
  return o.Pending || (o.Streaming && base::utf8::TrimSpace(o.Result).empty());
}

std::string headerLine(const View& v, std::string_view label, std::string_view param) {
  if (auto t = ExplicitTitle(v)) return *t;
  std::string h = Icon(v) + " " + paint(v.st->Tool.Title, oneLine(label));
  if (param.empty()) return h;
  return truncateStyled(h + " " + paint(v.st->Tool.Param, oneLine(param)), v.width);
}

// The whole line is cut from the right after joining, so a narrow view loses the note first and
// the parameter next.
std::string headerNote(const View& v, std::string_view label, std::string_view param,
                       std::string_view note) {
  if (auto t = ExplicitTitle(v)) return *t;
  std::string h = Icon(v) + " " + paint(v.st->Tool.Title, oneLine(label));
  if (!param.empty()) h += " " + paint(v.st->Tool.Param, oneLine(param));
  if (!note.empty()) h += " " + paint(v.st->Dim, oneLine(note));
  return truncateStyled(h, v.width);
}

// Header for a command that may take several rows, with later rows indented to the column of the
// prompt. At width 20 the prefix "✓ bash " takes 7 cells and "$ " two, so the command wraps every
// 11 cells: "echo 0123456789abcdef" gives "echo 012345" and "6789abcdef".
std::string headerText(const View& v, std::string_view label, std::string_view command) {
  if (auto t = ExplicitTitle(v)) return *t;
  std::string prefix =
      Icon(v) + " " + termui::Truncate(paint(v.st->Tool.Title, oneLine(label)) + " ", std::max(v.width - 3, 1), "…");
  int pw = termui::StringWidth(prefix);
  auto pieces = wrapText(termui::StripEscapes(command), std::max(1, v.width - pw - 2));
  // Reading the first piece without a check relies on wrapText returning at least one entry.
  std::string out = prefix + paint(v.st->Tool.Output, "$ " + pieces[0]);
  for (size_t i = 1; i < pieces.size(); ++i) {
    out += "\n" + std::string(static_cast<size_t>(pw), ' ') + paint(v.st->Tool.Output, pieces[i]);
  }
  return out;
}

// Blank rows go at both ends but stay in the middle, and blank input gives an empty vector. For
// example "\n a\r\nb\tc\n\n" yields " a" and "b    c".
std::vector<std::string> splitBody(std::string_view text) {
  std::string s = styles::StripANSI(text);
  std::string norm;
  norm.reserve(s.size());
  // One pass: runs of plain bytes are copied whole; controls that StripANSI keeps (bell,
  // backspace) are noted, as they must not reach the terminal either.
  auto special = [](unsigned char b) { return b < 0x20 || b == 0x7f || b == 0xc2; };
  // Set by control bytes other than line breaks and tabs, and by 0xc2. That byte starts the UTF-8
  // form of the control range U+0080 to U+009F but also of printable signs such as U+00A9, so the
  // second strip has to decide.
  bool controls = false;
  size_t rows = 1;
  for (size_t i = 0; i < s.size(); ++i) {
    size_t run = i;
    while (run < s.size() && !special(static_cast<unsigned char>(s[run]))) ++run;
    norm.append(s, i, run - i);
    i = run;
    if (i >= s.size()) break;
    char c = s[i];
    if (c == '\r') {
      norm += '\n';
      ++rows;
      // Steps over the newline of a CRLF pair, which would otherwise count as a second break and
      // add an empty row.
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else if (c == '\t') {
      norm += "    ";
    } else {
      if (c == '\n') {
        ++rows;
      } else {
        controls = true;
      }
      norm += c;
    }
  }
  if (controls) norm = termui::StripEscapes(norm);
  std::vector<std::string> lines;
  lines.reserve(rows);
  for (size_t start = 0;;) {
    size_t nl = norm.find('\n', start);
    if (nl == std::string::npos) {
      lines.emplace_back(norm, start);
      break;
    }
    lines.emplace_back(norm, start, nl - start);
    start = nl + 1;
  }
  auto blank = [](const std::string& l) { return base::utf8::TrimSpace(l).empty(); };
  while (!lines.empty() && blank(lines.back())) lines.pop_back();
  size_t first = 0;
  while (first < lines.size() && blank(lines[first])) ++first;
  lines.erase(lines.begin(), lines.begin() + static_cast<long>(first));
  return lines;
}

// Blank text, text that does not parse and JSON other than an object all give nullopt, so a caller
// with a value may look up keys directly.
std::optional<base::Json> decodeArgs(std::string_view args) {
  if (base::utf8::TrimSpace(args).empty()) return std::nullopt;
  auto j = base::ParseJson(args);
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

// Empty entries leave no separator behind: "a", "" and "b" joined by ", " give "a, b".
std::string joinNonEmpty(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (const auto& p : list) {
    if (p.empty()) continue;
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

std::string joinParams(const std::vector<std::string>& list) { return joinNonEmpty(list, ", "); }

// Width counts cells of the painted text. A width below 1 means no limit here, whereas wrapText
// raises it to 1.
std::string truncateStyled(std::string_view text, int width) {
  if (width < 1 || termui::StringWidth(text) <= width) return std::string(text);
  return termui::Truncate(text, width, "…");
}

// Breaks by cell count and not at words. Later pieces lose their leading spaces, so "abc def" at
// width 3 gives "abc", "de" and "f". At least one entry comes back, even for empty text.
std::vector<std::string> wrapText(std::string_view text, int width) {
  width = std::max(width, 1);
  std::vector<std::string> out;
  for (auto piece : base::ascii::Split(text, '\n')) {
    int w = termui::StringWidth(piece);
    if (w <= width) {
      out.emplace_back(piece);
    } else {
      for (int left = 0; left < w; left += width) {
        std::string part = termui::Cut(piece, left, left + width);
        if (left > 0) {
          size_t b = part.find_first_not_of(' ');
          part = b == std::string::npos ? "" : part.substr(b);
        }
        out.push_back(std::move(part));
      }
    }
  }
  while (out.size() > 1 && base::utf8::TrimSpace(out.back()).empty()) out.pop_back();
  if (out.empty()) out.emplace_back();
  return out;
}

// The whole text must match after trimming, dropping final dots and lowering the case: "Context
// canceled." matches, "canceled by peer" does not.
bool isCancellation(std::string_view text) {
  std::string_view t = base::utf8::TrimSpace(text);
  while (!t.empty() && t.back() == '.') t.remove_suffix(1);
  std::string l = base::utf8::Lower(t);
  for (const char* c : {"aborted", "canceled", "cancelled", "user canceled", "user cancelled",
                        "context canceled", "context cancelled"}) {
    if (l == c) return true;
  }
  return false;
}

// Two cells go to the indent, so the text is cut to the width less 2. An empty row gets no indent.
std::string renderLine(const View& v, const Line& l) {
  std::string_view t = l.text;
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  if (t.empty()) return "";
  std::string cut = truncateStyled(t, std::max(1, v.width - 2));
  // Rows marked prestyled carry their colours already; painting them again would put one style
  // inside another.
  if (!l.prestyled) cut = paint(l.style ? *l.style : v.st->Tool.Output, cut);
  return "  " + cut;
}

std::string View::render() const {
  std::vector<std::string> parts{header};
  const Opts& o = *opts;
  if (Waiting(o)) {
    parts.push_back(renderLine(*this, {"Waiting for tool response…", &st->Muted}));
  } else if (o.IsError) {
    auto lines = splitBody(o.Result);
    std::string state;
    // An error without any text is shown as canceled too, and in both cases the body rows are left
    // out.
    if (lines.empty() || isCancellation(lines[0])) {
      state = renderLine(*this, {"Canceled.", &st->Error});
    } else {
      state = renderLine(*this, {lines[0], &st->Error});
      std::vector<Line> more;
      for (size_t i = 1; i < lines.size(); ++i) more.push_back({lines[i]});
      // The family's rows join the rest of the error text, so one limit covers both. The first
      // error row stands outside it: with the default of 10, twelve error rows still show whole,
      // as eleven remain here.
      more.insert(more.end(), body.begin(), body.end());
      if (!more.empty()) {
        state += "\n" + RenderLines(*this, Collapsed(*this, more, static_cast<int>(more.size()), false));
      }
    }
    parts.push_back(std::move(state));
  } else {
    std::string pre = RenderLines(*this, Collapsed(*this, preamble, static_cast<int>(preamble.size()), false));
    if (!pre.empty()) parts.push_back(std::move(pre));
    // A family can hand over part of its output and give the full count in bodyTotal; the larger
    // number wins, so an unset one does no harm.
    int total = std::max(static_cast<int>(body.size()), bodyTotal);
    std::string b = RenderLines(*this, Collapsed(*this, body, total, tail));
    if (!b.empty()) parts.push_back(std::move(b));
  }
  auto foot = Footer(*this);
  if (!foot.empty()) parts.push_back(RenderLines(*this, foot));
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "\n\n";
    out += parts[i];
  }
  return out;
}

std::string normalizeToolName(std::string_view name) { return base::utf8::Lower(base::utf8::TrimSpace(name)); }

// Splits a prefixed name into two parts, preferring a double underscore so that single ones may
// stay inside the first: "mcp__my_notes__add" gives "my_notes" and "add". Without a separator the
// whole rest lands in the second part. The prefixes are lower case, so names with capitals need
// normalizeToolName first.
McpName parseMCPName(std::string_view n) {
  std::string_view rest;
  if (n.starts_with("docker_mcp_")) {
    rest = n.substr(11);
  } else if (n.starts_with("mcp_")) {
    rest = n.substr(4);
  } else {
    return {};
  }
  while (!rest.empty() && rest.front() == '_') rest.remove_prefix(1);
  std::string_view sep = rest.find("__") != std::string_view::npos ? "__" : "_";
  size_t at = rest.find(sep);
  if (at == std::string_view::npos) return {"", std::string(rest), true};
  std::string_view tool = rest.substr(at + sep.size());
  while (!tool.empty() && tool.front() == '_') tool.remove_prefix(1);
  return {std::string(rest.substr(0, at)), std::string(tool), true};
}

// A line break counts as one sign towards the limit and the ellipsis comes on top: "ab\r\ncd" with
// a count of 3 gives "ab⏎…".
std::string clip(std::string_view text, size_t count) {
  std::string s;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (text[i] == '\n' || text[i] == '\r') {
      s += "⏎";
    } else {
      s += text[i];
    }
  }
  if (base::RuneCount(s) <= count) return s;
  size_t i = 0;
  for (size_t n = 0; n < count && i < s.size(); ++n) {
    size_t w = 0;
    base::DecodeRune(s, i, &w);
    // Moves on by at least one byte, so a decoded width of zero cannot stall the loop.
    i += w == 0 ? 1 : w;
  }
  return s.substr(0, i) + "…";
}

// Takes plain and quoted numbers and leaves the field alone for null, empty or other text. Whole
// numbers are tried first, since a double loses digits above 2^53; "3.7" then becomes 3 and "1e3"
// becomes 1000.
void flexInt(std::string_view json, int64_t& field) {
  std::string_view t = Unquoted(json);
  if (t.empty() || t == "null") return;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 10);
  if (ec == std::errc() && p == t.data() + t.size()) {
    field = v;
    return;
  }
  double d = 0;
  auto [q, ec2] = std::from_chars(t.data(), t.data() + t.size(), d);
  // The bound lies just below the int64 limit of about 9.22e18, as converting a double beyond it
  // is undefined behaviour.
  if (ec2 == std::errc() && q == t.data() + t.size() && std::isfinite(d) &&
      std::fabs(d) < 9.2e18) {
    field = static_cast<int64_t>(std::trunc(d));
  }
}

// Unlike in flexInt, empty text sets a value here, namely false. Unknown words leave the field as
// it was.
void flexBool(std::string_view json, bool& field) {
  std::string t = base::ascii::Lower(Unquoted(json));
  if (t == "true" || t == "1" || t == "yes" || t == "on") field = true;
  if (t == "false" || t == "0" || t == "no" || t == "off" || t.empty()) field = false;
}

// A name without ASCII capitals keeps its underscores, so "read_file" stays while "Read_File"
// becomes "read file". A capital starts a new word after a small letter or digit, as in "Web2Go"
// to "web2 go", but not after another capital.
std::string toolLabel(std::string_view name) {
  std::string_view n = base::utf8::TrimSpace(name);
  bool caps = std::any_of(n.begin(), n.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  if (!caps) return n.empty() ? "tool" : base::utf8::Lower(n);
  std::string spaced;
  for (size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    if (c >= 'A' && c <= 'Z' && i > 0 && ((n[i - 1] >= 'a' && n[i - 1] <= 'z') || (n[i - 1] >= '0' && n[i - 1] <= '9'))) {
      spaced += ' ';
    }
    spaced += (c == '_' || c == '-') ? ' ' : c;
  }
  std::string lowered = base::utf8::Lower(spaced);
  std::string out;
  for (auto w : base::utf8::Fields(lowered)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out.empty() ? "tool" : out;
}

// Drops characters from the front, because the end of a path holds the file name, until the rest
// leaves one cell for the ellipsis. A limit of 8 or less turns the cutting off.
std::string shortURI(std::string_view path, int max) {
  if (path.starts_with("./") && path != "./") path.remove_prefix(2);
  if (max <= 8 || termui::StringWidth(path) <= max) return std::string(path);
  while (!path.empty() && termui::StringWidth(path) > max - 1) {
    // Steps by whole graphemes so that no character is split, and by at least one byte so that the
    // loop ends.
    path.remove_prefix(std::max<size_t>(termui::NextGrapheme(path, 0), 1));
  }
  return "…" + std::string(path);
}

// Half the width, so 60 gives 30. The floor of 12 stays above the 8 at which shortURI stops
// cutting.
int uriMax(const View& v) { return std::max(12, v.width / 2); }

// Padding counts cells and not bytes; text wider than the column comes back uncut.
std::string padLeft(std::string_view text, int width) {
  int w = termui::StringWidth(text);
  return std::string(static_cast<size_t>(std::max(0, width - w)), ' ') + std::string(text);
}

std::string padRight(std::string_view text, int width) {
  int w = termui::StringWidth(text);
  return std::string(text) + std::string(static_cast<size_t>(std::max(0, width - w)), ' ');
}

std::vector<Line> plainLines(std::vector<std::string> lines) {
  std::vector<Line> out;
  out.reserve(lines.size());
  for (auto& l : lines) out.push_back({std::move(l)});
  return out;
}

// Must run before render, which reads the footer rows.
void artifactFooter(View& v, std::string_view prefix) {
  if (v.opts->Artifact.empty()) return;
  v.footer.push_back({std::string(prefix) + oneLine(v.opts->Artifact), &v.st->Muted});
}

bool blank(std::string_view text) { return base::utf8::TrimSpace(text).empty(); }

}  // namespace oru::ui::tui::chat::internal
