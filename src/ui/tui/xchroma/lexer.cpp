/*
 * Turns source text into typed tokens with a stack of states, each holding an ordered table of
 * rules. The RegexLexer constructor works out, per state, which rules can start at each byte and
 * which can skip RE2; scan then tries those candidates in table order at the current position, and
 * the first that takes text wins. What changes during a scan lives in a local Run: the tokens, the
 * state stack and the heredocs still awaiting their bodies. The lookups at the end pick a lexer by
 * language name or file path from one registry, built on first use.
 */
#include "ui/tui/xchroma/lexer.h"

#include <fnmatch.h>

#include <algorithm>

#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/ascii.h"
#include "platform/termui/text.h"
#include "ui/tui/xchroma/internal/regex_lexer.h"

namespace oru::ui::tui::xchroma {
namespace internal {

// Empty pieces are dropped, so callers can pass optional groups unchecked. The pieces must be
// views into the scanned text itself, because merging only widens a view over the bytes that
// follow.
void Run::Emit(TokenType t, std::string_view s) {
  if (s.empty()) return;
  // Tokens come in the text's order, so one of the same kind before extends over this one.
  if (!tokens.empty() && tokens.back().type == t && tokens.back().text.end() == s.begin()) {
    tokens.back().text = std::string_view(tokens.back().text.data(), tokens.back().text.size() + s.size());
  } else {
    tokens.push_back(Token{t, s});
  }
}

Rule R(std::string_view pattern, TokenType t, int push) {
  Rule r;
  r.re = std::make_shared<RE2>(pattern);
  r.type = t;
  r.push = push;
  return r;
}

// The kText type given to R is not used when groups is filled: scan then takes the kinds from
// groups, where groups[0] belongs to capture 1.
Rule G(std::string_view pattern, std::vector<TokenType> groups, int push) {
  Rule r = R(pattern, TokenType::kText, push);
  r.groups = std::move(groups);
  return r;
}

// starts must hold each byte the callback can begin at, or the fast scan won't offer it there; an
// empty starts means any byte.
Rule C(Callback cb, std::string_view starts) {
  Rule r;
  r.callback = std::move(cb);
  r.starts = starts;
  return r;
}

// WordsOf recognises exactly this opening and closing, so a change of shape here sends the lists
// back to RE2. For "if" and "else" the result is \b(?:if|else)\b.
std::string Words(const std::vector<std::string_view>& words) {
  std::string out = "\\b(?:";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += '|';
    out += RE2::QuoteMeta(words[i]);
  }
  return out + ")\\b";
}

namespace {

// After a line break: the bodies of the heredocs that the line announced.
size_t ConsumeHeredocs(Run& run, std::string_view text, size_t pos) {
  size_t start = pos;
  for (const auto& h : run.heredocs) {
    // body is where this heredoc's text starts, and becomes npos once its delimiter line is found.
    size_t body = pos;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      size_t end = nl == std::string_view::npos ? text.size() : nl;
      std::string_view line = text.substr(pos, end - pos);
      // Tabs are dropped for the comparison only; the emitted text keeps them.
      if (h.strip_tabs) {
        while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
      }
      if (line == h.delimiter) {
        run.Emit(TokenType::kLiteralStringHeredoc, text.substr(body, pos - body));
        run.Emit(TokenType::kNameTag, text.substr(pos, end - pos));
        // Stops before the delimiter's line break. A following heredoc takes that break as the
        // start of its body; after the last one it goes back to scan.
        pos = end;
        body = std::string_view::npos;
        break;
      }
      pos = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    // No delimiter line was found, so the rest of the text is the body, and later heredocs get
    // nothing.
    if (body != std::string_view::npos) {
      run.Emit(TokenType::kLiteralStringHeredoc, text.substr(body, pos - body));
    }
  }
  run.heredocs.clear();
  return pos - start;
}

bool IsWordByte(char c) {
  auto b = static_cast<unsigned char>(c);
  return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '_';
}

constexpr size_t kUnsure = std::string_view::npos;

// The length a class sequence matches at pos (0 for none), or kUnsure where a negated class
// meets a non-ASCII byte, which only RE2 reads as UTF-8. groups gets the groups' texts.
size_t MatchClasses(const std::vector<ClassItem>& items, std::string_view text, size_t pos,
                    re2::StringPiece* groups) {
  // Takes each item greedily and never backs up, which equals the regex's answer only because
  // ClassSequence refuses patterns where a later item could need bytes a repeated one took.
  size_t i = pos;
  for (const auto& it : items) {
    size_t start = i;
    while (i < text.size() && (it.many || i == start)) {
      auto b = static_cast<unsigned char>(text[i]);
      if (b >= 0x80 && it.negated) return kUnsure;
      if (!it.set[b]) break;
      ++i;
    }
    // A single item needs its one byte, a repeated one its minimum; falling short fails the whole
    // sequence.
    if (i - start < static_cast<size_t>(it.many ? it.min : 1)) return 0;
    if (it.group != 0) {
      auto& g = groups[it.group];
      // Neighbouring items of one group extend its text: for ([a-z][0-9]+) on "a12" the group is
      // "a" after the first item and "a12" after the second. This needs the entries to be null
      // beforehand.
      g = g.data() == nullptr ? re2::StringPiece(text.data() + start, i - start)
                              : re2::StringPiece(g.data(), text.data() + i - g.data());
    }
  }
  return i - pos;
}

// \b(?:w1|w2|...)\b where every word is made of word bytes: the word run at pos, if it
// starts at a word boundary; empty otherwise.
std::string_view WordAt(std::string_view text, size_t pos) {
  // A word byte just before means pos is inside a word. As the run is taken to its end, "iffy" is
  // looked up whole and never matches "if".
  if (pos > 0 && IsWordByte(text[pos - 1])) return {};
  size_t end = pos;
  while (end < text.size() && IsWordByte(text[end])) ++end;
  return text.substr(pos, end - pos);
}

// Whether the items stand in exactly the groups 1..n, each a run of neighbouring items.
bool CoversGroups(const std::vector<ClassItem>& items, size_t n) {
  // Items with groups 1, 1, 0, 2 leave next at 3, which fits n = 2. A group that comes back after
  // a gap, or captures the rule has no kinds for, give false and leave the rule to RE2.
  size_t next = 1;
  int last = 0;
  for (const auto& it : items) {
    if (it.group == last) continue;
    if (it.group != 0 && static_cast<size_t>(it.group) != next) return false;
    if (it.group != 0) ++next;
    last = it.group;
  }
  return next == n + 1;
}

}  // namespace

RegexLexer::RegexLexer(LexerDef def) : def_(std::move(def)) {
  // matchers_, candidates_ and words_ each get one entry per state in this order, so a state's
  // number indexes all of them.
  for (const auto& rules : def_.states) {
    std::vector<Matcher> ms;
    std::array<std::vector<uint16_t>, 256> by_byte;
    std::vector<uint16_t> all;
    WordRules words;
    for (size_t i = 0; i < rules.size(); ++i) {
      const Rule& r = rules[i];
      Matcher m;
      ByteSet first;
      if (r.callback) {
        m.kind = Matcher::kCallback;
        first = r.starts.empty() ? ByteSet().set() : ByteSet();
        for (unsigned char c : r.starts) first.set(c);
      } else {
        const std::string& p = r.re->pattern();
        first = FirstBytes(p);
        if (auto items = ClassSequence(p); items && CoversGroups(*items, r.groups.size())) {
          m.kind = Matcher::kClasses;
          m.items = std::move(*items);
        } else if (auto list = WordsOf(p); list && r.groups.empty() && i < 64) {
          m.kind = Matcher::kWords;
          for (auto& w : *list) words.Add(w, i);
        }
      }
      auto idx = static_cast<uint16_t>(i);
      all.push_back(idx);
      for (size_t b = 0; b < 256; ++b) {
        // Rules are added in ascending order, so filtering by byte keeps the table's precedence.
        if (first.test(b)) by_byte[b].push_back(idx);
      }
      ms.push_back(std::move(m));
    }
    matchers_.push_back(std::move(ms));
    Candidates c;
    // List 0 holds all the state's rules and must stay first: scan uses it when fast is off.
    c.lists.push_back(std::move(all));
    for (size_t b = 0; b < 256; ++b) {
      auto it = std::find(c.lists.begin(), c.lists.end(), by_byte[b]);
      // Bytes with equal candidates share a list. For a new one, the index is the current size,
      // which is the slot the push below fills.
      c.by_byte[b] = static_cast<uint16_t>(it - c.lists.begin());
      if (it == c.lists.end()) c.lists.push_back(std::move(by_byte[b]));
    }
    candidates_.push_back(std::move(c));
    words_.push_back(std::move(words));
  }
}

// Adding "if" for rule 3 sets bit 3 of its mask and bit 2 of lengths['i']. Lengths of 31 and more
// share bit 31. The word must not be empty.
void RegexLexer::WordRules::Add(const std::string& w, size_t rule) {
  rules[w] |= uint64_t{1} << rule;
  lengths[static_cast<unsigned char>(w[0])] |= uint32_t{1} << std::min<size_t>(w.size(), 31);
}

uint64_t RegexLexer::WordRules::Find(std::string_view w) const {
  // Turns away most non-keywords by first byte and length before the lookup; a shared length bit
  // only means that the lookup decides.
  if (w.empty() || !(lengths[static_cast<unsigned char>(w[0])] >> std::min<size_t>(w.size(), 31) & 1)) return 0;
  auto it = rules.find(w);
  return it == rules.end() ? 0 : it->second;
}

std::vector<Token> RegexLexer::Tokenise(std::string_view text) const { return scan(text, true); }

// Tries all rules of a state in order, with RE2 for those that are not callbacks, so the result
// doesn't depend on the first-byte lists or the RE2-free matchers.
std::vector<Token> RegexLexer::TokeniseByRules(std::string_view text) const { return scan(text, false); }

std::vector<Token> RegexLexer::scan(std::string_view text, bool fast) const {
  Run run;
  // Dense code makes one token every two bytes or so: reserving a little more spares the copies
  // of a growing vector.
  run.tokens.reserve(text.size() * 3 / 4 + 16);
  size_t pos = 0;
  re2::StringPiece whole(text.data(), text.size());
  // Entry 0 is the whole match, which leaves room for at most nine groups in a rule.
  re2::StringPiece groups[10];
  // Takes len bytes at pos for the rule, its groups' texts in groups; false when the rule may
  // not take an empty match.
  auto take = [&](const Rule& rule, size_t len) {
    // An empty match is useful only if it changes the state; otherwise the loop would come back to
    // the same place.
    if (len == 0 && rule.push == kStay) return false;
    int ngroups = static_cast<int>(rule.groups.size());
    if (ngroups == 0) {
      run.Emit(rule.type, text.substr(pos, len));
    } else {
      // Text between the groups keeps the first group's kind.
      size_t at = pos;
      for (int g = 0; g < ngroups; ++g) {
        // A null group took no part in the match. One that starts before at lies in text already
        // emitted, and is skipped so that nothing comes out twice.
        if (groups[g + 1].data() == nullptr) continue;
        size_t gs = static_cast<size_t>(groups[g + 1].data() - text.data());
        if (gs < at) continue;
        // For "def foo" with groups "def" and "foo", at is 3 and gs is 4, so the blank gets
        // groups[0] and merges into "def ".
        if (gs > at) run.Emit(rule.groups[0], text.substr(at, gs - at));
        run.Emit(rule.groups[static_cast<size_t>(g)], groups[g + 1]);
        at = gs + groups[g + 1].size();
      }
      if (pos + len > at) run.Emit(rule.groups[0], text.substr(at, pos + len - at));
    }
    if (rule.push == kPop) {
      // The bottom state stays, since the loop reads stack.back() on each turn.
      if (run.stack.size() > 1) run.stack.pop_back();
    } else if (rule.push > 0) {
      run.stack.push_back(rule.push);
    }
    pos += len;
    return true;
  };
  // Tries one rule through RE2 at pos; true when it took the text.
  auto apply = [&](const Rule& rule) {
    int ngroups = static_cast<int>(rule.groups.size());
    // RE2 gets the whole text with an offset, not a substring, so that \b can see the byte before
    // pos.
    if (!rule.re->Match(whole, pos, text.size(), RE2::ANCHOR_START, groups, ngroups + 1)) return false;
    return take(rule, groups[0].size());
  };
  // The word at word_pos and the word-list rules of word_state that hold it.
  uint64_t word_rules = 0;
  size_t word_pos = std::string_view::npos, word_state = 0, word_len = 0;
  while (pos < text.size()) {
    const size_t state = static_cast<size_t>(run.stack.back());
    const auto& rules = def_.states[state];
    const auto& ms = matchers_[state];
    const Candidates& cs = candidates_[state];
    const auto& cands = cs.lists[fast ? cs.by_byte[static_cast<unsigned char>(text[pos])] : 0];
    bool matched = false;
    for (uint16_t r : cands) {
      const Rule& rule = rules[r];
      const Matcher& m = ms[r];
      if (m.kind == Matcher::kCallback) {
        // A callback emits its own tokens and returns the bytes it took. 0 means it declined, so
        // it must not have emitted anything by then.
        size_t n = rule.callback(run, text, pos);
        if (n == 0) continue;
        pos += n;
        matched = true;
        break;
      }
      // Stays kUnsure when neither shortcut applies, which sends the rule to RE2 below.
      size_t len = kUnsure;
      if (fast && m.kind == Matcher::kClasses) {
        // Clears what an earlier rule left, as MatchClasses extends any group that is not null.
        for (size_t g = 0; g <= rule.groups.size(); ++g) groups[g] = re2::StringPiece();
        len = MatchClasses(m.items, text, pos, groups);
      }
      if (fast && m.kind == Matcher::kWords) {
        // Several word lists at one position share a lookup. The state is part of the key because
        // an empty match can change state without moving pos, and the mask's bits are rule numbers
        // of one state.
        if (word_pos != pos || word_state != state) {
          word_pos = pos;
          word_state = state;
          std::string_view w = WordAt(text, pos);
          word_rules = words_[state].Find(w);
          word_len = w.size();
        }
        len = (word_rules >> r & 1) ? word_len : 0;
      }
      if (len == kUnsure) {
        matched = apply(rule);
      } else {
        // Here 0 means no match, never an empty one: class sequences and words take at least one
        // byte.
        matched = len > 0 && take(rule, len);
      }
      if (matched) break;
    }
    if (!matched) {
      // No rule took this text, so one grapheme goes out as plain text and the loop moves on by at
      // least a byte.
      size_t next = text[pos] == '\n' ? pos + 1 : platform::termui::NextGrapheme(text, pos);
      if (next <= pos) next = pos + 1;
      run.Emit(TokenType::kText, text.substr(pos, next - pos));
      // A line break that no rule takes drops back to the bottom state, so an unclosed construct
      // ends with its line. A state meant to span lines needs a rule that matches '\n'.
      if (text[pos] == '\n' && run.stack.size() > 1) run.stack.resize(1);
      pos = next;
    }
    // Waits for the line break, so in "cat <<EOF | wc" the rest of the line is lexed by the normal
    // rules before the body is read.
    if (!run.heredocs.empty() && pos > 0 && text[pos - 1] == '\n') {
      pos += ConsumeHeredocs(run, text, pos);
    }
  }
  // A member of a local is not moved implicitly, so without std::move the vector would be copied.
  return std::move(run.tokens);
}

size_t CppRawString(Run& run, std::string_view text, size_t pos) {
  static const RE2 intro(R"re((?:u8|u|U|L)?R"([^()\\ \t\n"]{0,16})\()re");
  re2::StringPiece m[2];
  if (!intro.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(),
                   RE2::ANCHOR_START, m, 2)) {
    return 0;
  }
  // RE2 has no backreferences, so the closing mark is built and searched for. In R"x(a)b)x" it is
  // )x", which passes over the first ')' and ends the literal at 10 bytes. Without one the string
  // runs to the end of the text.
  std::string close = ")" + std::string(m[1]) + "\"";
  size_t body = pos + m[0].size();
  size_t end = text.find(close, body);
  end = end == std::string_view::npos ? text.size() : end + close.size();
  run.Emit(TokenType::kLiteralString, text.substr(pos, end - pos));
  return end - pos;
}

size_t RustRawString(Run& run, std::string_view text, size_t pos) {
  size_t i = pos;
  if (i < text.size() && text[i] == 'b') ++i;
  if (i >= text.size() || text[i] != 'r') return 0;
  ++i;
  size_t hashes = 0;
  while (i < text.size() && text[i] == '#') ++hashes, ++i;
  if (i >= text.size() || text[i] != '"') return 0;
  // After a word byte the r belongs to an identifier, not to a string prefix.
  if (pos > 0 && (std::isalnum(static_cast<unsigned char>(text[pos - 1])) || text[pos - 1] == '_')) {
    return 0;
  }
  std::string close = "\"" + std::string(hashes, '#');
  // Starts past the opening quote, which with no hashes would itself match close. With two hashes,
  // a "# inside the string doesn't end it.
  size_t end = text.find(close, i + 1);
  end = end == std::string_view::npos ? text.size() : end + close.size();
  run.Emit(TokenType::kLiteralString, text.substr(pos, end - pos));
  return end - pos;
}

size_t ShellHeredoc(Run& run, std::string_view text, size_t pos) {
  static const RE2 intro(R"re((<<-?)(\s*)(['"]?)\\?([A-Za-z_][A-Za-z_0-9]*)(['"]?))re");
  re2::StringPiece m[6];
  if (!intro.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(),
                   RE2::ANCHOR_START, m, 6)) {
    return 0;
  }
  run.Emit(TokenType::kOperator, m[1]);
  run.Emit(TokenType::kText, m[2]);
  run.Emit(TokenType::kLiteralStringHeredoc, m[3]);
  run.Emit(TokenType::kNameTag, m[4]);
  run.Emit(TokenType::kLiteralStringHeredoc, m[5]);
  // Only queues the delimiter; scan reads the body after the next line break. The queue is kept in
  // order, as bodies follow in the order they were announced.
  run.heredocs.push_back(Heredoc{std::string(m[4]), m[1] == "<<-"});
  return m[0].size();
}

}  // namespace internal

namespace {

struct Registry {
  std::vector<std::unique_ptr<internal::RegexLexer>> lexers;
  // Has a single state without rules, so scan emits each grapheme as kText and Emit merges them
  // into one token. It stands apart from lexers, so the lookups handle it separately.
  internal::RegexLexer plain{internal::LexerDef{
      "plaintext", {"text", "plain", "txt"}, {"*.txt"}, {"root"}, {{}}}};
};

const Registry& Lexers() {
  // Initialised once even with concurrent callers, and never destroyed, so the lexer pointers
  // handed out stay valid until the process ends.
  static const Registry* r = [] {
    auto* reg = new Registry;
    reg->lexers = internal::BuildLexers();
    return reg;
  }();
  return *r;
}

}  // namespace

const Lexer& PlainText() { return Lexers().plain; }

const Lexer* LexerByName(std::string_view name) {
  std::string n = base::ascii::Lower(name);
  if (n.empty()) return nullptr;
  for (const auto& l : Lexers().lexers) {
    if (base::ascii::Lower(l->Def().name) == n) return l.get();
    for (const auto& a : l->Def().aliases) {
      // Only the query is lowered here, so aliases in the tables must be in lower case to be
      // found.
      if (a == n) return l.get();
    }
  }
  for (const auto& a : Lexers().plain.Def().aliases) {
    if (a == n) return &Lexers().plain;
  }
  return nullptr;
}

const Lexer* MatchLexer(std::string_view path) {
  static std::shared_mutex mu;
  static std::map<std::string, const Lexer*, std::less<>> cache;
  {
    std::shared_lock lock(mu);
    if (auto it = cache.find(path); it != cache.end()) return it->second;
  }
  // For "src/a/b.cpp" this is "b.cpp"; a path without a slash is used whole. fnmatch needs the
  // terminated copy.
  std::string base(path.substr(path.find_last_of('/') == std::string_view::npos
                                   ? 0
                                   : path.find_last_of('/') + 1));
  // Also marks that nothing is found yet. The first lexer in registry order with a fitting pattern
  // wins, so order matters where patterns overlap.
  const Lexer* found = &PlainText();
  for (const auto& l : Lexers().lexers) {
    for (const auto& pat : l->Def().filenames) {
      if (fnmatch(pat.c_str(), base.c_str(), 0) == 0) {
        found = l.get();
        break;
      }
    }
    if (found != &PlainText()) break;
  }
  std::unique_lock lock(mu);
  // The search ran without the lock, so another thread may have added the path meanwhile; emplace
  // then keeps that entry, which holds the same answer.
  return cache.emplace(std::string(path), found).first->second;
}

}  // namespace oru::ui::tui::xchroma
