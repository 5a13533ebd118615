/*
 * Runs the tool end to end on the real interpreter, against a registry of fixed-answer tools and
 * an authorizer that records what it is asked. Most tests go through Fixture::Run, which wraps a
 * program in JSON arguments, calls Execute and compares the exact text returned. Others call the
 * parse report, the console sink, the renderer or RegistryCaller directly, where a budget or gate
 * is easier to hit alone. Tests that only run programs share one fixture; those that set a refusal
 * or read the recorded requests build their own, so that they do not disturb each other.
 */
#include "tools/code/runcode/runcode.h"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/standard/cycle_snapshot.h"
#include "tools/code/runcode/internal/render.h"
#include "tools/code/runcode/internal/script.h"

namespace oru::tools::code::runcode {
namespace {

// A tool that answers with a fixed text, or fails with it.
class FixedTool : public sd::Tool {
 public:
  FixedTool(std::string name, sd::ToolEffectClass effect, std::string text, bool fail = false)
      : name_(std::move(name)), effect_(std::move(effect)), text_(std::move(text)), fail_(fail) {}
  sd::ToolDefinition Definition() const override {
    sd::ToolDefinition d;
    d.name = name_;
    d.effect = effect_;
    return d;
  }
  base::Result<sd::ToolResult> Execute(const base::Context&, const sd::ToolRequest& r) override {
    sd::ToolResult out;
    out.name = r.name;
    out.is_error = fail_;
    // An empty text gives a result with no content at all, which is how the Empty tool reaches the
    // placeholder text in CallTool.
    if (!text_.empty()) out.content = {sd::NewTextContent(text_)};
    return out;
  }

 private:
  std::string name_;
  sd::ToolEffectClass effect_;
  std::string text_;
  bool fail_;
};

// Records what it was asked to authorise; refuses the names in `refuse`.
class RecordingAuthorizer : public NestedCallAuthorizer {
 public:
  base::Result<sd::ToolResult> Run(const base::Context& ctx, sd::Tool& tool,
                                   const sd::ToolDefinition& def,
                                   const sd::ToolRequest& request) override {
    // The shared fixture can be used from several threads. The lock is held while the tool runs,
    // so a tool that called back into this authorizer would deadlock.
    std::lock_guard lock(mu);
    // Recorded before the refusal test, so refused calls are counted in asked as well.
    asked.push_back(request);
    if (def.name == refuse) return base::Error::New("denied by approval rule \"no-echo\"");
    return tool.Execute(ctx, request);
  }
  std::mutex mu;
  std::string refuse;
  std::vector<sd::ToolRequest> asked;
};

// Each registered tool stands for one outcome: plain text, no text, failure, invalid UTF-8, a text
// too long for the nested record, and a write that scripts must not reach.
struct Fixture {
  Fixture() {
    registry = NewRegistry();
    EXPECT_TRUE(
        registry->Register(std::make_shared<FixedTool>("Echo", sd::kToolEffectReadOnly, "echoed")));
    EXPECT_TRUE(
        registry->Register(std::make_shared<FixedTool>("Empty", sd::kToolEffectReadOnly, "")));
    EXPECT_TRUE(registry->Register(
        std::make_shared<FixedTool>("Broken", sd::kToolEffectReadOnly, "disk on fire", true)));
    EXPECT_TRUE(registry->Register(
        std::make_shared<FixedTool>("Bytes", sd::kToolEffectReadOnly, "bad \xff byte")));
    EXPECT_TRUE(registry->Register(
        std::make_shared<FixedTool>("Long", sd::kToolEffectReadOnly, std::string(3000, 'L'))));
    EXPECT_TRUE(registry->Register(
        std::make_shared<FixedTool>("Write", sd::kToolEffectNonIdempotentWrite, "wrote")));
    authorizer = std::make_shared<RecordingAuthorizer>();
    // Dereferenced without a check, since New fails only on a null argument and both are set just
    // above.
    caller = *RegistryCaller::New(registry, authorizer);
    tool = NewTool(ToolContext{}, caller);
  }

