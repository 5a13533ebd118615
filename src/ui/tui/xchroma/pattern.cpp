// What a rule's pattern can start with, and the shapes of pattern simple enough to match without
// RE2. Both only read the subset of RE2 syntax the tables use: anything else makes a rule a
// candidate at every byte and leaves it to RE2.
#include <algorithm>
#include <optional>

#include "base/ascii.h"
#include "ui/tui/xchroma/internal/regex_lexer.h"

namespace oru::ui::tui::xchroma::internal {
namespace {

bool IsWordByte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

ByteSet Range(int lo, int hi) {
  ByteSet s;
  for (int c = lo; c <= hi; ++c) s.set(static_cast<size_t>(c));
  return s;
}

ByteSet SetOf(std::string_view cs) {
  ByteSet s;
  for (unsigned char c : cs) s.set(c);
  return s;
}

ByteSet HighBytes() { return Range(0x80, 0xff); }

// The complement of an ASCII set, with every byte of a non-ASCII character.
ByteSet Negate(const ByteSet& s) { return ~s; }

// A parsed piece of pattern: enough to tell its first bytes, and for a plain sequence of
// single-character items the items themselves.
struct Node {
  enum Kind { kChars, kEmpty, kCat, kAlt, kRepeat, kUnknown } kind = kUnknown;
  ByteSet set;           // kChars: the bytes a character may start with
  bool exact = false;    // kChars: set is exactly the class (ASCII only, no case folding)
  bool negated = false;  // kChars: a negated class, which also takes any non-ASCII character
  int min = 1, max = 1;  // kRepeat; max -1 for no limit
  int capture = 0;       // a capturing group's number; kids[0] is what it holds
  std::vector<Node> kids;
};

class Parser {
 public:
  explicit Parser(std::string_view p) : p_(p) {}

  std::optional<Node> Parse() {
    Node n = Alt();
    if (failed_ || i_ != p_.size()) return std::nullopt;
    return n;
  }

 private:
  bool More() const { return i_ < p_.size(); }
  char Peek() const { return p_[i_]; }

  Node Alt() {
    Node first = Cat();
    if (!More() || Peek() != '|') return first;
    Node alt;
    alt.kind = Node::kAlt;
    alt.kids.push_back(std::move(first));
    while (More() && Peek() == '|') {
      ++i_;
      alt.kids.push_back(Cat());
    }
    return alt;
  }

  Node Cat() {
    Node cat;
    cat.kind = Node::kCat;
    while (More() && Peek() != '|' && Peek() != ')' && !failed_) {
      Node atom = Atom();
      cat.kids.push_back(Quantified(std::move(atom)));
    }
    return cat;
  }

  Node Quantified(Node atom) {
    if (!More()) return atom;
    int min = 1, max = 1;
    char c = Peek();
    if (c == '*') min = 0, max = -1, ++i_;
    else if (c == '+') min = 1, max = -1, ++i_;
    else if (c == '?') min = 0, max = 1, ++i_;
    else if (c == '{') {
      size_t close = p_.find('}', i_);
      if (close == std::string_view::npos) return atom;  // a literal brace
      std::string_view body = p_.substr(i_ + 1, close - i_ - 1);
      size_t comma = body.find(',');
      auto num = [](std::string_view s, int def) {
        if (s.empty()) return def;
        int v = 0;
        for (char d : s) {
          if (d < '0' || d > '9') return -2;
          v = v * 10 + (d - '0');
        }
        return v;
      };
      min = num(body.substr(0, comma), -2);
      max = comma == std::string_view::npos ? min : num(body.substr(comma + 1), -1);
      if (min < 0 || max == -2) return atom;  // not a repeat after all: RE2 reads it literally
      i_ = close + 1;
    } else {
      return atom;
    }
    if (More() && Peek() == '?') ++i_;  // non-greedy: the same first bytes
    Node r;
    r.kind = Node::kRepeat;
    r.min = min;
    r.max = max;
    r.kids.push_back(std::move(atom));
    return r;
  }

  Node Chars(ByteSet s, bool exact = true, bool negated = false) {
    Node n;
    n.kind = Node::kChars;
    if (fold_) {
      for (int c = 'a'; c <= 'z'; ++c) {
        if (s.test(static_cast<size_t>(c)) || s.test(static_cast<size_t>(c - 32))) {
          s.set(static_cast<size_t>(c));
          s.set(static_cast<size_t>(c - 32));
        }
      }
      s |= HighBytes();  // folding reaches non-ASCII characters (the Kelvin sign)
      exact = false;
    }
    n.set = s;
    n.exact = exact;
    n.negated = negated;
    return n;
  }

