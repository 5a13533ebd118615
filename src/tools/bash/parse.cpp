/*
 * Takes shell command text apart with plain text rules; nothing is run or expanded. A command is
 * first cut into segments at separators, then the leading word of a segment is found, and wrappers
 * such as sudo or env are peeled off to reach the program behind them. Two tokenizers serve the
 * rest: one splits at whitespace and ignores quotes, the other follows quotes and backslashes.
 * Results of the first are views into the caller's text, so that text must outlive them.
 */
#include <re2/re2.h>

#include "base/ascii.h"
#include "base/utf8.h"
#include "foundation/orupath/path.h"
#include "tools/bash/internal/parse.h"

namespace oru::tools::bash {

namespace {

// Bounds the loop in unwrapCommandWord, so a long chain of nested wrappers ends after eight
// rounds.
constexpr int kMaxUnwrap = 8;

// Rebuilds text from parts[from] onward with single spaces, so runs of whitespace in the source
// collapse. A `from` at or past the end gives "", which the flag strippers rely on when nothing
// follows the flags.
std::string join(const std::vector<std::string_view>& parts, size_t from) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += ' ';
    out.append(parts[i]);
  }
  return out;
}

// The ^ anchors PartialMatch at the start: `FOO=1` matches, while `--type=x` and `1A=2` do not.
// The pattern is compiled once, on first use.
bool isAssignment(std::string_view field) {
  static const RE2 re("^[A-Za-z_][A-Za-z0-9_]*=");
  return RE2::PartialMatch(field, re);
}

}  // namespace

std::vector<std::string_view> fields(std::string_view s) { return base::utf8::Fields(s); }

std::string_view unquote(std::string_view s) { return base::ascii::TrimChars(s, "\"'"); }

// Cuts at newline, carriage return, `;`, `&&`, `||` and `|` outside quotes, keeping quotes and
// backslashes in the text for later parsing. A segment is marked piped when a single `|` stands
// before it: `a && b | c` gives a (false), b (false), c (true).
std::vector<shellSegment> shellCommandSegmentsFor(std::string_view command,
                                                  bool ampersandSeparates) {
  std::vector<shellSegment> out;
  std::string cur;
  char quote = 0;
  bool escaped = false;
  // Whether the segment now being collected was preceded by a pipe; `end` stores it with the
  // segment and then sets it for the next one.
  bool pending = false;
  auto end = [&](bool nextPiped) {
    std::string text(base::utf8::TrimSpace(cur));
    // Blank pieces are dropped, so a trailing `;` or a blank line adds no segment.
    if (!text.empty()) out.push_back({std::move(text), pending});
    cur.clear();
    pending = nextPiped;
  };
  for (size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    const char next = i + 1 < command.size() ? command[i + 1] : 0;
    if (escaped) {
      cur += c;
      escaped = false;
    } else if (c == '\\' && quote != '\'') {
      cur += c;
      escaped = true;
    } else if (quote == 0) {
      if (c == '\n' || c == '\r' || c == ';') {
        end(false);
      } else if (c == '"' || c == '\'') {
        cur += c;
        quote = c;
      } else if (c == '&' && next == '&') {
        end(false);
        // Steps over the second character of the pair, which would otherwise be handled as a lone
        // `&`.
        ++i;
      } else if (c == '&') {
        if (ampersandSeparates) {
          end(false);
        } else {
          // With ampersandSeparates false the character stays in the text, so a redirection such
          // as `2>&1` is kept whole.
          cur += c;
        }
      } else if (c == '|' && next == '|') {
        end(false);
        ++i;
      } else if (c == '|') {
        end(true);
      } else {
        cur += c;
      }
    } else {
      cur += c;
      if (c == quote) quote = 0;
    }
  }
  // The last segment has no separator after it and must be flushed here.
  end(false);
  return out;
}

// Reduces a field to its bare program name by dropping outer quotes and then everything up to the
// last slash or backslash: `/usr/bin/rm` becomes `rm`.
std::string commandWord(std::string_view field) {
  std::string_view w = unquote(field);
  if (size_t slash = w.find_last_of("/\\"); slash != std::string_view::npos) {
    w = w.substr(slash + 1);
  }
  return std::string(w);
}

// Skips leading assignments and returns the command word with the untouched remainder. `FOO=1 rm
// x` gives word `rm` and rest `x`; text that is blank or holds only assignments gives a default
// shellCommand.
shellCommand firstShellCommand(std::string_view segment) {
  std::string_view text = base::utf8::TrimSpace(segment);
  while (true) {
    auto f = fields(text);
    if (f.empty()) return {};
    if (isAssignment(f[0])) {
      // The subtraction works because fields returns views into `text`: it yields the offset just
      // past the first field, 5 for `FOO=1 rm x`.
      text = base::utf8::TrimSpace(text.substr(f[0].data() + f[0].size() - text.data()));
      continue;
    }
    const size_t after = f[0].data() + f[0].size() - text.data();
    return {commandWord(f[0]), std::string(base::utf8::TrimSpace(text.substr(after))), true};
  }
}