  sd::ToolResult Run(const std::string& code, std::optional<int> timeout = std::nullopt,
                     const base::Context& ctx = base::Context::Background()) {
    // The JSON library escapes quotes and newlines in the program. The timeout is left out unless
    // given, so most runs also take the default path.
    nlohmann::json args = {{"code", code}};
    if (timeout) args["timeout_seconds"] = *timeout;
    return RunRaw(args.dump(), ctx);
  }
  // Takes the arguments as raw text, so a test can send values of the wrong type that Run could
  // not build.
  sd::ToolResult RunRaw(const std::string& args,
                        const base::Context& ctx = base::Context::Background()) {
    sd::ToolRequest req;
    req.name = "run_code";
    req.call_id = "call-1";
    req.session_id = sd::SessionID("s1");
    req.turn_id = sd::TurnID("t1");
    req.arguments = base::RawJson::Unchecked(args);
    auto res = tool->Execute(ctx, req);
    // Even a failed script must give a result here; the failure shows only in is_error and the
    // text.
    EXPECT_TRUE(res.has_value());
    return *res;
  }

  std::shared_ptr<Registry> registry;
  std::shared_ptr<RecordingAuthorizer> authorizer;
  std::shared_ptr<RegistryCaller> caller;
  std::shared_ptr<sd::Tool> tool;
};

// Built once on first use, and its initialization is thread-safe, which matters when several
// threads ask for it.
Fixture& shared() {
  static Fixture f;
  return f;
}

std::string textOf(const sd::ToolResult& r) { return ResultText(r); }

TEST(RunCode, ValuesAndConsole) {
  struct Case {
    std::string code, want;
  };
  // The rows cover an undefined final value turning into null, a settled promise giving its value,
  // console arguments joined by spaces, and tool names listed in sorted order without Write.
  const Case cases[] = {
      {"1 + 1", R"({"result":2,"logs":[]})"},
      {"var x = 1;", R"({"result":null,"logs":[]})"},
      {"'hi'", R"({"result":"hi","logs":[]})"},
      {"({a: [1, true, null]})", R"({"result":{"a":[1,true,null]},"logs":[]})"},
      {"(async () => { const t = tools.Echo({}); return t + '!'; })()",
       R"({"result":"echoed!","logs":[]})"},
      {"console.log('a', 1, {x: 1}); console.info(); console.warn(undefined); "
       "console.error(new Error('e'), new Map(), {}); 0",
       R"({"result":0,"logs":[{"level":"log","message":"a 1 {\"x\":1}"},)"
       R"({"level":"info","message":""},{"level":"warn","message":"undefined"},)"
       R"({"level":"error","message":"Error: e [object Map] {}"}]})"},
      {"Object.keys(tools)", R"({"result":["Broken","Bytes","Echo","Empty","Long"],"logs":[]})"},
      {"tools.Empty()", R"({"result":"[tool returned no text output]","logs":[]})"},
      {"Object.keys(console).join()", R"({"result":"log,info,warn,error","logs":[]})"},
  };
  for (const auto& c : cases) {
    auto r = shared().Run(c.code);
    EXPECT_FALSE(r.is_error) << c.code << ": " << textOf(r);
    EXPECT_EQ(textOf(r), c.want) << c.code;
  }
}

TEST(RunCode, FailuresGiveTheirTexts) {
  struct Case {
    std::string code, want;
  };
  // The rows that delete or overwrite JSON also show that a run may damage its globals: later runs
  // on the same fixture still encode their values.
  const Case cases[] = {
      {"throw new Error('boom')",
       "Tool error: script error: Error: boom at run_code:1:7 (Error: boom at run_code:1:7)"},
      {"new Promise(() => {})",
       "Tool error: script returned a pending Promise; run_code programs have no timers or "
       "async I/O to settle it"},
      {"Promise.reject(new TypeError('nope'))",
       "Tool error: script promise rejected: TypeError: nope"},
      {"const a = {}; a.self = a; a",
       "Tool error: script result is not JSON-serializable: TypeError: cyclic object value"},
      {"delete globalThis.JSON; ({a: 1})",
       "Tool error: script result is not JSON-serializable: JSON is unavailable"},
      {"JSON.stringify = 1; ({a: 1})",
       "Tool error: script result is not JSON-serializable: JSON.stringify is unavailable"},
      {"   \n\t ", "Tool error: code is required"},
  };
  for (const auto& c : cases) {
    auto r = shared().Run(c.code);
    EXPECT_TRUE(r.is_error) << c.code;
    EXPECT_EQ(textOf(r), c.want) << c.code;
  }
  // The interpreter's stack bound holds on its own thread.
  auto deep = shared().Run("function f() { return f() + 1 } f()");
  // Only the start is compared, because the rest of the message depends on where the recursion
  // stopped.
  EXPECT_TRUE(
      textOf(deep).starts_with("Tool error: script error: InternalError: too much recursion"))
      << textOf(deep);
  // JSON.stringify throws on a BigInt, so the program succeeds and the encoding of its value
  // fails.
  auto big = shared().Run("10n");
  EXPECT_TRUE(textOf(big).starts_with("Tool error: script result is not JSON-serializable: "))
      << textOf(big);
}

TEST(RunCode, ParseErrorReport) {
  auto r = shared().Run("const x = 1;\nawait tools.Echo({})");
  ASSERT_TRUE(r.is_error);
  const std::string text = textOf(r);
  EXPECT_TRUE(
      text.starts_with("Tool error: SyntaxError: the program did not parse (1 error)\n\n"
                       "Line 2:"))
      << text;
  EXPECT_NE(text.find("\nawait tools.Echo({})\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(
      "\n\nHint: run_code programs are synchronous — there is no top-level `await`. Call "
      "tools.<name>(...) without `await`, or wrap the body in an async IIFE: (async () => { ... "
      "})()"))
      << text;
  // One syntax error is all the engine reports, so the "more parse errors" lines never appear.
  EXPECT_EQ(text.find("more parse errors"), std::string::npos);

  // The tab counts as one column: tab, then eight characters, puts the semicolon at column 10. The
  // caret line repeats the tab, so the caret lines up at whatever tab width is in use.
  EXPECT_EQ(textOf(shared().Run("\tlet x = ;")),
            "Tool error: SyntaxError: the program did not parse (1 error)\n\nLine 1:10  expected "
            "expression, got ';'\n\tlet x = ;\n\t        ^");

  // Inside an async function the same await is valid, and the promise it returns is unwrapped to
  // the tool's text.
  auto wrapped = shared().Run("const x = 1;\n(async () => await tools.Echo({}))()");
  EXPECT_EQ(textOf(wrapped), R"({"result":"echoed","logs":[]})");
}

TEST(RunCode, ParseReportExcerptAndFallout) {
  std::string line(300, 'a');
  // Tabs at every seventh index make sure that some fall in the part before the caret, where they
  // must be copied and not turned into spaces.
  for (int i = 0; i < 300; i += 7) line[i] = '\t';
  std::vector<ParseError> errors = {{"first", 2, 150}};
  for (int i = 0; i < 44; ++i) errors.push_back({fmt::format("e{}", i), 3, i + 1});
  std::string text = FormatParseErrors("x\n" + line + "\n", errors);
  // Column 150 is index 149. The excerpt is 120 characters long and starts 60 before it, at 89,
  // and text is cut off on both sides, so each end gets an ellipsis.
  std::string want_excerpt = "…" + line.substr(89, 120) + "…";
  // The first space stands under the leading ellipsis. The 60 characters from 89 to 148 follow,
  // which puts the caret under index 149.
  std::string caret = " ";
  for (int i = 89; i < 149; ++i) caret += line[i] == '\t' ? '\t' : ' ';
  caret += "^";
  std::string want = "SyntaxError: the program did not parse (45 errors)\n\nLine 2:150  first\n" +
                     want_excerpt + "\n" + caret +
                     "\n\n44 more parse errors (fallout from the first):";
  // At most 40 of the later errors are listed, so 4 of the 44 are only counted.
  for (int i = 0; i < 40; ++i) want += fmt::format("\n  Line 3:{}  e{}", i + 1, i);
  want += "\n  ...and 4 more";
  EXPECT_EQ(text, want);
  EXPECT_EQ(FormatParseErrors("a\n\nb", {{"bad", 2, 1}}),
            "SyntaxError: the program did not parse (1 error)\n\nLine 2:1  bad");
}

TEST(RunCode, TimeLimitInterruptsBusyCode) {
  // A value whose encoding never ends is bounded by the limit too.
  for (std::string code : {"while (true) {}", "(async () => { await 0; for (;;) {} })()",
                           "({toJSON() { for (;;) {} }})"}) {
    auto r = shared().Run(code, 1);
    EXPECT_EQ(textOf(r), "Tool error: script timed out after 1s and was interrupted") << code;
  }
  // The interpreter serves the next run normally.
  EXPECT_EQ(textOf(shared().Run("2")), R"({"result":2,"logs":[]})");
}

// Each run adds its own number to a global that must start undefined. A global shared with another
// run, or left from an earlier one, would change the first element of the result.
TEST(RunCode, ParallelRunsKeepTheirOwnState) {
  std::vector<std::string> got(6);
  {
    // The threads join when this block ends, so got is read only after they finish. Each thread
    // writes its own element and needs no lock.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 6; ++i) {
      threads.emplace_back([i, &got] {
        auto r = shared().Run(
            fmt::format("globalThis.mine = (globalThis.mine || 0) + {0}; console.log({0}); "
                        "let s = 0; for (let k = 0; k < 200000; k++) s += k; [mine, s]",
                        i));
        got[i] = textOf(r);
      });
    }
  }
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(
        got[i],
        fmt::format(R"({{"result":[{0},19999900000],"logs":[{{"level":"log","message":"{0}"}}]}})",
                    i));
  }
}