  Node Unknown() {
    Node n;
    n.kind = Node::kUnknown;
    return n;
  }

  Node Empty() {
    Node n;
    n.kind = Node::kEmpty;
    return n;
  }

  // The set of a Perl class letter (d, w, s and their capitals); nullopt for other letters.
  static std::optional<std::pair<ByteSet, bool>> PerlClass(char c) {
    ByteSet s;
    switch (c | 0x20) {
      case 'd': s = Range('0', '9'); break;
      case 'w': s = Range('0', '9') | Range('A', 'Z') | Range('a', 'z') | SetOf("_"); break;
      case 's': s = SetOf("\t\n\f\r "); break;
      default: return std::nullopt;
    }
    bool upper = c >= 'A' && c <= 'Z';
    return std::pair{upper ? Negate(s) : s, upper};
  }

  // The byte an escape letter stands for inside or outside a class; -1 when it is not a plain
  // character.
  static int EscapedChar(char c) {
    switch (c) {
      case 'n': return '\n';
      case 't': return '\t';
      case 'r': return '\r';
      case 'f': return '\f';
      case 'v': return '\v';
      case 'a': return '\a';
      default: break;
    }
    if (IsWordByte(static_cast<unsigned char>(c))) return -1;
    return static_cast<unsigned char>(c);
  }

  Node Atom() {
    char c = p_[i_++];
    switch (c) {
      case '(': return Group();
      case '[': return Class();
      case '.': return Chars(ByteSet().set(), false);
      case '^':
      case '$': return Empty();
      case '\\': {
        if (!More()) return Fail();
        char e = p_[i_++];
        if (e == 'b' || e == 'B' || e == 'A' || e == 'z') return Empty();
        if (auto pc = PerlClass(e)) return Chars(pc->first, true, pc->second);
        int ch = EscapedChar(e);
        if (ch < 0) return Unknown();
        return Chars(SetOf(std::string(1, static_cast<char>(ch))));
      }
      case '*':
      case '+':
      case '?': return Fail();
      default: {
        auto b = static_cast<unsigned char>(c);
        if (b >= 0x80) {
          // The first byte of a literal non-ASCII character.
          Node n = Chars(SetOf(std::string(1, c)), false);
          while (More() && (static_cast<unsigned char>(Peek()) & 0xc0) == 0x80) ++i_;
          return n;
        }
        return Chars(SetOf(std::string(1, c)));
      }
    }
  }

  Node Group() {
    bool saved = fold_;
    int capture = 0;
    if (!More() || Peek() != '?') {
      capture = ++captures_;
    } else {
      ++i_;
      if (More() && Peek() == 'P') {
        size_t close = p_.find('>', i_);
        if (close == std::string_view::npos) return Fail();
        i_ = close + 1;
        capture = ++captures_;
      } else {
        // Flags, then ':' for a group or ')' for the rest of the enclosing one.
        bool on = true;
        while (More() && Peek() != ':' && Peek() != ')') {
          char f = p_[i_++];
          if (f == '-') on = false;
          else if (f == 'i') fold_ = on;
          else if (f != 'm' && f != 's') return Fail();  // U turns greed around: not read here
        }
        if (!More()) return Fail();
        if (Peek() == ')') {
          ++i_;
          return Empty();  // flags that last to the end of the enclosing group
        }
        ++i_;
      }
    }
    Node inner = Alt();
    if (!More() || Peek() != ')') return Fail();
    ++i_;
    fold_ = saved;
    if (capture == 0) return inner;
    Node g;
    g.kind = Node::kCat;
    g.capture = capture;
    g.kids.push_back(std::move(inner));
    return g;
  }

  Node Class() {
    bool negated = More() && Peek() == '^';
    if (negated) ++i_;
    ByteSet s;
    bool exact = true;
    bool first = true;
    while (More() && (Peek() != ']' || first)) {
      first = false;
      int lo = -1;
      char c = p_[i_++];
      if (c == '[' && More() && Peek() == ':') return Fail();  // a POSIX class: not read here
      if (c == '\\') {
        if (!More()) return Fail();
        char e = p_[i_++];
        if (auto pc = PerlClass(e)) {
          if (pc->second) exact = false;
          s |= pc->first;
          continue;
        }
        lo = EscapedChar(e);
        if (lo < 0) return Fail();
      } else {
        lo = static_cast<unsigned char>(c);
      }
      if (lo >= 0x80) return Fail();
      int hi = lo;
      if (i_ + 1 < p_.size() && Peek() == '-' && p_[i_ + 1] != ']') {
        ++i_;
        char h = p_[i_++];
        if (h == '\\') {
          if (!More()) return Fail();
          hi = EscapedChar(p_[i_++]);
        } else {
          hi = static_cast<unsigned char>(h);
        }
        if (hi < lo || hi >= 0x80) return Fail();
      }
      s |= Range(lo, hi);
    }
    if (!More()) return Fail();
    ++i_;  // ']'
    if (negated) s = Negate(s);
    return Chars(s, exact, negated);
  }

