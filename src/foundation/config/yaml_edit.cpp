#include "foundation/config/yaml_edit.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/gofmt.h"

namespace oru::foundation::config {

// The parse-time state of a node and, for block collections, the source spans of its entries.
// A node is emitted from these spans as long as it still equals the snapshot.
struct YamlOrigin {
  YamlKind kind = YamlKind::kScalar;
  std::string tag;
  std::string value;
  YamlStyle style = YamlStyle::kDefault;
  std::string anchor;
  std::vector<YamlNodePtr> children;  // keeps the parsed children alive, so pointers stay unique

  std::shared_ptr<const std::string> src;
  size_t begin = 0;      // block collection: start of its first entry; document: 0
  size_t end = 0;        // end of the node's text, trailing comments that belong to it included
  bool block = false;    // a block mapping or sequence
  bool compact = false;  // its first entry shares the line of a "- "
  int column = 0;        // column of a block collection's keys or dashes
  int step = 4;          // document: indentation step used for new nested nodes

  struct Entry {
    const YamlNode* key = nullptr;  // mappings
    const YamlNode* value = nullptr;
    size_t lead_start = 0;     // comment and blank lines above the entry
    size_t key_start = 0;      // the key, or the dash
    size_t indicator_end = 0;  // just after ':' or '-'
    size_t value_end = 0;      // end of the value, its line comment included
    size_t region_end = 0;     // end of the entry, trailing deeper comments included
    std::string line_comment;  // " # ..." on the entry's line, blanks before it included
  };
  std::vector<Entry> entries;
};

namespace {

// ---------------------------------------------------------------------------------------------
// Scalars

bool IsOneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

bool AllDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = false;
    if (base == 2) ok = c == '0' || c == '1';
    if (base == 8) ok = c >= '0' && c <= '7';
    if (base == 10) ok = c >= '0' && c <= '9';
    if (base == 16) ok = std::isxdigit(static_cast<unsigned char>(c)) != 0;
    if (!ok) return false;
  }
  return true;
}

bool IsInt(std::string_view v) {
  std::string_view s = v;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
    return AllDigits(s.substr(2), 16);
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) return AllDigits(s.substr(2), 8);
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) return AllDigits(s.substr(2), 2);
  return AllDigits(s, 10);
}

bool IsFloat(std::string_view v) {
  std::string_view s = v;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (IsOneOf(s, {".inf", ".Inf", ".INF"})) return true;
  if (IsOneOf(v, {".nan", ".NaN", ".NAN"})) return true;
  size_t i = 0;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++int_digits;
  bool dot = false;
  if (i < s.size() && s[i] == '.') {
    dot = true;
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  bool exp = false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    exp = true;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t d = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++d;
    if (d == 0) return false;
  }
  return i == s.size() && (dot || exp);
}

// The tag a plain scalar resolves to.
std::string ResolvePlain(std::string_view v) {
  if (IsOneOf(v, {"", "~", "null", "Null", "NULL"})) return std::string(kYamlNullTag);
  if (IsOneOf(v, {"true", "True", "TRUE", "false", "False", "FALSE"})) {
    return std::string(kYamlBoolTag);
  }
  if (IsInt(v)) return std::string(kYamlIntTag);
  if (IsFloat(v)) return std::string(kYamlFloatTag);
  return std::string(kYamlStrTag);
}

std::string NormalizeTag(std::string_view tag) {
  if (tag == "!") return std::string(kYamlStrTag);  // the non-specific tag: a string
  constexpr std::string_view kLong = "!<tag:yaml.org,2002:";
  if (tag.starts_with(kLong) && tag.ends_with(">")) {
    return "!!" + std::string(tag.substr(kLong.size(), tag.size() - kLong.size() - 1));
  }
  return std::string(tag);
}

// Words that older readers take for booleans; written quoted.
bool IsOldBool(std::string_view v) {
  return IsOneOf(base::ascii::Lower(v), {"y", "yes", "n", "no", "on", "off"});
}

