#include <string>
#include <string_view>
#include <unordered_set>

#include "base/ascii.h"
#include "platform/codegraph/internal/extract.h"

namespace oru::platform::codegraph::internal {

namespace {

bool identStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool identChar(char c) { return identStart(c) || (c >= '0' && c <= '9'); }

const std::unordered_set<std::string_view>& keywords() {
  static const std::unordered_set<std::string_view> k = {
      "if", "else", "for", "while", "do", "switch", "case", "default", "break", "continue",
      "return", "goto", "func", "function", "def", "class", "struct", "enum", "interface", "type",
      "var", "let", "const", "static", "public", "private", "protected", "package", "import",
      "from", "as", "in", "is", "not", "and", "or", "nil", "null", "None", "True", "False", "true",
      "false", "this", "self", "super", "new", "delete", "try", "catch", "finally", "throw",
      "throws", "raise", "except", "with", "yield", "async", "await", "lambda", "go", "defer",
      "select", "chan", "map", "range", "fn", "impl", "trait", "pub", "mut", "use", "mod",
      "crate", "where", "loop", "match", "ref", "move", "dyn", "unsafe", "extern", "typeof",
      "instanceof", "void", "int", "long", "short", "char", "float", "double", "bool", "boolean",
      "byte", "string", "auto", "unsigned", "signed", "sizeof", "namespace", "template",
      "typename", "using", "virtual", "override", "final", "abstract", "extends", "implements",
      "export", "require", "module", "begin", "end", "then", "elif", "fi", "done", "esac",
      "local", "unless", "until", "when", "elsif", "include", "define", "ifdef", "ifndef",
      "endif", "pragma", "union", "typedef", "inline", "volatile", "register", "constexpr",
      "nullptr", "noexcept", "explicit", "friend", "operator", "of", "pass", "global",
      "nonlocal", "assert", "del", "undefined", "Self", "err", "error", "any", "uint", "int64",
      "int32", "uint64", "uint32", "float64", "float32", "rune", "usize", "isize", "u8", "u32",
      "u64", "i32", "i64", "f64", "str", "Ok", "Err", "Some", "std",
  };
  return k;
}

enum class Family { kC, kHash };

Family familyOf(std::string_view language) {
  if (language == "python" || language == "ruby" || language == "bash") return Family::kHash;
  return Family::kC;
}

std::string_view lineAt(std::string_view s, size_t i) {
  size_t end = s.find('\n', i);
  return s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
}

// The first quoted text of line ('...', "..." or `...`), or "".
std::string quoted(std::string_view line) {
  size_t open = line.find_first_of("'\"`");
  if (open == std::string_view::npos) return "";
  size_t close = line.find(line[open], open + 1);
  if (close == std::string_view::npos) return "";
  return std::string(line.substr(open + 1, close - open - 1));
}

std::string firstWord(std::string_view s) {
  s = base::ascii::TrimSpace(s);
  size_t n = 0;
  while (n < s.size() && !base::ascii::IsSpace(s[n]) && s[n] != ';' && s[n] != ',' &&
         s[n] != '{' && s[n] != '(') {
    ++n;
  }
  return std::string(s.substr(0, n));
}

}  // namespace

std::vector<Mention> ScanMentions(std::string_view language, std::string_view s) {
  std::vector<Mention> out;
  const Family family = familyOf(language);
  const bool backticks =
      language == "go" || language == "javascript" || language == "typescript" || language == "tsx";
  const bool python = language == "python";
  const bool rust = language == "rust";
  const bool preprocessor = language == "c" || language == "cpp";
  const auto& kw = keywords();
  int64_t line = 1;
  bool line_start = true;
  size_t i = 0;
  const size_t n = s.size();
  auto skipTo = [&](std::string_view close, size_t from) {
    size_t j = from;
    while (j < n) {
      if (s[j] == '\n') ++line;
      if (s.compare(j, close.size(), close) == 0) return j + close.size();
      ++j;
    }
    return n;
  };
  while (i < n) {
    char c = s[i];
    if (c == '\n') {
      ++line;
      ++i;
      line_start = true;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    const bool at_start = line_start;
    line_start = false;
    if (family == Family::kC) {
      if (c == '/' && i + 1 < n && s[i + 1] == '/') {
        while (i < n && s[i] != '\n') ++i;
        continue;
      }
      if (c == '/' && i + 1 < n && s[i + 1] == '*') {
        i = skipTo("*/", i + 2);
        continue;
      }
      if (preprocessor && at_start && c == '#') {
        std::string_view rest = base::ascii::TrimSpace(lineAt(s, i + 1));
        if (rest.starts_with("include")) {
          while (i < n && s[i] != '\n') ++i;
          continue;
        }
        ++i;
        continue;
      }
    } else if (c == '#') {
      while (i < n && s[i] != '\n') ++i;
      continue;
    }
    if (python && (s.compare(i, 3, "\"\"\"") == 0 || s.compare(i, 3, "'''") == 0)) {
      i = skipTo(s.substr(i, 3), i + 3);
      continue;
    }
    if (c == '"' || c == '\'' || (backticks && c == '`')) {
      if (rust && c == '\'') {
        // A lifetime ('a) has no closing quote close by; a character literal has.
        size_t close = s.find('\'', i + 1);
        if (close == std::string_view::npos || close - i > 11 ||
            (close - i > 3 && s[i + 1] != '\\')) {
          ++i;
          continue;
        }
      }
      size_t j = i + 1;
      while (j < n && s[j] != c) {
        if (s[j] == '\\' && c != '`') {
          ++j;
        } else if (s[j] == '\n') {
          ++line;
          if (c != '`' && family == Family::kC && !python) break;  // unterminated: stop here
        }
        ++j;
      }
      i = j < n ? j + 1 : n;
      continue;
    }
    if (c >= '0' && c <= '9') {
      while (i < n && (identChar(s[i]) || s[i] == '.')) ++i;
      continue;
    }
    if (identStart(c)) {
      size_t start = i;
      while (i < n && identChar(s[i])) ++i;
      std::string_view name = s.substr(start, i - start);
      if (kw.contains(name)) continue;
      size_t j = i;
      while (j < n && (s[j] == ' ' || s[j] == '\t')) ++j;
      if (rust && j < n && s[j] == '!') continue;  // a macro
      out.push_back({std::string(name), j < n && s[j] == '(', line});
      continue;
    }
    ++i;
  }
  return out;
}

std::vector<std::string> ScanImports(std::string_view language, std::string_view s) {
  std::vector<std::string> out;
  bool go_block = false;
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t end = s.find('\n', pos);
    if (end == std::string_view::npos) end = s.size();
    std::string_view line = base::ascii::TrimSpace(s.substr(pos, end - pos));
    pos = end + 1;
    std::string found;
    if (language == "go") {
      if (go_block) {
        if (line.starts_with(")")) {
          go_block = false;
        } else {
          found = quoted(line);
        }
      } else if (line.starts_with("import (")) {
        go_block = true;
      } else if (line.starts_with("import ")) {
        found = quoted(line);
      }
    } else if (language == "python") {
      if (line.starts_with("import ")) {
        found = firstWord(line.substr(7));
      } else if (line.starts_with("from ")) {
        found = firstWord(line.substr(5));
      }
    } else if (language == "javascript" || language == "typescript" || language == "tsx") {
      if ((line.starts_with("import ") || line.starts_with("export ")) &&
          (line.find(" from ") != std::string_view::npos || line.starts_with("import '") ||
           line.starts_with("import \""))) {
        size_t from = line.rfind(" from ");
        found = quoted(from == std::string_view::npos ? line : line.substr(from));
      } else if (size_t r = line.find("require("); r != std::string_view::npos) {
        found = quoted(line.substr(r));
      }
    } else if (language == "java") {
      if (line.starts_with("import ")) {
        std::string_view rest = base::ascii::TrimSpace(line.substr(7));
        if (rest.starts_with("static ")) rest = base::ascii::TrimSpace(rest.substr(7));
        found = firstWord(rest);
      }
    } else if (language == "rust") {
      if (line.starts_with("use ") || line.starts_with("pub use ")) {
        std::string_view rest = line.substr(line.find("use ") + 4);
        found = firstWord(rest);
        while (found.ends_with(":")) found.pop_back();
      } else if (line.starts_with("extern crate ")) {
        found = firstWord(line.substr(13));
      }
    } else if (language == "c" || language == "cpp") {
      if (line.starts_with("#")) {
        std::string_view rest = base::ascii::TrimSpace(line.substr(1));
        if (rest.starts_with("include")) {
          rest = base::ascii::TrimSpace(rest.substr(7));
          if (!rest.empty()) {
            char close = rest[0] == '<' ? '>' : rest[0] == '"' ? '"' : 0;
            size_t e = close ? rest.find(close, 1) : std::string_view::npos;
            if (e != std::string_view::npos) found = std::string(rest.substr(1, e - 1));
          }
        }
      }
    } else if (language == "ruby") {
      if (line.starts_with("require ") || line.starts_with("require_relative ")) {
        found = quoted(line);
      }
    } else if (language == "bash") {
      if (line.starts_with("source ")) {
        found = firstWord(line.substr(7));
      } else if (line.starts_with(". ")) {
        found = firstWord(line.substr(2));
      }
    }
    if (!found.empty()) out.push_back(std::move(found));
    if (end == s.size()) break;
  }
  return out;
}

bool IsTestPath(std::string_view path) {
  std::string p = base::ascii::Lower(path);
  std::string_view name = p;
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    name = name.substr(slash + 1);
  }
  std::string_view stem = name.substr(0, name.find('.'));
  if (stem.starts_with("test_") || stem.ends_with("_test") || stem.ends_with("_tests") ||
      stem.ends_with("_spec")) {
    return true;
  }
  // FooTest.java, FooTests.cs: the case tells them from "latest".
  std::string_view original = path.substr(path.rfind('/') + 1);
  original = original.substr(0, original.find('.'));
  if (original.ends_with("Test") || original.ends_with("Tests")) return true;
  if (name.find(".test.") != std::string_view::npos ||
      name.find(".spec.") != std::string_view::npos) {
    return true;
  }
  std::string wrapped = "/" + p;
  for (std::string_view dir : {"/test/", "/tests/", "/__tests__/", "/spec/", "/testdata/"}) {
    if (wrapped.find(dir) != std::string::npos) return true;
  }
  return false;
}

