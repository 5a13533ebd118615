// The engine and the rule tables of the lexers.
#pragma once

#include <re2/re2.h>

#include <array>
#include <bitset>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ui/tui/xchroma/lexer.h"

namespace oru::ui::tui::xchroma::internal {

inline constexpr int kPop = -1;
inline constexpr int kStay = 0;

struct Run;

// A hand-written rule: returns the bytes it consumed at pos (0 for no match), having emitted
// its tokens.
using Callback = std::function<size_t(Run& run, std::string_view text, size_t pos)>;

struct Rule {
  std::shared_ptr<RE2> re;
  std::vector<TokenType> groups;  // one kind per capture group; empty: the whole match
  TokenType type = TokenType::kText;
  int push = kStay;  // state index to push (> 0), kPop, or kStay
  Callback callback;
  std::string starts;  // the bytes a hand-written rule may start at; empty for any
};

struct Heredoc {
  std::string delimiter;
  bool strip_tabs = false;
};

struct Run {
  std::vector<Token> tokens;
  std::vector<int> stack{0};
  std::vector<Heredoc> heredocs;  // bodies start after the current line
  void Emit(TokenType t, std::string_view s);
};

struct LexerDef {
  std::string name;
  std::vector<std::string> aliases;
  std::vector<std::string> filenames;  // fnmatch patterns on the base name
  std::vector<std::string> state_names;  // state 0 is the root
  std::vector<std::vector<Rule>> states;
};

using ByteSet = std::bitset<256>;

// One item of a sequence of single-character classes: [a-z], [^"\n]+, \w*.
struct ClassItem {
  ByteSet set;
  bool negated = false;  // also takes any non-ASCII character
  bool many = false;     // repeated (min or more times, greedily)
  int min = 1;
  int group = 0;  // the capturing group it stands in, 0 for none
};

// The bytes a match of the pattern may start with (every byte when it may match nothing or
// holds syntax not read here).
ByteSet FirstBytes(std::string_view pattern);
// The pattern as a sequence of classes, alone or in capturing groups at the top, that greedy
// matching without backtracking matches as RE2 does; nullopt for any other pattern.
std::optional<std::vector<ClassItem>> ClassSequence(std::string_view pattern);
// The words of a pattern Words made from words of letters, digits and '_', sorted.
std::optional<std::vector<std::string>> WordsOf(std::string_view pattern);

class RegexLexer : public Lexer {
 public:
  explicit RegexLexer(LexerDef def);
  const std::string& Name() const override { return def_.name; }
  std::vector<Token> Tokenise(std::string_view text) const override;
  const LexerDef& Def() const { return def_; }
  // Every rule tried through RE2 in turn, nothing skipped: the meaning of the tables, which
  // Tokenise must give faster.
  std::vector<Token> TokeniseByRules(std::string_view text) const;

 private:
  // Rules whose pattern is a plain class sequence or word list are matched by hand; the rest
  // by RE2. At each position only the rules that may start with the byte there are tried.
  struct Matcher {
    enum Kind { kRegex, kCallback, kClasses, kWords } kind = kRegex;
    std::vector<ClassItem> items;
  };
  struct WordHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // A state's listed words, each with the word-list rules (by index, bit i for rule i) that
  // hold it: one look-up at a position serves all of them.
  struct WordRules {
    std::unordered_map<std::string, uint64_t, WordHash, std::equal_to<>> rules;
    // Bit n of lengths[b]: a word of n bytes (31 for 31 or more) starts with b. Most names
    // are told apart by that alone, without hashing.
    std::array<uint32_t, 256> lengths{};
    void Add(const std::string& w, size_t rule);
    uint64_t Find(std::string_view w) const;
  };
  std::vector<Token> scan(std::string_view text, bool fast) const;

  LexerDef def_;
  std::vector<std::vector<Matcher>> matchers_;                        // per state and rule
  // Per state: the distinct lists of rules to try, and which list each byte takes. The list
  // of every rule comes first.
  struct Candidates {
    std::vector<std::vector<uint16_t>> lists;
    std::array<uint16_t, 256> by_byte{};
  };
  std::vector<Candidates> candidates_;
  std::vector<WordRules> words_;                                       // per state
};

// Rule helpers for the tables.
Rule R(std::string_view pattern, TokenType t, int push = kStay);
Rule G(std::string_view pattern, std::vector<TokenType> groups, int push = kStay);
Rule C(Callback cb, std::string_view starts = {});
// \b(?:w1|w2|...)\b
std::string Words(const std::vector<std::string_view>& words);

// Hand-written states.
size_t CppRawString(Run& run, std::string_view text, size_t pos);
size_t RustRawString(Run& run, std::string_view text, size_t pos);
size_t ShellHeredoc(Run& run, std::string_view text, size_t pos);

std::vector<std::unique_ptr<RegexLexer>> BuildLexers();

}  // namespace oru::ui::tui::xchroma::internal
