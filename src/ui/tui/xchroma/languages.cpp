// The language tables. Most languages share one of a few shapes (C-like, hash-comment
// scripting, data formats), so the tables are built by a few functions with each language's
// words.
#include <re2/re2.h>

#include "ui/tui/xchroma/internal/regex_lexer.h"

namespace oru::ui::tui::xchroma::internal {
namespace {

using T = TokenType;
using WordList = std::vector<std::string_view>;

// What BuildCLike needs to know of one language. An empty word list or a false flag leaves its
// rule out. BuildLexers uses designated initialisers, so its fields must keep the order declared
// here.
struct CLike {
  std::string name;
  std::vector<std::string> aliases, filenames;
  WordList keywords, declarations, types, constants, builtins;
  bool preprocessor = false;   // #include and friends
  bool cpp_raw = false;        // R"delim( ... )delim"
  bool rust_raw = false;       // r#" ... "#
  bool backtick_strings = false;
  bool single_quote_strings = false;  // '...' is a string, not a character
  bool decorators = false;     // @Name
  bool hash_comments = false;  // # comments (and no // ones)
};

// State indexes that rules push. They must match the order in which BuildCLike adds its states
// after root, which is 0, or a push enters the wrong rules.
constexpr int kString = 1;
constexpr int kBlockComment = 2;
constexpr int kBacktick = 3;
constexpr int kSingle = 4;

// Rules are tried in turn, so where two fit the same text the earlier one takes it, and much of
// the order below rests on that. In "if (x)" the keyword rule takes "if" before the call rule is
// reached, while "run (x)" passes the word lists and becomes a function name. All five states are
// added whatever the flags say, so the indexes hold.
std::unique_ptr<RegexLexer> BuildCLike(const CLike& c) {
  LexerDef d{c.name, c.aliases, c.filenames, {"root", "string", "comment", "backtick", "single"}, {}};
  std::vector<Rule> root;
  root.push_back(R(R"(\s+)", T::kWhitespace));
  if (c.preprocessor) {
    // Comes before the general directive rule, which fits the same line and would swallow the file
    // name. For #include <map> the groups give "#include", the blank and "<map>".
    root.push_back(G(R"((?m)^([ \t]*#[ \t]*include)([ \t]*)(<[^>\n]*>|"[^"\n]*"))",
                     {T::kCommentPreproc, T::kText, T::kCommentPreprocFile}));
    // The escaped line break has to be the first alternative. If [^\n] took the backslash, the
    // match would end at the break; this way a #define continued over two lines is one token.
    root.push_back(R(R"((?m)^[ \t]*#[ \t]*[a-z]+(?:\\\n|[^\n])*)", T::kCommentPreproc));
  }
  if (c.hash_comments) {
    root.push_back(R(R"(#[^\n]*)", T::kCommentSingle));
  } else {
    root.push_back(R(R"(//[^\n]*)", T::kCommentSingle));
    root.push_back(R(R"(/\*)", T::kCommentMultiline, kBlockComment));
  }
  // Raw strings go before the quote and name rules, or the R of R"(a)" would be read as a name.
  // The second argument lists the bytes they may start with; Rust's "return" also starts with r,
  // and is left to later rules when the callback returns 0.
  if (c.cpp_raw) root.push_back(C(CppRawString, "uULR"));
  if (c.rust_raw) root.push_back(C(RustRawString, "br"));
  if (c.decorators) root.push_back(R(R"(@[A-Za-z_][\w.]*)", T::kNameDecorator));
  // Comes before the names so that the u8 of u8"x" stays with its quote. The body is lexed in the
  // string state, which has no comment or keyword rules, so "// a" in quotes remains a string.
  root.push_back(R(R"((?:u8|u|U|L|b)?")", T::kLiteralString, kString));
  if (c.backtick_strings) root.push_back(R("`", T::kLiteralStringBacktick, kBacktick));
  if (c.single_quote_strings) {
    root.push_back(R("'", T::kLiteralStringSingle, kSingle));
  } else {
    root.push_back(R(R"((?:u8|u|U|L|b)?'(?:\\.|\\u\{[0-9a-fA-F]+\}|[^\\'\n])')", T::kLiteralStringChar));
  }
  // Hex and binary go before the general rule, which would take 0x1F too, as the digit 0 with the
  // suffix x1F, and give it the plain number kind.
  root.push_back(R(R"(0[xX][0-9a-fA-F_']+[uUlLiz0-9]*)", T::kLiteralNumberHex));
  root.push_back(R(R"(0[bB][01_']+[uUlLiz0-9]*)", T::kLiteralNumberBin));
  // In 1.5e-3f the first alternative takes 1.5, the exponent takes e-3 and the last class takes f.
  // It must precede the punctuation rule, or .5 would lose its point.
  root.push_back(R(R"((?:\d[\d_']*\.\d[\d_']*|\.\d[\d_']*|\d[\d_']*\.?)(?:[eE][+-]?\d+)?[a-zA-Z0-9_]*)",
                   T::kLiteralNumber));
  // A word in two lists gets the kind of the list tried first: "void" is both a keyword and a type
  // in the TypeScript entry and comes out as a type.
  if (!c.constants.empty()) root.push_back(R(Words(c.constants), T::kKeywordConstant));
  if (!c.declarations.empty()) root.push_back(R(Words(c.declarations), T::kKeywordDeclaration));
  if (!c.types.empty()) root.push_back(R(Words(c.types), T::kKeywordType));
  if (!c.keywords.empty()) root.push_back(R(Words(c.keywords), T::kKeyword));
  if (!c.builtins.empty()) root.push_back(R(Words(c.builtins), T::kNameBuiltin));
  root.push_back(G(R"(([A-Za-z_$][\w$]*)(\s*)(\())", {T::kNameFunction, T::kText, T::kPunctuation}));
  root.push_back(R(R"([A-Za-z_$][\w$]*)", T::kName));
  root.push_back(R(R"([-+*/%=<>!&|^~?:]+)", T::kOperator));
  root.push_back(R(R"([()\[\]{};,.])", T::kPunctuation));
  d.states.push_back(std::move(root));
  // The dot does not match a line break in RE2, so the escape names it separately, and a backslash
  // at the end of a line carries the string on. A bare line break pops, which confines an unclosed
  // quote to its line.
  d.states.push_back({R(R"(\\(?:.|\n))", T::kLiteralStringEscape), R(R"(")", T::kLiteralString, kPop),
                      R(R"([^"\\\n]+)", T::kLiteralString), R(R"(\n)", T::kLiteralString, kPop)});
  d.states.push_back({R(R"(\*/)", T::kCommentMultiline, kPop), R(R"([^*]+|\*)", T::kCommentMultiline)});
  // A line break does not end this state. Text runs stop at a dollar sign so that ${...} is tried
  // there, and a dollar that opens nothing falls to the last alternative.
  d.states.push_back({R(R"(\\.)", T::kLiteralStringEscape), R("`", T::kLiteralStringBacktick, kPop),
                      R(R"(\$\{[^}]*\})", T::kLiteralStringInterpol),
                      R(R"([^`\\$]+|\$)", T::kLiteralStringBacktick)});
  d.states.push_back({R(R"(\\.)", T::kLiteralStringEscape), R("'", T::kLiteralStringSingle, kPop),
                      R(R"([^'\\\n]+)", T::kLiteralStringSingle), R(R"(\n)", T::kLiteralStringSingle, kPop)});
  return std::make_unique<RegexLexer>(std::move(d));
}

// The base list for both C and C++. It is filled during static initialisation, so calling
// BuildLexers from a static object's initialiser in another source file could find it still empty.
const WordList kCKeywords = {"auto", "break", "case", "continue", "default", "do", "else", "extern",
                             "for", "goto", "if", "inline", "register", "restrict", "return",
                             "sizeof", "static", "switch", "typedef", "volatile", "while"};

std::unique_ptr<RegexLexer> Python() {
  LexerDef d{"Python", {"python", "py", "python3", "py3"}, {"*.py", "*.pyw", "*.pyi", "SConstruct"},
             {"root", "dq", "sq", "tdq", "tsq"}, {}};
  // Triple quotes come before single ones, which would read """ as an empty string and the start
  // of another. The words def and class are in no list: the group rule colours them along with the
  // name that follows. The numbers given with the quotes are the states added below.
  std::vector<Rule> root = {
      R(R"(\s+)", T::kWhitespace),
      R(R"(#[^\n]*)", T::kCommentSingle),
      R(R"(@[A-Za-z_][\w.]*)", T::kNameDecorator),
      R(R"re((?i:[rbuf]{0,2})""")re", T::kLiteralStringDoc, 3),
      R(R"re((?i:[rbuf]{0,2})''')re", T::kLiteralStringDoc, 4),
      R(R"re((?i:[rbuf]{0,2})")re", T::kLiteralStringDouble, 1),
      R(R"((?i:[rbuf]{0,2})')", T::kLiteralStringSingle, 2),
      R(R"(0[xX][0-9a-fA-F_]+|0[bB][01_]+|0[oO][0-7_]+)", T::kLiteralNumber),
      R(R"((?:\d[\d_]*\.?\d*|\.\d+)(?:[eE][+-]?\d+)?j?)", T::kLiteralNumber),
      R(Words({"True", "False", "None"}), T::kKeywordConstant),
      G(R"((def|class)(\s+)([A-Za-z_]\w*))", {T::kKeyword, T::kText, T::kNameFunction}),
      R(Words({"and", "as", "assert", "async", "await", "break", "continue", "del", "elif", "else",
               "except", "finally", "for", "from", "global", "if", "import", "in", "is", "lambda",
               "nonlocal", "not", "or", "pass", "raise", "return", "try", "while", "with", "yield",
               "match", "case"}),
        T::kKeyword),
      R(Words({"print", "len", "range", "int", "str", "float", "list", "dict", "set", "tuple",
               "bool", "open", "isinstance", "super", "self", "enumerate", "zip", "map", "sorted"}),
        T::kNameBuiltin),
      R(R"([A-Za-z_]\w*)", T::kName),
      R(R"([-+*/%=<>!&|^~@:]+)", T::kOperator),
      R(R"([()\[\]{};,.])", T::kPunctuation),
  };
  d.states.push_back(std::move(root));
  // Makes the state for the inside of a string: escapes, then the closer, which pops, and for
  // one-line strings a pop at a bare line break.
  auto str = [](std::string_view close, T t, bool multiline) {
    std::vector<Rule> s = {R(R"(\\(?:.|\n))", T::kLiteralStringEscape),
                           R(RE2::QuoteMeta(close), t, kPop)};
    if (!multiline) s.push_back(R(R"(\n)", t, kPop));
    // Text runs stop at both kinds of quote, and a quote that does not close is taken alone. In
    // """a "b" c""" the quote before b is not three in a row, so it becomes text and the string
    // goes on.
    s.push_back(R(multiline ? R"([^\\"']+|["'])" : R"([^\\"'\n]+|["'])", t));
    return s;
  };
  // The order gives indexes 1 to 4, which the quote rules in root push.
  d.states.push_back(str("\"", T::kLiteralStringDouble, false));
  d.states.push_back(str("'", T::kLiteralStringSingle, false));
  d.states.push_back(str("\"\"\"", T::kLiteralStringDoc, true));
  d.states.push_back(str("'''", T::kLiteralStringDoc, true));
  return std::make_unique<RegexLexer>(std::move(d));
}

std::unique_ptr<RegexLexer> Shell() {
  LexerDef d{"Bash", {"bash", "sh", "shell", "zsh", "ksh", "console"},
             {"*.sh", "*.bash", "*.zsh", "*.ksh", ".bashrc", "bashrc", ".bash_*", "bash_*", ".zshrc",
              ".profile", "PKGBUILD"},
             {"root", "dq"}, {}};
  // ShellHeredoc goes before the operators, which would take its <<; when it returns 0 they get
  // the < after all. Single quotes hold no escapes and may span lines, so one pattern covers them.
  // The last rule stops at a dollar sign, so lib$A gives the text lib and then the variable $A.
  d.states.push_back({
      R(R"([ \t\r]+|\n)", T::kWhitespace),  // a line break alone, so heredoc bodies start after it
      R(R"((?m)^#![^\n]*)", T::kCommentHashbang),
      R(R"((?:^|[ \t])#[^\n]*)", T::kCommentSingle),
      C(ShellHeredoc, "<"),
      R(R"(")", T::kLiteralStringDouble, 1),
      R(R"('[^']*')", T::kLiteralStringSingle),
      R(R"(\$\{[^}\n]*\}|\$\(\(|\$[A-Za-z_]\w*|\$[0-9@*#?$!-])", T::kNameVariable),
      R(Words({"if", "then", "else", "elif", "fi", "for", "while", "until", "do", "done", "case",
               "esac", "in", "function", "select", "time", "return", "break", "continue"}),
        T::kKeyword),
      R(Words({"echo", "cd", "export", "local", "read", "printf", "set", "unset", "source", "exit",
               "test", "eval", "exec", "shift", "trap", "declare", "readonly", "alias", "true",
               "false"}),
        T::kNameBuiltin),
      G(R"(([A-Za-z_]\w*)(=))", {T::kNameVariable, T::kOperator}),
      R(R"(\d+)", T::kLiteralNumber),
      R(R"(&&|\|\||[|&;<>]+|=)", T::kOperator),
      R(R"([()\[\]{}`])", T::kPunctuation),
      R(R"(\\.)", T::kLiteralStringEscape),
      R(R"([^\s$"'\\|&;<>()\[\]{}`=#]+)", T::kText),
  });
  // Variables keep their colour inside double quotes. Unlike the C-like string state, this one has
  // no pop at a line break, so a string may run over several lines.
  d.states.push_back({R(R"(\\.)", T::kLiteralStringEscape), R(R"(")", T::kLiteralStringDouble, kPop),
                      R(R"(\$\{[^}\n]*\}|\$[A-Za-z_]\w*|\$[0-9@*#?$!-])", T::kNameVariable),
                      R(R"([^"\\$]+|\$)", T::kLiteralStringDouble)});
  return std::make_unique<RegexLexer>(std::move(d));
}

std::unique_ptr<RegexLexer> Json() {
  LexerDef d{"JSON", {"json", "jsonl", "jsonc"}, {"*.json", "*.jsonl", "*.jsonc", "*.geojson"}, {"root"}, {}};
  // The key rule must precede the string rule, as both fit quoted text. In {"a": "b"} the first
  // string has a colon after it and becomes a tag; the second is followed by a brace and falls to
  // the string rule.
  d.states.push_back({
      R(R"(\s+)", T::kWhitespace),
      G(R"(("(?:\\.|[^"\\\n])*")(\s*)(:))", {T::kNameTag, T::kText, T::kPunctuation}),
      R(R"("(?:\\.|[^"\\\n])*")", T::kLiteralStringDouble),
      R(R"(-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?)", T::kLiteralNumber),
      R(Words({"true", "false", "null"}), T::kKeywordConstant),
      R(R"([\[\]{},:])", T::kPunctuation),
  });
  return std::make_unique<RegexLexer>(std::move(d));
}

std::unique_ptr<RegexLexer> Yaml() {
  LexerDef d{"YAML", {"yaml", "yml"}, {"*.yaml", "*.yml"}, {"root"}, {}};
  d.states.push_back({
      R(R"(\s+)", T::kWhitespace),
      R(R"(#[^\n]*)", T::kCommentSingle),
      R(R"(---|\.\.\.)", T::kPunctuation),
      G(R"(([A-Za-z_][\w.\- ]*|"[^"\n]*"|'[^'\n]*')(\s*)(:)(?:\s|$))",
        {T::kNameTag, T::kText, T::kPunctuation}),
      R(R"("(?:\\.|[^"\\\n])*")", T::kLiteralStringDouble),
      R(R"('[^'\n]*')", T::kLiteralStringSingle),
      R(R"(-?\d+(?:\.\d+)?\b)", T::kLiteralNumber),
      R(Words({"true", "false", "null", "yes", "no", "on", "off"}), T::kKeywordConstant),
      R(R"([&*][\w-]+)", T::kNameVariable),
      R(R"([-|>\[\]{},?])", T::kPunctuation),
      R(R"([^\s#\[\]{},]+)", T::kText),
  });
  return std::make_unique<RegexLexer>(std::move(d));
}

std::unique_ptr<RegexLexer> Toml() {
  LexerDef d{"TOML", {"toml"}, {"*.toml", "Cargo.lock", "Pipfile"}, {"root"}, {}};
  // A bracket at the start of a line opens a table header; one further along is left to
  // punctuation. Triple quotes go before plain ones, which would see an empty string in """. Dates
  // go before numbers, or 2024-01-02 would split into 2024, -01 and -02.
  d.states.push_back({
      R(R"(\s+)", T::kWhitespace),
      R(R"(#[^\n]*)", T::kCommentSingle),
      R(R"((?m)^\[\[?[^\]\n]*\]\]?)", T::kKeyword),
      G(R"(([A-Za-z0-9_.\-"]+)(\s*)(=))", {T::kNameAttribute, T::kText, T::kOperator}),
      R(R"re("""(?s:.*?)"""|'''(?s:.*?)''')re", T::kLiteralString),
      R(R"("(?:\\.|[^"\\\n])*"|'[^'\n]*')", T::kLiteralString),
      R(R"(\d{4}-\d{2}-\d{2}(?:[T ][\d:.]+(?:Z|[+-]\d{2}:\d{2})?)?)", T::kLiteralDate),
      R(R"([+-]?\d[\d_]*(?:\.\d+)?(?:[eE][+-]?\d+)?)", T::kLiteralNumber),
      R(Words({"true", "false"}), T::kKeywordConstant),
      R(R"([\[\]{},.])", T::kPunctuation),
      R(R"([^\s#\[\]{},="]+)", T::kText),
  });
  return std::make_unique<RegexLexer>(std::move(d));
}

std::unique_ptr<RegexLexer> Diff() {
  LexerDef d{"Diff", {"diff", "patch", "udiff"}, {"*.diff", "*.patch"}, {"root"}, {}};
  // Each rule runs to the end of the line and takes the break too, so the next attempt starts
  // where the ^ anchors can hold. The --- and +++ headings go before the single signs, which would
  // fit them as well.
  d.states.push_back({
      R(R"((?m)^(?:---|\+\+\+)[^\n]*\n?)", T::kGenericHeading),
      R(R"((?m)^@@[^\n]*\n?)", T::kGenericSubheading),
      R(R"((?m)^\+[^\n]*\n?)", T::kGenericInserted),
      R(R"((?m)^-[^\n]*\n?)", T::kGenericDeleted),
      R(R"((?m)^(?:diff|index|new file|deleted file|similarity|rename)[^\n]*\n?)", T::kGenericHeading),
      R(R"([^\n]*\n?)", T::kText),
  });
  return std::make_unique<RegexLexer>(std::move(d));
}

std::unique_ptr<RegexLexer> Sql() {
  LexerDef d{"SQL", {"sql", "sqlite", "postgresql", "mysql"}, {"*.sql"}, {"root", "comment"}, {}};
  // The word rules carry (?i), so SELECT and select match alike; the form that Words builds has no
  // such flag. A doubled quote does not end a literal: 'it''s' is one token, its '' taken by the
  // first alternative.
  d.states.push_back({
      R(R"(\s+)", T::kWhitespace),
      R(R"(--[^\n]*)", T::kCommentSingle),
      R(R"(/\*)", T::kCommentMultiline, 1),
      R(R"('(?:''|[^'])*')", T::kLiteralStringSingle),
      R(R"("(?:""|[^"])*")", T::kName),
      R(R"(\d+(?:\.\d+)?)", T::kLiteralNumber),
      R(R"((?i)\b(?:select|from|where|insert|into|values|update|set|delete|create|table|index|drop|alter|add|join|left|right|inner|outer|on|as|and|or|not|null|is|in|like|group|by|order|having|limit|offset|union|all|distinct|primary|key|foreign|references|default|begin|commit|rollback|transaction|with|case|when|then|else|end|exists|if|returning|conflict|do|nothing|unique|check|constraint|view|trigger|cascade)\b)",
        T::kKeyword),
      R(R"((?i)\b(?:integer|int|text|varchar|char|real|blob|boolean|bool|date|timestamp|numeric|bigint|serial|float|double)\b)",
        T::kKeywordType),
      R(R"([A-Za-z_][\w$]*)", T::kName),
      R(R"([-+*/%=<>!|]+)", T::kOperator),
      R(R"([()\[\];,.])", T::kPunctuation),
  });
  d.states.push_back({R(R"(\*/)", T::kCommentMultiline, kPop), R(R"([^*]+|\*)", T::kCommentMultiline)});
  return std::make_unique<RegexLexer>(std::move(d));
}

std::unique_ptr<RegexLexer> Markup() {
  LexerDef d{"HTML", {"html", "xml", "xhtml", "svg", "htm"},
             {"*.html", "*.htm", "*.xhtml", "*.xml", "*.svg", "*.xsd", "*.plist"}, {"root", "tag", "comment"}, {}};
  // The comment and CDATA rules come before the general <! rule, which would end <!-- a > b --> at
  // its first >. Closing tags enter the tag state just as opening ones do, so their > is read
  // there and pops back to the text.
  d.states.push_back({
      R(R"(<!--)", T::kComment, 2),
      R(R"(<!\[CDATA\[(?s:.*?)\]\]>)", T::kCommentPreproc),
      R(R"(<![^>]*>|<\?[^>]*\?>)", T::kCommentPreproc),
      G(R"((</?)([\w:.-]+))", {T::kPunctuation, T::kNameTag}, 1),
      R(R"(&[#\w]+;)", T::kNameEntity),
      R(R"([^<&]+)", T::kText),
  });
  // Quoted values are taken whole, so the > in title="a > b" does not end the tag. The last rule
  // cannot take a >, which leaves it for the closer.
  d.states.push_back({
      R(R"(\s+)", T::kWhitespace),
      R(R"(/?>)", T::kPunctuation, kPop),
      R(R"([\w:.-]+)", T::kNameAttribute),
      R(R"(=)", T::kOperator),
      R(R"("[^"]*"|'[^']*')", T::kLiteralString),
      R(R"([^\s/>]+)", T::kText),
  });
  d.states.push_back({R(R"(-->)", T::kComment, kPop), R(R"([^-]+|-)", T::kComment)});
  return std::make_unique<RegexLexer>(std::move(d));
}

std::unique_ptr<RegexLexer> Css() {
  LexerDef d{"CSS", {"css", "scss", "less"}, {"*.css", "*.scss", "*.less"}, {"root", "comment"}, {}};
  // Colours go before the . and # names: #fff is a number, while #main, whose m is no hex digit,
  // becomes a class. Numbers go before plain names, whose rule also takes digits and dashes and
  // would claim -12px whole.
  d.states.push_back({
      R(R"(\s+)", T::kWhitespace),
      R(R"(/\*)", T::kCommentMultiline, 1),
      R(R"(@[\w-]+)", T::kKeyword),
      G(R"(([\w-]+)(\s*)(:)(\s*))", {T::kNameProperty, T::kText, T::kPunctuation, T::kText}),
      R(R"(#[0-9a-fA-F]{3,8}\b)", T::kLiteralNumberHex),
      R(R"(-?\d+(?:\.\d+)?(?:%|[a-z]+)?)", T::kLiteralNumber),
      R(R"("[^"\n]*"|'[^'\n]*')", T::kLiteralString),
      R(R"([.#][\w-]+)", T::kNameClass),
      R(R"([\w-]+)", T::kName),
      R(R"([{}();,:>+~*\[\]=])", T::kPunctuation),
  });
  d.states.push_back({R(R"(\*/)", T::kCommentMultiline, kPop), R(R"([^*]+|\*)", T::kCommentMultiline)});
  return std::make_unique<RegexLexer>(std::move(d));
}

std::unique_ptr<RegexLexer> Makefile() {
  LexerDef d{"Makefile", {"make", "makefile", "mf"}, {"Makefile", "makefile", "GNUmakefile", "*.mk", "*.mak"},
             {"root"}, {}};
  // The two bracketed variable forms precede \$., which would take just the $( of $(CC) and is
  // there for short names such as $@. CFLAGS += -O2 has no colon, so the target rule fails and the
  // assignment rule splits it into name, blank and operator.
  d.states.push_back({
      R(R"(\s+)", T::kWhitespace),
      R(R"(#[^\n]*)", T::kCommentSingle),
      R(R"(\$\([^)\n]*\)|\$\{[^}\n]*\}|\$.)", T::kNameVariable),
      G(R"((?m)^([\w.%/-]+)(\s*)(:{1,2}))", {T::kNameFunction, T::kText, T::kOperator}),
      G(R"(([\w.]+)(\s*)([:+?]?=))", {T::kNameVariable, T::kText, T::kOperator}),
      R(Words({"ifeq", "ifneq", "ifdef", "ifndef", "else", "endif", "include", "define", "endef",
               "export", "override"}),
        T::kKeyword),
      R(R"("[^"\n]*"|'[^'\n]*')", T::kLiteralString),
      R(R"([^\s$#"']+)", T::kText),
  });
  return std::make_unique<RegexLexer>(std::move(d));
}

std::unique_ptr<RegexLexer> Dockerfile() {
  LexerDef d{"Docker", {"docker", "dockerfile", "containerfile"}, {"Dockerfile", "Dockerfile.*", "*.dockerfile", "Containerfile"},
             {"root"}, {}};
  // An instruction counts just at the start of a line, in upper or lower case, so the copy in "RUN
  // copy a b" is plain text.
  d.states.push_back({
      R(R"(\s+)", T::kWhitespace),
      R(R"(#[^\n]*)", T::kCommentSingle),
      R(R"((?mi)^(?:FROM|RUN|CMD|LABEL|EXPOSE|ENV|ADD|COPY|ENTRYPOINT|VOLUME|USER|WORKDIR|ARG|ONBUILD|STOPSIGNAL|HEALTHCHECK|SHELL|MAINTAINER)\b)",
        T::kKeyword),
      R(R"((?i)\bAS\b)", T::kKeyword),
      R(R"(\$\{[^}\n]*\}|\$\w+)", T::kNameVariable),
      R(R"("(?:\\.|[^"\\\n])*"|'[^'\n]*')", T::kLiteralString),
      R(R"([^\s$#"']+)", T::kText),
  });
  return std::make_unique<RegexLexer>(std::move(d));
}

}  // namespace

std::vector<std::unique_ptr<RegexLexer>> BuildLexers() {
  std::vector<std::unique_ptr<RegexLexer>> out;
  // A copy, so the words added for C++ do not reach the C lexer.
  WordList cpp_kw = kCKeywords;
  for (auto w : {"alignas", "alignof", "and", "asm", "catch", "class", "co_await", "co_return",
                 "co_yield", "concept", "consteval", "constexpr", "constinit", "const_cast",
                 "decltype", "delete", "dynamic_cast", "enum", "explicit", "export", "final",
                 "friend", "mutable", "namespace", "new", "noexcept", "not", "operator", "or",
                 "override", "private", "protected", "public", "reinterpret_cast", "requires",
                 "static_assert", "static_cast", "struct", "template", "this", "throw", "try",
                 "typeid", "typename", "union", "using", "virtual"}) {
    cpp_kw.push_back(w);
  }
  // const, signed and unsigned are here and not among the keywords, so both languages colour them
  // as types.
  WordList c_types = {"int", "char", "short", "long", "float", "double", "void", "unsigned",
                      "signed", "const", "bool", "size_t", "ssize_t", "int8_t", "int16_t",
                      "int32_t", "int64_t", "uint8_t", "uint16_t", "uint32_t", "uint64_t",
                      "wchar_t", "char8_t", "char16_t", "char32_t"};
  out.push_back(BuildCLike({.name = "C++",
                            .aliases = {"cpp", "c++", "cxx", "cc", "hpp"},
                            .filenames = {"*.cpp", "*.cc", "*.cxx", "*.hpp", "*.hh", "*.hxx", "*.h++",
                                          "*.c++", "*.ipp", "*.tpp", "*.inl"},
                            .keywords = cpp_kw,
                            .types = c_types,
                            .constants = {"true", "false", "nullptr", "NULL"},
                            .preprocessor = true,
                            .cpp_raw = true}));
  // The pattern *.h is listed here and not under C++, so a .h header is matched as C.
  out.push_back(BuildCLike({.name = "C",
                            .aliases = {"c"},
                            .filenames = {"*.c", "*.h"},
                            .keywords = kCKeywords,
                            .declarations = {"struct", "union", "enum"},
                            .types = c_types,
                            .constants = {"true", "false", "NULL"},
                            .preprocessor = true}));
  out.push_back(BuildCLike(
      {.name = "Go",
       .aliases = {"go", "golang"},
       .filenames = {"*.go"},
       .keywords = {"break", "case", "chan", "const", "continue", "default", "defer", "else",
                    "fallthrough", "for", "func", "go", "goto", "if", "import", "interface", "map",
                    "package", "range", "return", "select", "struct", "switch", "type", "var"},
       .types = {"bool", "byte", "complex64", "complex128", "error", "float32", "float64", "int",
                 "int8", "int16", "int32", "int64", "rune", "string", "uint", "uint8", "uint16",
                 "uint32", "uint64", "uintptr", "any"},
       .constants = {"true", "false", "nil", "iota"},
       .builtins = {"append", "cap", "close", "copy", "delete", "len", "make", "new", "panic",
                    "print", "println", "recover"},
       .backtick_strings = true}));
  // Constants are tried before the call rule, so Some(x) and Ok(x) are coloured as constants and
  // not as function calls.
  out.push_back(BuildCLike(
      {.name = "Rust",
       .aliases = {"rust", "rs"},
       .filenames = {"*.rs"},
       .keywords = {"as", "async", "await", "break", "const", "continue", "crate", "dyn", "else",
                    "enum", "extern", "fn", "for", "if", "impl", "in", "let", "loop", "match",
                    "mod", "move", "mut", "pub", "ref", "return", "self", "Self", "static",
                    "struct", "super", "trait", "type", "unsafe", "use", "where", "while"},
       .types = {"i8", "i16", "i32", "i64", "i128", "isize", "u8", "u16", "u32", "u64", "u128",
                 "usize", "f32", "f64", "bool", "char", "str", "String", "Vec", "Option",
                 "Result", "Box"},
       .constants = {"true", "false", "None", "Some", "Ok", "Err"},
       .rust_raw = true}));
  out.push_back(BuildCLike(
      {.name = "Java",
       .aliases = {"java"},
       .filenames = {"*.java"},
       .keywords = {"abstract", "assert", "break", "case", "catch", "class", "continue", "default",
                    "do", "else", "enum", "extends", "final", "finally", "for", "if", "implements",
                    "import", "instanceof", "interface", "native", "new", "package", "private",
                    "protected", "public", "return", "static", "super", "switch", "synchronized",
                    "this", "throw", "throws", "try", "volatile", "while", "var", "record"},
       .types = {"boolean", "byte", "char", "double", "float", "int", "long", "short", "void",
                 "String"},
       .constants = {"true", "false", "null"},
       .decorators = true}));
  WordList js_kw = {"async", "await", "break", "case", "catch", "class", "const", "continue",
                    "debugger", "default", "delete", "do", "else", "export", "extends", "finally",
                    "for", "from", "function", "if", "import", "in", "instanceof", "let", "new",
                    "of", "return", "static", "super", "switch", "this", "throw", "try",
                    "typeof", "var", "void", "while", "with", "yield"};
  // With single_quote_strings the one-character literal rule is left out, and 'abc' opens a state
  // of its own.
  out.push_back(BuildCLike({.name = "JavaScript",
                            .aliases = {"javascript", "js", "jsx", "mjs", "node"},
                            .filenames = {"*.js", "*.mjs", "*.cjs", "*.jsx"},
                            .keywords = js_kw,
                            .constants = {"true", "false", "null", "undefined", "NaN", "Infinity"},
                            .builtins = {"console", "window", "document", "Promise", "JSON", "Math",
                                         "Object", "Array", "require", "module"},
                            .backtick_strings = true,
                            .single_quote_strings = true}));
  // Starts from the JavaScript words, so a word added there reaches both languages.
  WordList ts_kw = js_kw;
  for (auto w : {"interface", "type", "enum", "implements", "namespace", "declare", "abstract",
                 "readonly", "private", "protected", "public", "keyof", "as", "satisfies"}) {
    ts_kw.push_back(w);
  }
  out.push_back(BuildCLike({.name = "TypeScript",
                            .aliases = {"typescript", "ts", "tsx"},
                            .filenames = {"*.ts", "*.tsx", "*.mts", "*.cts"},
                            .keywords = ts_kw,
                            .types = {"string", "number", "boolean", "any", "unknown", "never",
                                      "void", "object", "bigint", "symbol"},
                            .constants = {"true", "false", "null", "undefined"},
                            .backtick_strings = true,
                            .single_quote_strings = true,
                            .decorators = true}));
  out.push_back(BuildCLike(
      {.name = "C#",
       .aliases = {"csharp", "cs", "c#"},
       .filenames = {"*.cs"},
       .keywords = {"abstract", "as", "async", "await", "base", "break", "case", "catch", "class",
                    "const", "continue", "default", "delegate", "do", "else", "enum", "event",
                    "explicit", "extern", "finally", "fixed", "for", "foreach", "if", "implicit",
                    "in", "interface", "internal", "is", "lock", "namespace", "new", "operator",
                    "out", "override", "params", "private", "protected", "public", "readonly",
                    "record", "ref", "return", "sealed", "static", "struct", "switch", "this",
                    "throw", "try", "typeof", "using", "var", "virtual", "while", "yield"},
       .types = {"bool", "byte", "char", "decimal", "double", "float", "int", "long", "object",
                 "sbyte", "short", "string", "uint", "ulong", "ushort", "void"},
       .constants = {"true", "false", "null"}}));
  out.push_back(BuildCLike(
      {.name = "Kotlin",
       .aliases = {"kotlin", "kt", "kts"},
       .filenames = {"*.kt", "*.kts"},
       .keywords = {"as", "break", "class", "continue", "do", "else", "for", "fun", "if", "in",
                    "interface", "is", "object", "package", "return", "super", "this", "throw",
                    "try", "typealias", "val", "var", "when", "while", "import", "private",
                    "public", "internal", "override", "data", "sealed", "companion", "suspend"},
       .types = {"Int", "Long", "String", "Boolean", "Double", "Float", "Unit", "Any", "List",
                 "Map"},
       .constants = {"true", "false", "null"},
       .decorators = true}));
  out.push_back(Python());
  out.push_back(BuildCLike(
      {.name = "Ruby",
       .aliases = {"ruby", "rb"},
       .filenames = {"*.rb", "Rakefile", "Gemfile", "*.gemspec"},
       .keywords = {"alias", "and", "begin", "break", "case", "class", "def", "defined?", "do",
                    "else", "elsif", "end", "ensure", "for", "if", "in", "module", "next", "not",
                    "or", "redo", "rescue", "retry", "return", "self", "super", "then", "undef",
                    "unless", "until", "when", "while", "yield", "require", "attr_accessor"},
       .constants = {"true", "false", "nil"},
       .single_quote_strings = true,
       .hash_comments = true}));
  out.push_back(Shell());
  out.push_back(Json());
  out.push_back(Yaml());
  out.push_back(Toml());
  out.push_back(Sql());
  out.push_back(Diff());
  out.push_back(Markup());
  out.push_back(Css());
  out.push_back(Makefile());
  out.push_back(Dockerfile());
  return out;
}

}  // namespace oru::ui::tui::xchroma::internal