bool PlainSafe(std::string_view v) {
  if (v.empty()) return false;
  if (ResolvePlain(v) != kYamlStrTag || IsOldBool(v)) return false;
  constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(v.front()) != std::string_view::npos) return false;
  if (v.front() == ' ' || v.back() == ' ' || v.back() == ':') return false;
  if (v.find(": ") != std::string_view::npos || v.find(" #") != std::string_view::npos) {
    return false;
  }
  for (unsigned char c : v) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string DoubleQuote(std::string_view v) {
  std::string out = "\"";
  for (unsigned char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02X}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

bool StandardTag(std::string_view tag) {
  return tag.empty() || IsOneOf(tag, {kYamlStrTag, kYamlBoolTag, kYamlIntTag, kYamlFloatTag,
                                      kYamlNullTag, kYamlSeqTag, kYamlMapTag});
}

std::string RenderScalar(const YamlNode& n) {
  const std::string& tag = n.tag;
  if (tag == kYamlNullTag) return n.value.empty() ? "null" : n.value;
  if ((tag == kYamlBoolTag || tag == kYamlIntTag || tag == kYamlFloatTag) && !n.value.empty()) {
    return n.value;
  }
  std::string text = PlainSafe(n.value) ? n.value : DoubleQuote(n.value);
  if (!StandardTag(tag)) return tag + " " + text;
  return text;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// ---------------------------------------------------------------------------------------------
// Parser

struct ParseFailure {
  std::string message;
};

struct Line {
  size_t begin = 0;  // first byte
  size_t end = 0;    // end of the text, without "\r\n"
  size_t next = 0;   // start of the following line
  int indent = 0;
  bool blank = false;
  bool comment = false;
  bool tabbed = false;  // a tab among the blanks before the text
};

struct Parsed {
  YamlNodePtr node;
  size_t last_line = 0;      // last line holding the node's content
  std::string line_comment;  // " # ..." after the node on its line (or its header line)
};

enum class Ctx { kRoot, kMapValue, kSeqItem, kBlockStart };

class Parser {
 public:
  explicit Parser(std::shared_ptr<const std::string> src) : src_(std::move(src)), s_(*src_) {}

  YamlNodePtr Parse();

 private:
  [[noreturn]] void Fail(size_t line, std::string_view what) const {
    throw ParseFailure{fmt::format("yaml: line {}: {}", line + 1, what)};
  }

  std::shared_ptr<YamlOrigin> Track(const YamlNodePtr& n) {
    auto o = std::make_shared<YamlOrigin>();
    o->src = src_;
    origins_[n.get()] = o;
    n->origin = o;
    return o;
  }
  YamlOrigin& OriginOf(const YamlNode* n) { return *origins_.at(n); }

  void SplitLines();
  bool IsMarker(size_t li, std::string_view marker) const {
    const Line& l = lines_[li];
    std::string_view t(s_.data() + l.begin, l.end - l.begin);
    return t.starts_with(marker) && (t.size() == 3 || t[3] == ' ' || t[3] == '\t');
  }
  size_t NextContent(size_t li) const {
    while (li < end_line_ && (lines_[li].blank || lines_[li].comment)) ++li;
    return li;
  }
  size_t LineAt(size_t offset) const {
    auto it = std::upper_bound(lines_.begin(), lines_.end(), offset,
                               [](size_t off, const Line& l) { return off < l.begin; });
    return static_cast<size_t>(it - lines_.begin()) - 1;
  }
  size_t SkipBlanks(size_t p, size_t end) const {
    while (p < end && (s_[p] == ' ' || s_[p] == '\t')) ++p;
    return p;
  }
  bool IsDashAt(size_t p, const Line& l) const {
    return p < l.end && s_[p] == '-' && (p + 1 >= l.end || s_[p + 1] == ' ' || s_[p + 1] == '\t');
  }
  // The text from the blanks before a comment to the end of the line; "" without comment.
  std::string CommentFrom(size_t p, const Line& l) const {
    size_t q = SkipBlanks(p, l.end);
    if (q >= l.end) return "";
    return std::string(s_.substr(p, l.end - p));
  }
  // After a value ending at p on line li: only blanks and a comment may follow.
  std::string LineTail(size_t li, size_t p) const {
    const Line& l = lines_[li];
    size_t q = SkipBlanks(p, l.end);
    if (q >= l.end) return "";
    if (s_[q] != '#' || q == p) Fail(li, "unexpected text after a value");
    return std::string(s_.substr(p, l.end - p));
  }
  // The position of the ':' that ends an implicit key starting at p, if the line has one.
  std::optional<size_t> ImplicitKeyColon(size_t li, size_t p) const;

  Parsed ParseNode(size_t li, size_t p, int parent_indent, Ctx ctx, size_t lead_floor);
  Parsed ParseBlockMapping(size_t li, size_t q, size_t lead_floor);
  Parsed ParseBlockSequence(size_t li, size_t q, size_t lead_floor);
  Parsed ParsePlain(size_t li, size_t q, int parent_indent);
  Parsed ParseBlockScalar(size_t li, size_t q, int parent_indent);
  // A quoted scalar from q; returns the node and the offset after the closing quote.
  YamlNodePtr ParseQuoted(size_t& li, size_t q, size_t& end);
  YamlNodePtr ParseFlowNode(size_t& li, size_t& p);
  void SkipFlowSpace(size_t& li, size_t& p) const;
  size_t LeadStart(size_t key_line, int col, size_t floor) const;
  // Marks a block collection whose first entry starts at q on line li; returns its column.
  std::shared_ptr<YamlOrigin> OpenBlock(const YamlNodePtr& node, size_t li, size_t q, int& col);
  // Where an entry's leading comments begin: a compact collection's first entry has none.
  size_t EntryLead(const YamlOrigin& o, bool first, size_t start, size_t line, int col,
                   size_t lead_floor, size_t prev_last) const;
  size_t TrailingEnd(int col, size_t from, size_t limit) const;
  size_t AssignRegions(const YamlNode* node, size_t limit);
  void Snapshot(const YamlNodePtr& n);

  std::shared_ptr<const std::string> src_;
  const std::string& s_;
  std::vector<Line> lines_;
  size_t end_line_ = 0;
  std::map<const YamlNode*, std::shared_ptr<YamlOrigin>> origins_;
  int step_ = 0;
};

void Parser::SplitLines() {
  size_t p = 0;
  bool bom = s_.starts_with("\xEF\xBB\xBF");
  while (p < s_.size()) {
    Line l;
    // A byte-order mark stays in front of the first line's text.
    l.begin = (p == 0 && bom) ? 3 : p;
    size_t nl = s_.find('\n', p);
    l.next = nl == std::string::npos ? s_.size() : nl + 1;
    l.end = nl == std::string::npos ? s_.size() : nl;
    while (l.end > l.begin && s_[l.end - 1] == '\r') --l.end;
    size_t q = l.begin;
    while (q < l.end && s_[q] == ' ') ++q;
    size_t r = q;
    while (r < l.end && (s_[r] == ' ' || s_[r] == '\t')) ++r;
    l.blank = r >= l.end;
    l.comment = !l.blank && s_[r] == '#';
    l.tabbed = !l.blank && !l.comment && r != q;
    l.indent = static_cast<int>((l.comment ? r : q) - l.begin);
    lines_.push_back(l);
    p = l.next;
  }
}

std::optional<size_t> Parser::ImplicitKeyColon(size_t li, size_t p) const {
  const Line& l = lines_[li];
  if (p >= l.end) return std::nullopt;
  char c = s_[p];
  size_t i = p;
  if (c == '"' || c == '\'') {
    // A quoted key must close on its line.
    ++i;
    while (i < l.end) {
      if (c == '\'' && s_[i] == '\'') {
        if (i + 1 < l.end && s_[i + 1] == '\'') {
          i += 2;
          continue;
        }
        break;
      }
      if (c == '"' && s_[i] == '\\') {
        i += 2;
        continue;
      }
      if (c == '"' && s_[i] == '"') break;
      ++i;
    }
    if (i >= l.end) return std::nullopt;
    i = SkipBlanks(i + 1, l.end);
    if (i < l.end && s_[i] == ':' && (i + 1 >= l.end || s_[i + 1] == ' ' || s_[i + 1] == '\t')) {
      return i;
    }
    return std::nullopt;
  }
  if (std::string_view("[]{}#&*!|>%@`").find(c) != std::string_view::npos) return std::nullopt;
  if ((c == '-' || c == '?' || c == ':') && (p + 1 >= l.end || s_[p + 1] == ' ')) {
    return std::nullopt;
  }
  for (; i < l.end; ++i) {
    if (s_[i] == '#' && i > p && (s_[i - 1] == ' ' || s_[i - 1] == '\t')) return std::nullopt;
    if (s_[i] == ':' && (i + 1 >= l.end || s_[i + 1] == ' ' || s_[i + 1] == '\t')) return i;
  }
  return std::nullopt;
}

size_t Parser::LeadStart(size_t key_line, int col, size_t floor) const {
  size_t k = key_line;
  while (k > floor) {
    const Line& prev = lines_[k - 1];
    if (prev.blank || (prev.comment && prev.indent <= col)) {
      --k;
    } else {
      break;
    }
  }
  return lines_[k].begin;
}

size_t Parser::TrailingEnd(int col, size_t from, size_t limit) const {
  size_t end = from;
  if (from >= s_.size()) return end;
  for (size_t k = LineAt(from); k < lines_.size() && lines_[k].begin < limit; ++k) {
    if (lines_[k].comment && lines_[k].indent >= col) end = lines_[k].next;
  }
  return end;
}

size_t Parser::AssignRegions(const YamlNode* node, size_t limit) {
  YamlOrigin& o = OriginOf(node);
  for (size_t i = 0; i < o.entries.size(); ++i) {
    auto& e = o.entries[i];
    size_t region_end = i + 1 < o.entries.size()
                            ? o.entries[i + 1].lead_start
                            : std::max(e.value_end, TrailingEnd(o.column, e.value_end, limit));
    if (OriginOf(e.value).block) e.value_end = AssignRegions(e.value, region_end);
    e.region_end = std::max(region_end, e.value_end);
  }
  o.end = o.entries.empty() ? o.begin : o.entries.back().region_end;
  return o.end;
}

void Parser::Snapshot(const YamlNodePtr& n) {
  YamlOrigin& o = OriginOf(n.get());
  o.kind = n->kind;
  o.tag = n->tag;
  o.value = n->value;
  o.style = n->style;
  o.anchor = n->anchor;
  o.children = n->children;
  for (const auto& c : n->children) Snapshot(c);
}

YamlNodePtr Parser::Parse() {
  SplitLines();
  size_t li = 0;
  size_t content_start = 0;
  while (li < lines_.size()) {
    const Line& l = lines_[li];
    if (l.blank || l.comment || (l.indent == 0 && s_[l.begin] == '%')) {
      ++li;
      continue;
    }
    if (l.indent == 0 && IsMarker(li, "---")) {
      size_t q = SkipBlanks(l.begin + 3, l.end);
      if (q < l.end && s_[q] != '#')
        Fail(li, "content on the document start line is not supported");
      content_start = li + 1;
    }
    break;
  }
  end_line_ = lines_.size();
  for (size_t k = content_start; k < lines_.size(); ++k) {
    if (lines_[k].indent == 0 && (IsMarker(k, "---") || IsMarker(k, "..."))) {
      end_line_ = k;
      break;
    }
  }
  size_t doc_end = end_line_ < lines_.size() ? lines_[end_line_].begin : s_.size();

  auto doc = NewYamlDocument(nullptr);
  doc->children.clear();
  auto doc_origin = Track(doc);
  size_t first = NextContent(content_start);
  if (first >= end_line_) {
    doc_origin->end = doc_end;
    doc_origin->step = 4;
    doc_origin->kind = YamlKind::kDocument;
    return doc;
  }
  const Line& fl = lines_[first];
  Parsed root = ParseNode(first, fl.begin + fl.indent, -1, Ctx::kRoot, content_start);
  size_t after = NextContent(root.last_line + 1);
  if (after < end_line_) Fail(after, "did not find the expected end of the document");

  YamlOrigin& ro = OriginOf(root.node.get());
  if (ro.block) {
    // A top comment separated by a blank line belongs to the file, not to the first key.
    auto& e0 = ro.entries.front();
    size_t first_key_line = LineAt(e0.key_start);
    for (size_t k = first_key_line; k > LineAt(e0.lead_start); --k) {
      if (lines_[k - 1].blank) {
        e0.lead_start = lines_[k].begin;
        break;
      }
    }
    ro.begin = e0.lead_start;
    // Trailing comments at the left margin stay at the end of the file.
    size_t k = end_line_;
    while (k > root.last_line + 1 &&
           (lines_[k - 1].blank || (lines_[k - 1].comment && lines_[k - 1].indent == 0))) {
      --k;
    }
    size_t suffix_start = k < lines_.size() ? lines_[k].begin : s_.size();
    AssignRegions(root.node.get(), suffix_start);
  } else {
    ro.end = std::max(ro.end, lines_[root.last_line].next);
  }
  doc->children.push_back(root.node);
  Snapshot(doc);
  doc_origin->begin = 0;
  doc_origin->end = doc_end;
  doc_origin->step = step_ > 0 ? step_ : 4;
  return doc;
}

Parsed Parser::ParseNode(size_t li, size_t p, int parent_indent, Ctx ctx, size_t lead_floor) {
  const Line& l = lines_[li];
  if ((ctx == Ctx::kRoot || ctx == Ctx::kBlockStart) && l.tabbed) {
    Fail(li, "found a tab character that violates indentation");
  }
  size_t q = SkipBlanks(p, l.end);
  std::string anchor, tag;
  bool props = false;
  while (q < l.end && (s_[q] == '&' || s_[q] == '!')) {
    size_t e = q;
    while (e < l.end && s_[e] != ' ' && s_[e] != '\t') ++e;
    if (s_[q] == '&') {
      anchor = s_.substr(q + 1, e - q - 1);
    } else {
      tag = NormalizeTag(std::string_view(s_).substr(q, e - q));
    }
    props = true;
    q = SkipBlanks(e, l.end);
  }
  auto apply_props = [&](Parsed& r) {
    if (!anchor.empty()) r.node->anchor = anchor;
    if (!tag.empty()) r.node->tag = tag;
    return r;
  };

  if (q >= l.end || (s_[q] == '#' && q > p)) {
    // Only the comment: properties before it are not part of it.
    size_t comment_start = q;
    while (comment_start > p && (s_[comment_start - 1] == ' ' || s_[comment_start - 1] == '\t')) {
      --comment_start;
    }
    std::string comment = q < l.end ? s_.substr(comment_start, l.end - comment_start) : "";
    size_t nl = NextContent(li + 1);
    if (nl < end_line_) {
      const Line& n = lines_[nl];
      bool deeper = n.indent > parent_indent;
      bool indentless =
          ctx == Ctx::kMapValue && n.indent == parent_indent && IsDashAt(n.begin + n.indent, n);
      if (deeper || indentless) {
        Parsed r = ParseNode(nl, n.begin + n.indent, parent_indent, Ctx::kBlockStart, li + 1);
        if (ctx == Ctx::kMapValue && deeper && r.node->kind == YamlKind::kMapping && step_ == 0 &&
            parent_indent >= 0) {
          step_ = n.indent - parent_indent;
        }
        r.line_comment = comment;
        return apply_props(r);
      }
    }
    Parsed r{NewYamlScalar(kYamlNullTag, ""), li, comment};
    if (!tag.empty() && tag != kYamlNullTag) r.node->tag = tag;
    auto o = Track(r.node);
    o->begin = o->end = q;
    return apply_props(r);
  }

  char c = s_[q];
  bool block_ok = ctx != Ctx::kMapValue;
  if (c == '-' && IsDashAt(q, l)) {
    if (!block_ok) Fail(li, "block sequence entries are not allowed in this context");
    Parsed r = ParseBlockSequence(li, q, lead_floor);
    return apply_props(r);
  }
  if (c == '?' && (q + 1 >= l.end || s_[q + 1] == ' ')) {
    Fail(li, "complex mapping keys are not supported");
  }
  if (ImplicitKeyColon(li, q)) {
    if (!block_ok) Fail(li, "mapping values are not allowed in this context");
    if (props) Fail(li, "properties before an implicit key are not supported");
    return ParseBlockMapping(li, q, lead_floor);
  }

  Parsed r;
  if (c == '[' || c == '{') {
    size_t cur = li, pos = q;
    r.node = ParseFlowNode(cur, pos);
    r.last_line = cur;
    r.line_comment = LineTail(cur, pos);
    OriginOf(r.node.get()).begin = q;
    OriginOf(r.node.get()).end = pos;
  } else if (c == '|' || c == '>') {
    r = ParseBlockScalar(li, q, parent_indent);
  } else if (c == '"' || c == '\'') {
    size_t cur = li, end = 0;
    r.node = ParseQuoted(cur, q, end);
    r.last_line = cur;
    r.line_comment = LineTail(cur, end);
  } else if (c == '*') {
    size_t e = q + 1;
    while (e < l.end && s_[e] != ' ' && s_[e] != '\t') ++e;
    r.node = std::make_shared<YamlNode>();
    r.node->kind = YamlKind::kAlias;
    r.node->value = s_.substr(q + 1, e - q - 1);
    Track(r.node);
    r.last_line = li;
    r.line_comment = LineTail(li, e);
  } else {
    r = ParsePlain(li, q, parent_indent);
  }
  return apply_props(r);
}

std::shared_ptr<YamlOrigin> Parser::OpenBlock(const YamlNodePtr& node, size_t li, size_t q,
                                              int& col) {
  auto o = Track(node);
  o->block = true;
  const Line& first = lines_[li];
  col = static_cast<int>(q - first.begin);
  o->column = col;
  o->compact = q != first.begin + static_cast<size_t>(first.indent);
  return o;
}

size_t Parser::EntryLead(const YamlOrigin& o, bool first, size_t start, size_t line, int col,
                         size_t lead_floor, size_t prev_last) const {
  if (!first) return LeadStart(line, col, prev_last + 1);
  return o.compact ? start : LeadStart(line, col, lead_floor);
}

Parsed Parser::ParseBlockMapping(size_t li, size_t q, size_t lead_floor) {
  auto node = NewYamlMapping();
  int col = 0;
  auto o = OpenBlock(node, li, q, col);
  size_t cur = li;
  size_t key_off = q;
  size_t prev_last = 0;
  Parsed result;
  while (true) {
    auto colon = ImplicitKeyColon(cur, key_off);
    if (!colon) Fail(cur, "could not find the expected ':'");
    YamlNodePtr key;
    if (s_[key_off] == '"' || s_[key_off] == '\'') {
      size_t kl = cur, end = 0;
      key = ParseQuoted(kl, key_off, end);
    } else {
      size_t e = *colon;
      while (e > key_off && (s_[e - 1] == ' ' || s_[e - 1] == '\t')) --e;
      std::string text = s_.substr(key_off, e - key_off);
      key = NewYamlScalar(ResolvePlain(text), text);
      Track(key);
    }
    YamlOrigin::Entry e;
    e.key_start = key_off;
    e.indicator_end = *colon + 1;
    e.lead_start = EntryLead(*o, node->children.empty(), key_off, cur, col, lead_floor, prev_last);
    Parsed v = ParseNode(cur, *colon + 1, col, Ctx::kMapValue, cur + 1);
    e.key = key.get();
    e.value = v.node.get();
    e.value_end = lines_[v.last_line].next;
    e.line_comment = v.line_comment;
    node->children.push_back(key);
    node->children.push_back(v.node);
    o->entries.push_back(e);
    prev_last = v.last_line;

    size_t nl = NextContent(v.last_line + 1);
    if (nl >= end_line_ || lines_[nl].indent < col) break;
    if (lines_[nl].tabbed) Fail(nl, "found a tab character that violates indentation");
    if (lines_[nl].indent > col) Fail(nl, "bad indentation of a mapping entry");
    size_t kp = lines_[nl].begin + static_cast<size_t>(col);
    if (IsDashAt(kp, lines_[nl])) Fail(nl, "did not find the expected key");
    if (s_[kp] == '?' && (kp + 1 >= lines_[nl].end || s_[kp + 1] == ' ')) {
      Fail(nl, "complex mapping keys are not supported");
    }
    cur = nl;
    key_off = kp;
  }
  o->begin = o->entries.front().lead_start;
  result.node = node;
  result.last_line = prev_last;
  return result;
}

Parsed Parser::ParseBlockSequence(size_t li, size_t q, size_t lead_floor) {
  auto node = NewYamlSequence();
  int col = 0;
  auto o = OpenBlock(node, li, q, col);
  size_t cur = li;
  size_t dash = q;
  size_t prev_last = 0;
  while (true) {
    YamlOrigin::Entry e;
    e.key_start = dash;
    e.indicator_end = dash + 1;
    e.lead_start = EntryLead(*o, node->children.empty(), dash, cur, col, lead_floor, prev_last);
    Parsed v = ParseNode(cur, dash + 1, col, Ctx::kSeqItem, cur + 1);
    e.value = v.node.get();
    e.value_end = lines_[v.last_line].next;
    e.line_comment = v.line_comment;
    node->children.push_back(v.node);
    o->entries.push_back(e);
    prev_last = v.last_line;

    size_t nl = NextContent(v.last_line + 1);
    if (nl >= end_line_ || lines_[nl].indent < col) break;
    if (lines_[nl].tabbed) Fail(nl, "found a tab character that violates indentation");
    if (lines_[nl].indent > col) Fail(nl, "bad indentation of a sequence entry");
    size_t dp = lines_[nl].begin + static_cast<size_t>(col);
    if (!IsDashAt(dp, lines_[nl])) break;  // the next key of a mapping holding this list
    cur = nl;
    dash = dp;
  }
  o->begin = o->entries.front().lead_start;
  return Parsed{node, prev_last, ""};
}

Parsed Parser::ParsePlain(size_t li, size_t q, int parent_indent) {
  auto text_of = [&](const Line& l, size_t from, bool& commented) {
    size_t e = from;
    commented = false;
    while (e < l.end) {
      if (s_[e] == '#' && e > from && (s_[e - 1] == ' ' || s_[e - 1] == '\t')) {
        commented = true;
        break;
      }
      ++e;
    }
    while (e > from && (s_[e - 1] == ' ' || s_[e - 1] == '\t')) --e;
    return e;
  };
  bool commented = false;
  size_t end = text_of(lines_[li], q, commented);
  std::string value = s_.substr(q, end - q);
  size_t last = li;
  size_t last_end = end;
  if (!commented) {
    size_t blanks = 0;
    for (size_t k = li + 1; k < end_line_; ++k) {
      const Line& m = lines_[k];
      if (m.blank) {
        ++blanks;
        continue;
      }
      if (m.comment || m.indent <= parent_indent) break;
      size_t from = SkipBlanks(m.begin + static_cast<size_t>(m.indent), m.end);
      bool c = false;
      size_t e = text_of(m, from, c);
      std::string_view piece(s_.data() + from, e - from);
      if (ImplicitKeyColon(k, from)) Fail(k, "mapping values are not allowed in this context");
      value += blanks == 0 ? std::string(" ") : std::string(blanks, '\n');
      value += piece;
      blanks = 0;
      last = k;
      last_end = e;
      if (c) break;
    }
  }
  auto node = NewYamlScalar(ResolvePlain(value), value);
  auto o = Track(node);
  o->begin = q;
  o->end = last_end;
  return Parsed{node, last, LineTail(last, last_end)};
}

Parsed Parser::ParseBlockScalar(size_t li, size_t q, int parent_indent) {
  const Line& l = lines_[li];
  bool literal = s_[q] == '|';
  char chomp = ' ';
  int indicator = 0;
  size_t i = q + 1;
  for (int n = 0; n < 2 && i < l.end; ++n, ++i) {
    if (s_[i] == '+' || s_[i] == '-') {
      chomp = s_[i];
    } else if (s_[i] >= '1' && s_[i] <= '9') {
      indicator = s_[i] - '0';
    } else {
      break;
    }
  }
  size_t after = SkipBlanks(i, l.end);
  if (after < l.end && (s_[after] != '#' || after == i)) Fail(li, "invalid block scalar header");
  std::string comment = CommentFrom(i, l);

  int base = std::max(parent_indent, 0);
  int content_indent = indicator > 0 ? base + indicator : -1;
  size_t k = li + 1;
  if (content_indent < 0) {
    size_t f = k;
    while (f < end_line_ && lines_[f].blank) ++f;
    content_indent = f < end_line_ ? lines_[f].indent : base + 1;
    if (content_indent <= parent_indent) content_indent = parent_indent + 1;
  }
  std::vector<std::string_view> content;
  size_t last_text = li;
  size_t last_any = li;
  for (; k < end_line_; ++k) {
    const Line& m = lines_[k];
    if (m.blank) {
      size_t from = std::min(m.begin + static_cast<size_t>(content_indent), m.end);
      content.emplace_back(s_.data() + from, m.end > from ? m.end - from : 0);
      last_any = k;
      continue;
    }
    if (m.indent < content_indent) break;
    content.emplace_back(s_.data() + m.begin + content_indent, m.end - m.begin - content_indent);
    last_text = k;
    last_any = k;
  }
  // Lines after the last text line are trailing empty lines.
  size_t text_lines = last_text == li ? 0 : last_text - li;
  size_t trailing = content.size() - text_lines;
  std::string value;
  if (literal) {
    for (size_t n = 0; n < text_lines; ++n) {
      if (n > 0) value += '\n';
      value += content[n];
    }
  } else {
    bool prev_normal = false;
    size_t breaks = 0;
    bool any = false;
    for (size_t n = 0; n < text_lines; ++n) {
      std::string_view t = content[n];
      if (t.empty()) {
        ++breaks;
        continue;
      }
      bool more = t.front() == ' ' || t.front() == '\t';
      if (!any) {
        value.append(breaks, '\n');
      } else if (prev_normal && !more) {
        value += breaks == 0 ? std::string(" ") : std::string(breaks, '\n');
      } else {
        value.append(breaks + 1, '\n');
      }
      value += t;
      any = true;
      prev_normal = !more;
      breaks = 0;
    }
  }
  if (text_lines > 0 && chomp != '-') value += '\n';
  if (chomp == '+') value.append(trailing, '\n');
  auto node = NewYamlScalar(kYamlStrTag, value);
  node->style = literal ? YamlStyle::kLiteral : YamlStyle::kFolded;
  auto o = Track(node);
  o->begin = q;
  size_t last = chomp == '+' ? last_any : last_text;
  o->end = lines_[last].next;
  return Parsed{node, last, comment};
}

YamlNodePtr Parser::ParseQuoted(size_t& li, size_t q, size_t& end) {
  char quote = s_[q];
  std::string value;
  size_t i = q + 1;
  size_t trailing_ws = 0;  // unescaped blanks at the end of value, dropped at a line break
  bool escaped_break = false;
  while (true) {
    const Line& l = lines_[li];
    if (i >= l.end) {
      value.resize(value.size() - trailing_ws);
      trailing_ws = 0;
      size_t breaks = 0;
      ++li;
      while (li < end_line_ && lines_[li].blank) {
        ++breaks;
        ++li;
      }
      if (li >= end_line_) Fail(li - 1, "found an unterminated quoted scalar");
      if (!escaped_break) value += breaks == 0 ? std::string(" ") : std::string(breaks, '\n');
      escaped_break = false;
      i = SkipBlanks(lines_[li].begin, lines_[li].end);
      continue;
    }
    char ch = s_[i];
    if (quote == '\'') {
      if (ch == '\'') {
        if (i + 1 < l.end && s_[i + 1] == '\'') {
          value += '\'';
          i += 2;
          trailing_ws = 0;
          continue;
        }
        end = i + 1;
        break;
      }
    } else {
      if (ch == '"') {
        end = i + 1;
        break;
      }
      if (ch == '\\') {
        trailing_ws = 0;
        if (i + 1 >= l.end) {
          escaped_break = true;
          i = l.end;
          continue;
        }
        char e = s_[i + 1];
        i += 2;
        auto hex = [&](int digits) {
          if (i + digits > l.end) Fail(li, "invalid escape in a double-quoted scalar");
          uint32_t cp = 0;
          for (int d = 0; d < digits; ++d) {
            char h = s_[i + d];
            if (!std::isxdigit(static_cast<unsigned char>(h))) {
              Fail(li, "invalid escape in a double-quoted scalar");
            }
            cp = cp * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(h))
                                                     ? h - '0'
                                                     : std::tolower(h) - 'a' + 10);
          }
          i += digits;
          return cp;
        };
        switch (e) {
          case '0': value += '\0'; break;
          case 'a': value += '\a'; break;
          case 'b': value += '\b'; break;
          case 't':
          case '\t': value += '\t'; break;
          case 'n': value += '\n'; break;
          case 'v': value += '\v'; break;
          case 'f': value += '\f'; break;
          case 'r': value += '\r'; break;
          case 'e': value += '\x1b'; break;
          case ' ': value += ' '; break;
          case '"': value += '"'; break;
          case '/': value += '/'; break;
          case '\\': value += '\\'; break;
          case 'N': AppendUtf8(value, 0x85); break;
          case '_': AppendUtf8(value, 0xA0); break;
          case 'L': AppendUtf8(value, 0x2028); break;
          case 'P': AppendUtf8(value, 0x2029); break;
          case 'x': {
            uint32_t cp = hex(2);
            AppendUtf8(value, cp);
            break;
          }
          case 'u': AppendUtf8(value, hex(4)); break;
          case 'U': AppendUtf8(value, hex(8)); break;
          default: Fail(li, "invalid escape in a double-quoted scalar");
        }
        continue;
      }
    }
    value += ch;
    trailing_ws = (ch == ' ' || ch == '\t') ? trailing_ws + 1 : 0;
    ++i;
  }
  auto node = NewYamlScalar(kYamlStrTag, value);
  node->style = quote == '"' ? YamlStyle::kDoubleQuoted : YamlStyle::kSingleQuoted;
  auto o = Track(node);
  o->begin = q;
  o->end = end;
  return node;
}

