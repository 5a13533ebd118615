// The built oru on a pty whose terminal also answers the queries libvterm leaves unanswered
// (background colour, clipboard, version, pixel size, kitty graphics, OSC 99): what each
// answer changes, and that no answer is ever taken for typed input.
#include <vterm.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "platform/termui/text.h"
#include "testkit/eventually.h"
#include "testkit/pty_terminal.h"
#include "tui_fixture.h"
#include "ui/tui/styles/styles.h"

namespace oru::e2e {
namespace {

using namespace std::chrono_literals;
using Answers = std::vector<std::pair<std::string, std::string>>;
namespace styles = ui::tui::styles;

constexpr std::string_view kBackgroundQuery = "\x1b]11;?\x07";
constexpr std::string_view kKittyQuery = "\x1b_Gi=31,s=1,v=1,a=q,t=d,f=24;AAAA\x1b\\";
constexpr std::string_view kKittyReply = "\x1b_Gi=31;OK\x1b\\";
// The optional queries (version, pixel size, kitty) go out over SSH only to terminals known to
// answer them; this TERM keeps them on when the tests run in an SSH login.
constexpr std::string_view kQueriedTerm = "TERM=xterm-kitty";

// The terminal's replies come once oru shows its first screen: nothing waits for them.
void AnswerAll(testkit::PtyTerminal& term, const Answers& answers) {
  for (const auto& [query, reply] : answers) term.Answer(query, reply);
}

bool OutputHolds(testkit::PtyTerminal& term, std::string_view bytes) {
  return testkit::Eventually([&] { return term.Output().find(bytes) != std::string::npos; }, 20s);
}

// The foreground colour of the hint's "commands", in the muted colour of the look.
std::optional<platform::termui::Rgb> HintColour(testkit::VtermScreen& s) {
  for (int r = 0; r < s.Rows(); ++r) {
    const std::string row = s.Row(r);
    size_t at = row.find("/ commands");
    if (at == std::string::npos) continue;
    auto cell = s.Cell(platform::termui::StringWidth(row.substr(0, at)) + 2, r);
    return platform::termui::Rgb{cell.fg_r, cell.fg_g, cell.fg_b};
  }
  return std::nullopt;
}

// With the automatic theme the terminal's background colour chooses the light or dark look.
TEST_F(TerminalUI, BackgroundColourReplyChoosesTheLook) {
  ASSERT_NE(styles::LightPalette().Muted, styles::DarkPalette().Muted);
  AppendConfig("tui:\n  theme: automatic\n");
  struct Case {
    const char* name;
    Answers answers;
    styles::Palette want;
  } cases[] = {
      {"no reply", {}, styles::DarkPalette()},
      {"light",
       {{std::string(kBackgroundQuery), "\x1b]11;rgb:ffff/fafa/f0f0\x1b\\"}},
       styles::LightPalette()},
      {"dark",
       {{std::string(kBackgroundQuery), "\x1b]11;rgb:1c1c/1c1c/1c1c\x07"}},
       styles::DarkPalette()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto term = Open(100, 30, {"COLORTERM=truecolor"});
    AnswerAll(*term, c.answers);
    std::optional<platform::termui::Rgb> got;
    EXPECT_TRUE(term->WaitFor([&](testkit::VtermScreen& s) {
      got = HintColour(s);
      return got == c.want.Muted;
    })) << (got ? styles::Hex(*got) : "no hint")
        << "\n"
        << Screen(*term);
    Quit(*term);
  }
}

// A terminal that answers the kitty graphics query gets pictures in the kitty protocol.
TEST_F(TerminalUI, KittyGraphicsReplyDrawsPicturesWithKittyGraphics) {
  ScriptPictureRead();
  auto term = Open(100, 30, {std::string(kQueriedTerm)});
  term->Answer(std::string(kKittyQuery), std::string(kKittyReply));
  Submit(*term, "look at the picture");
  ASSERT_TRUE(term->WaitForText("It is a dot.")) << Screen(*term);
  EXPECT_TRUE(OutputHolds(*term, "\x1b_Ga=T,f=100,")) << "no kitty picture\n" << Screen(*term);
  EXPECT_EQ(term->Output().find("\x1b]1337;File="), std::string::npos);
  Quit(*term);
}

// ctrl+v reads the terminal's clipboard (OSC 52): its answer is pasted into the composer.
TEST_F(TerminalUI, ClipboardReplyIsPasted) {
  fake_->Reply(testkit::ChatReply().Text("Got the paste.").Finish("stop"));
  const std::string text = "text from the terminal clipboard";
  // No X or Wayland display: the image paste that ctrl+v also tries finds nothing to run.
  auto term = Open(100, 30, {"DISPLAY=", "WAYLAND_DISPLAY="});
  term->Answer("\x1b]52;c;?\x07", "\x1b]52;c;" + base::Base64Encode(text) + "\x1b\\");
  term->TypeChar('v', VTERM_MOD_CTRL);
  ASSERT_TRUE(term->WaitForText(text)) << Screen(*term);
  term->TypeKey(VTERM_KEY_ENTER);
  ASSERT_TRUE(term->WaitForText("Got the paste.")) << Screen(*term);
  ASSERT_EQ(fake_->ChatRequests().size(), 1u);
  EXPECT_NE(fake_->ChatRequests()[0].body.find("\"" + text + "\""), std::string::npos)
      << fake_->ChatRequests()[0].body;
  Quit(*term);
}

// Every answer to the start-up probe is folded in, none is typed: with the OSC 99 answer and
// focus reports (libvterm answers that mode query), a turn that ends while the window is in
// the background is announced with OSC 99, and the prompt reaches the model as typed. The
// screen stays as it was while the window is in the background.
TEST_F(TerminalUI, ProbeRepliesAreFoldedInAndNeverTyped) {
  AppendConfig("tui:\n  notifications: osc\n");
  fake_->Reply(testkit::ChatReply().Text("Finished the job.").Finish("stop"));
  const Answers answers = {
      {"\x1b[>q", "\x1bP>|faketerm(1.0)\x1b\\"},
      {"\x1b[14t", "\x1b[4;600;1000t"},
      {std::string(kKittyQuery), std::string(kKittyReply)},
      {"\x1b]99;i=oru-osc99-query:p=?;\x07", "\x1b]99;i=oru-osc99-query:p=?;p=title,body\x1b\\"},
      {"\x1b[?4m", "\x1b[>4;2m"},
      {std::string(kBackgroundQuery), "\x1b]11;rgb:0000/0000/0000\x1b\\"},
  };
  auto term = Open(100, 30, {std::string(kQueriedTerm)});
  AnswerAll(*term, answers);
  term->SendBytes("\x1b[O");  // the window goes to the background
  Submit(*term, "notify me");
  EXPECT_TRUE(OutputHolds(*term, "\x1b]99;i=Oru-1:d=0:p=title:a=Oru:t=oru-notification;"))
      << "no OSC 99 notification";
  EXPECT_EQ(term->Output().find("\x1b]777;"), std::string::npos);
  term->SendBytes("\x1b[I");
  ASSERT_TRUE(term->WaitForText("Finished the job.")) << Screen(*term);
  EXPECT_EQ(Screen(*term).find("faketerm"), std::string::npos) << Screen(*term);
  ASSERT_EQ(fake_->ChatRequests().size(), 1u);
  EXPECT_NE(fake_->ChatRequests()[0].body.find("\"notify me\""), std::string::npos)
      << fake_->ChatRequests()[0].body;
  Quit(*term);
}

// "!" lines run in bash: syntax of its own works there.
TEST_F(TerminalUI, BangLineRunsInBash) {
  auto term = Open(100, 30);
  Submit(*term, "![[ ${BASH_VERSINFO[0]} -ge 4 ]] && echo bash-$((6*7))");
  EXPECT_TRUE(term->WaitForText("bash-42")) << Screen(*term);
  Quit(*term);
}

}  // namespace
}  // namespace oru::e2e
