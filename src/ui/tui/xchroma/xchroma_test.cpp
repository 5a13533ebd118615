/*
 * Exercises the lexers, themes and formatter together, mostly through tables of short inputs. The
 * lexer tests rest on one rule: the token texts joined in order give back the input, whatever the
 * language or however broken the text. Beyond that they compare the fast matching paths with the
 * plain rule-by-rule path and check the kinds of chosen snippets. The theme tests follow entries
 * from notation through inheritance to derived backgrounds, and the formatter tests compare exact
 * escape sequences and the handling of a failed write.
 */
#include <gtest/gtest.h>

#include <thread>

#include "ui/tui/xchroma/format.h"
#include "ui/tui/xchroma/internal/regex_lexer.h"
#include "ui/tui/xchroma/lexer.h"
#include "ui/tui/xchroma/theme.h"

namespace oru::ui::tui::xchroma {
namespace {

using T = TokenType;

// Puts the token texts back together; a result that differs from the input means that bytes were
// lost, repeated or reordered.
std::string Join(const std::vector<Token>& toks) {
  std::string s;
  for (const auto& t : toks) s += t.text;
  return s;
}

// The kind of the first token whose text holds needle.
std::optional<T> KindOf(const std::vector<Token>& toks, std::string_view needle) {
  // The needle has to lie within one token: if a lexer splits it, the result is nullopt. Where it
  // occurs more than once, the first token decides, so cases need a needle whose first occurrence
  // is the one meant.
  for (const auto& t : toks) {
    if (t.text.find(needle) != std::string::npos) return t.type;
  }
  return std::nullopt;
}

TEST(Lexers, EveryPatternCompilesAndTokensRebuildTheText) {
  // Mixes snippets of several languages, an unclosed fence and a multi-byte character. Each lexer
  // gets all of it, so most of the text is foreign to any one of them and still has to come
  // through whole.
  const std::string sample =
      "#include <x.h>\nint main() { // c\n  return 0x1F + 'a' + \"s\\n\"; /* m\n */ }\n"
      "\tdef f(x): '''doc''' $HOME ${A} <div a=\"1\">&amp;</div> ```\xe2\x82\xac\n";
  for (const auto& l : internal::BuildLexers()) {
    for (const auto& state : l->Def().states) {
      for (const auto& rule : state) {
        // A rule may have no pattern, so re is checked before use. The message carries the lexer
        // and the pattern, since a bare failure would not tell which of the many rules is broken.
        if (rule.re) { EXPECT_TRUE(rule.re->ok()) << l->Name() << ": " << rule.re->pattern(); }
      }
    }
    auto toks = l->Tokenise(sample);
    EXPECT_EQ(Join(toks), sample) << l->Name();
    // Neighbouring tokens of the same kind must have been merged into one. The loop starts at 1
    // because each token is compared with the one before it.
    for (size_t i = 1; i < toks.size(); ++i) {
      EXPECT_NE(toks[i].type, toks[i - 1].type) << l->Name() << " left tokens unmerged";
    }
  }
}

TEST(Lexers, TableOfCases) {
  struct Case {
    std::string path, code, needle;
    T kind;
  };
  // Several cases check where a construct ends and not just its kind. In the first raw string the
  // inner )" must not close it, because the delimiter is x; in the second, int after the closing
  // )x" must be a keyword type again.
  const std::vector<Case> cases = {
      {"a.cpp", "int x = 42;", "int", T::kKeywordType},
      {"a.cpp", "int x = 42;", "42", T::kLiteralNumber},
      {"a.cpp", "return foo(1);", "foo", T::kNameFunction},
      {"a.cpp", "#include <vector>\n", "<vector>", T::kCommentPreprocFile},
      {"a.cpp", "auto s = R\"x(a \" )\" b)x\"; int y;", "a \" )\" b", T::kLiteralString},
      {"a.cpp", "auto s = R\"x(a)x\"; int y;", "int", T::kKeywordType},
      {"a.c", "/* one\ntwo */ x", "two", T::kCommentMultiline},
      {"main.go", "func main() { s := `raw\nline` }", "line", T::kLiteralStringBacktick},
      {"main.go", "x := nil", "nil", T::kKeywordConstant},
      {"lib.rs", "let s = r#\"a \"quoted\" b\"#; let t = 1;", "quoted", T::kLiteralString},
      {"lib.rs", "let s = r#\"a\"#; let t = 1;", "1", T::kLiteralNumber},
      {"app.py", "def run(x):\n    return None", "run", T::kNameFunction},
      {"app.py", "x = '''a\nb'''", "b'''", T::kLiteralStringDoc},
      {"app.py", "@cache\ndef f(): pass", "@cache", T::kNameDecorator},
      {"x.ts", "const s = `a ${b} c`;", "${b}", T::kLiteralStringInterpol},
      {"x.js", "let a = 'q'; // hi", "// hi", T::kCommentSingle},
      {"run.sh", "echo \"$HOME\"", "$HOME", T::kNameVariable},
      {"run.sh", "if true; then :; fi", "then", T::kKeyword},
      {"d.json", "{\"k\": [1, true]}", "\"k\"", T::kNameTag},
      {"c.yaml", "key: value # note", "# note", T::kCommentSingle},
      {"Cargo.toml", "[package]\nname = \"x\"", "[package]", T::kKeyword},
      {"q.sql", "SELECT id FROM t", "SELECT", T::kKeyword},
      {"p.diff", "--- a\n+++ b\n@@ -1 +1 @@\n-old\n+new\n", "+new", T::kGenericInserted},
      {"p.diff", "--- a\n+++ b\n@@ -1 +1 @@\n-old\n+new\n", "-old", T::kGenericDeleted},
      {"i.html", "<p class=\"x\">hi</p>", "class", T::kNameAttribute},
      {"s.css", "a { color: #fff; }", "#fff", T::kLiteralNumberHex},
      {"Makefile", "all: build\n\t$(CC) x", "$(CC)", T::kNameVariable},
      {"Dockerfile", "FROM debian\nRUN true", "FROM", T::kKeyword},
  };
  for (const auto& c : cases) {
    auto toks = MatchLexer(c.path)->Tokenise(c.code);
    EXPECT_EQ(Join(toks), c.code);
    auto kind = KindOf(toks, c.needle);
    // Stops the test here when the needle is in no single token, as the next line dereferences
    // kind.
    ASSERT_TRUE(kind) << c.path << " " << c.needle;
    // Compares names instead of enum values so that a failure prints readable kinds.
    EXPECT_EQ(TypeName(*kind), TypeName(c.kind)) << c.path << ": " << c.code << " / " << c.needle;
  }
}

// The hand-written matchers and the first-byte filter must give what trying every rule
// through RE2 gives, whatever comes before a position (word boundaries, line starts) and on
// non-ASCII and invalid bytes.
TEST(Lexers, FastPathsAgreeWithTryingEveryRule) {
  const std::string corpus =
      "#include <vector>\n  #define X(a) \\\n  (a)\nint main(int argc, char** argv) {\n"
      "  auto s = R\"x(raw \" )\" y)x\"; u8\"\xc3\xa9\\t\" 'c' L'\\n' 0x1Fu 0b101 1'000.5e-3f .5\n"
      "  for (size_t i = 0; i < n; ++i) { total += values[i] * 2; }  // step \xe2\x82\xac\n"
      "  /* multi\n  line * / */ return nullptr;\xff\xfe int\xe2\x84\xaa typedef_x x_typedef\n}\n"
      "func f() error { s := `raw ${x}\nline`; return nil }\nlet r = r#\"q \"x\" \"#; b'a' br\"z\"\n"
      "def run(x):\n    '''doc\n    ''' @dec f'{x}' r\"\\d\" True\nclass A: pass\n"
      "cat <<-EOF > out\n\tbody $x ${y}\n\tEOF\necho \"$HOME\" 'q' $(( 1 + 2 )) && ls | grep -v x # c\n"
      "{\"k\": [1, -2.5e3, true, null, 1true], \"s\": \"a\\\"b\"}\nx=1fi\nkey: value # note\n- item\n"
      "[table]\nname = \"x\"\ndate = 2024-01-02T03:04:05Z\nSELECT id, \"q\" FROM t WHERE x = 'a''b';\n"
      "--- a\n+++ b\n@@ -1 +1 @@\n-old\n+new\n<p class=\"x\">hi &amp; <!-- c --></p>\n"
      "a { color: #fff; margin: -1.5em; }\nall: build\n\t$(CC) -o $@\nFROM debian AS base\n"
      "RUN true\n\t\xe7\x95\x8c\r\n";
  // Besides the beginning, lexing starts after each newline and at every offset divisible by 11
  // (11, 22, 33 and so on). The latter fall wherever they may, inside words, strings or multi-byte
  // characters.
  std::vector<size_t> starts = {0};
  for (size_t i = 1; i < corpus.size(); ++i) {
    if (corpus[i - 1] == '\n' || i % 11 == 0) starts.push_back(i);
  }
  for (const auto& l : internal::BuildLexers()) {
    for (size_t at : starts) {
      std::string_view text = std::string_view(corpus).substr(at);
      // ASSERT ends the test at the first difference, since one wrong rule would otherwise report
      // again for many start positions.
      ASSERT_EQ(l->Tokenise(text), l->TokeniseByRules(text)) << l->Name() << " from byte " << at;
    }
  }
}

// Matching by hand takes the longest run for each part and never gives anything back, so it may
// stand in for RE2 only where that cannot change the result. For [a-z]+[a-z] on "abc", the run
// would take all three letters and leave none for the last class, while the regular expression
// gives the c back and matches.
TEST(Lexers, OnlyPatternsGreedyMatchingGetsRightAreMatchedByHand) {
  struct Case {
    std::string pattern;
    bool by_hand;
  };
  const std::vector<Case> cases = {
      {R"(\s+)", true},
      {R"([A-Za-z_$][\w$]*)", true},
      {R"([^"\\\n]+)", true},
      {R"(\*/)", true},
      {R"(([A-Za-z_$][\w$]*)(\s*)(\())", true},
      {R"(([a-z]+)(\s*)([a-z]))", false},
      {R"((?U)[a-z]+)", false},  // greed turned around
      {R"([a-z]+[a-z])", false},  // the last letter is given back
      {R"(\d+\.?\d*)", false},
      {R"([a-z]*)", false},       // may match nothing
      {R"((?i)[a-z]+)", false},   // folding reaches non-ASCII letters
      {R"(a|b)", false},
      {R"(x?)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::ClassSequence(c.pattern).has_value(), c.by_hand) << c.pattern;
  }
  // A list of plain words can be read back from the pattern built from it; "defined?" is not a
  // plain word, so its list is refused.
  EXPECT_TRUE(internal::WordsOf(internal::Words({"for", "int"})));
  EXPECT_FALSE(internal::WordsOf(internal::Words({"for", "defined?"})));
  // First bytes look through optional prefixes and groups; an unread construct means any byte.
  auto first = internal::FirstBytes(R"re((?:u8|u|U|L|b)?")re");
  // The five are u, U, L, b and the quote itself: u8 and u begin with the same byte, and the whole
  // prefix may be absent.
  EXPECT_EQ(first.count(), 5u);
  EXPECT_TRUE(first.test('"') && first.test('L') && !first.test('x'));
  EXPECT_EQ(internal::FirstBytes(R"(\pL+)").count(), 256u);
  // The line anchor consumes nothing, so # is the only possible first byte.
  EXPECT_EQ(internal::FirstBytes(R"((?m)^#)").count(), 1u);
}

TEST(Lexers, HeredocBodiesFollowTheLineThatAnnouncesThem) {
  // The rest of the announcing line comes before the body, so "after" must be ordinary text. The
  // second heredoc uses the <<- form, whose end marker may be indented with tabs, and pwd shows
  // that normal lexing resumes after it.
  const std::string code =
      "cat <<EOF | grep x; echo after\nbody $notvar\nEOF\ncat <<-'END'\n\tinner\n\tEND\npwd\n";
  auto toks = MatchLexer("x.sh")->Tokenise(code);
  EXPECT_EQ(Join(toks), code);
  EXPECT_EQ(KindOf(toks, "body"), T::kLiteralStringHeredoc);
  EXPECT_EQ(KindOf(toks, "inner"), T::kLiteralStringHeredoc);
  EXPECT_EQ(KindOf(toks, "after"), T::kText);
  EXPECT_EQ(KindOf(toks, "pwd"), T::kText);
  // An unterminated heredoc runs to the end without losing text.
  const std::string open = "cat <<EOF\nnever closed\n";
  EXPECT_EQ(Join(MatchLexer("x.sh")->Tokenise(open)), open);
}

// An unknown file name falls back to the plain text lexer, whereas an unknown alias gives null.
// Only the last path component counts, so the .py in "dir.py/README" has no effect, and asking
// twice for one path gives the same object.
TEST(Lexers, MatchingByFileNameAndAlias) {
  EXPECT_EQ(MatchLexer("notes.unknownext"), &PlainText());
  EXPECT_EQ(MatchLexer("/src/a/b.cpp")->Name(), "C++");
  EXPECT_EQ(MatchLexer("/src/a/b.cpp"), MatchLexer("/src/a/b.cpp"));
  EXPECT_EQ(MatchLexer("dir.py/README"), &PlainText());
  EXPECT_EQ(LexerByName("py")->Name(), "Python");
  EXPECT_EQ(LexerByName("Go")->Name(), "Go");
  EXPECT_EQ(LexerByName("nope"), nullptr);
}

TEST(Themes, EntriesRoundTripAndInherit) {
  // The output has a fixed item order and lower-case hex digits, so the text may change on the way
  // while its meaning does not.
  EXPECT_EQ(FormatStyleEntry(ParseStyleEntry("bold #CC6666 bg:#3c2828 noitalic")),
            "#cc6666 bg:#3c2828 bold noitalic");
  EXPECT_EQ(FormatStyleEntry(ParseStyleEntry("nobold")), "nobold");
  // z is no hex digit, so the colour stays unset and the entry comes out empty.
  EXPECT_EQ(FormatStyleEntry(ParseStyleEntry("#zzz")), "");
  auto th = Theme::Build("t", nullptr,
                         {{T::kBackground, "bg:#101010"},
                          {T::kLiteralString, "#00ff00 bold"},
                          {T::kLiteralStringEscape, "#ff0000"}});
  // Each attribute comes from a different level: the colour is the kind's own, bold comes from
  // Literal.String, and the background comes from Background by way of Literal, where 0x10 is 16.
  auto esc = th->Get(T::kLiteralStringEscape);
  EXPECT_EQ(esc.colour, (Rgb{255, 0, 0}));
  EXPECT_EQ(esc.bold, Tri::kYes);
  EXPECT_EQ(esc.background, (Rgb{16, 16, 16}));
  EXPECT_TRUE(th->Get(T::kKeyword).colour == std::nullopt);
}

TEST(Themes, StyleDerivesABackgroundForEveryToken) {
  // Keyword has a background of its own here, so the loop below shows that the derived one
  // replaces it and does not merely fill gaps.
  auto base = Theme::Build("b", nullptr, {{T::kKeyword, "#112233 bg:#445566"}});
  EXPECT_EQ(Style(base.get(), std::nullopt), base.get());
  const Theme* d = Style(base.get(), Rgb{1, 2, 3});
  // Equal pointers show that the second call was answered from the cache.
  EXPECT_EQ(d, Style(base.get(), Rgb{1, 2, 3}));
  EXPECT_EQ(d->Name(), "b");
  for (auto t : {T::kKeyword, T::kText, T::kComment, T::kBackground}) {
    EXPECT_EQ(d->Get(t).background, (Rgb{1, 2, 3})) << TypeName(t);
  }
  EXPECT_EQ(d->Get(T::kKeyword).colour, (Rgb{0x11, 0x22, 0x33}));
  EXPECT_EQ(Style(nullptr, Rgb{1, 2, 3})->Get(T::kText).background, (Rgb{1, 2, 3}));
}

TEST(Formatter, WritesStylesLineByLineAndExpandsTabs) {
  // Tab stops are four columns apart: after "a" the tab fills columns 1 to 3, hence three spaces.
  EXPECT_EQ(ExpandTabs("a\tb"), "a   b");
  EXPECT_EQ(ExpandTabs("\xe7\x95\x8c\tb"), "\xe7\x95\x8c  b");  // a wide char takes two columns
  // The column count starts again after a newline, so the tab widens to a full four spaces.
  EXPECT_EQ(ExpandTabs("ab\n\tc"), "ab\n    c");
  auto th = Theme::Build("t", nullptr, {{T::kComment, "#ff0000 italic"}});
  Formatter f;
  std::string out = f.FormatString(th.get(), {{T::kComment, "/* a\n\n b */"}, {T::kText, "x"}});
  // The style is closed before a newline and opened again on the next line, and the blank line
  // gets no sequences at all. In the codes, 0 resets, 3 is italic and 38;2 introduces the red,
  // green and blue of the text colour.
  EXPECT_EQ(out,
            "\x1b[0;3;38;2;255;0;0m/* a\x1b[0m\n\n\x1b[0;3;38;2;255;0;0m b */\x1b[0m"
            "x");
  Formatter on_bg(nullptr, Rgb{0, 0, 1});
  // The formatter's own background follows the theme's colour as 48;2 with its three components.
  EXPECT_EQ(on_bg.FormatString(th.get(), {{T::kComment, "c"}}), "\x1b[0;3;38;2;255;0;0;48;2;0;0;1mc\x1b[0m");
  // Plain text in a theme that does not style it stays unstyled.
  EXPECT_EQ(f.FormatString(th.get(), PlainText().Tokenise("just text")), "just text");
}

TEST(Formatter, StopsAtTheFirstFailedWrite) {
  int writes = 0;
  // Two tokens are passed so that a formatter that carried on after the error would call the
  // writer again and raise the count above 1.
  auto r = Formatter().Format(
      [&](std::string_view) -> base::Result<void> {
        ++writes;
        return std::unexpected(base::Error::New("disk full"));
      },
      nullptr, {{T::kText, "a"}, {T::kKeyword, "b"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(writes, 1);
}

TEST(Formatter, OruIsRegistered) { EXPECT_TRUE(FormatterByName("oru")); }

TEST(Lexers, ConcurrentMatchingGivesOneLexer) {
  std::vector<const Lexer*> got(8);
  std::vector<std::thread> ts;
  // i is captured by value because the loop goes on changing it while the threads run. Each thread
  // writes only its own slot of a vector sized beforehand, so no lock is needed, and the results
  // are read after every thread has been joined.
  for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { got[static_cast<size_t>(i)] = MatchLexer("same/path.rs"); });
  for (auto& t : ts) t.join();
  for (auto* l : got) EXPECT_EQ(l, got[0]);
}

}  // namespace
}  // namespace oru::ui::tui::xchroma
