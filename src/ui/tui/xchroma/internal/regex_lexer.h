// The engine and the rule tables of the lexers.
#pragma once

#include <re2/re2.h>
#include <re2/set.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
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

class RegexLexer : public Lexer {
 public:
  explicit RegexLexer(LexerDef def);
  const std::string& Name() const override { return def_.name; }
  std::vector<Token> Tokenise(std::string_view text) const override;
  const LexerDef& Def() const { return def_; }

 private:
  // Consecutive regex rules of a state are tried as one set: a single pass says which of them
  // may match here, and only those are matched one by one, in the rules' order, in the text's
  // real context (the set sees the text from here on, so it may also name a rule whose ^ or \b
  // fails in context). A hand-written rule stands alone.
  struct Step {
    std::unique_ptr<RE2::Set> set;
    std::vector<size_t> rules;  // the state's rules the set's patterns stand for
    size_t callback = 0;        // the rule, when set is null
  };
  LexerDef def_;
  std::vector<std::vector<Step>> steps_;
};

// Rule helpers for the tables.
Rule R(std::string_view pattern, TokenType t, int push = kStay);
Rule G(std::string_view pattern, std::vector<TokenType> groups, int push = kStay);
Rule C(Callback cb);
// \b(?:w1|w2|...)\b
std::string Words(const std::vector<std::string_view>& words);

// Hand-written states.
size_t CppRawString(Run& run, std::string_view text, size_t pos);
size_t RustRawString(Run& run, std::string_view text, size_t pos);
size_t ShellHeredoc(Run& run, std::string_view text, size_t pos);

std::vector<std::unique_ptr<RegexLexer>> BuildLexers();

}  // namespace oru::ui::tui::xchroma::internal
