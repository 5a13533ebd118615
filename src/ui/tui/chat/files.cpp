/*
 * Renders the terminal cards for read-like tools and for file searches and listings. Both Render
 * methods build a View, put the tool label and a short summary of the arguments in its header, and
 * return early with no body while the call is waiting or has failed. Otherwise the result text is
 * split into lines, an echoed path at the top is dropped where the renderer expects one, and the
 * rest goes to one of three formatters: anchored text, aligned search hits or a tree. An artifact
 * footer is added last, except on image reads.
 */
#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/utf8.h"
#include "platform/termui/text.h"
#include "ui/tui/chat/internal/families.h"

namespace oru::ui::tui::chat::internal {
namespace {

namespace termui = platform::termui;

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// A string query becomes "q=foo". An object gives a range whose bounds start at 0, and a bound
// still 0 is left out, so {"start":10,"end":0} yields "start=10". Null, blank and other JSON types
// yield an empty string, which joinParams drops.
std::string QueryParam(const base::Json* q) {
  if (!q) return "";
  if (q->is_string()) {
    const auto& s = q->get_ref<const std::string&>();
    return blank(s) ? "" : "q=" + s;
  }
  if (!q->is_object()) return "";
  int64_t start = 0, end = 0;
  if (auto it = q->find("start"); it != q->end() && !it->is_null()) flexInt(base::WriteJson(*it), start);
  if (auto it = q->find("end"); it != q->end() && !it->is_null()) flexInt(base::WriteJson(*it), end);
  return joinParams({start ? "start=" + std::to_string(start) : "", end ? "end=" + std::to_string(end) : ""});
}

std::string Member(const base::Json* obj, const char* key) {
  if (!obj || !obj->is_object()) return "";
  auto it = obj->find(key);
  return it != obj->end() && it->is_string() ? it->get<std::string>() : "";
}

// The media type of an image read, when the result says it read one.
std::optional<std::string> MediaMime(const std::vector<std::string>& lines) {
  static constexpr std::string_view kMarker = "Read image file [";
  for (const auto& l : lines) {
    size_t at = l.find(kMarker);
    if (at == std::string::npos) continue;
    std::string_view rest = std::string_view(l).substr(at + kMarker.size());
    size_t close = rest.find(']');
    // An unclosed bracket returns an empty string rather than nullopt: the result still counts as
    // an image, and the card shows "[image]" without a type.
    return close == std::string_view::npos ? std::string() : std::string(rest.substr(0, close));
  }
  return std::nullopt;
}

enum class FsKind { kGrep, kFind, kListing };

FsKind KindOf(std::string_view tool) {
  std::string n = normalizeToolName(tool);
  if (n == "grep" || n == "grep_search") return FsKind::kGrep;
  if (n == "find" || n == "find_files" || n == "find_by_name") return FsKind::kFind;
  // Anything unrecognised is a listing, glob tools included, so its pattern never reaches the
  // header and its lines are drawn as a tree.
  return FsKind::kListing;
}

}  // namespace

// A skill wins over the path-like keys. Slashes around the resource are trimmed before joining, so
// "pdf" with "/ref/x.md/" gives "pdf/ref/x.md", and a resource of slashes alone leaves just the
// skill.
std::string readTarget(const ArgReader& a) {
  std::string skill = a.First({"skill", "skill_id"});
  if (!skill.empty()) {
    std::string_view res = base::ascii::TrimChars(a.Text("resource"), "/");
    return res.empty() ? skill : skill + "/" + std::string(res);
  }
  return a.First({"uri", "path", "file_path", "url", "artifact_id", "doc", "id", "slug"});
}

std::string readParams(const ArgReader& a) {
  std::vector<std::string> p{QueryParam(a.Value("query"))};
  if (int64_t n = a.Int("offset")) p.push_back("offset=" + std::to_string(n));
  if (int64_t n = a.Int("limit")) p.push_back("limit=" + std::to_string(n));
  if (const base::Json* s = a.Value("search"); s && s->is_object()) {
    auto it = s->find("max_results");
    // Must be a JSON integer here; a quoted number is skipped, although offset accepts one.
    if (it != s->end() && it->is_number_integer() && it->get<int64_t>() != 0) {
      p.push_back("max_results=" + std::to_string(it->get<int64_t>()));
    }
    for (const char* k : {"depth", "topic", "time_range"}) {
      std::string v = Member(s, k);
      if (!blank(v)) p.push_back(std::string(k) + "=" + v);
    }
  }
  if (const base::Json* m = a.Value("media"); m && m->is_object()) {
    std::string d = Member(m, "detail");
    if (!blank(d)) p.push_back("detail=" + d);
  }
  std::string joined = joinParams(p);
  return joined.empty() ? "" : " (" + joined + ")";
}

bool looksLikeBareURI(std::string_view text) {
  if (Contains(text, " | ")) return false;
  return Contains(text, "://") || text.starts_with("/") || text == ".";
}

// Decides whether a result's first line merely repeats what was read. With a known target, an
// exact match after trimming counts, and so does another absolute path or URI, since a tool may
// print the resolved form. Without a target, the line must also hold no space or tab, which keeps
// ordinary prose from being dropped.
bool isURIEcho(std::string_view line, std::string_view target) {
  std::string_view t = base::utf8::TrimSpace(line);
  if (t.empty()) return false;
  if (!target.empty()) {
    if (t == target) return true;
    if (Contains(line, " | ")) return false;
    return looksLikeBareURI(line);
  }
  if (Contains(line, " ") || Contains(line, "\t")) return false;
  return looksLikeBareURI(line);
}

// The order matters: the snapshot line is looked for only at the top, so the echo above it has to
// go first. Each erase may empty the vector, hence the second check.
std::vector<std::string> stripReadEnvelope(std::vector<std::string> lines, std::string_view target) {
  if (!lines.empty() && isURIEcho(lines[0], target)) lines.erase(lines.begin());
  if (!lines.empty() && lines[0].starts_with("snapshot: ")) lines.erase(lines.begin());
  return lines;
}

std::vector<Line> listingLines(const styles::Styles& st, const std::vector<std::string>& lines) {
  auto marker = [](const std::string& l) { return l.starts_with("[bounded directory listing:"); };
  // Finds the last real entry, which takes the closing branch even when a marker line follows it.
  // With nothing but markers, last stays at lines.size() and no corner is drawn.
  size_t last = lines.size();
  for (size_t i = lines.size(); i-- > 0;) {
    if (!marker(lines[i])) {
      last = i;
      break;
    }
  }
  std::vector<Line> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (marker(lines[i])) {
      out.push_back({lines[i], &st.Dim});
      continue;
    }
    out.push_back({(i == last ? "└─ " : "├─ ") + lines[i], lines[i].ends_with("/") ? &st.Accent : nullptr});
  }
  return out;
}

