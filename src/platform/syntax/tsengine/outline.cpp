/*
 * Turns tree-sitter query matches into a nested symbol list, and error or missing nodes into
 * diagnostics with repairs tried by a test parse. QueryCandidates collects a flat list of named
 * byte ranges; BuildOutline sorts it, settles duplicates, nests by range and lets ToSymbol cut
 * signature and doc from the source. For an edited source, CarryCandidates moves old candidates to
 * their new offsets, AroundEdit gives a range to query again, and Distinct removes repeats.
 * Diagnostics walks the tree separately, and VerifyFixesLocked tries the repairs it found one at a
 * time.
 */
#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/utf8.h"
#include "platform/syntax/tsengine/internal/impl.h"

namespace oru::platform::syntax::tsengine::internal {

namespace {

// DocOf collects upwards, so of nine comment lines the eight nearest the declaration are kept.
constexpr size_t kMaxDocLines = 8;
constexpr size_t kMaxDocBytes = 320;
constexpr size_t kNearBytes = 60;

std::string CollapseSpace(std::string_view s) {
  std::string out;
  for (std::string_view f : base::utf8::Fields(s)) {
    if (!out.empty()) out += ' ';
    out.append(f);
  }
  return out;
}

// Unlisted kinds become "other". QueryCandidates sets "enum" and "record" itself: the first lands
// in "type", the second falls through to "other", which the Java fixture expects.
std::string ToKind(std::string_view k) {
  if (k == "function") return "function";
  if (k == "method") return "method";
  if (k == "type" || k == "class" || k == "struct" || k == "interface" || k == "enum" ||
      k == "trait") {
    return "type";
  }
  if (k == "field" || k == "property") return "field";
  if (k == "constant") return "constant";
  if (k == "variable") return "variable";
  if (k == "module" || k == "package" || k == "namespace") return "module";
  return "other";
}

// Takes trimmed text and looks at its prefix alone, whatever the language, so a C line such as
// "#define MAX 10" counts as a comment of the declaration below it.
bool IsCommentLine(std::string_view t) {
  static constexpr std::string_view kStarts[] = {"//", "#", "/*", "*", "--", ";", "///",
                                                 "\"\"\"", "'''"};
  for (std::string_view p : kStarts) {
    if (t.starts_with(p)) return true;
  }
  return false;
}

std::string CleanCommentLine(std::string_view t) {
  for (std::string_view p : {"///", "//", "/*", "*/", "*", "#", "--", ";"}) {
    if (t.starts_with(p)) t.remove_prefix(p.size());
  }
  while (!t.empty() && (t.front() == '"' || t.front() == '\'')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '"' || t.back() == '\'')) t.remove_suffix(1);
  return std::string(base::utf8::TrimSpace(t));
}

// Line i of the result is tree-sitter row i. A final newline yields one more, empty line, and an
// empty source yields one line. The views point into s, which must outlive them.
std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t at = 0;
  for (;;) {
    size_t nl = s.find('\n', at);
    if (nl == std::string_view::npos) {
      lines.push_back(s.substr(at));
      return lines;
    }
    lines.push_back(s.substr(at, nl - at));
    at = nl + 1;
  }
}

Symbol ToSymbol(const std::vector<Candidate>& all, const std::vector<std::vector<size_t>>& children,
                size_t i, std::string_view source, const std::vector<std::string_view>& lines) {
  const Candidate& c = all[i];
  Symbol s;
  s.kind = ToKind(c.kind);
  s.name = c.name;
  s.signature = SignatureOf(source, c.start, c.end);
  s.doc = DocOf(lines, c.start_point.row);
  s.start_line = int64_t(c.start_point.row) + 1;
  s.end_line = int64_t(c.end_point.row) + 1;
  for (size_t child : children[i]) {
    s.children.push_back(ToSymbol(all, children, child, source, lines));
  }
  return s;
}

std::string EnclosingLabel(TSNode node) {
  TSNode parent = ts_node_parent(node);
  if (ts_node_is_null(parent)) return "the enclosing block";
  return fmt::format("{} opened at line {}", ts_node_type(parent),
                     ts_node_start_point(parent).row + 1);
}

std::string NearText(std::string_view source, TSNode node) {
  size_t start = ts_node_start_byte(node);
  size_t end = ts_node_end_byte(node);
  if (start >= source.size()) return "";
  if (end > source.size() || end - start > kNearBytes) {
    end = std::min(start + kNearBytes, source.size());
  }
  std::string text = CollapseSpace(source.substr(start, end - start));
  return text.empty() ? "" : ": " + base::Quote(text);
}