void Parser::SkipFlowSpace(size_t& li, size_t& p) const {
  while (true) {
    if (li >= end_line_) Fail(end_line_ - 1, "found an unterminated flow collection");
    const Line& l = lines_[li];
    if (p >= l.end) {
      ++li;
      if (li >= end_line_) Fail(li - 1, "found an unterminated flow collection");
      p = lines_[li].begin;
      continue;
    }
    char c = s_[p];
    if (c == ' ' || c == '\t') {
      ++p;
    } else if (c == '#') {
      p = l.end;
    } else {
      return;
    }
  }
}

YamlNodePtr Parser::ParseFlowNode(size_t& li, size_t& p) {
  SkipFlowSpace(li, p);
  std::string anchor, tag;
  while (s_[p] == '&' || s_[p] == '!') {
    size_t e = p;
    while (e < lines_[li].end &&
           std::string_view(" \t,[]{}").find(s_[e]) == std::string_view::npos) {
      ++e;
    }
    if (s_[p] == '&') {
      anchor = s_.substr(p + 1, e - p - 1);
    } else {
      tag = NormalizeTag(std::string_view(s_).substr(p, e - p));
    }
    p = e;
    SkipFlowSpace(li, p);
  }
  YamlNodePtr node;
  char c = s_[p];
  auto is_value_colon = [&](size_t at) {
    const Line& l = lines_[li];
    return s_[at] == ':' && (at + 1 >= l.end || std::string_view(" \t,[]{}").find(s_[at + 1]) !=
                                                    std::string_view::npos);
  };
  if (c == '[') {
    node = NewYamlSequence();
    node->style = YamlStyle::kFlow;
    Track(node);
    ++p;
    while (true) {
      SkipFlowSpace(li, p);
      if (s_[p] == ']') {
        ++p;
        break;
      }
      node->children.push_back(ParseFlowNode(li, p));
      SkipFlowSpace(li, p);
      if (is_value_colon(p)) Fail(li, "pairs inside flow sequences are not supported");
      if (s_[p] == ',') {
        ++p;
      } else if (s_[p] == ']') {
        ++p;
        break;
      } else {
        Fail(li, "did not find the expected ',' or ']'");
      }
    }
  } else if (c == '{') {
    node = NewYamlMapping();
    node->style = YamlStyle::kFlow;
    Track(node);
    ++p;
    while (true) {
      SkipFlowSpace(li, p);
      if (s_[p] == '}') {
        ++p;
        break;
      }
      YamlNodePtr key = ParseFlowNode(li, p);
      SkipFlowSpace(li, p);
      YamlNodePtr value;
      if (is_value_colon(p)) {
        ++p;
        SkipFlowSpace(li, p);
        if (s_[p] != ',' && s_[p] != '}') value = ParseFlowNode(li, p);
      }
      if (!value) {
        value = NewYamlScalar(kYamlNullTag, "");
        Track(value);
      }
      node->children.push_back(key);
      node->children.push_back(value);
      SkipFlowSpace(li, p);
      if (s_[p] == ',') {
        ++p;
      } else if (s_[p] == '}') {
        ++p;
        break;
      } else {
        Fail(li, "did not find the expected ',' or '}'");
      }
    }
  } else if (c == '"' || c == '\'') {
    size_t end = 0;
    node = ParseQuoted(li, p, end);
    p = end;
  } else if (c == '*') {
    size_t e = p + 1;
    while (e < lines_[li].end &&
           std::string_view(" \t,[]{}").find(s_[e]) == std::string_view::npos) {
      ++e;
    }
    node = std::make_shared<YamlNode>();
    node->kind = YamlKind::kAlias;
    node->value = s_.substr(p + 1, e - p - 1);
    Track(node);
    p = e;
  } else {
    const Line& l = lines_[li];
    size_t e = p;
    while (e < l.end) {
      char ch = s_[e];
      if (ch == ',' || ch == '[' || ch == ']' || ch == '{' || ch == '}') break;
      if (ch == '#' && e > p && (s_[e - 1] == ' ' || s_[e - 1] == '\t')) break;
      if (is_value_colon(e)) break;
      ++e;
    }
    size_t t = e;
    while (t > p && (s_[t - 1] == ' ' || s_[t - 1] == '\t')) --t;
    if (t == p) Fail(li, "did not find an expected node");
    std::string text = s_.substr(p, t - p);
    node = NewYamlScalar(ResolvePlain(text), text);
    Track(node);
    p = e;
  }
  if (!anchor.empty()) node->anchor = anchor;
  if (!tag.empty()) node->tag = tag;
  return node;
}