std::vector<syntax::Symbol> InterfaceMethods(std::string_view source, int64_t start_line,
                                             int64_t end_line) {
  std::vector<syntax::Symbol> out;
  int64_t line = 1;
  size_t pos = 0;
  while (pos < source.size() && line <= end_line) {
    size_t end = source.find('\n', pos);
    if (end == std::string_view::npos) end = source.size();
    if (line > start_line && line < end_line) {
      std::string_view text = base::ascii::TrimSpace(source.substr(pos, end - pos));
      size_t n = 0;
      while (n < text.size() && identChar(text[n])) ++n;
      if (n > 0 && identStart(text[0]) && n < text.size() && text[n] == '(') {
        syntax::Symbol m;
        m.kind = "method";
        m.name = std::string(text.substr(0, n));
        m.signature = std::string(text);
        m.start_line = m.end_line = line;
        out.push_back(std::move(m));
      }
    }
    pos = end + 1;
    ++line;
  }
  return out;
}

std::string GoReceiver(std::string_view sig) {
  sig = base::ascii::TrimSpace(sig);
  if (!sig.starts_with("func (") && !sig.starts_with("func(")) return "";
  size_t open = sig.find('(');
  size_t close = sig.find(')', open);
  if (close == std::string_view::npos) return "";
  std::string_view inner = base::ascii::TrimSpace(sig.substr(open + 1, close - open - 1));
  if (size_t blank = inner.rfind(' '); blank != std::string_view::npos) {
    inner = inner.substr(blank + 1);
  }
  while (!inner.empty() && inner.front() == '*') inner.remove_prefix(1);
  if (size_t br = inner.find('['); br != std::string_view::npos) inner = inner.substr(0, br);
  return std::string(inner);
}

}  // namespace oru::platform::codegraph::internal