// Drops leading flags of a sudo-like wrapper so that its command comes first. Flags in kValue take
// the next field with them: `-u root rm x` becomes `rm x`. Scanning stops after `--` or at the
// first field without a dash.
std::string stripWrapperFlags(std::string_view rest) {
  static const std::set<std::string_view> kValue = {"-C",           "-D",
                                                    "-R",           "-T",
                                                    "-U",           "-g",
                                                    "-h",           "-p",
                                                    "-r",           "-t",
                                                    "-u",           "--type",
                                                    "--user",       "--host",
                                                    "--role",       "--chdir",
                                                    "--group",      "--chroot",
                                                    "--prompt",     "--close-from",
                                                    "--other-user", "--command-timeout"};
  auto f = fields(rest);
  size_t i = 0;
  while (i < f.size()) {
    std::string_view u = unquote(f[i]);
    if (u == "--") {
      ++i;
      break;
    }
    if (u.empty() || u[0] != '-') break;
    // A value flag in last place counts as one field, which keeps i within the list.
    i += kValue.contains(u) && i + 1 < f.size() ? 2 : 1;
  }
  return join(f, i);
}

// Does the same for env, whose flags differ: here `-i` stands alone while `-u` and `-C` take a
// value. An unlisted flag ends the scan and stays in the result, as do assignments, which
// firstShellCommand skips afterwards.
std::string stripEnvFlags(std::string_view rest) {
  auto f = fields(rest);
  size_t i = 0;
  while (i < f.size()) {
    std::string_view u = unquote(f[i]);
    if (u == "--") return join(f, i + 1);
    if (u == "-i" || u == "-0" || u == "-v" || u == "--ignore-environment" || u == "--null" ||
        u == "--debug") {
      ++i;
    } else if (u == "-u" || u == "--unset" || u == "-C" || u == "--chdir") {
      i += 2;
    } else if (u.starts_with("--unset=") || u.starts_with("--chdir=")) {
      ++i;
    } else {
      return join(f, i);
    }
  }
  return "";
}

// Peels wrappers one per round. `sudo env FOO=1 rm x` turns into env, then rm with rest `x`, and
// the next round returns it. A wrapper with no command behind it gives a default shellCommand.
shellCommand unwrapCommandWord(std::string_view word, std::string_view rest) {
  shellCommand cur{std::string(word), std::string(rest), true};
  for (int step = 0; step < kMaxUnwrap; ++step) {
    if (cur.word == "env") {
      cur = firstShellCommand(stripEnvFlags(cur.rest));
    } else if (cur.word == "sudo" || cur.word == "doas") {
      cur = firstShellCommand(stripWrapperFlags(cur.rest));
    } else if (cur.word == "time" || cur.word == "nohup" || cur.word == "command") {
      cur = firstShellCommand(cur.rest);
    } else {
      return cur;
    }
    if (!cur.found) return {};
  }
  return cur;
}

std::vector<std::string> shellWords(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  char quote = 0;
  bool escaped = false;
  for (char c : text) {
    if (escaped) {
      cur += c;
      escaped = false;
    } else if (c == '\\' && quote != '\'') {
      escaped = true;
    } else if (quote == 0) {
      if (c == ' ' || c == '\t') {
        if (!cur.empty()) out.push_back(std::move(cur));
        // A moved-from string has an unspecified value, so it is cleared before the next word.
        cur.clear();
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else {
        cur += c;
      }
    } else if (c == quote) {
      quote = 0;
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Returns the non-option words. An option in valueOptions also swallows the word after it,
// everything behind `--` is taken as is, and a lone `-` counts as an operand.
std::vector<std::string> shellOperands(std::string_view text,
                                       const std::set<std::string_view>& valueOptions) {
  std::vector<std::string> out;
  auto words = shellWords(text);
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      out.insert(out.end(), words.begin() + static_cast<long>(i) + 1, words.end());
      break;
    }
    if (valueOptions.contains(w)) {
      ++i;
    } else if (w.empty() || w[0] != '-' || w == "-") {
      out.push_back(w);
    }
  }
  return out;
}

// Works on whitespace fields, so a quoted path with spaces comes out in pieces. Flags are skipped
// until `--`; after it, dashed names count too: `-n a -- -b` gives `a` and `-b`.
std::vector<std::string> pathOperands(std::string_view text) {
  std::vector<std::string> out;
  bool after = false;
  for (std::string_view f : fields(text)) {
    std::string_view u = unquote(f);
    if (!after && u == "--") {
      after = true;
      continue;
    }
    if (!after && u.starts_with('-')) continue;
    out.emplace_back(u);
  }
  return out;
}

// Collects the values of one flag in both spellings, in order: for `--type`, the text `--type a
// --type=b` gives a and b. A flag at the very end with no value adds nothing.
std::vector<std::string> flagValues(std::string_view text, std::string_view name) {
  std::vector<std::string> out;
  auto f = fields(text);
  for (size_t i = 0; i < f.size(); ++i) {
    std::string_view u = unquote(f[i]);
    if (u == name) {
      if (i + 1 < f.size()) out.emplace_back(unquote(f[++i]));
    } else if (u.size() > name.size() && u.starts_with(name) && u[name.size()] == '=') {
      out.emplace_back(u.substr(name.size() + 1));
    }
  }
  return out;
}

std::string slashClean(std::string_view path) { return foundation::orupath::Clean(path); }

}  // namespace oru::tools::bash