// A missing node (a token the parser assumed) with its repair, or an error node.
RawDiagnostic Problem(std::string_view source, TSNode n, bool missing) {
  RawDiagnostic r;
  Diagnostic& d = r.diagnostic;
  TSPoint p = ts_node_start_point(n);
  d.line = int64_t(p.row) + 1;
  d.column = int64_t(p.column) + 1;
  d.missing = missing;
  // An error node has no repair: returning here leaves insert empty and fix unset, which makes
  // VerifyFixesLocked pass over the entry.
  if (!missing) {
    d.message = "unexpected syntax error" + NearText(source, n);
    return r;
  }
  std::string type = ts_node_type(n);
  d.message = fmt::format("\"{}\" to close {}", type, EnclosingLabel(n));
  // An offset equal to the source size means appending, and the suggestion then names the end of
  // the file.
  int64_t at = std::min<int64_t>(ts_node_start_byte(n), int64_t(source.size()));
  r.insert = type;
  r.insert_at = at;
  d.fix = Fix{at, type, false};
  d.suggestion = at < int64_t(source.size())
                     ? fmt::format("insert {} at {}:{}", base::Quote(type), d.line, d.column)
                     : fmt::format("insert \"{}\" at the end of the file", type);
  return r;
}

}  // namespace

// Whichever of the first newline and the first brace comes earlier ends the signature, so "type
// Props = { name: string };" becomes "type Props =". Without either, find returns npos and substr
// keeps the rest.
std::string SignatureOf(std::string_view source, uint32_t start, uint32_t end) {
  size_t e = std::min<size_t>(end, source.size());
  if (start >= e) return "";
  std::string_view s = source.substr(start, e - start);
  s = s.substr(0, s.find('\n'));
  s = s.substr(0, s.find('{'));
  return CollapseSpace(s);
}

std::string DocOf(const std::vector<std::string_view>& lines, int64_t first_row) {
  std::vector<std::string> collected;
  for (int64_t row = first_row - 1; row >= 0 && collected.size() < kMaxDocLines; --row) {
    if (row >= static_cast<int64_t>(lines.size())) continue;
    std::string_view t = base::utf8::TrimSpace(lines[static_cast<size_t>(row)]);
    if (t.empty() || !IsCommentLine(t)) break;
    collected.push_back(CleanCommentLine(t));
  }
  std::string doc;
  for (auto it = collected.rbegin(); it != collected.rend(); ++it) {
    if (!doc.empty()) doc += ' ';
    doc += *it;
  }
  doc = std::string(base::utf8::TrimSpace(doc));
  if (doc.size() > kMaxDocBytes) {
    doc = std::string(base::utf8::TrimSpace(std::string_view(doc).substr(0, kMaxDocBytes))) + "…";
  }
  return doc;
}

// Appends to found without clearing it. A null range queries the whole tree; otherwise the cursor
// returns matches that intersect the range, so a candidate may reach beyond it.
void QueryCandidates(const LangState& state, const TSTree* tree, std::string_view source,
                     const TSRange* range, std::vector<Candidate>& found) {
  TSQueryCursor* cursor = ts_query_cursor_new();
  if (range) ts_query_cursor_set_byte_range(cursor, range->start_byte, range->end_byte);
  ts_query_cursor_exec(cursor, state.outliner, ts_tree_root_node(tree));
  TSQueryMatch match;
  size_t order = found.size();
  while (ts_query_cursor_next_match(cursor, &match)) {
    const TSNode* def = nullptr;
    std::string_view kind;
    int defs = 0;
    const TSNode* name = nullptr;
    for (uint16_t i = 0; i < match.capture_count; ++i) {
      uint32_t len = 0;
      const char* text = ts_query_capture_name_for_id(state.outliner, match.captures[i].index, &len);
      std::string_view cap(text, len);
      if (cap.starts_with("definition.")) {
        ++defs;
        def = &match.captures[i].node;
        kind = cap.substr(11);
      } else if (cap == "name") {
        name = &match.captures[i].node;
      }
    }
    // A match with two definition captures is ambiguous, and one without a name cannot be listed.
    if (defs != 1 || !name) continue;
    Candidate c;
    c.kind = std::string(kind);
    std::string_view type = ts_node_type(*def);
    if ((kind == "type" || kind == "class") && (type == "enum_declaration" || type == "enum_item")) {
      c.kind = "enum";
    } else if ((kind == "type" || kind == "class") && type == "record_declaration") {
      c.kind = "record";
    }
    c.start = ts_node_start_byte(*def);
    c.end = ts_node_end_byte(*def);
    uint32_t ns = ts_node_start_byte(*name), ne = ts_node_end_byte(*name);
    if (ns < c.start || ne > c.end || ne > source.size()) continue;
    c.name = std::string(base::utf8::TrimSpace(source.substr(ns, ne - ns)));
    // A name node the parser assumed spans zero bytes and would give an unnamed symbol.
    if (c.name.empty()) continue;
    c.name_start = ns;
    c.start_point = ts_node_start_point(*def);
    c.end_point = ts_node_end_point(*def);
    c.order = order++;
    found.push_back(std::move(c));
  }
  ts_query_cursor_delete(cursor);
}