// ---------------------------------------------------------------------------------------------
// Emitter

bool Clean(const YamlNode& n) {
  if (!n.origin) return false;
  const YamlOrigin& o = *n.origin;
  if (n.kind != o.kind || n.tag != o.tag || n.value != o.value || n.style != o.style ||
      n.anchor != o.anchor || n.children.size() != o.children.size()) {
    return false;
  }
  for (size_t i = 0; i < n.children.size(); ++i) {
    if (n.children[i] != o.children[i] || !Clean(*n.children[i])) return false;
  }
  return true;
}

// Whether an original block collection can still be written entry by entry.
bool KeepsBlockShape(const YamlNode& n) {
  return n.origin && n.origin->block && n.kind == n.origin->kind && n.style == n.origin->style &&
         !n.children.empty();
}

class Emitter {
 public:
  explicit Emitter(int step) : step_(step) {}

  std::string Take() { return std::move(out_); }

  void Raw(const YamlOrigin& o, size_t b, size_t e) {
    if (e > b) out_.append(*o.src, b, e - b);
  }
  void EnsureLineStart() {
    if (!out_.empty() && out_.back() != '\n') out_ += '\n';
  }

  void Root(const YamlNode& root);
  void BlockEntries(const YamlNode& node, bool inline_first);

 private:
  void Indent(int col) { out_.append(static_cast<size_t>(std::max(col, 0)), ' '); }
  void Comment(std::string_view c) {
    if (c.empty()) return;
    if (c.front() != ' ' && c.front() != '\t') out_ += ' ';
    out_ += c;
  }
  // Keys are written as plain or quoted text, whatever their tag.
  void Key(const YamlNode& k) {
    out_ += PlainSafe(k.value) ? k.value : DoubleQuote(k.value);
    out_ += ':';
  }
  void EntryValue(const YamlNode& v, const YamlOrigin::Entry& e, int col, bool seq_item);
  // Everything after ':' or '-', ending with a line break.
  void Fresh(const YamlNode& n, int col, bool seq_item, std::string_view comment);
  std::string Props(const YamlNode& n) const {
    std::string p;
    if (!n.anchor.empty()) p += " &" + n.anchor;
    if ((n.kind == YamlKind::kMapping || n.kind == YamlKind::kSequence) && !StandardTag(n.tag)) {
      p += " " + n.tag;
    }
    return p;
  }

