// Table-driven lexers over RE2 (linear time, so model text is safe to colour on the UI thread),
// with hand-written states for heredocs and delimited raw strings.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ui/tui/xchroma/token.h"

namespace oru::ui::tui::xchroma {

class Lexer {
 public:
  virtual ~Lexer() = default;
  virtual const std::string& Name() const = 0;
  // The text as tokens whose texts concatenate back to it, adjacent tokens of one kind merged.
  // The tokens view the text.
  virtual std::vector<Token> Tokenise(std::string_view text) const = 0;
};

// The lexer for a file path, by its file name alone; the plain-text lexer when none claims it.
// Cached per path.
const Lexer* MatchLexer(std::string_view path);
// The lexer for a language name or alias as a Markdown fence gives it ("cpp", "py"); null when
// none is known.
const Lexer* LexerByName(std::string_view name);
const Lexer& PlainText();

}  // namespace oru::ui::tui::xchroma