TEST(RunCode, CallerCancellationIsNotATimeout) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancels after 100 ms, far below the 30 second limit, so the message must give the cancellation
  // as the cause and not a timeout.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto r = shared().Run("for (;;) {}", 30, ctx);
  EXPECT_EQ(textOf(r), "Tool error: script interrupted: context canceled");
}

TEST(RunCode, NestedCallsPassTheAuthorizer) {
  // Its own fixture, because the test sets a refusal and counts the recorded requests.
  Fixture f;
  f.authorizer->refuse = "Echo";
  auto r = f.Run(
      "let out = [];\n"
      "try { tools.Echo({q: 1}); } catch (e) { out.push(e.message); }\n"
      "try { tools.Broken(); } catch (e) { out.push(e.message); }\n"
      "out.push(tools.Bytes({}));\n"
      "out.push(tools.Long().length);\n"
      "out");
  // The invalid byte 0xFF arrives as U+FFFD, the bytes EF BF BD. The literal is split because raw
  // strings do not process escapes.
  EXPECT_EQ(textOf(r), R"({"result":["denied by approval rule \"no-echo\"","disk on fire","bad )"
                       "\xEF\xBF\xBD"
                       R"( byte",3000],"logs":[]})");
  // Echo, Broken, Bytes and Long: the refused and the failed call count too.
  ASSERT_EQ(f.authorizer->asked.size(), 4u);
  EXPECT_EQ(f.authorizer->asked[0].name, "Echo");
  EXPECT_EQ(f.authorizer->asked[0].arguments.Bytes(), R"({"q":1})");
  EXPECT_EQ(f.authorizer->asked[0].session_id, sd::SessionID("s1"));
  // The parent's call-1 must not be passed on, while the session id above is.
  EXPECT_EQ(f.authorizer->asked[0].call_id, "");
  // A call without an argument is sent as an empty object.
  EXPECT_EQ(f.authorizer->asked[1].arguments.Bytes(), "{}");
  ASSERT_EQ(r.nested.size(), 4u);
  // The program gets the whole text; the record keeps a bounded head.
  EXPECT_EQ(r.nested[3].text, std::string(2048, 'L') + "\n… (truncated)");
  // A refusal and a tool's own failure are both recorded as errors, with the message as the text.
  EXPECT_TRUE(r.nested[0].is_error);
  EXPECT_EQ(r.nested[0].text, "denied by approval rule \"no-echo\"");
  EXPECT_TRUE(r.nested[1].is_error);
  EXPECT_FALSE(r.nested[2].is_error);

  // A failed run keeps its records but not its console output.
  auto failed = f.Run("console.log('x'); tools.Echo({}); 1");
  // Echo is still refused, and here nothing catches the exception, so it ends the run.
  EXPECT_TRUE(textOf(failed).starts_with("Tool error: script error: Error: denied"))
      << textOf(failed);
  EXPECT_EQ(failed.nested.size(), 1u);

  // A cyclic argument never reaches the tool.
  f.authorizer->asked.clear();
  auto cyclic =
      f.Run("const a = {}; a.a = a; try { tools.Echo(a) } catch (e) { e.name + '|' + e.message }");
  EXPECT_TRUE(textOf(cyclic).starts_with(
      R"({"result":"TypeError|tools.Echo: arguments are not JSON-serializable: TypeError: cyclic)"))
      << textOf(cyclic);
  // The argument is encoded before authorization, so the failure leaves neither a request nor a
  // nested record.
  EXPECT_TRUE(f.authorizer->asked.empty());
  EXPECT_TRUE(cyclic.nested.empty());
}