  int step_;
  std::string out_;
};

void Emitter::Root(const YamlNode& root) {
  switch (root.kind) {
    case YamlKind::kMapping:
      if (root.children.empty()) {
        out_ += "{}\n";
        return;
      }
      for (size_t i = 0; i + 1 < root.children.size(); i += 2) {
        EnsureLineStart();
        Key(*root.children[i]);
        Fresh(*root.children[i + 1], 0, false, "");
      }
      return;
    case YamlKind::kSequence:
      if (root.children.empty()) {
        out_ += "[]\n";
        return;
      }
      for (const auto& item : root.children) {
        EnsureLineStart();
        out_ += '-';
        Fresh(*item, 0, true, "");
      }
      return;
    case YamlKind::kAlias: out_ += "*" + root.value + "\n"; return;
    default: out_ += RenderScalar(root) + "\n";
  }
}

void Emitter::BlockEntries(const YamlNode& node, bool inline_first) {
  const YamlOrigin& o = *node.origin;
  bool is_map = node.kind == YamlKind::kMapping;
  size_t count = is_map ? node.children.size() / 2 : node.children.size();
  for (size_t i = 0; i < count; ++i) {
    const YamlNode* k = is_map ? node.children[2 * i].get() : nullptr;
    const YamlNode& v = *node.children[is_map ? 2 * i + 1 : i];
    const YamlOrigin::Entry* e = nullptr;
    for (const auto& cand : o.entries) {
      if (is_map ? cand.key == k : cand.value == &v) {
        e = &cand;
        break;
      }
    }
    bool inline_pos = i == 0 && inline_first;
    if (e == nullptr) {
      if (!inline_pos) {
        EnsureLineStart();
        Indent(o.column);
      }
      if (is_map) {
        Key(*k);
      } else {
        out_ += '-';
      }
      Fresh(v, o.column, !is_map, "");
      continue;
    }
    size_t start = inline_pos ? e->key_start : e->lead_start;
    if (!inline_pos) {
      EnsureLineStart();
      if (start == e->key_start && start > 0 && (*o.src)[start - 1] != '\n') Indent(o.column);
    }
    bool key_same = !is_map || Clean(*k);
    if (key_same && &v == e->value && Clean(v)) {
      Raw(o, start, e->region_end);
      continue;
    }
    if (key_same) {
      Raw(o, start, e->indicator_end);
    } else {
      Raw(o, start, e->key_start);
      Key(*k);
    }
    if (&v == e->value) {
      EntryValue(v, *e, o.column, !is_map);
    } else {
      Fresh(v, o.column, !is_map, e->line_comment);
    }
    // Comments below the entry stay, whatever its value became.
    Raw(o, e->value_end, e->region_end);
  }
}