  Node Fail() {
    failed_ = true;
    return Unknown();
  }

  std::string_view p_;
  size_t i_ = 0;
  bool fold_ = false;
  bool failed_ = false;
  int captures_ = 0;
};

struct First {
  ByteSet set;
  bool nullable = false;
};

First FirstOf(const Node& n) {
  switch (n.kind) {
    case Node::kChars: return {n.set, false};
    case Node::kEmpty: return {{}, true};
    case Node::kCat: {
      First f{{}, true};
      for (const auto& k : n.kids) {
        First g = FirstOf(k);
        f.set |= g.set;
        if (!g.nullable) {
          f.nullable = false;
          break;
        }
      }
      return f;
    }
    case Node::kAlt: {
      First f;
      for (const auto& k : n.kids) {
        First g = FirstOf(k);
        f.set |= g.set;
        f.nullable |= g.nullable;
      }
      return f;
    }
    case Node::kRepeat: {
      First g = FirstOf(n.kids[0]);
      return {g.set, g.nullable || n.min == 0};
    }
    case Node::kUnknown: break;
  }
  return {ByteSet().set(), true};
}

}  // namespace

ByteSet FirstBytes(std::string_view pattern) {
  auto n = Parser(pattern).Parse();
  if (!n) return ByteSet().set();
  First f = FirstOf(*n);
  // A pattern that may match nothing may match before any byte.
  return f.nullable ? ByteSet().set() : f.set;
}

std::optional<std::vector<ClassItem>> ClassSequence(std::string_view pattern) {
  auto n = Parser(pattern).Parse();
  if (!n) return std::nullopt;
  std::vector<ClassItem> out;
  // One item; false when it is no single-character class.
  auto add = [&](const Node& k, int group) {
    const Node* c = &k;
    ClassItem it;
    it.group = group;
    if (k.kind == Node::kRepeat) {
      if (k.max != -1 || k.min > 1) return false;
      it.many = true;
      it.min = k.min;
      c = &k.kids[0];
    }
    if (c->kind != Node::kChars || !c->exact) return false;
    it.set = c->set;
    it.negated = c->negated;
    out.push_back(it);
    return true;
  };
  // Items in sequence, each alone or in a capturing group of items at the top.
  auto add_all = [&](const Node& seq, int group) {
    if (seq.kind != Node::kCat || seq.capture != 0) return add(seq, group);
    for (const auto& k : seq.kids) {
      if (!add(k, group)) return false;
    }
    return true;
  };
  std::vector<Node> top = n->kind == Node::kCat && n->capture == 0 ? n->kids : std::vector<Node>{*n};
  for (const auto& k : top) {
    bool ok = k.capture != 0 ? add_all(k.kids[0], k.capture) : add(k, 0);
    if (!ok) return std::nullopt;
  }
  if (out.empty() || out[0].min == 0) return std::nullopt;
  // Greedy without backtracking is the regex's own answer only when no later item could take
  // back what an earlier repeated one consumed.
  for (size_t i = 0; i < out.size(); ++i) {
    if (!out[i].many) continue;
    ByteSet later;
    for (size_t j = i + 1; j < out.size(); ++j) later |= out[j].set;
    if ((out[i].set & later).any()) return std::nullopt;
  }
  return out;
}

std::optional<std::vector<std::string>> WordsOf(std::string_view pattern) {
  constexpr std::string_view kOpen = "\\b(?:", kClose = ")\\b";
  if (!pattern.starts_with(kOpen) || !pattern.ends_with(kClose)) return std::nullopt;
  std::string_view body = pattern.substr(kOpen.size(), pattern.size() - kOpen.size() - kClose.size());
  std::vector<std::string> words;
  for (std::string_view w : base::ascii::Split(body, '|')) {
    if (w.empty() || !std::all_of(w.begin(), w.end(), [](char c) { return IsWordByte(static_cast<unsigned char>(c)); })) {
      return std::nullopt;
    }
    words.emplace_back(w);
  }
  std::sort(words.begin(), words.end());
  return words;
}

}  // namespace oru::ui::tui::xchroma::internal
