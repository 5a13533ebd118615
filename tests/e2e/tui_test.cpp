// The built oru in its default mode, the terminal UI, on a real pty read through libvterm.
#include <sys/stat.h>
#include <sys/wait.h>
#include <vterm.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "oru_process.h"
#include "testkit/fake_github.h"
#include "testkit/fake_http_server.h"
#include "testkit/pty_terminal.h"

namespace oru::e2e {
namespace {

using namespace std::chrono_literals;

class TerminalUI : public OruTest {
 protected:
  // oru on a pty of this size in the home's work folder, with extra variables on top of the
  // home's; waits for the empty composer.
  std::unique_ptr<testkit::PtyTerminal> Open(int cols, int rows,
                                             const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env = {"TERM=xterm-256color"};
    for (const auto& [key, value] : home_.Env()) env.push_back(key + "=" + value);
    env.insert(env.end(), extra.begin(), extra.end());
    auto term = std::make_unique<testkit::PtyTerminal>(cols, rows);
    auto started = term->Start(
        {"/bin/sh", "-c", "cd '" + home_.Work().string() + "' && exec '" + OruBinary() + "'"},
        env);
    EXPECT_TRUE(started) << started.error().Message();
    EXPECT_TRUE(term->WaitForText("What do you want to build?")) << term->Output();
    return term;
  }
  static void Submit(testkit::PtyTerminal& term, std::string_view text) {
    term.SendBytes(text);
    term.TypeKey(VTERM_KEY_ENTER);
  }
  static std::string Screen(testkit::PtyTerminal& term) {
    std::string text;
    term.WithScreen([&](testkit::VtermScreen& s) { text = s.Text(); });
    return text;
  }
  static std::string Title(testkit::PtyTerminal& term) {
    std::string title;
    term.WithScreen([&](testkit::VtermScreen& s) { title = s.Title(); });
    return title;
  }
  // The first screen row holding needle, or -1.
  static int RowOf(testkit::PtyTerminal& term, std::string_view needle) {
    int found = -1;
    term.WithScreen([&](testkit::VtermScreen& s) {
      for (int r = 0; r < s.Rows() && found < 0; ++r) {
        if (s.Row(r).find(needle) != std::string::npos) found = r;
      }
    });
    return found;
  }
  // Two ctrl+c end the program with code 0.
  static void Quit(testkit::PtyTerminal& term) {
    term.TypeChar('c', VTERM_MOD_CTRL);
    term.TypeChar('c', VTERM_MOD_CTRL);
    int status = term.Wait(10s);
    ASSERT_NE(status, -1) << "the program did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
};

TEST_F(TerminalUI, AnswersAPromptAndLeavesTheResumeHint) {
  fake_->Reply(testkit::ChatReply().Text("Hello from the model.").Finish("stop"));
  auto term = Open(100, 30);
  Submit(*term, "say hello");
  EXPECT_TRUE(term->WaitForText("Hello from the model.")) << term->Output();
  Quit(*term);
  EXPECT_NE(term->Output().find("Resume with: oru -s ses_"), std::string::npos);
  ASSERT_EQ(fake_->ChatRequests().size(), 1u);
  EXPECT_NE(fake_->ChatRequests()[0].body.find("say hello"), std::string::npos);
}

// Text shows as it streams, and the window title says the turn is working until it ends.
TEST_F(TerminalUI, StreamedTextShowsAsItArrives) {
  fake_->Reply(testkit::ChatReply()
                   .Text("The first half")
                   .Pause(base::Duration(std::chrono::milliseconds(1500)))
                   .Text(" and the second half.")
                   .Finish("stop"));
  auto term = Open(100, 30);
  const std::string idle = Title(*term);
  EXPECT_TRUE(idle.starts_with("oru v")) << idle;
  Submit(*term, "stream please");
  ASSERT_TRUE(term->WaitForText("The first half")) << term->Output();
  EXPECT_EQ(Screen(*term).find("second half"), std::string::npos) << Screen(*term);
  EXPECT_TRUE(Title(*term).ends_with(" · working")) << Title(*term);
  EXPECT_TRUE(term->WaitForText("The first half and the second half.")) << Screen(*term);
  EXPECT_TRUE(term->WaitFor([&](testkit::VtermScreen& s) { return s.Title() == idle; }))
      << Title(*term);
  EXPECT_TRUE(term->WaitForText("fake-chat via fake in")) << Screen(*term);
  Quit(*term);
}

// A tool call shows as a card with its title and result, then the answer and the turn summary.
TEST_F(TerminalUI, ToolTurnShowsItsCardAndSummary) {
  std::ofstream(home_.Work() / "notes.txt") << "alpha\nbeta\n";
  fake_->Reply(testkit::ChatReply()
                   .Text("Let me read it.")
                   .ToolCall(0, "call_1", "Read", R"({"file_path":"notes.txt"})")
                   .Finish("tool_calls"));
  fake_->Reply(testkit::ChatReply().Text("The file has **two** lines.").Finish("stop"));
  auto term = Open(120, 40);
  Submit(*term, "count the lines");
  ASSERT_TRUE(term->WaitForText("1 tools")) << Screen(*term);
  std::string screen = Screen(*term);
  for (const char* want : {"Let me read it.", "read notes.txt", "| alpha", "| beta", "Took ",
                           "The file has two lines.", "fake-chat via fake in"}) {
    EXPECT_NE(screen.find(want), std::string::npos) << want << "\n" << screen;
  }
  // In that order: the card between the two texts, the summary last.
  EXPECT_LT(RowOf(*term, "Let me read it."), RowOf(*term, "| alpha"));
  EXPECT_LT(RowOf(*term, "| alpha"), RowOf(*term, "The file has two lines."));
  EXPECT_LT(RowOf(*term, "The file has two lines."), RowOf(*term, "fake-chat via fake in"));
  Quit(*term);
}

// A background job of the model's shows in the jobs panel, where its stop key ends it.
TEST_F(TerminalUI, JobsPanelStopsABackgroundJob) {
  fake_->Reply(testkit::ChatReply()
                   .ToolCall(0, "call_1", "bash",
                             R"({"command":"sleep 30","run_in_background":true})")
                   .Finish("tool_calls"));
  fake_->Reply(testkit::ChatReply().Text("Started it.").Finish("stop"));
  auto term = Open(120, 40);
  Submit(*term, "start a sleeper");
  ASSERT_TRUE(term->WaitForText("Started it.")) << Screen(*term);
  term->TypeChar('b', VTERM_MOD_CTRL);
  ASSERT_TRUE(term->WaitForText("k stop")) << Screen(*term);
  ASSERT_TRUE(term->WaitForText("p1 · running")) << Screen(*term);
  term->TypeKey(VTERM_KEY_ENTER);
  ASSERT_TRUE(term->WaitForText("no output yet")) << Screen(*term);
  term->TypeChar('k');
  ASSERT_TRUE(term->WaitForText("Stopped background job")) << Screen(*term);
  EXPECT_EQ(Screen(*term).find("process control is unavailable"), std::string::npos);
  Quit(*term);
}

TEST_F(TerminalUI, FailedTurnShowsItsErrorBlock) {
  fake_->Reply(testkit::ChatReply::Error(400, "the request is malformed"));
  auto term = Open(100, 30);
  Submit(*term, "fail please");
  ASSERT_TRUE(term->WaitForText("× provider returned HTTP 400")) << Screen(*term);
  EXPECT_TRUE(term->WaitForText("the request is malformed")) << Screen(*term);
  EXPECT_TRUE(term->WaitFor([](testkit::VtermScreen& s) {
    for (int r = 0; r < s.Rows(); ++r) {
      std::string row = s.Row(r);
      if (row.find("fake-chat via fake in") != std::string::npos && row.ends_with("failed")) {
        return true;
      }
    }
    return false;
  })) << Screen(*term);
  Quit(*term);
}

// Scrolled up into a long answer, a resize keeps the same transcript row at the top.
TEST_F(TerminalUI, ResizeWhileScrolledUpKeepsTheTopRow) {
  std::string answer;
  for (int i = 1; i <= 120; ++i) answer += "line " + std::to_string(1000 + i) + "\n\n";
  fake_->Reply(testkit::ChatReply().Text(answer).Finish("stop"));
  auto term = Open(100, 30);
  Submit(*term, "many lines");
  ASSERT_TRUE(term->WaitForText("line 1120")) << Screen(*term);
  ASSERT_TRUE(term->WaitForText("fake-chat via fake in")) << Screen(*term);
  for (int i = 0; i < 3; ++i) term->TypeKey(VTERM_KEY_PAGEUP, VTERM_MOD_SHIFT);
  ASSERT_TRUE(term->WaitFor([](testkit::VtermScreen& s) {
    return s.Text().find("line 1120") == std::string::npos;
  })) << Screen(*term);
  // The first answer line on screen, before and after the resize.
  auto top_line = [&] {
    std::string found;
    term->WithScreen([&](testkit::VtermScreen& s) {
      for (int r = 0; r < s.Rows() && found.empty(); ++r) {
        std::string row = s.Row(r);
        if (auto at = row.find("line 1"); at != std::string::npos) found = row.substr(at, 9);
      }
    });
    return found;
  };
  std::this_thread::sleep_for(300ms);
  const std::string before = top_line();
  ASSERT_FALSE(before.empty()) << Screen(*term);
  term->Resize(80, 30);
  EXPECT_TRUE(term->WaitFor([](testkit::VtermScreen& s) { return s.Cols() == 80; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(top_line(), before) << Screen(*term);
  Quit(*term);
}

// The wheel scrolls the transcript (SGR reports as a terminal sends them), and a click on the
// scroll hint goes back to the end.
TEST_F(TerminalUI, WheelScrollsAndTheHintReturnsToTheEnd) {
  std::string answer;
  for (int i = 1; i <= 60; ++i) answer += "line " + std::to_string(1000 + i) + "\n\n";
  fake_->Reply(testkit::ChatReply().Text(answer).Finish("stop"));
  auto term = Open(100, 30);
  Submit(*term, "many lines");
  ASSERT_TRUE(term->WaitForText("line 1060")) << Screen(*term);
  ASSERT_TRUE(term->WaitForText("fake-chat via fake in")) << Screen(*term);
  for (int i = 0; i < 4; ++i) term->SendBytes("\x1b[<64;10;10M");
  // Four notches of three rows, none held back by the input filter's coalescing.
  ASSERT_TRUE(term->WaitForText("↓ 12 lines · shift+end")) << Screen(*term);
  // The hint sits at the right end of the last row, beside the scrollbar.
  term->SendBytes("\x1b[<0;97;30M\x1b[<0;97;30m");
  EXPECT_TRUE(term->WaitFor([](testkit::VtermScreen& s) {
    return s.Text().find("shift+end") == std::string::npos;
  })) << Screen(*term);
  Quit(*term);
}

// The menus over the real facade: the slash popup, the settings menu writing config.yaml with
// its comments kept, and the model picker listing the configured provider's model.
TEST_F(TerminalUI, MenusChangeRealSettings) {
  {
    std::ofstream f(home_.Data() / "config.yaml", std::ios::app);
    f << "# kept\n";
  }
  // A repository, so that the branch watcher runs and must let the program end.
  ASSERT_EQ(std::system(("git init -q '" + home_.Work().string() + "'").c_str()), 0);
  auto term = Open(100, 40);
  term->SendBytes("/");
  ASSERT_TRUE(term->WaitForText("Commands")) << term->Output();
  EXPECT_TRUE(term->WaitForText("Start a new session"));
  term->SendBytes("settings");
  ASSERT_TRUE(term->WaitForText("Open settings menu"));
  term->TypeKey(VTERM_KEY_ENTER);
  ASSERT_TRUE(term->WaitForText("Show reasoning summaries")) << term->Output();
  term->TypeKey(VTERM_KEY_ENTER);
  ASSERT_TRUE(term->WaitForText("✓ Settings updated")) << term->Output();
  std::ifstream in(home_.Data() / "config.yaml");
  std::string yaml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(yaml.find("show_reasoning:"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("# kept"), std::string::npos) << yaml;

  // Esc goes back to the slash menu it came from, a second one closes it.
  term->TypeKey(VTERM_KEY_ESCAPE);
  ASSERT_TRUE(term->WaitFor([](testkit::VtermScreen& s) {
    return s.Text().find("Show reasoning summaries") == std::string::npos &&
           s.Text().find("Open settings menu") != std::string::npos;
  })) << Screen(*term);
  term->TypeKey(VTERM_KEY_ESCAPE);
  ASSERT_TRUE(term->WaitFor([](testkit::VtermScreen& s) {
    return s.Text().find("Commands") == std::string::npos;
  }));
  Submit(*term, "/model");
  ASSERT_TRUE(term->WaitForText("[fake] · default")) << Screen(*term);
  term->TypeKey(VTERM_KEY_ESCAPE);
  Quit(*term);
}

// No scheduler, browser or desktop control runs: the menus open and say so.
TEST_F(TerminalUI, SchedulesBrowserAndComputerMenusWithoutTheirServices) {
  auto term = Open(100, 40);
  Submit(*term, "/schedules");
  ASSERT_TRUE(term->WaitForText("Scheduling is unavailable")) << Screen(*term);
  EXPECT_TRUE(term->WaitForText("This process was started without the schedule store."));
  term->TypeKey(VTERM_KEY_ESCAPE);
  ASSERT_TRUE(term->WaitFor([](testkit::VtermScreen& s) {
    return s.Text().find("Scheduling is unavailable") == std::string::npos;
  })) << Screen(*term);
  term->TypeKey(VTERM_KEY_ESCAPE);
  ASSERT_TRUE(term->WaitFor([](testkit::VtermScreen& s) {
    return s.Text().find("Commands") == std::string::npos;
  })) << Screen(*term);

  // The browser menu's Status row: the menu goes and the status reaches the transcript.
  Submit(*term, "/browser");
  ASSERT_TRUE(term->WaitForText("Enable / Disable")) << Screen(*term);
  term->TypeKey(VTERM_KEY_ENTER);
  EXPECT_TRUE(term->WaitForText("Browser: disabled (enable via /browser → Enable / Disable)"))
      << Screen(*term);
  term->TypeKey(VTERM_KEY_ESCAPE);
  ASSERT_TRUE(term->WaitFor([](testkit::VtermScreen& s) {
    return s.Text().find("Commands") == std::string::npos;
  })) << Screen(*term);
  Submit(*term, "/browser tabs");
  EXPECT_TRUE(term->WaitForText("browser is disabled")) << Screen(*term);

  Submit(*term, "/computer");
  ASSERT_TRUE(term->WaitForText("Restart Helper")) << Screen(*term);
  term->TypeKey(VTERM_KEY_ENTER);
  EXPECT_TRUE(term->WaitForText("Computer: disabled (enable via /computer → Enable / Disable)"))
      << Screen(*term);
  EXPECT_TRUE(term->WaitForText("Native helper: available on this build (darwin/windows/linux)"));
  term->TypeKey(VTERM_KEY_ESCAPE);
  Quit(*term);
}

// --resume opens the session picker on the stored sessions once the settings arrive.
TEST_F(TerminalUI, ResumeOpensTheSessionPicker) {
  fake_->Reply(testkit::ChatReply().Text("First answer.").Finish("stop"));
  auto first = Run({"--run", "remember this"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  std::vector<std::string> env = {"TERM=xterm-256color"};
  for (const auto& [key, value] : home_.Env()) env.push_back(key + "=" + value);
  testkit::PtyTerminal term(100, 40);
  ASSERT_TRUE(term.Start({"/bin/sh", "-c",
                          "cd '" + home_.Work().string() + "' && exec '" + OruBinary() +
                              "' --resume"},
                         env));
  ASSERT_TRUE(term.WaitForText("Enter to select · Esc to go back")) << term.Output();
  EXPECT_TRUE(term.WaitForText("updated just now")) << term.Output();
  term.TypeKey(VTERM_KEY_ESCAPE);
  Quit(term);
}

// Without an A2A service the A2A tab still opens its console; the gateway and typed edits of
// the a2a section say why they cannot act.
TEST_F(TerminalUI, A2AConsoleWithoutAnA2AService) {
  auto term = Open(100, 40);
  Submit(*term, "/a2a timeout=5000");
  ASSERT_TRUE(term->WaitForText("app is not initialized")) << Screen(*term);
  term->SendBytes("/");
  ASSERT_TRUE(term->WaitForText("Commands")) << Screen(*term);
  for (int i = 0; i < 4; ++i) term->TypeKey(VTERM_KEY_RIGHT);
  ASSERT_TRUE(term->WaitForText("Node and gateway cards")) << Screen(*term);
  term->TypeKey(VTERM_KEY_ENTER);  // Console
  ASSERT_TRUE(term->WaitForText("unknown (neither node nor gateway")) << Screen(*term);
  EXPECT_NE(Screen(*term).find("A2A / Console"), std::string::npos);
  for (int i = 0; i < 9; ++i) term->TypeKey(VTERM_KEY_DOWN);
  ASSERT_TRUE(term->WaitForText("Spawns oru a2a serve from the configuration")) << Screen(*term);
  term->TypeKey(VTERM_KEY_ENTER);  // [Start gateway]
  EXPECT_TRUE(term->WaitForText("gateway control unavailable: the settings service does not"))
      << Screen(*term);
  // The console stays open; Esc goes back to the slash menu, where Tasks has no records.
  EXPECT_NE(Screen(*term).find("A2A / Console"), std::string::npos);
  term->TypeKey(VTERM_KEY_ESCAPE);
  ASSERT_TRUE(term->WaitFor([](testkit::VtermScreen& s) {
    return s.Text().find("A2A / Console") == std::string::npos;
  })) << Screen(*term);
  EXPECT_NE(Screen(*term).find("no records yet"), std::string::npos) << Screen(*term);
  term->TypeKey(VTERM_KEY_DOWN);
  term->TypeKey(VTERM_KEY_DOWN);
  term->TypeKey(VTERM_KEY_ENTER);
  ASSERT_TRUE(term->WaitForText("No task records yet")) << Screen(*term);
  EXPECT_NE(Screen(*term).find("open 0 · done 0 · fail 0 · cancel 0"), std::string::npos);
  term->TypeKey(VTERM_KEY_ESCAPE);
  ASSERT_TRUE(term->WaitFor([](testkit::VtermScreen& s) {
    return s.Text().find("A2A / Tasks") == std::string::npos;
  })) << Screen(*term);
  term->TypeKey(VTERM_KEY_ESCAPE);
  ASSERT_TRUE(term->WaitFor([](testkit::VtermScreen& s) {
    return s.Text().find("Commands") == std::string::npos;
  })) << Screen(*term);
  Quit(*term);
}

// The first screen, whole, at the two sizes people use most. The goldens hold {version} and
// {work} for the build's version and the test's work folder; ORU_UPDATE_GOLDENS=1 rewrites them.
TEST_F(TerminalUI, StartScreenGoldens) {
  struct Case {
    int cols, rows;
  } cases[] = {{80, 24}, {120, 40}};
  for (const auto& c : cases) {
    const std::string name = fmt::format("start_{}x{}.txt", c.cols, c.rows);
    SCOPED_TRACE(name);
    auto term = Open(c.cols, c.rows);
    ASSERT_TRUE(term->WaitForText("fake-chat"));
    std::this_thread::sleep_for(300ms);
    std::string got = Screen(*term);
    const std::string version = Title(*term).substr(std::string_view("oru v").size());
    auto replace_all = [](std::string s, const std::string& from, const std::string& to) {
      for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) {
        s.replace(p, from.size(), to);
      }
      return s;
    };
    got = replace_all(replace_all(got, home_.Work().string(), "{work}"), version, "{version}");
    // The banner pads the version to its right edge: a longer or shorter version moves only
    // that padding, which is folded to one blank.
    while (got.find("  v{version}") != std::string::npos) {
      got = replace_all(got, "  v{version}", " v{version}");
    }
    const fs::path golden = fs::path(ORU_E2E_TESTDATA) / name;
    if (std::getenv("ORU_UPDATE_GOLDENS")) std::ofstream(golden) << got;
    std::stringstream want;
    want << std::ifstream(golden).rdbuf();
    EXPECT_EQ(got, want.str());
    Quit(*term);
  }
}

// /share uploads the session's page to the GitHub API that config.yaml names, with the token of
// the environment, shows the gist's address and opens it in the browser the environment names.
TEST_F(TerminalUI, ShareUploadsAPrivateGistAndOpensIt) {
  auto github = testkit::StartFakeGitHub({.token = "gh-e2e-token"});
  ASSERT_TRUE(github);
  {
    std::ofstream f(home_.Data() / "config.yaml", std::ios::app);
    f << "github: {api_url: " << github->URL() << "}\n"
      << "sandbox: {allowed_domains: [127.0.0.1]}\n";
  }
  const fs::path opened = home_.Root() / "opened.txt";
  const fs::path browser = home_.Root() / "browser.sh";
  std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
  fs::permissions(browser, fs::perms::owner_all);
  fake_->Reply(testkit::ChatReply().Text("An answer worth sharing.").Finish("stop"));
  auto term = Open(120, 30, {"GITHUB_TOKEN=gh-e2e-token", "BROWSER=" + browser.string()});
  Submit(*term, "say something");
  ASSERT_TRUE(term->WaitForText("An answer worth sharing.")) << Screen(*term);
  Submit(*term, "/share");
  const std::string url(testkit::kFakeGistURL);
  ASSERT_TRUE(term->WaitForText("✓ Shared private gist: " + url)) << Screen(*term);
  EXPECT_TRUE(term->WaitFor([&](testkit::VtermScreen&) { return fs::exists(opened); }, 15s))
      << Screen(*term);
  Quit(*term);
  std::stringstream got;
  got << std::ifstream(opened).rdbuf();
  EXPECT_EQ(got.str(), url + "\n");

  const auto sent = github->Requests();
  ASSERT_EQ(sent.size(), 1u);
  const auto body = nlohmann::json::parse(sent[0].body);
  EXPECT_EQ(body["public"], false);
  const std::string page = body["files"]["session.html"]["content"];
  EXPECT_NE(page.find("An answer worth sharing."), std::string::npos) << page;
  EXPECT_EQ(page.find("gh-e2e-token"), std::string::npos);
}

// /update-models fetches the catalogue from the address the environment sets and reports the
// counts; a failed fetch says so.
TEST_F(TerminalUI, UpdateModelsFetchesTheConfiguredCatalogue) {
  auto catalog = testkit::FakeHttpServer::Start();
  ASSERT_TRUE(catalog);
  ASSERT_TRUE((*catalog)->On(
      "GET", "/api.json",
      {.body = R"({"lab": {"id": "lab", "models": {"m": {"id": "m"}, "n": {"id": "n"}}}})"}));
  auto term = Open(120, 30, {"ORU_MODEL_CATALOG_URL=" + (*catalog)->Url("/api.json")});
  Submit(*term, "/update-models");
  EXPECT_TRUE(term->WaitForText("↻ Fetching the latest model catalog from")) << Screen(*term);
  ASSERT_TRUE(term->WaitForText("✓ Model catalog updated: 1 providers / 2 models"))
      << Screen(*term);
  ASSERT_TRUE((*catalog)->On("GET", "/api.json", {.status = 503}));
  Submit(*term, "/update-models");
  EXPECT_TRUE(term->WaitForText("model catalog fetch failed: unexpected HTTP status 503"))
      << Screen(*term);
  Quit(*term);
  EXPECT_TRUE(fs::exists(home_.Data() / "cache" / "models.meta.json"));
}

// A presented file opens with the desktop's handler for it; an executable one is refused.
TEST_F(TerminalUI, DeliverableOpensWithTheDesktopHandler) {
  const fs::path xdg = home_.Root() / "xdg";
  const fs::path opened = home_.Root() / "opened.txt";
  fs::create_directories(xdg / "applications");
  {
    std::ofstream script(xdg / "record.sh");
    script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
  }
  fs::permissions(xdg / "record.sh", fs::perms::owner_all);
  std::ofstream(xdg / "applications" / "record.desktop")
      << "[Desktop Entry]\nType=Application\nName=Record\nExec=" << (xdg / "record.sh").string()
      << " %f\nMimeType=text/plain;\n";
  std::ofstream(xdg / "mimeapps.list") << "[Default Applications]\ntext/plain=record.desktop\n";
  std::ofstream(home_.Work() / "report.txt") << "the report\n";
  std::ofstream(home_.Work() / "run.sh") << "#!/bin/sh\n";
  fs::permissions(home_.Work() / "run.sh", fs::perms::owner_all);

  fake_->Reply(testkit::ChatReply()
                   .ToolCall(0, "call_1", "ToolSearch", R"({"query":"select:PresentFiles"})")
                   .Finish("tool_calls"));
  fake_->Reply(testkit::ChatReply()
                   .ToolCall(0, "call_2", "PresentFiles",
                             R"({"files":[{"path":"report.txt"},{"path":"run.sh"}]})")
                   .Finish("tool_calls"));
  fake_->Reply(testkit::ChatReply().Text("Both are ready.").Finish("stop"));
  auto term = Open(100, 30,
                   {"XDG_DATA_HOME=" + xdg.string(), "XDG_CONFIG_HOME=" + xdg.string(),
                    "XDG_DATA_DIRS=" + xdg.string(), "XDG_CURRENT_DESKTOP=", "DISPLAY=:99"});
  Submit(*term, "present the files");
  ASSERT_TRUE(term->WaitForText("Both are ready.")) << Screen(*term);
  ASSERT_TRUE(term->WaitForText("report.txt")) << Screen(*term);
  term->TypeChar('f', VTERM_MOD_CTRL);
  term->TypeKey(VTERM_KEY_ENTER);
  EXPECT_TRUE(term->WaitFor([&](testkit::VtermScreen&) { return fs::exists(opened); }, 15s))
      << Screen(*term);
  std::this_thread::sleep_for(300ms);
  std::stringstream got;
  got << std::ifstream(opened).rdbuf();
  EXPECT_EQ(got.str(), (fs::canonical(home_.Work()) / "report.txt").string() + "\n");
  term->TypeKey(VTERM_KEY_DOWN);
  term->TypeKey(VTERM_KEY_ENTER);
  EXPECT_TRUE(term->WaitForText("cannot open run.sh: it is executable")) << Screen(*term);
  Quit(*term);
}

}  // namespace
}  // namespace oru::e2e