std::vector<Symbol> BuildOutline(std::vector<Candidate> found, std::string_view source) {

  // Order by start, the larger range first, then match order; one range keeps one candidate
  // only when every match for it agrees.
  std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    if (a.start != b.start) return a.start < b.start;
    // Parents must precede children that start at the same byte, or the stack below would drop the
    // wider range as straddling.
    if (a.end != b.end) return a.end > b.end;
    return a.order < b.order;
  });
  std::vector<Candidate> kept;
  for (size_t i = 0; i < found.size();) {
    size_t j = i + 1;
    bool agree = true;
    while (j < found.size() && found[j].start == found[i].start && found[j].end == found[i].end) {
      // Kinds are compared before ToKind, so "class" and "type" for one range disagree and neither
      // survives.
      agree = agree && found[j].kind == found[i].kind && found[j].name == found[i].name &&
              found[j].name_start == found[i].name_start;
      ++j;
    }
    if (agree) kept.push_back(std::move(found[i]));
    i = j;
  }

  std::vector<size_t> roots;
  std::vector<std::vector<size_t>> children(kept.size());
  std::vector<size_t> open;
  // Ranges [0,100), [10,40), [20,30), [50,60) nest as follows: the second goes under the first,
  // the third under the second, and start 50 pops the ends 30 and 40, so the fourth goes under the
  // first.
  for (size_t i = 0; i < kept.size(); ++i) {
    while (!open.empty() && kept[open.back()].end <= kept[i].start) open.pop_back();
    if (!open.empty() && kept[i].end > kept[open.back()].end) continue;  // straddles its parent
    (open.empty() ? roots : children[open.back()]).push_back(i);
    open.push_back(i);
  }
  if (roots.empty()) return {};
  std::vector<std::string_view> lines = SplitLines(source);
  std::vector<Symbol> out;
  out.reserve(roots.size());
  for (size_t r : roots) out.push_back(ToSymbol(kept, children, r, source, lines));
  return out;
}

// Sorting by key and then by order makes unique keep the earliest match of a group. Candidates
// that share a range but differ in kind or name both stay, so BuildOutline can still see them
// disagree.
std::vector<Candidate> Distinct(std::vector<Candidate> found) {
  auto key = [](const Candidate& c) {
    return std::tie(c.start, c.end, c.name_start, c.kind, c.name);
  };
  std::sort(found.begin(), found.end(), [&](const Candidate& a, const Candidate& b) {
    return key(a) < key(b) || (key(a) == key(b) && a.order < b.order);
  });
  found.erase(std::unique(found.begin(), found.end(),
                          [&](const Candidate& a, const Candidate& b) { return key(a) == key(b); }),
              found.end());
  return found;
}

std::vector<Symbol> OutlineLocked(const LangState& state, const TSTree* tree,
                                  std::string_view source) {
  std::vector<Candidate> found;
  QueryCandidates(state, tree, source, nullptr, found);
  return BuildOutline(std::move(found), source);
}

// Widens an edit to its neighbours among the root's children, from the start of the last child
// ending before it to the end of the first child starting after it, plus one byte. With children
// [0,10), [12,30), [32,50), [52,70) and an edit from 35 to 36 the result is [12,71). Without a
// neighbour on one side the range reaches that end of the tree.
TSRange AroundEdit(const TSTree* tree, uint32_t start, uint32_t end) {
  TSNode root = ts_tree_root_node(tree);
  TSRange r{};
  r.start_byte = 0;
  r.end_byte = ts_node_end_byte(root) + 1;
  r.end_point = {UINT32_MAX, UINT32_MAX};
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    uint32_t before = 0;
    bool after_found = false;
    do {
      TSNode n = ts_tree_cursor_current_node(&cursor);
      if (ts_node_end_byte(n) < start) {
        before = ts_node_start_byte(n);
      } else if (ts_node_start_byte(n) > end) {
        r.end_byte = ts_node_end_byte(n) + 1;
        after_found = true;
      }
    } while (!after_found && ts_tree_cursor_goto_next_sibling(&cursor));
    r.start_byte = before;
  }
  ts_tree_cursor_delete(&cursor);
  return r;
}

