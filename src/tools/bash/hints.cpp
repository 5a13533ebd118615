// One-line hints naming the dedicated tool for commands that only list, print, search, fetch or
// look at changes, built from the command's own arguments where it is simple enough.
#include <charconv>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/utf8.h"
#include "tools/bash/internal/analysis.h"
#include "tools/bash/internal/parse.h"

namespace oru::tools::bash {

namespace {

using Names = std::set<std::string_view>;

// Every hint starts with this text, whichever command it answers.
constexpr std::string_view kPrefix = "Use the dedicated tool instead of bash: ";

// Options whose value is a separate field. Without them, the 20 in "head -n 20 a.txt" would count
// as a second operand and the hint could not name the file.
const Names kHeadTailValue = {"-n", "--lines", "-c", "--bytes"};
const Names kLsValue = {
    "-I",      "--ignore", "--hide", "--format",  "--sort",  "--time-style",      "--quoting-style",
    "--width", "-w",       "-T",     "--tabsize", "--color", "--indicator-style", "--block-size"};
// Actions that delete, run commands or write files. One of them anywhere in a find command rules
// out a hint, since Glob only finds files.
const Names kFindMutating = {"-delete", "-exec",    "-execdir", "-ok", "-okdir",
                             "-fprint", "-fprint0", "-fprintf", "-fls"};
// grepQueryFor skips the field after each of these, so in "-A 3 foo src" the 3 is not mistaken for
// the pattern.
const Names kGrepValue = {"-A",
                          "-B",
                          "-C",
                          "-m",
                          "--max-count",
                          "--after-context",
                          "--before-context",
                          "--context",
                          "--include-dir",
                          "--exclude-dir",
                          "--label",
                          "--color",
                          "--colour",
                          "--binary-files",
                          "--devices",
                          "--directories",
                          "--group-separator",
                          "-t",
                          "--type",
                          "--type-add",
                          "--type-not",
                          "-T",
                          "-j",
                          "--threads",
                          "--max-depth",
                          "-M",
                          "--max-columns"};

std::vector<std::string_view> unquotedFields(std::string_view rest) {
  std::vector<std::string_view> out;
  for (auto f : fields(rest)) out.push_back(unquote(f));
  return out;
}

bool hasAny(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

// The explicit length is needed because the set begins with a NUL; built from the bare literal,
// the view would end there and be empty.
bool unsafeText(std::string_view s) { return hasAny(s, std::string_view("\0\n\"", 3)); }

// A path that can be put in a Read call as it stands. Wildcards and braces are refused because the
// shell would expand them to other names, and "-" because it means standard input. The length 7
// counts the leading NUL.
bool plainPath(std::string_view p) {
  return !p.empty() && p != "-" && !hasAny(p, std::string_view("\0\n\"*?[{", 7));
}

// Accepts a whole decimal number above zero and nothing else. "20" gives 20, while "0", "-5",
// "10k", an empty string and a number too large for int64_t all give nullopt.
std::optional<int64_t> positive(std::string_view s) {
  s = base::ascii::TrimSpace(s);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

// Looks for either redirection sign, so input through "<" counts as well as output. Signs inside
// quotes or after a backslash are plain text: "a>b" in quotes does not count.
bool shellWritesOutput(std::string_view text) {
  char quote = 0;
  bool escaped = false;
  for (char c : text) {
    if (escaped) {
      escaped = false;
    } else if (c == '\\' && quote != '\'') {
      escaped = true;
    } else if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '<' || c == '>') {
      return true;
    }
  }
  return false;
}

bool shellTargetsSpecialFile(std::string_view rest) {
  for (auto f : unquotedFields(rest)) {
    for (std::string_view d : {"/dev", "/proc", "/sys"}) {
      // Requires a slash right after the prefix, so "/dev/null" matches but "/developer" does not.
      if (f == d || (f.starts_with(d) && f.size() > d.size() && f[d.size()] == '/')) return true;
    }
  }
  return false;
}

// Follows the pipe from the given segment up to the first one that is not fed by it. Stages that
// only page or trim the output do not matter: "find . | head" can still have a hint, but "find . |
// wc -l" cannot, because a Glob call would not give the count.
bool pipelineTransforms(const std::vector<shellSegment>& segs, size_t index) {
  for (size_t j = index + 1; j < segs.size() && segs[j].piped; ++j) {
    shellCommand c = firstShellCommand(segs[j].text);
    if (!c.found) continue;
    if (c.word != "head" && c.word != "tail" && c.word != "more" && c.word != "less") return true;
  }
  return false;
}

// Tells whether a field other than an option is present. Without a file to read, cat and head take
// standard input, which a Read call cannot stand in for.
bool hasOperandField(std::string_view rest) {
  for (auto f : unquotedFields(rest)) {
    if (!f.empty() && f != "--" && !f.starts_with('-')) return true;
  }
  return false;
}

bool onlyHelpOrVersion(std::string_view rest) {
  auto f = unquotedFields(rest);
  if (f.empty()) return false;
  for (auto x : f) {
    if (x != "-h" && x != "-V" && x != "--help" && x != "--version") return false;
  }
  return true;
}

// Any option beyond showing hidden names or one name per line asks for details or ordering. "ls
// -a" keeps its hint, while "ls -la" loses it through the l.
bool lsNeedsMetadata(std::string_view rest) {
  for (auto f : unquotedFields(rest)) {
    if (f.starts_with("--")) {
      if (f != "--" && f != "--all" && f != "--almost-all") return true;
    } else if (f.starts_with('-') && f.size() >= 2) {
      if (f.substr(1).find_first_not_of("aA1") != std::string_view::npos) return true;
    }
  }
  return false;
}

// Following a file waits for new lines, which a single read cannot do. Bundles count too, so
// "-20f" is caught by its f.
bool follows(std::string_view rest) {
  for (auto f : unquotedFields(rest)) {
    if (f == "--follow" || f == "--retry" || f == "--pid" || f.starts_with("--follow=") ||
        f.starts_with("--pid=")) {
      return true;
    }
    if (f.size() >= 2 && f[0] == '-' && f[1] != '-' && hasAny(f.substr(1), "fF")) return true;
  }
  return false;
}

bool gitChanges(std::string_view rest) {
  auto f = unquotedFields(rest);
  for (size_t i = 0; i < f.size(); ++i) {
    // These global options take the next field as their value, so both are skipped. In "git -C
    // repo diff" repo would otherwise be taken for the subcommand.
    if (f[i] == "-C" || f[i] == "-c" || f[i] == "--git-dir" || f[i] == "--work-tree" ||
        f[i] == "--namespace") {
      ++i;
      continue;
    }
    if (f[i].starts_with('-')) continue;
    // The first field that is not an option is the subcommand and settles the answer, whatever
    // follows it.
    return f[i] == "status" || f[i] == "diff";
  }
  return false;
}

// Offset 1 and limit 0 mean the whole file and are left out of the call. Offset 10 with limit 11
// gives "offset: 10, limit: 11" and the wording about a line window.
std::string concreteFileReadHint(std::string_view path, int64_t offset, int64_t limit) {
  std::string call = "Read({file_path: " + base::Quote(path);
  if (offset > 1) call += fmt::format(", offset: {}", offset);
  if (limit > 0) call += fmt::format(", limit: {}", limit);
  call += "})";
  const bool window = offset > 1 || limit > 0;
  return std::string(kPrefix) + call +
         (window ? " reads that line window without the shell."
                 : " reads the file without the shell.");
}

// Names the directory only when there is a single plain one. With no operand it uses ".", and with
// several, or with a wildcard, it falls back to a placeholder.
std::string directoryReadHint(std::string_view rest) {
  auto ops = shellOperands(rest, kLsValue);
  if (ops.empty()) {
    return std::string(kPrefix) +
           "Read({file_path: \".\"}) lists the working directory without the shell.";
  }
  if (ops.size() == 1 && plainPath(ops[0])) {
    return std::string(kPrefix) + "Read({file_path: " + base::Quote(ops[0]) +
           "}) lists that directory without the shell.";
  }
  return std::string(kPrefix) + "Read({file_path: \"<dir>\"}) lists a directory without the shell.";
}

// The window flag only changes the wording of the fallback; offset and limit reach the hint only
// when a single plain path is known.
std::string fileReadHint(std::string_view rest, const Names& value, int64_t offset, int64_t limit,
                         bool window) {
  auto ops = shellOperands(rest, value);
  if (ops.size() == 1 && plainPath(ops[0])) return concreteFileReadHint(ops[0], offset, limit);
  if (window) {
    return std::string(kPrefix) +
           "Read({file_path: \"<path>\"}) reads a file without the shell; use offset and limit "
           "for a window.";
  }
  return std::string(kPrefix) + "Read({file_path: \"<path>\"}) reads a file without the shell.";
}

// Understands "-n 20", "-n20", "--lines=20" and "-20", and returns the first positive count. When
// there is none it returns 0, which makes the hint leave out its limit.
int64_t headLineCount(std::string_view rest) {
  auto w = shellWords(rest);
  for (size_t i = 0; i < w.size(); ++i) {
    std::optional<int64_t> n;
    // Must come before the branch for attached values and the general dash branch, as only the
    // exact form takes its number from the next word.
    if (w[i] == "-n" || w[i] == "--lines") {
      if (i + 1 < w.size()) n = positive(w[++i]);
    } else if (w[i].starts_with("--lines=")) {
      n = positive(std::string_view(w[i]).substr(8));
    } else if (w[i].starts_with("-n") && w[i].size() > 2) {
      n = positive(std::string_view(w[i]).substr(2));
    } else if (w[i].size() >= 2 && w[i][0] == '-') {
      n = positive(std::string_view(w[i]).substr(1));
    }
    if (n) return *n;
  }
  return 0;
}

struct window {
  // Line numbers start at 1, and a limit of 0 means reading on to the end of the file.
  int64_t offset = 1;
  int64_t limit = 0;
};

// Converts a sed print script into a read window. "5p" gives offset 5 and limit 1, "5,$p" gives
// offset 5 with no limit, and a bare "p" covers the whole file. Anything else, such as a regex
// address or an end before the start, gives nullopt.
std::optional<window> printOnlyWindow(std::string_view script) {
  script = base::ascii::TrimSpace(script);
  if (!script.ends_with('p')) return std::nullopt;
  std::string_view range = base::ascii::TrimSpace(script.substr(0, script.size() - 1));
  if (range.empty() || range == "$") return window{};
  size_t comma = range.find(',');
  if (comma == std::string_view::npos) {
    auto n = positive(range);
    if (!n) return std::nullopt;
    return window{*n, 1};
  }
  auto n = positive(range.substr(0, comma));
  if (!n) return std::nullopt;
  std::string_view end = base::ascii::TrimSpace(range.substr(comma + 1));
  if (end == "$") return window{*n, 0};
  auto m = positive(end);
  if (!m || *m < *n) return std::nullopt;
  return window{*n, *m - *n + 1};
}

// Gives a hint only for a quiet sed with one print script and one plain file. Every option it does
// not know ends the attempt, which keeps in-place edits with -i from being described as reads.
std::optional<std::string> sedReadHint(std::string_view rest) {
  auto w = shellWords(rest);
  bool quiet = false;
  std::vector<std::string> scripts;
  std::vector<std::string> ops;
  for (size_t i = 0; i < w.size(); ++i) {
    const std::string& x = w[i];
    if (x == "--") {
      ops.insert(ops.end(), w.begin() + static_cast<long>(i) + 1, w.end());
      break;
    }
    if (x == "-n" || x == "--quiet" || x == "--silent") {
      quiet = true;
    } else if (x == "-e" || x == "--expression") {
      if (i + 1 >= w.size()) return std::nullopt;
      scripts.push_back(w[++i]);
    } else if (x.starts_with("--expression=")) {
      scripts.push_back(x.substr(13));
    } else if (x == "-f" || x == "--file" || x.starts_with("--file=")) {
      return std::nullopt;
    } else if (x.starts_with('-') && x != "-") {
      return std::nullopt;
    } else {
      ops.push_back(x);
    }
  }
  // Without -n, sed also prints every line on its own, so the script would not describe a window
  // of the file.
  if (!quiet || scripts.size() > 1) return std::nullopt;
  std::string script;
  std::string file;
  // A script given with -e leaves the file as the sole operand; otherwise the first operand is the
  // script and the second the file.
  if (scripts.size() == 1) {
    if (ops.size() != 1) return std::nullopt;
    script = scripts[0];
    file = ops[0];
  } else {
    if (ops.size() != 2) return std::nullopt;
    script = ops[0];
    file = ops[1];
  }
  if (!plainPath(file)) return std::nullopt;
  auto win = printOnlyWindow(script);
  if (!win) return std::nullopt;
  return concreteFileReadHint(file, win->offset, win->limit);
}

// Builds a concrete Glob call for one start path followed by -name, "-type f" or both. "find src
// -name '*.cc'" gives pattern "*.cc" and path "src". A nullopt does not silence the hint, because
// segmentHint then uses a general one.
std::optional<std::string> findReadHint(std::string_view rest) {
  auto w = shellWords(rest);
  std::vector<std::string> starts;
  size_t i = 0;
  while (i < w.size()) {
    if (w[i] == "-H" || w[i] == "-L" || w[i] == "-P") {
      ++i;
    } else if (w[i] == "-D") {
      // This option has a value of its own, which must not be taken for a start path.
      i += 2;
    } else if (w[i].starts_with('-') || w[i] == "(" || w[i] == "!" || w[i] == ",") {
      break;
    } else {
      starts.push_back(w[i++]);
    }
  }
  if (starts.size() != 1 || !plainPath(starts[0])) return std::nullopt;
  std::optional<std::string> name;
  bool type_f = false;
  // Reads the tests in pairs of option and value. One without a value, such as -print, or one the
  // call cannot express, such as -maxdepth, ends the attempt.
  for (; i < w.size(); i += 2) {
    if (i + 1 >= w.size()) return std::nullopt;
    if (w[i] == "-name") {
      if (name) return std::nullopt;
      name = w[i + 1];
    } else if (w[i] == "-type") {
      if (w[i + 1] != "f") return std::nullopt;
      type_f = true;
    } else {
      return std::nullopt;
    }
  }
  std::string pattern;
  if (name) {
    pattern = *name;
  } else if (type_f) {
    // With "-type f" alone there is no name to filter by, so the pattern matches any name.
    pattern = "*";
  } else {
    return std::nullopt;
  }
  if (unsafeText(pattern)) return std::nullopt;
  return std::string(kPrefix) + "Glob({pattern: " + base::Quote(pattern) +
         ", path: " + base::Quote(starts[0]) + "}) finds files without the shell.";
}

// Separates a complete call, a general template for a search too complex to translate, and no hint
// at all for a search that Grep should not be offered for.
enum class grepOutcome { kCall, kGeneric, kNone };

struct grepQuery {
  grepOutcome outcome = grepOutcome::kNone;
  std::string call;
};

// Puts a backslash before each regex character, so "a.b(" becomes "a\.b\(" and still matches
// literally when read as a regex.
std::string escapeLiteral(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Translates the command's words into one Grep call. Exact options are tested before bundled
// letters, and a word with no leading dash becomes an operand. "grep -rin foo src" gives pattern
// foo and path src with case ignored, while "grep foo src" adds "case_sensitive: true".
grepQuery grepQueryFor(std::string_view word, std::string_view rest) {
  const grepQuery generic{grepOutcome::kGeneric, ""};
  const grepQuery none{grepOutcome::kNone, ""};
  auto w = shellWords(rest);
  std::vector<std::string> ops;
  std::string pattern;
  bool from_option = false, ignore_case = false, case_option = false;
  bool fixed = word == "fgrep", count = false, files = false, many_globs = false;
  std::string glob;
  // The call has room for one glob. A second non-empty one sets many_globs, and the call is then
  // built without a glob.
  auto addGlob = [&](const std::string& v) {
    if (v.empty()) return;
    if (glob.empty()) {
      glob = v;
    } else {
      many_globs = true;
    }
  };
  for (size_t i = 0; i < w.size(); ++i) {
    const std::string& x = w[i];
    if (x == "--") {
      ops.insert(ops.end(), w.begin() + static_cast<long>(i) + 1, w.end());
      break;
    }
    if (x == "-e" || x == "--regexp") {
      // A second pattern or a missing value cannot become a single pattern, so the template is
      // offered instead.
      if (from_option || i + 1 >= w.size()) return generic;
      pattern = w[++i];
      from_option = true;
    } else if (x.starts_with("--regexp=")) {
      if (from_option) return generic;
      pattern = x.substr(9);
      from_option = true;
    } else if (x == "-f" || x == "--file" || x.starts_with("--file=") || x == "-v" ||
               x == "--invert-match" || x == "-L" || x == "--files-without-match") {
      // Inverted matches, files without a match and patterns read from a file have no counterpart
      // in the call built below.
      return none;
    } else if (x == "--files-with-matches") {
      files = true;
    } else if (x == "--count") {
      count = true;
    } else if (x == "-i" || x == "--ignore-case") {
      ignore_case = true;
    } else if (x == "-s" || x == "--case-sensitive") {
      case_option = true;
    } else if (x == "-F" || x == "--fixed-strings") {
      fixed = true;
    } else if (x == "--include" || x == "--glob" || x == "-g") {
      if (i + 1 >= w.size()) return generic;
      addGlob(w[++i]);
    } else if (x.starts_with("--include=") || x.starts_with("--glob=")) {
      addGlob(x.substr(x.find('=') + 1));
    } else if (x == "--exclude" || x == "--exclude-dir" || x == "--exclude-from" ||
               x.starts_with("--exclude=") || x.starts_with("--exclude-dir=") ||
               x.starts_with("--exclude-from=")) {
      // The call has no way to exclude files, so a translated search would cover more than the
      // command does.
      return none;
    } else if (kGrepValue.contains(x)) {
      ++i;
    } else if (!x.starts_with('-') || x == "-") {
      ops.push_back(x);
    } else if (x.starts_with("--")) {
      continue;
    } else {
      // Reads a bundle letter by letter: in "-rin" only the i has an effect, and letters without a
      // meaning here are ignored.
      std::string_view letters = std::string_view(x).substr(1);
      if (hasAny(letters, "vL")) return none;
      if (hasAny(letters, "i")) ignore_case = true;
      if (hasAny(letters, "c")) count = true;
      if (hasAny(letters, "l")) files = true;
      if (hasAny(letters, "F")) fixed = true;
    }
  }
  // Without a pattern option the first operand is the pattern; removing it leaves just the paths
  // in ops.
  if (pattern.empty()) {
    if (ops.empty()) return generic;
    pattern = ops.front();
    ops.erase(ops.begin());
  }
  // Grep takes one path, so two or more lead to the template, as does a blank pattern or one with
  // a quote or line break.
  if (base::ascii::TrimSpace(pattern).empty() || unsafeText(pattern) || ops.size() > 1) {
    return generic;
  }
  std::string path;
  if (!ops.empty()) {
    if (ops[0] == "-") return none;
    if (!plainPath(ops[0])) return generic;
    path = ops[0];
  }
  // Grep reads its pattern as a regex, so a fixed string has to be escaped before the call is
  // built.
  if (fixed) pattern = escapeLiteral(pattern);
  bool sensitive;
  if (ignore_case) {
    sensitive = false;
  } else if (case_option) {
    sensitive = true;
  } else if (word == "rg" || word == "ripgrep") {
    sensitive = pattern != base::ascii::Lower(pattern);
  } else {
    sensitive = true;
  }
  std::string call = "Grep({pattern: " + base::Quote(pattern);
  if (!path.empty()) call += ", path: " + base::Quote(path);
  if (!glob.empty() && !many_globs && !unsafeText(glob)) call += ", glob: " + base::Quote(glob);
  if (sensitive) call += ", case_sensitive: true";
  // Only one output mode fits in the call, and a count takes precedence over file names.
  if (count) {
    call += ", output_mode: \"count\"";
  } else if (files) {
    call += ", output_mode: \"files_with_matches\"";
  }
  call += "})";
  return {grepOutcome::kCall, call};
}

// Strips leading query flags, then the quotes, so the command's arguments "-q 'rust async'" give
// rust async. If nothing is left, or another option comes first, a placeholder is returned.
std::string searchQuery(std::string_view rest) {
  std::string_view q = base::utf8::TrimSpace(rest);
  while (true) {
    auto f = fields(q);
    if (f.empty() || (f[0] != "-q" && f[0] != "--query")) break;
    q = base::utf8::TrimSpace(q.substr(f[0].size()));
  }
  if (q.starts_with("--query=")) q = base::utf8::TrimSpace(q.substr(8));
  q = base::utf8::TrimSpace(unquote(q));
  if (q.empty() || q.starts_with('-')) return "<query>";
  return std::string(q);
}

// Picks the hint for one segment by its command word. An empty result means the shell is the right
// tool or the command is not one of those handled here.
std::optional<std::string> segmentHint(const std::vector<shellSegment>& segs, size_t index) {
  shellCommand c = firstShellCommand(segs[index].text);
  if (!c.found) return std::nullopt;
  const std::string& word = c.word;
  const std::string& rest = c.rest;
  // Examines the whole segment text rather than the parsed arguments, so a redirection before the
  // command word is seen as well.
  const bool redirects = shellWritesOutput(segs[index].text);
  const bool special = shellTargetsSpecialFile(rest);
  const bool piped_out = index + 1 < segs.size() && segs[index + 1].piped;

  if (word == "ls") {
    if (redirects || special || lsNeedsMetadata(rest) || onlyHelpOrVersion(rest)) return {};
    return directoryReadHint(rest);
  }
  if (word == "cat") {
    // A cat that feeds another command is part of a pipeline, and replacing it with a Read call
    // would leave the next stage without input.
    if (redirects || special || piped_out || !hasOperandField(rest)) return {};
    return fileReadHint(rest, {}, 1, 0, false);
  }
  if (word == "head" || word == "tail") {
    if (redirects || special || piped_out || !hasOperandField(rest) || follows(rest)) return {};
    // A tail count is not passed on: with offset 1 it would select the first lines of the file
    // instead of the last.
    return fileReadHint(rest, kHeadTailValue, 1, word == "head" ? headLineCount(rest) : 0, true);
  }
  if (word == "sed") {
    if (redirects || special || piped_out) return {};
    return sedReadHint(rest);
  }
  if (word == "git") {
    if (!gitChanges(rest)) return {};
    return std::string(kPrefix) + "Changes({}) lists workspace changes without the shell.";
  }
  if (word == "curl") {
    auto f = unquotedFields(rest);
    // The URL must be the only field, so any curl option, such as a method or an output file,
    // rules out the hint.
    if (f.size() != 1 || !(f[0].starts_with("http://") || f[0].starts_with("https://"))) return {};
    return std::string(kPrefix) + "WebFetch({url: " + base::Quote(f[0]) +
           "}) fetches a plain URL without the shell.";
  }
  if (word == "find") {
    if (redirects || special || onlyHelpOrVersion(rest) || pipelineTransforms(segs, index)) {
      return {};
    }
    for (auto f : unquotedFields(rest)) {
      if (kFindMutating.contains(f)) return {};
    }
    // Prefers the call built from the command's own arguments and falls back to the placeholder
    // form.
    if (auto h = findReadHint(rest)) return h;
    return std::string(kPrefix) +
           "Glob({pattern: \"<pattern>\", path: \"<dir>\"}) finds files without the shell.";
  }
  if (word == "grep" || word == "egrep" || word == "fgrep" || word == "rg" || word == "ripgrep") {
    if (redirects || special || !hasOperandField(rest) || pipelineTransforms(segs, index)) {
      return {};
    }
    grepQuery q = grepQueryFor(word, rest);
    if (q.outcome == grepOutcome::kCall) {
      return std::string(kPrefix) + q.call + " searches files without the shell.";
    }
    if (q.outcome == grepOutcome::kGeneric) {
      return std::string(kPrefix) +
             "Grep({pattern: \"<regex>\", path: \"<dir>\", glob: \"<pattern>\"}) searches files "
             "without the shell.";
    }
    return {};
  }
  if (word == "search" || word == "websearch" || word == "web_search") {
    if (redirects) return {};
    return std::string(kPrefix) + "WebSearch({query: " + base::Quote(searchQuery(rest)) +
           "}) performs a web search without the shell.";
  }
  return {};
}

}  // namespace

// Returns the hint for the first segment that has one. In "cd src && ls" the cd gives none, so the
// ls decides the result.
ruleHit shellEquivalentHint(std::string_view command) {
  auto segs = shellCommandSegmentsFor(command, false);
  for (size_t i = 0; i < segs.size(); ++i) {
    // A segment fed by a pipe works on another command's output, so the grep in "ps | grep foo" is
    // not a file search.
    if (segs[i].piped) continue;
    if (auto h = segmentHint(segs, i)) return {std::move(*h), true};
  }
  return {};
}

}  // namespace oru::tools::bash
