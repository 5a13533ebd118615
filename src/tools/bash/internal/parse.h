// A reading of command lines as written, shared by the destructive rules, the hints and the
// unbounded-search warning: segments at separators and pipes, the command word behind
// assignments and wrappers, words, operands and option values. Nothing is expanded and
// nothing fails: an unclosed quote runs to the end of the text.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace oru::tools::bash {

struct shellSegment {
  std::string text;
  bool piped = false;  // receives the output of the segment before it
  bool operator==(const shellSegment&) const = default;
};

struct shellCommand {
  std::string word;
  std::string rest;
  bool found = false;
};

// Maximal runs of characters that are not Unicode white space; quotes are ordinary.
std::vector<std::string_view> fields(std::string_view s);
// Leading and trailing double and single quotes removed, in any number and mix.
std::string_view unquote(std::string_view s);

std::vector<shellSegment> shellCommandSegmentsFor(std::string_view command,
                                                  bool ampersandSeparates);
shellCommand firstShellCommand(std::string_view segment);
std::string commandWord(std::string_view field);
shellCommand unwrapCommandWord(std::string_view word, std::string_view rest);
std::string stripWrapperFlags(std::string_view rest);
std::string stripEnvFlags(std::string_view rest);
std::vector<std::string> shellWords(std::string_view text);
std::vector<std::string> shellOperands(std::string_view text,
                                       const std::set<std::string_view>& valueOptions);
std::vector<std::string> pathOperands(std::string_view text);
std::vector<std::string> flagValues(std::string_view text, std::string_view name);

// Lexical cleaning with / as the only separator (a backslash is an ordinary character).
std::string slashClean(std::string_view path);

}  // namespace oru::tools::bash