TEST(RunCode, CallerGates) {
  Fixture f;
  // The snapshot definitions carry only names, so the effect that rules out Write must come from
  // the registry. Empty is read-only but not listed, which leaves Echo alone.
  sd::CycleSnapshot snap;
  sd::ToolDefinition echo;
  echo.name = "Echo";
  sd::ToolDefinition write;
  write.name = "Write";
  snap.tools = {echo, write};
  auto ctx = sd::WithCycleSnapshot(base::Context::Background(), snap);
  EXPECT_EQ(f.caller->ReadOnlyTools(ctx), std::vector<std::string>{"Echo"});
  sd::ToolRequest parent;
  struct Case {
    std::string name, want;
  };
  // Each row passes the gates before the one it tests: Nope is not registered, Empty is registered
  // but not in the cycle, and Write is in the cycle but not read-only.
  const Case cases[] = {
      {"Nope", "unknown tool \"Nope\""},
      {"Empty", "tool \"Empty\" is not available in this cycle's tool list"},
      {"Write", "tool \"Write\" is not callable from a script"},
  };
  for (const auto& c : cases) {
    auto got = f.caller->CallTool(ctx, c.name, "{}", ToolContext{}, parent);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // The gates refuse before the authorizer is asked.
  EXPECT_TRUE(f.authorizer->asked.empty());
  EXPECT_FALSE(RegistryCaller::New(f.registry, nullptr).has_value());
}

class MaskSecret : public ToolSecretRedactor {
 public:
  std::string RedactString(std::string_view text) const override {
    std::string out(text);
    // Each search starts again at the beginning; it ends because the replacement does not contain
    // the text searched for.
    for (size_t at; (at = out.find("s3cret")) != std::string::npos;) out.replace(at, 6, "[MASKED]");
    return out;
  }
};

// The word is placed in the final value, in a log line and in a thrown message, since success and
// failure are redacted at different points in Execute.
TEST(RunCode, SecretsAreMasked) {
  ToolContext tctx;
  tctx.redactor = std::make_shared<MaskSecret>();
  auto tool = NewTool(tctx, shared().caller);
  sd::ToolRequest req;
  req.arguments = base::RawJson::Unchecked(R"({"code":"console.log('s3cret'); 'a s3cret'"})");
  EXPECT_EQ(ResultText(*tool->Execute(base::Context::Background(), req)),
            R"({"result":"a [MASKED]","logs":[{"level":"log","message":"[MASKED]"}]})");
  req.arguments = base::RawJson::Unchecked(R"({"code":"throw 's3cret'"})");
  EXPECT_EQ(ResultText(*tool->Execute(base::Context::Background(), req)),
            "Tool error: script error: uncaught exception: [MASKED] at run_code:1:1 (uncaught "
            "exception: [MASKED] at run_code:1:1)");
}

TEST(RunCode, ArgumentsAndSizes) {
  auto bad = shared().RunRaw(R"({"code":"1","timeout_seconds":"x"})");
  EXPECT_TRUE(bad.is_error);
  EXPECT_TRUE(textOf(bad).starts_with("Invalid arguments JSON: ")) << textOf(bad);
  // The 60 comes from argHints, as the example value for the field with the wrong type.
  EXPECT_NE(textOf(bad).find("60"), std::string::npos) << textOf(bad);

  // Two bytes of code and 65534 spaces come to exactly the limit; one more space goes over it.
  std::string fits = "1;" + std::string(65536 - 2, ' ');
  EXPECT_FALSE(shared().Run(fits).is_error);
  EXPECT_EQ(textOf(shared().Run(fits + " ")),
            "Tool error: code is 65537 bytes, over the 65536 byte limit");

  auto longstr = shared().Run("'x'.repeat(300000)");
  EXPECT_TRUE(longstr.truncated);
  auto j = nlohmann::json::parse(textOf(longstr));
  std::string value = j["result"];
  // The 300000 characters and two quotes make 300002 bytes. Empty logs take 2 bytes, so the budget
  // is 261963 - 2 = 261961.
  EXPECT_TRUE(
      value.ends_with("\n...[result truncated: 300002 bytes total, over the 261961 byte "
                      "budget]"));
  // Dumping the value again restores quotes and escapes, so this measures the encoded size that
  // the budget limits.
  EXPECT_LE(j["result"].dump().size(), 261961u);

  // The digits take 488890 bytes, the commas 99999 and the brackets 2, which is 588891 in all. An
  // array cannot be cut and stay an array, so its head comes back as a string.
  auto obj = shared().Run("Array.from({length: 100000}, (_, i) => i)");
  EXPECT_TRUE(obj.truncated);
  auto o = nlohmann::json::parse(textOf(obj));
  ASSERT_TRUE(o["result"].is_string());
  EXPECT_TRUE(o["result"].get<std::string>().starts_with("[0,1,2,"));
}

TEST(RunCode, ConsoleBudgets) {
  ConsoleSink sink;
  for (int i = 0; i < 300; ++i) sink.Add("log", std::string(1000, 'a'));
  auto entries = sink.Entries();
  // 263 lines fit and the notice makes 264 entries; the other 37 of the 300 are the ones it
  // counts.
  ASSERT_EQ(entries.size(), 264u);
  EXPECT_EQ(entries.back().level, "warn");
  EXPECT_EQ(entries.back().message, "37 log lines dropped: the log output budget was reached");

  ConsoleSink one;
  one.Add("log", std::string(300000, 'b'));
  EXPECT_TRUE(one.Entries()[0].message.ends_with("\n...[log line truncated: 300000 bytes total]"));

  // Each entry renders to 128 bytes, plus a comma after the first, so a thousand of them pass the
  // log budget while each alone is short.
  std::vector<ConsoleEntry> many(1000, ConsoleEntry{"log", std::string(100, 'c')});
  std::string logs = RenderLogs(many, kLogBudget);
  EXPECT_LE(logs.size(), kLogBudget);
  EXPECT_TRUE(logs.ends_with(
      R"(,{"level":"warn","message":"later log lines were dropped: the log budget was reached"}])"));
  EXPECT_EQ(RenderLogs({}, kLogBudget), "[]");
  Rendered r = RenderResult("1", many);
  // Dropped log lines do not set truncated; the flag is about the value or the whole text being
  // cut.
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(r.text, R"({"result":1,"logs":)" + logs + "}");
}

TEST(RunCode, EscapedBodyKeepsEscapesWhole) {
  // The cut at 8 bytes leaves an escape with three of its four hex digits, and bytes are dropped
  // until abc decodes.
  EXPECT_EQ(TrimEscapedBody(R"(abc\u00e9)", 8), "abc");
  // The cut at 3 falls between the two backslashes, and a lone one would escape the closing quote.
  EXPECT_EQ(TrimEscapedBody(R"(ab\\cd)", 3), "ab");
  // With no backslash near the end the plain cut stands.
  EXPECT_EQ(TrimEscapedBody("abcdef", 4), "abcd");
  bool clipped = false;
  // The value has 14 bytes, and the note alone is longer than the budget of 12, so none of the
  // body is kept. The output must still be valid JSON.
  std::string v = ClipValueJSON(R"("abcdefghij\n")", 12, clipped);
  EXPECT_TRUE(clipped);
  EXPECT_TRUE(nlohmann::json::accept(v)) << v;
}

TEST(RunCode, Definition) {
  auto def = shared().tool->Definition();
  EXPECT_EQ(def.name, "run_code");
  EXPECT_TRUE(def.defer);
  EXPECT_EQ(def.effect, sd::kToolEffectReadOnly);
  EXPECT_EQ(def.unlocks, std::vector<std::string>{"Docs"});
  // The definition sets no time limit of its own; Execute works it out from the arguments of each
  // call.
  EXPECT_EQ(def.timeout_ms, 0);
  auto schema = nlohmann::json::parse(def.parameters.Bytes());
  // Only code is required, because the timeout is an optional field in Args.
  EXPECT_EQ(schema["required"], nlohmann::json::array({"code"}));
  EXPECT_TRUE(def.description.ends_with(
      "It never runs on the host shell. The program can call oru's read-only tools. It returns "
      "only its final value. A chain of lookups costs one tool result, not one per step. Read "
      "Docs(doc: \"run-code\") for the API, the limits, and the result shape."));
}

}  // namespace
}  // namespace oru::tools::code::runcode