// Fits an anchor in three steps: whole, then the part before '#', then cut with an ellipsis. With
// a gutter of 9, "19#9C31AB22" is 11 cells wide and becomes "19" padded to 9.
std::string anchorLabel(std::string_view anchor, int gutter) {
  if (termui::StringWidth(anchor) <= gutter) return padLeft(anchor, gutter);
  std::string_view number = anchor.substr(0, anchor.find('#'));
  if (!number.empty() && termui::StringWidth(number) <= gutter) return padLeft(number, gutter);
  return padLeft(termui::Truncate(anchor, gutter, "…"), gutter);
}

std::vector<Line> anchoredLines(const styles::Styles& st, const std::vector<std::string>& lines, int width) {
  struct Anchored {
    std::string anchor, text;
    bool ok;
  };
  std::vector<Anchored> parsed;
  int widest = 0;
  for (const auto& l : lines) {
    // Splits at the first separator, so a later " | " stays in the text. A line with a blank
    // anchor passes through unchanged.
    size_t at = l.find(" | ");
    if (at != std::string::npos && !blank(std::string_view(l).substr(0, at))) {
      parsed.push_back({l.substr(0, at), l.substr(at + 3), true});
      widest = std::max(widest, termui::StringWidth(parsed.back().anchor));
    } else {
      parsed.push_back({"", l, false});
    }
  }
  // The gutter is as wide as the widest anchor but at most a quarter of the width, with a floor of
  // 4 for that cap. For width 38 and a widest anchor of 11, it is min(11, max(4, 9)) = 9.
  int gutter = std::min(widest, std::max(4, width / 4));
  std::vector<Line> out;
  for (auto& p : parsed) {
    if (!p.ok) {
      out.push_back({std::move(p.text)});
      continue;
    }
    out.push_back({paint(st.Diff.LineNum, anchorLabel(p.anchor, gutter)) + paint(st.Dim, " | ") + p.text,
                   nullptr, true});
  }
  return out;
}

