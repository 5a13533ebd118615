/*
 * Draws the cards of tools that edit or write files. An edit takes its rows from a pair of before
 * and after texts if there is one, else from a list of anchored edits, each matched by line range
 * with the hunks recorded in ResultDiff. A write shows the reply and the content argument, or rows
 * of keys and values when the result is an admission report. Both set the header first and leave
 * waiting and failed calls to View::render without a body of their own.
 */
#include <map>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/utf8.h"
#include "platform/termui/ansi.h"
#include "ui/tui/chat/internal/families.h"

namespace oru::ui::tui::chat::internal {
namespace {

namespace termui = platform::termui;

// The texts of one recorded hunk, filed in the map under its first and last line, such as "12:13".
struct RecordedHunk {
  std::string removed, added;
};
using HunkMap = std::map<std::string, RecordedHunk>;

// A missing key and a value that is not a string both read as empty, so code that must tell them
// apart has to look at the JSON itself, as HunkLines does for the replacement.
std::string Text(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The revision of the first "snapshot: " line of the result, else the argument's.
std::string SnapshotRevision(std::string_view result, std::string_view snapshot) {
  for (const auto& l : splitBody(result)) {
    if (l.starts_with("snapshot: ")) return std::string(base::utf8::TrimSpace(std::string_view(l).substr(10)));
  }
  return std::string(base::utf8::TrimSpace(snapshot));
}

// All or nothing: one malformed entry discards the whole record, and the card falls back to the
// replacement texts of the edits.
std::optional<HunkMap> RecordedHunks(std::string_view diff) {
  if (blank(diff)) return std::nullopt;
  auto j = base::ParseJson(diff);
  if (!j || !j->is_array() || j->empty()) return std::nullopt;
  HunkMap out;
  for (const auto& h : *j) {
    if (!h.is_object()) return std::nullopt;
    auto num = [&](const char* k) -> std::optional<int64_t> {
      auto it = h.find(k);
      // A missing or null line number counts as 0, while one of another type makes the record
      // malformed.
      if (it == h.end() || it->is_null()) return 0;
      if (!it->is_number_integer()) return std::nullopt;
      return it->get<int64_t>();
    };
    auto start = num("start_line"), end = num("end_line");
    if (!start || !end) return std::nullopt;
    // Of two hunks with the same range the later one wins.
    out[std::to_string(*start) + ":" + std::to_string(*end)] = {Text(h, "removed"), Text(h, "added")};
  }
  return out;
}

// Gives the part before the mark, so "12#AB12CD34" yields "12". Without a mark the whole trimmed
// text is returned.
std::string LineNumber(std::string_view anchor) {
  std::string_view t = base::utf8::TrimSpace(anchor);
  return std::string(t.substr(0, t.find('#')));
}

// Strips the text before painting and marks the row prestyled, so renderLine keeps these colours
// and never reads the null style.
Line Marked(const styles::TermStyle& style, std::string_view marker, std::string_view text) {
  return {paint(style, std::string(marker) + termui::StripEscapes(text)), nullptr, true};
}

// Drops just one final newline, so a blank last line of the recorded text survives: "a\n\n" gives
// "a" and an empty row. The views point into the caller's string.
std::vector<std::string_view> RecordedDiffLines(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.empty()) return {};
  return base::ascii::Split(text, '\n');
}

// An edit without any anchor adds nothing. Otherwise the range row comes first, then the recorded
// hunk if its range matches, else the replacement.
std::vector<Line> HunkLines(const styles::Styles& st, const std::optional<HunkMap>& hunks, const base::Json& edit) {
  if (!edit.is_object()) return {};
  std::string s = LineNumber(Text(edit, "start")), e = LineNumber(Text(edit, "end"));
  std::string range = anchorRange(Text(edit, "start"), Text(edit, "end"));
  if (range.empty()) return {};
  std::vector<Line> out{Marked(st.Diff.Hunk, "", "@@ " + range + " @@")};
  if (hunks) {
    if (auto it = hunks->find((s.empty() ? e : s) + ":" + e); it != hunks->end()) {
      for (auto l : RecordedDiffLines(it->second.removed)) out.push_back(Marked(st.Diff.Removed, "- ", l));
      for (auto l : RecordedDiffLines(it->second.added)) out.push_back(Marked(st.Diff.Added, "+ ", l));
      return out;
    }
  }
  auto rep = edit.find("replacement");
  if (rep == edit.end() || !rep->is_string()) return out;
  const auto& text = rep->get_ref<const std::string&>();
  // An empty replacement means deletion, whereas a missing or null one has already returned with
  // the range row alone.
  if (text.empty()) {
    out.push_back(Marked(st.Diff.Removed, "", "- [delete anchored lines]"));
    return out;
  }
  for (auto l : base::ascii::Split(text, '\n')) out.push_back(Marked(st.Diff.Added, "+ ", l));
  return out;
}

// Here all final newlines go, unlike in RecordedDiffLines, so a text of nothing but newlines adds
// no row.
std::vector<Line> MarkedLines(const styles::TermStyle& style, std::string_view marker, std::string_view text) {
  while (text.ends_with('\n')) text.remove_suffix(1);
  if (text.empty()) return {};
  std::vector<Line> out;
  for (auto l : base::ascii::Split(text, '\n')) out.push_back(Marked(style, marker, l));
  return out;
}

std::vector<Line> ReportLines(const styles::Styles& st, const ReportPairs& pairs) {
  std::vector<Line> out;
  for (const auto& [k, v] : pairs) {
    out.push_back({paint(st.Dim, oneLine(k) + ":") + " " + (v.empty() ? "—" : oneLine(v)), nullptr, true});
  }
  return out;
}

std::optional<ReportPairs> ReportPairsOf(std::string_view text) {
  auto members = objectMembers(text);
  if (!members || members->empty()) return std::nullopt;
  ReportPairs out;
  for (auto& [k, raw] : *members) out.emplace_back(std::move(k), reportValue(raw, 2));
  return out;
}

}  // namespace

// Two anchors on the same line shrink to one number: "20#X" and "20#Y" give "20". If one is
// missing the other stands alone, and without both the result is empty.
std::string anchorRange(std::string_view start, std::string_view end) {
  std::string s = LineNumber(start), e = LineNumber(end);
  if (s.empty()) return e;
  if (!e.empty() && e != s) return s + " – " + e;
  return s;
}

// The allowance drops by one per nested array, and at zero the JSON is shown as written. Starting
// from 2, ["a",[1,[2,3]]] becomes "a, 1, [2,3]". Null and blank values give empty text.
std::string reportValue(std::string_view raw, int allowance) {
  std::string_view t = base::utf8::TrimSpace(raw);
  if (t.empty() || t == "null") return "";
  if (t.front() == '{' && allowance > 0) {
    if (auto pairs = ReportPairsOf(t)) {
      std::vector<std::string> parts;
      for (const auto& [k, v] : *pairs) {
        if (!blank(v)) parts.push_back(k + "=" + v);
      }
      return joinParams(parts);
    }
  } else if (t.front() == '[' && allowance > 0) {
    if (auto elements = arrayElements(t)) {
      std::vector<std::string> parts;
      for (const auto& el : *elements) parts.push_back(reportValue(el, allowance - 1));
      return joinParams(parts);
    }
  } else if (t.front() == '"') {
    if (auto j = base::ParseJson(t); j && j->is_string()) return j->get<std::string>();
  }
  return std::string(t);
}

// The object must have one of two known keys at its top level; other objects stay plain text in
// the write card.
std::optional<ReportPairs> admissionReport(std::string_view result) {
  if (!base::utf8::TrimSpace(result).starts_with("{")) return std::nullopt;
  auto pairs = ReportPairsOf(result);
  if (!pairs) return std::nullopt;
  for (const auto& [k, v] : *pairs) {
    if (k == "skill_name" || k == "decision") return pairs;
  }
  return std::nullopt;
}

std::string EditRenderer::Render(const styles::Styles* st, int width, const Opts* opts) const {
  View v = newView(st, width, opts);
  ArgReader a(v.opts->Args);
  std::string path = a.First({"path", "file_path", "TargetFile"});
  std::string rev = SnapshotRevision(v.opts->Result, a.Text("snapshot"));
  v.header = headerNote(v, toolLabel(v.opts->ToolName), shortURI(path, uriMax(v)),
                        rev.empty() ? "" : "· snapshot " + rev);
  if (Waiting(*v.opts) || v.opts->IsError) return v.render();

  const base::Json* edits = a.Value("edits");
  // Treated as absent unless it is an array, so the loops below meet list entries alone.
  if (edits && !edits->is_array()) edits = nullptr;
  std::string before = a.First({"old_content", "oldText", "TargetContent"});
  std::string after = a.First({"new_content", "newText", "ReplacementContent"});
  // The texts inside the edits count only when both outer texts are empty. Entries without a text
  // leave no blank row in the joined result.
  if (before.empty() && after.empty() && edits) {
    auto joined = [&](const char* key) {
      std::vector<std::string> parts;
      for (const auto& e : *edits) {
        if (e.is_object()) parts.push_back(Text(e, key));
      }
      return joinNonEmpty(parts, "\n");
    };
    before = joined("oldText");
    after = joined("newText");
  }
  if (!before.empty() || !after.empty()) {
    if (v.opts->Diff) {
      // The drawer colours file text as it is: what the model wrote must not reach the terminal.
      std::string drawn = v.opts->Diff(termui::StripEscapes(path), termui::StripEscapes(before),
                                       termui::StripEscapes(after), std::max(1, v.width - 2));
      if (!blank(drawn)) {
        // Each row is copied because `l` is a view into `drawn`, which ends with this block.
        for (auto l : base::ascii::Split(drawn, '\n')) v.body.push_back({std::string(l), nullptr, true});
      }
    } else {
      v.body = MarkedLines(v.st->Diff.Removed, "- ", before);
      auto added = MarkedLines(v.st->Diff.Added, "+ ", after);
      v.body.insert(v.body.end(), added.begin(), added.end());
    }
    return v.render();
  }
  auto hunks = RecordedHunks(v.opts->ResultDiff);
  if (edits) {
    for (const auto& e : *edits) {
      auto lines = HunkLines(*v.st, hunks, e);
      v.body.insert(v.body.end(), lines.begin(), lines.end());
    }
  }
  artifactFooter(v, "artifact: ");
  return v.render();
}

std::string WriteRenderer::Render(const styles::Styles* st, int width, const Opts* opts) const {
  View v = newView(st, width, opts);
  ArgReader a(v.opts->Args);
  std::vector<std::string> params;
  if (std::string m = a.Text("media_type"); !blank(m)) params.push_back("media_type=" + m);
  if (std::string e = a.Text("encoding"); !blank(e)) params.push_back("encoding=" + e);
  std::string target = shortURI(a.First({"path", "file_path", "uri", "artifact_id", "name", "slug", "skill"}), uriMax(v));
  std::string joined = joinParams(params);
  if (!joined.empty()) target += " (" + joined + ")";
  v.header = headerLine(v, toolLabel(v.opts->ToolName), target);
  if (Waiting(*v.opts) || v.opts->IsError) return v.render();
  if (auto report = admissionReport(v.opts->Result)) {
    v.body = ReportLines(*v.st, *report);
  } else {
    v.body = plainLines(splitBody(v.opts->Result));
    // Null or missing content adds nothing, and the reply then stands alone.
    if (const base::Json* c = a.Value("content"); c && c->is_string()) {
      auto content = splitBody(c->get_ref<const std::string&>());
      if (!content.empty()) {
        // This empty row parts the reply from the content. Both belong to the body, so they share
        // one row limit.
        v.body.push_back({""});
        for (auto& l : content) v.body.push_back({std::move(l)});
      }
    }
  }
  artifactFooter(v, "artifact: ");
  return v.render();
}

}  // namespace oru::ui::tui::chat::internal