void Emitter::EntryValue(const YamlNode& v, const YamlOrigin::Entry& e, int col, bool seq_item) {
  if (KeepsBlockShape(v)) {
    Raw(*v.origin, e.indicator_end, v.origin->begin);
    BlockEntries(v, v.origin->compact);
    return;
  }
  Fresh(v, col, seq_item, e.line_comment);
}

void Emitter::Fresh(const YamlNode& n, int col, bool seq_item, std::string_view comment) {
  int child = seq_item ? col + 2 : col + step_;
  switch (n.kind) {
    case YamlKind::kScalar:
    case YamlKind::kDocument:
      out_ += Props(n) + " " + RenderScalar(n);
      Comment(comment);
      out_ += '\n';
      return;
    case YamlKind::kAlias:
      out_ += " *" + n.value;
      Comment(comment);
      out_ += '\n';
      return;
    case YamlKind::kMapping:
    case YamlKind::kSequence: break;
  }
  bool is_map = n.kind == YamlKind::kMapping;
  if (n.children.empty()) {
    out_ += Props(n) + (is_map ? " {}" : " []");
    Comment(comment);
    out_ += '\n';
    return;
  }
  std::string props = Props(n);
  bool compact = seq_item && props.empty();
  if (compact) {
    out_ += ' ';
  } else {
    out_ += props;
    Comment(comment);
    out_ += '\n';
  }
  size_t count = is_map ? n.children.size() / 2 : n.children.size();
  for (size_t i = 0; i < count; ++i) {
    if (!(compact && i == 0)) {
      EnsureLineStart();
      Indent(child);
    }
    if (is_map) {
      Key(*n.children[2 * i]);
      Fresh(*n.children[2 * i + 1], child, false, "");
    } else {
      out_ += '-';
      Fresh(*n.children[i], child, true, "");
    }
  }
}

}  // namespace

