/*
 * Checks the bytes that the terminal back ends produce, the choice between back ends, and the
 * native path from escaping to the service call. Sequences are compared as strings first, then as
 * the output of a real termui program that runs the command and quits. For the native path a fake
 * notifier records its calls, and a last test goes through the session bus when a notification
 * server is at hand. Expected ids such as Oru-1 depend on how many notifications the same back end
 * has already built, so the order of calls within a test matters.
 */
#include "ui/tui/notification/notification.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>

#include "testkit/notification_server.h"

namespace oru::ui::tui::notification {
namespace {

namespace termui = platform::termui;

// Everything a terminal receives from a program that runs the command and quits.
std::string Run(termui::Cmd cmd) {
  // Keeps all output in one string; the lock lets writes arrive from any thread.
  struct Capture : termui::Writer {
    base::Result<size_t> Write(std::string_view b) override {
      std::lock_guard lk(mu);
      all += b;
      return b.size();
    }
    std::mutex mu;
    std::string all;
  };
  // Init runs the command under test and then quits, in sequence, so the command is finished
  // before the program is told to stop.
  struct Quiet : termui::Model {
    termui::Cmd first;
    termui::Cmd Init() override { return termui::Sequence({first, termui::Quit()}); }
    termui::Cmd Update(const termui::Msg&) override { return nullptr; }
    termui::View View() override { return termui::View{.content = "x"}; }
  } model;
  // A null command becomes one that yields an empty message, so Run(nullptr) gives the output of a
  // program that writes nothing of its own.
  model.first = cmd ? std::move(cmd) : [] { return termui::Msg(); };
  int fds[2];
  // The pipe serves as input that stays silent: its write end is open until the run is over, so a
  // read finds neither data nor an end of file.
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  auto out = std::make_shared<Capture>();
  termui::Program program(
      model, {.input_fd = fds[0], .output = out, .width = 10, .height = 2, .no_terminal = true});
  EXPECT_TRUE(program.Run());
  // Output is read only after this, with up to five seconds for work still under way.
  program.Drain(std::chrono::seconds(5));
  close(fds[0]);
  close(fds[1]);
  return out->all;
}

// The output outside the frames, which sit between synchronized-update brackets: what the
// command wrote, then the program's goodbye.
std::string OutsideFrames(std::string s) {
  // Each round removes one frame with its brackets. Both markers are 8 bytes long, so an opening
  // at 3 and a closing at 20 erase 20 + 8 - 3 = 25 bytes. A frame without a closing marker is
  // erased to the end of the string.
  for (size_t at; (at = s.find("\x1b[?2026h")) != std::string::npos;) {
    const size_t end = s.find("\x1b[?2026l", at);
    s.erase(at, end == std::string::npos ? end : end + 8 - at);
  }
  return s;
}

// The command writes exactly want.
void ExpectWrites(termui::Cmd cmd, const std::string& want) {
  // The second run supplies the goodbye, so the test need not spell out what the program writes
  // when it ends.
  EXPECT_EQ(OutsideFrames(Run(std::move(cmd))), want + OutsideFrames(Run(nullptr)));
}

// Answers with a fixed availability and result and records each call as "title|body|milliseconds".
// Notify is const in the interface, hence the mutable members.
class FakeNotifier : public NativeNotifier {
 public:
  explicit FakeNotifier(bool available, base::Result<void> answer = base::Ok())
      : available_(available), answer_(std::move(answer)) {}
  bool Available() const override { return available_; }
  base::Result<void> Notify(std::string_view title, std::string_view body,
                            std::chrono::milliseconds limit) const override {
    std::lock_guard lock(mu_);
    calls_.push_back(std::string(title) + "|" + std::string(body) + "|" + std::to_string(limit.count()));
    return answer_;
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  bool available_;
  base::Result<void> answer_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> calls_;
};

TEST(Notifications, OscSequences) {
  const std::string meta = ":a=Oru:t=oru-notification;";
  // One back end serves the three calls below, so their ids count from Oru-1 to Oru-3.
  OscBackend osc(true);
  EXPECT_EQ((osc.Sequence({"Oru", "Turn completed", ""})),
            "\x1b]99;i=Oru-1:d=0:p=title" + meta + "Oru\x07" +
                "\x1b]99;i=Oru-1:d=0:p=body" + meta + "Turn completed\x07" +
                "\x1b]99;i=Oru-1:d=1" + meta + "\x07");
  // Without a body there is no body chunk: the title is followed directly by the closing d=1.
  EXPECT_EQ((osc.Sequence({"Oru", "", ""})),
            "\x1b]99;i=Oru-2:d=0:p=title" + meta + "Oru\x07\x1b]99;i=Oru-2:d=1" + meta + "\x07");
  EXPECT_EQ((osc.Sequence({"Oru", "b", "\x89PNG"})),
            "\x1b]99;i=Oru-3:d=0:p=title" + meta + "Oru\x07\x1b]99;i=Oru-3:d=0:p=body" + meta + "b\x07" +
                "\x1b]99;i=Oru-3:d=0:p=icon:e=1" + meta + "iVBORw==\x07\x1b]99;i=Oru-3:d=1" + meta + "\x07");
  // The back end's own icon stands in for a notification without one.
  OscBackend with_icon(true, "\x89PNG");
  EXPECT_NE((with_icon.Sequence({"Oru", "", ""})).find("p=icon:e=1"), std::string::npos);
  OscBackend osc777(false);
  // The icon is ignored here, as OSC 777 has no field for it.
  EXPECT_EQ((osc777.Sequence({"Oru", "Turn completed", "icon"})), "\x1b]777;notify;Oru;Turn completed\x07");
  EXPECT_EQ((osc777.Sequence({"Oru", "", ""})), "\x1b]777;notify;Oru;\x07");
  // Text cannot end the sequence early or shift its fields.
  EXPECT_EQ((osc777.Sequence({"O;ru", "a\x07\x1b]0;x\x1b\\b\xc2\x9b", ""})),
            "\x1b]777;notify;O ru;a  ]0 x \\b \x07");
  EXPECT_EQ((OscBackend(true).Sequence({"t\x07", "", ""})).find("t\x07"), std::string::npos);
  EXPECT_TRUE(BellBackend().Send({"a", "b", "c"}));
  // Tells whether there is a command at all; nothing is run here.
  EXPECT_TRUE(osc.Send({"a", "b", ""}));
  EXPECT_FALSE(NoopBackend().Send({"a", "b", ""}));
}

// Title and body lose every C0 and C1 control (as blanks), so no text can end the sequence
// early and have the rest run by the terminal; a byte that is not UTF-8 becomes U+FFFD.
TEST(Notifications, Osc99DropsControls) {
  const std::string meta = ":a=Oru:t=oru-notification;";
  OscBackend osc(true);
  // A lone 9C is not valid UTF-8 and gives U+FFFD, while C2 9D is a proper C1 character and gives
  // a blank. CR and LF are blanked one by one, so "\r\n" leaves two.
  EXPECT_EQ((osc.Sequence({"T\x1b]0;x\x07i\x9ct\xc2\x9dl\x7f\xc2\x85z",
                           "b\x1b\\o\r\nd\ty\xc2\x9bJ\xc2\x90q\xc2\x9c", ""})),
            "\x1b]99;i=Oru-1:d=0:p=title" + meta + "T ]0 x i\xEF\xBF\xBDt l  z\x07" +
                "\x1b]99;i=Oru-1:d=0:p=body" + meta + "b \\o  d y J q \x07" +
                "\x1b]99;i=Oru-1:d=1" + meta + "\x07");
}

// What each terminal back end writes, byte for byte, when its command runs in a program.
TEST(Notifications, TerminalBackendsWriteExactBytes) {
  ExpectWrites(BellBackend().Send({"a", "b", "c"}), "\a");
  ExpectWrites(OscBackend(false).Send({"Oru", "done", ""}), "\x1b]777;notify;Oru;done\x07");
  // With neither body nor icon the command writes just the title chunk and the closing one.
  ExpectWrites(OscBackend(true).Send({"Oru", "", ""}),
               "\x1b]99;i=Oru-1:d=0:p=title:a=Oru:t=oru-notification;Oru\x07"
               "\x1b]99;i=Oru-1:d=1:a=Oru:t=oru-notification;\x07");
}

TEST(Notifications, Choice) {
  capabilities::Capabilities plain, focus, osc99;
  focus.ReportFocusEvents = true;
  osc99.OSC99Notifications = true;
  // Available throughout the table, so the native column alone decides whether the service counts
  // as found.
  auto notifier = std::make_shared<FakeNotifier>(true);
  struct Case {
    std::string setting;
    bool ssh, native;
    const capabilities::Capabilities* caps;
    std::string reason;
    std::string kind;
  };
  // The table pairs settings with surroundings that would choose otherwise: "osc" wins in and out
  // of SSH, "native" works without focus events, and "disabled" wins over SSH. "OSC" is not a
  // known setting, as the comparison is case-sensitive, and is treated like "auto".
  std::vector<Case> cases = {
      {"osc", false, true, &osc99, "terminal notifications (config) [osc 99]", "osc99"},
      {"osc", true, true, &plain, "terminal notifications (config) [osc 777]", "osc777"},
      {"bell", true, true, &plain, "terminal bell (config)", "bell"},
      {"native", true, true, &plain, "native notifications (config)", "native"},
      {"native", false, false, &osc99, "terminal notifications (native notifier unavailable) [osc 99]", "osc99"},
      {"disabled", true, true, &focus, "notifications disabled (config)", "none"},
      {"auto", true, true, &focus, "terminal notifications (ssh session) [osc 777]", "osc777"},
      {"", false, true, &focus, "native notifications (local session, focus events supported)", "native"},
      {"auto", false, true, &plain, "notifications disabled (terminal does not report focus events)", "none"},
      {"auto", false, false, &focus, "notifications disabled (terminal does not report focus events)", "none"},
      {"OSC", true, false, &plain, "terminal notifications (ssh session) [osc 777]", "osc777"},
  };
  for (const auto& c : cases) {
    auto sel = selectBackend(c.setting, c.ssh, c.native, *c.caps, notifier);
    EXPECT_EQ(sel.reason, c.reason) << c.setting;
    // Stays "none" unless a cast below succeeds, which is how a NoopBackend is recognised.
    std::string kind = "none";
    if (auto* o = dynamic_cast<OscBackend*>(sel.backend.get())) kind = o->Supports99() ? "osc99" : "osc777";
    if (dynamic_cast<BellBackend*>(sel.backend.get())) kind = "bell";
    if (dynamic_cast<NativeBackendImpl*>(sel.backend.get())) kind = "native";
    EXPECT_EQ(kind, c.kind) << c.setting << " " << c.reason;
  }
  // The service vanished between the look-up and the choice.
  auto gone = std::make_shared<FakeNotifier>(false);
  auto sel = selectBackend("native", false, true, plain, gone);
  EXPECT_TRUE(dynamic_cast<NoopBackend*>(sel.backend.get()));
}

TEST(Notifications, NativeRunsInTheCommand) {
  auto notifier = std::make_shared<FakeNotifier>(true);
  auto backend = NativeBackend(notifier);
  auto cmd = backend->Send({"Oru & co", "a <b>\nc", "icon"});
  ASSERT_TRUE(cmd);
  EXPECT_TRUE(notifier->Calls().empty());  // nothing happens on the UI thread
  EXPECT_FALSE(cmd().has_value());
  // The "&" in the title is kept as it is while the body is escaped, the icon is not passed on,
  // and 10000 is the ten-second limit in milliseconds.
  EXPECT_EQ(notifier->Calls(), std::vector<std::string>{"Oru & co|a &lt;b&gt;&#xA;c|10000"});
  // A failure is only logged.
  auto failing = std::make_shared<FakeNotifier>(true, base::Error::New("timed out"));
  // The command yields the same empty message as on success, so the model does not learn of the
  // failure.
  EXPECT_FALSE(NativeBackend(failing)->Send({"t", "", ""})().has_value());
}

TEST(Notifications, XmlEscape) {
  EXPECT_EQ(xmlEscape("a&b<c>d\"e'f\tg\nh\ri"), "a&amp;b&lt;c&gt;d&#34;e&#39;f&#x9;g&#xA;h&#xD;i");
  // Three kinds of bad input each become one U+FFFD: the control byte 01, the lone byte FF, and
  // the well-formed but disallowed character U+FFFE. The length of 8 is given explicitly and
  // covers all the bytes.
  EXPECT_EQ(xmlEscape(std::string("x\x01y\xff" "z\xef\xbf\xbe", 8)), "x\xEF\xBF\xBDy\xEF\xBF\xBDz\xEF\xBF\xBD");
  // A genuine U+FFFD in the text and other multi-byte characters pass through unchanged.
  EXPECT_EQ(xmlEscape("日本 \xEF\xBF\xBD"), "日本 \xEF\xBF\xBD");
}

// The automatic choice, the escaping and the bus together, against dunst on a bus of its own.
TEST(Notifications, NativeThroughDunst) {
  // Without such a server the test returns here and passes without checking anything.
  if (!testkit::BesideNotificationServer()) return;
  capabilities::Capabilities caps;
  caps.ReportFocusEvents = true;
  auto sel = Select("auto", false, caps);
  EXPECT_EQ(sel.reason, "native notifications (local session, focus events supported)");
  auto cmd = sel.backend->Send({"Oru", "Turn <b>done</b> & saved", ""});
  ASSERT_TRUE(cmd);
  EXPECT_FALSE(cmd().has_value());
  auto calls = testkit::RecordedNotifyCalls();
  // Exactly one call: creating the back end and looking up the service must not show a
  // notification themselves.
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_GE(calls[0].args.size(), 5u);
  // The first five arguments are the application name, the id to replace (0 for a new
  // notification), the icon, the title and the body. The body arrives escaped, so its <b> is shown
  // as text and not taken as markup.
  EXPECT_EQ(std::vector<std::string>(calls[0].args.begin(), calls[0].args.begin() + 5),
            (std::vector<std::string>{"string \"Oru\"", "uint32 0", "string \"\"", "string \"Oru\"",
                                      "string \"Turn &lt;b&gt;done&lt;/b&gt; &amp; saved\""}));
}

}  // namespace
}  // namespace oru::ui::tui::notification