// An old candidate is dropped when it touches the edit or overlaps a requeried range, shifted when
// it lies behind the edit, and copied unchanged when it lies before. requery is compared with
// moved offsets, so it must be in positions of the new source.
std::vector<Candidate> CarryCandidates(const std::vector<Candidate>& old, const TSInputEdit& edit,
                                       const std::vector<TSRange>& requery) {
  auto touches = [](const Candidate& c, uint32_t start, uint32_t end) {
    return c.end > start && c.start < end;
  };
  int64_t row_shift = int64_t(edit.new_end_point.row) - int64_t(edit.old_end_point.row);
  auto shift = [&](TSPoint& p) {
    // Only the row where the edit ended changes columns: with old end (10,20) and new end (12,3),
    // point (10,25) becomes (12,8). The test needs the old row, so the row is changed afterwards.
    if (p.row == edit.old_end_point.row) {
      p.column = p.column - edit.old_end_point.column + edit.new_end_point.column;
    }
    p.row = static_cast<uint32_t>(int64_t(p.row) + row_shift);
  };
  std::vector<Candidate> out;
  out.reserve(old.size());
  for (const Candidate& c : old) {
    // Anything reaching into the edited stretch is found again by the query.
    if (c.end >= edit.start_byte && c.start <= edit.old_end_byte) continue;
    Candidate moved = c;
    // Touching candidates are gone, so the rest start after the edit or end before it. With old
    // end 100 and new end 104, start 150 becomes 154.
    if (c.start > edit.old_end_byte) {
      uint32_t delta_start = c.start - edit.old_end_byte;
      moved.start = edit.new_end_byte + delta_start;
      moved.end = edit.new_end_byte + (c.end - edit.old_end_byte);
      moved.name_start = edit.new_end_byte + (c.name_start - edit.old_end_byte);
      shift(moved.start_point);
      shift(moved.end_point);
    }
    bool stale = false;
    for (const TSRange& r : requery) stale = stale || touches(moved, r.start_byte, r.end_byte);
    if (!stale) out.push_back(std::move(moved));
  }
  return out;
}

// A preorder walk with one cursor, so problems come out in source order. An error node is reported
// as a whole, without the errors inside it.
std::vector<RawDiagnostic> Diagnostics(std::string_view source, TSNode root) {
  std::vector<RawDiagnostic> out;
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  for (;;) {
    TSNode n = ts_tree_cursor_current_node(&cursor);
    bool missing = ts_node_is_missing(n);
    // Subtrees without an error hold nothing to report.
    bool descend = ts_node_has_error(n);
    if (missing || ts_node_is_error(n)) {
      descend = false;
      out.push_back(Problem(source, n, missing));
      if (out.size() >= static_cast<size_t>(kMaxDiagnostics)) break;
    }
    if (descend && ts_tree_cursor_goto_first_child(&cursor)) continue;
    bool more = true;
    // Climb until some ancestor has a next sibling. The cursor cannot climb above the node it was
    // made from, which ends the walk.
    while (more && !ts_tree_cursor_goto_next_sibling(&cursor)) {
      more = ts_tree_cursor_goto_parent(&cursor);
    }
    if (!more) break;
  }
  ts_tree_cursor_delete(&cursor);
  return out;
}

// Tries each repair alone, in a copy of the source with nothing but that insertion, so in a file
// with three missing closers none is verified. Marks diagnostics in place and returns how many
// parses ran.
int VerifyFixesLocked(const LangState& state, const TSTree* tree, std::string_view source,
                      base::Duration timeout, std::vector<RawDiagnostic>& diagnostics) {
  int parses = 0;
  for (RawDiagnostic& r : diagnostics) {
    if (parses >= kMaxTestParses) break;
    if (r.insert.empty() || !r.diagnostic.fix) continue;
    Rewritten rw = RewriteCopy(tree, source, static_cast<uint32_t>(r.insert_at), r.insert);
    if (!rw.tree) continue;
    std::string stop;
    TSTree* fresh = ParseWith(state.parser, rw.tree, rw.source, timeout, nullptr, &stop);
    ts_tree_delete(rw.tree);
    // Counted before the result is looked at, so a parse that was stopped uses up the budget too.
    ++parses;
    if (!fresh) continue;
    TSNode root = ts_tree_root_node(fresh);
    bool clean = !ts_node_has_error(root) || Diagnostics(rw.source, root).empty();
    ts_tree_delete(fresh);
    if (clean) {
      r.diagnostic.fix->verified = true;
      r.diagnostic.suggestion += " (verified: the file parses cleanly after this)";
    }
  }
  return parses;
}

}  // namespace oru::platform::syntax::tsengine::internal