YamlNodePtr NewYamlScalar(std::string_view tag, std::string value) {
  auto n = std::make_shared<YamlNode>();
  n->kind = YamlKind::kScalar;
  n->tag = std::string(tag);
  n->value = std::move(value);
  return n;
}

YamlNodePtr NewYamlMapping() {
  auto n = std::make_shared<YamlNode>();
  n->kind = YamlKind::kMapping;
  n->tag = std::string(kYamlMapTag);
  return n;
}

YamlNodePtr NewYamlSequence() {
  auto n = std::make_shared<YamlNode>();
  n->kind = YamlKind::kSequence;
  n->tag = std::string(kYamlSeqTag);
  return n;
}

YamlNodePtr NewYamlDocument(YamlNodePtr root) {
  auto n = std::make_shared<YamlNode>();
  n->kind = YamlKind::kDocument;
  n->children.push_back(std::move(root));
  return n;
}

base::Result<YamlNodePtr> ParseYamlDocument(std::string_view text) {
  try {
    Parser p(std::make_shared<const std::string>(text));
    return p.Parse();
  } catch (const ParseFailure& f) {
    return base::Error::New(f.message);
  } catch (const std::exception& e) {
    return base::Error::New(std::string("yaml: ") + e.what());
  }
}

base::Result<std::string> SerializeYamlDocument(const YamlNode& document) {
  if (document.kind != YamlKind::kDocument) {
    return base::Error::New("yaml: only a document can be written");
  }
  if (document.children.empty() || !document.children[0]) {
    if (document.origin) {
      return std::string(*document.origin->src, 0, document.origin->end);
    }
    return std::string();
  }
  const YamlNode& root = *document.children[0];
  const YamlOrigin* doc = document.origin.get();
  Emitter em(doc != nullptr ? doc->step : 4);
  if (doc != nullptr && doc->children.empty()) {
    // A file of comments only keeps them above the new content.
    em.Raw(*doc, 0, doc->end);
    em.EnsureLineStart();
    em.Root(root);
    return em.Take();
  }
  if (doc == nullptr || doc->children[0].get() != &root) {
    em.Root(root);
    return em.Take();
  }
  const YamlOrigin& ro = *root.origin;
  size_t root_begin = ro.begin;
  em.Raw(*doc, 0, root_begin);
  if (Clean(root)) {
    em.Raw(*doc, root_begin, ro.end);
  } else if (KeepsBlockShape(root)) {
    em.BlockEntries(root, false);
  } else {
    em.EnsureLineStart();
    em.Root(root);
  }
  if (ro.end < doc->end) {
    em.EnsureLineStart();
    em.Raw(*doc, ro.end, doc->end);
  }
  return em.Take();
}

