/*
 * Finds how far a growing Markdown text can be split off so that the parts before and after the
 * cut can be taken separately. findSafeMarkdownBoundary walks backwards over the places
 * blankLineBefore reports and puts each to safeBoundary, which checks the chunk before the cut and
 * then the first non-blank line after it. Fence state goes in and out by value, so nothing is kept
 * between calls. The line tests lean towards refusing: a single '|' in the last line is enough to
 * turn a cut down.
 */
#include "ui/tui/markdown/internal/boundary.h"

#include <cctype>
#include <vector>

#include "base/ascii.h"

namespace oru::ui::tui::markdown::internal {
namespace {

bool Blank(char c) { return c == ' ' || c == '\t'; }

std::string_view WithoutIndent(std::string_view s) { return base::ascii::TrimLeftChars(s, " \t"); }

bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool NonBlank(std::string_view line) {
  for (char c : line) {
    if (!IsWhite(c)) return true;
  }
  return false;
}

// Up to three leading blanks removed; nullopt when there are more.
std::optional<std::string_view> UpToThreeBlanks(std::string_view line) {
  int n = 0;
  // Just spaces are counted. A tab ends the loop and stays at the front, where the fence, HTML and
  // reference tests then fail on it.
  while (!line.empty() && line.front() == ' ') {
    if (++n > 3) return std::nullopt;
    line.remove_prefix(1);
  }
  return line;
}

// A piece after the last line break counts only when it is not empty.
template <typename F>
void EachLine(std::string_view text, F&& f) {
  auto lines = base::ascii::Split(text, '\n');
  // "a\n" is one line, not "a" and an empty one. Empty lines in the middle are still passed on, so
  // "a\n\nb" gives three.
  if (lines.back().empty()) lines.pop_back();
  for (auto l : lines) f(l);
}

std::optional<FenceState> fenceOpening(std::string_view line) {
  auto rest = UpToThreeBlanks(line);
  if (!rest || rest->empty()) return std::nullopt;
  char ch = rest->front();
  if (ch != '`' && ch != '~') return std::nullopt;
  size_t run = 0;
  while (run < rest->size() && (*rest)[run] == ch) ++run;
  if (run < 3) return std::nullopt;
  // A line such as ```x``` is inline code, so a later backtick rules out a backtick fence. Tilde
  // fences have no such limit.
  if (ch == '`' && rest->substr(run).find('`') != std::string_view::npos) return std::nullopt;
  return FenceState{ch, static_cast<int>(run)};
}

bool fenceCloses(std::string_view line, FenceState f) {
  auto rest = UpToThreeBlanks(line);
  if (!rest) return false;
  size_t run = 0;
  while (run < rest->size() && (*rest)[run] == f.ch) ++run;
  // Three marks do not close a fence opened with four, and a row of the other character counts as
  // a run of 0.
  if (static_cast<int>(run) < f.run) return false;
  for (char c : rest->substr(run)) {
    if (!Blank(c)) return false;
  }
  return true;
}

// Lines of the chunk outside code fences (an opening fence line is inside, a closing one not).
template <typename F>
bool AnyOutsideFence(std::string_view chunk, F&& pred) {
  // Starts closed whatever fence the caller carries; safeBoundary tests the carried state on its
  // own.
  FenceState f;
  bool found = false;
  EachLine(chunk, [&](std::string_view line) {
    f = Step(f, line);
    if (!f.Open() && !found && pred(line)) found = true;
  });
  return found;
}

}  // namespace

// Inside a fence a line can only close it: "```cpp" there changes nothing, because the text after
// the marks keeps it from closing.
FenceState Step(FenceState f, std::string_view line) {
  if (!f.Open()) {
    if (auto o = fenceOpening(line)) return *o;
    return f;
  }
  if (fenceCloses(line, f)) return FenceState{};
  return f;
}

FenceState fenceState(std::string_view text, FenceState from) {
  EachLine(text, [&](std::string_view line) { from = Step(from, line); });
  return from;
}

bool isListItemMarker(std::string_view t) {
  if (t.size() >= 2 && (t[0] == '*' || t[0] == '+' || t[0] == '-') && Blank(t[1])) return true;
  // Counts up to ten digits so that too long a number shows: "123456789. x" is a marker, while a
  // tenth digit makes d 10 and fails the range test.
  size_t d = 0;
  while (d < t.size() && d < 10 && std::isdigit(static_cast<unsigned char>(t[d]))) ++d;
  if (d < 1 || d > 9) return false;
  return d + 1 < t.size() && (t[d] == '.' || t[d] == ')') && Blank(t[d + 1]);
}

// "---" and "==  " pass at any indent; "- item" fails, since after the run of one dash the 'i' is
// not a blank.
bool isSetextUnderlineCandidate(std::string_view line) {
  auto t = WithoutIndent(line);
  if (t.empty() || (t[0] != '=' && t[0] != '-')) return false;
  size_t i = 0;
  while (i < t.size() && t[i] == t[0]) ++i;
  for (; i < t.size(); ++i) {
    if (!Blank(t[i])) return false;
  }
  return true;
}

bool isHTMLBlockOpener(std::string_view line) {
  auto r = UpToThreeBlanks(line);
  if (!r || r->size() < 2 || (*r)[0] != '<') return false;
  auto t = *r;
  auto alpha = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
  if (t.starts_with("<!--") || t.starts_with("<?") || t.starts_with("<![CDATA[")) return true;
  if (t[1] == '!') return t.size() > 2 && alpha(t[2]);
  if (t[1] == '/') return t.size() > 2 && alpha(t[2]);
  // A letter after '<' is enough, so a paragraph that begins with an autolink in angle brackets
  // counts as well.
  return alpha(t[1]);
}

bool isLinkRefDefinition(std::string_view line) {
  auto r = UpToThreeBlanks(line);
  if (!r || r->empty() || (*r)[0] != '[') return false;
  size_t close = r->find(']', 1);
  // In "[a]: /u" the bracket closes at 2 and the colon follows at 3. An empty label "[]:" closes
  // at 1 and is refused.
  if (close == std::string_view::npos || close < 2) return false;
  if (close + 1 >= r->size() || (*r)[close + 1] != ':') return false;
  auto rest = WithoutIndent(r->substr(close + 2));
  return !rest.empty();
}

bool lineOpensConstruct(std::string_view line) {
  if (line.empty()) return false;
  if (line[0] == '\t' || line.starts_with("    ")) return true;
  auto t = WithoutIndent(line);
  if (!t.empty() && t[0] == '>') return true;
  if (isListItemMarker(t)) return true;
  if (line.find('|') != std::string_view::npos) return true;
  return isSetextUnderlineCandidate(line);
}

bool interruptsParagraph(std::string_view line) {
  size_t indent = 0;
  while (indent < line.size() && Blank(line[indent])) ++indent;
  if (indent > 3) return false;
  auto t = line.substr(indent);
  if (t.empty()) return false;
  if (t[0] == '#') {
    size_t n = 0;
    while (n < t.size() && t[n] == '#') ++n;
    if (n <= 6 && (n == t.size() || t[n] == ' ')) return true;
  }
  if (t[0] == '>' && t.size() >= 2) return true;
  if (t[0] == '`' || t[0] == '~') {
    size_t n = 0;
    while (n < t.size() && t[n] == t[0]) ++n;
    if (n >= 3) return true;
  }
  if (t.size() >= 2 && (t[0] == '*' || t[0] == '+' || t[0] == '-') && Blank(t[1])) return true;
  // An ordered item breaks into a paragraph only when its number is 1: "1) a" does, "2) a" and
  // "10. a" do not.
  return isListItemMarker(t) && (t.starts_with("1.") || t.starts_with("1)"));
}

// A reference definition can change links elsewhere in the document, and some HTML blocks run on
// past blank lines, so neither can be cut off by looking at blank lines alone.
bool deltaHasHTMLorRef(std::string_view chunk) {
  return AnyOutsideFence(chunk, [](std::string_view l) { return isHTMLBlockOpener(l) || isLinkRefDefinition(l); });
}

bool chunkHasListMarker(std::string_view chunk) {
  return AnyOutsideFence(chunk, [](std::string_view l) { return isListItemMarker(WithoutIndent(l)); });
}

std::optional<std::string_view> lastNonBlankLine(std::string_view text) {
  std::optional<std::string_view> last;
  EachLine(text, [&](std::string_view l) {
    if (NonBlank(l)) last = l;
  });
  return last;
}

std::optional<std::string_view> firstNonBlankLine(std::string_view text) {
  std::optional<std::string_view> first;
  EachLine(text, [&](std::string_view l) {
    if (!first && NonBlank(l)) first = l;
  });
  return first;
}

bool trailSeamSafe(std::string_view rest) {
  auto l = firstNonBlankLine(rest);
  return !l || !(isSetextUnderlineCandidate(*l) || isHTMLBlockOpener(*l));
}

// Gives the offset just after the nearest blank line that ends at or before pos, or -1. For
// "a\n\nb" and pos 4, i is 2 and j is 1 with nothing between them, so the result is 3, where "b"
// starts. A blank first line is not reported, as no line break precedes it.
long blankLineBefore(std::string_view text, long pos) {
  long p = std::min<long>(pos, static_cast<long>(text.size()));
  while (p > 0) {
    size_t i = text.rfind('\n', static_cast<size_t>(p - 1));
    if (i == std::string_view::npos || i == 0) return -1;
    size_t j = text.rfind('\n', i - 1);
    if (j != std::string_view::npos) {
      bool blank = true;
      for (size_t k = j + 1; k < i; ++k) {
        if (!Blank(text[k])) blank = false;
      }
      if (blank) return static_cast<long>(i + 1);
    }
    // The next search starts before this break, so i falls on each round and the loop ends.
    p = static_cast<long>(i);
  }
  return -1;
}

bool safeBoundary(std::string_view text, long cut, long base, FenceState fence, bool list_flag) {
  // Must come first: a negative offset would turn into a huge size_t in the casts below.
  if (base < 0 || base > cut || cut > static_cast<long>(text.size())) return false;
  auto chunk = text.substr(static_cast<size_t>(base), static_cast<size_t>(cut - base));
  if (fenceState(chunk, fence).Open()) return false;
  if (deltaHasHTMLorRef(chunk)) return false;
  auto last = lastNonBlankLine(chunk);
  if (!last) return false;
  if (list_flag || chunkHasListMarker(chunk)) {
    // In a list, an indented line that is no marker may continue an item, and later text could
    // still belong to that item.
    if (!last->empty() && Blank(last->front()) && !isListItemMarker(WithoutIndent(*last))) return false;
  }
  if (lineOpensConstruct(*last)) return false;
  return trailSeamSafe(text.substr(static_cast<size_t>(cut)));
}

// Returns the rightmost cut that passes, or -1. For "a\n\n- b\n\n" the cut at 8 fails because "-
// b" is a list item, and the next candidate, 3, passes. Each try scans the text from its start
// again.
long findSafeMarkdownBoundary(std::string_view text) {
  if (text.empty()) return -1;
  long c = blankLineBefore(text, static_cast<long>(text.size()));
  while (c > 0) {
    if (safeBoundary(text, c, 0, FenceState{}, false)) return c;
    c = blankLineBefore(text, c - 1);
  }
  return -1;
}

}  // namespace oru::ui::tui::markdown::internal