// Splits "file:number:text" at the first two colons. Requiring digits between them rejects
// "C:\x\notes.txt:12:text", where the middle part would be "\x\notes.txt"; the caller then prints
// such a line as it came.
std::optional<Hit> parseHit(std::string_view line) {
  size_t c1 = line.find(':');
  if (c1 == std::string_view::npos || blank(line.substr(0, c1))) return std::nullopt;
  std::string_view rest = line.substr(c1 + 1);
  size_t c2 = rest.find(':');
  if (c2 == std::string_view::npos) return std::nullopt;
  std::string_view number = base::ascii::TrimSpace(rest.substr(0, c2));
  if (number.empty() || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::string_view text = rest.substr(c2 + 1);
  if (text.starts_with(" ")) text.remove_prefix(1);
  return Hit{std::string(line.substr(0, c1)), std::string(rest.substr(0, c2)), std::string(text)};
}

std::vector<Line> searchLines(const styles::Styles& st, const std::vector<std::string>& lines) {
  std::vector<std::optional<Hit>> hits;
  int column = 0;
  for (const auto& l : lines) {
    hits.push_back(parseHit(l));
    if (hits.back()) column = std::max(column, termui::StringWidth(hits.back()->file + ":" + hits.back()->number));
  }
  // One very long path must not push the text of all other hits far to the right.
  column = std::min(column, 60);
  std::vector<Line> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!hits[i]) {
      out.push_back({lines[i]});
      continue;
    }
    const Hit& h = *hits[i];
    int w = termui::StringWidth(h.file + ":" + h.number);
    // Pads every prefix to the shared column plus one space. With a column of 16, "a.txt:7" is 7
    // cells wide and gets 10 spaces; a prefix beyond the cap would go negative, so the minimum is
    // 1.
    out.push_back({paint(st.Dim, h.file + ":") + paint(st.Diff.LineNum, h.number) +
                       std::string(static_cast<size_t>(std::max(1, column - w + 1)), ' ') + h.text,
                   nullptr, true});
  }
  return out;
}

std::string ReadRenderer::Render(const styles::Styles* st, int width, const Opts* opts) const {
  View v = newView(st, width, opts);
  ArgReader a(v.opts->Args);
  std::string target = readTarget(a);
  v.header = headerLine(v, toolLabel(v.opts->ToolName), shortURI(target, uriMax(v)) + readParams(a));
  if (Waiting(*v.opts) || v.opts->IsError) return v.render();
  auto lines = stripReadEnvelope(splitBody(v.opts->Result), target);
  if (auto mime = MediaMime(lines)) {
    // Attached images are listed by the surrounding card, so a body line here would show them
    // twice. Returning now also skips the artifact footer.
    if (v.opts->Images.empty()) {
      v.body.push_back({mime->empty() ? "[image]" : "[image: " + *mime + "]", &v.st->Muted});
    }
    return v.render();
  }
  // One line with the separator switches the whole result to the gutter layout; otherwise the
  // lines are drawn as a tree.
  bool anchored = std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return Contains(l, " | "); });
  v.body = anchored ? anchoredLines(*v.st, lines, std::max(1, v.width - 2)) : listingLines(*v.st, lines);
  artifactFooter(v, "artifact: ");
  return v.render();
}

std::string FsRenderer::Render(const styles::Styles* st, int width, const Opts* opts) const {
  View v = newView(st, width, opts);
  ArgReader a(v.opts->Args);
  FsKind kind = KindOf(v.opts->ToolName);
  int max = uriMax(v);
  std::string folder_path = a.First({"path", "directory_path", "DirectoryPath", "SearchDirectory", "AbsolutePath"});
  std::string folder = shortURI(folder_path, max);
  std::string summary;
  if (kind == FsKind::kListing) {
    summary = blank(folder) ? "." : folder;
  } else {
    std::string pattern = clip(a.First({"pattern", "query", "glob", "file_pattern"}), static_cast<size_t>(max));
    // Empty parts are dropped, so a missing folder must also blank the word "in"; "needle" alone
    // stays "needle".
    summary = joinNonEmpty({pattern, folder.empty() ? "" : "in", folder}, " ");
  }
  v.header = headerLine(v, toolLabel(v.opts->ToolName), summary);
  if (Waiting(*v.opts) || v.opts->IsError) return v.render();
  auto lines = splitBody(v.opts->Result);
  if (kind == FsKind::kGrep) {
    v.body = searchLines(*v.st, lines);
  } else {
    // Compares with the unshortened path, because the shortened header form might no longer equal
    // the echoed line.
    if (!lines.empty() && isURIEcho(lines[0], folder_path)) lines.erase(lines.begin());
    v.body = listingLines(*v.st, lines);
  }
  artifactFooter(v, "artifact: ");
  return v.render();
}

}  // namespace oru::ui::tui::chat::internal