YamlNodePtr YamlMappingValue(const YamlNode& mapping, std::string_view key) {
  for (size_t i = 0; i + 1 < mapping.children.size(); i += 2) {
    const YamlNode& k = *mapping.children[i];
    if (k.kind == YamlKind::kScalar && k.value == key) return mapping.children[i + 1];
  }
  return nullptr;
}

void YamlReplaceValue(YamlNodePtr& slot, YamlNodePtr value) {
  if (slot && value && slot != value) {
    if (value->anchor.empty()) value->anchor = slot->anchor;
    if (value->kind == slot->kind && !StandardTag(slot->tag) && StandardTag(value->tag)) {
      value->tag = slot->tag;
    }
  }
  slot = std::move(value);
}

void YamlMappingSet(YamlNode& mapping, std::string_view key, YamlNodePtr value) {
  for (size_t i = 0; i + 1 < mapping.children.size(); i += 2) {
    const YamlNode& k = *mapping.children[i];
    if (k.kind == YamlKind::kScalar && k.value == key) {
      YamlReplaceValue(mapping.children[i + 1], std::move(value));
      return;
    }
  }
  mapping.children.push_back(NewYamlScalar(kYamlStrTag, std::string(key)));
  mapping.children.push_back(std::move(value));
}

bool YamlMappingDelete(YamlNode& mapping, std::string_view key) {
  for (size_t i = 0; i + 1 < mapping.children.size(); i += 2) {
    const YamlNode& k = *mapping.children[i];
    if (k.kind == YamlKind::kScalar && k.value == key) {
      mapping.children.erase(mapping.children.begin() + static_cast<ptrdiff_t>(i),
                             mapping.children.begin() + static_cast<ptrdiff_t>(i) + 2);
      return true;
    }
  }
  return false;
}

YamlNodePtr YamlFromJson(const base::OrderedJson& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      auto m = NewYamlMapping();
      for (const auto& [k, v] : value.items()) {
        m->children.push_back(NewYamlScalar(kYamlStrTag, k));
        m->children.push_back(YamlFromJson(v));
      }
      return m;
    }
    case nlohmann::json::value_t::array: {
      auto s = NewYamlSequence();
      for (const auto& v : value) s->children.push_back(YamlFromJson(v));
      return s;
    }
    case nlohmann::json::value_t::string:
      return NewYamlScalar(kYamlStrTag, value.get<std::string>());
    case nlohmann::json::value_t::boolean:
      return NewYamlScalar(kYamlBoolTag, value.get<bool>() ? "true" : "false");
    case nlohmann::json::value_t::number_integer:
      return NewYamlScalar(kYamlIntTag, std::to_string(value.get<int64_t>()));
    case nlohmann::json::value_t::number_unsigned:
      return NewYamlScalar(kYamlIntTag, std::to_string(value.get<uint64_t>()));
    case nlohmann::json::value_t::number_float:
      return NewYamlScalar(kYamlFloatTag, base::FormatFloat(value.get<double>()));
    default: return NewYamlScalar(kYamlNullTag, "null");
  }
}

}  // namespace oru::foundation::config
