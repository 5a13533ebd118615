#include "platform/termui/decoder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <vector>

namespace oru::platform::termui {
namespace {

std::string Describe(const Msg& m) {
  if (auto* k = std::any_cast<KeyMsg>(&m)) {
    return fmt::format("key {} text={:?} mod={}", k->String(), k->key.text, k->key.mod);
  }
  if (auto* p = std::any_cast<PasteMsg>(&m)) return fmt::format("paste {:?}", p->text);
  if (auto* x = std::any_cast<MouseMsg>(&m)) {
    return fmt::format("mouse {},{} button={} action={} mod={}", x->x, x->y,
                       static_cast<int>(x->button), static_cast<int>(x->action), x->mod);
  }
  if (std::any_cast<FocusMsg>(&m)) return "focus";
  if (std::any_cast<BlurMsg>(&m)) return "blur";
  if (auto* w = std::any_cast<WindowSizeMsg>(&m))
    return fmt::format("size {}x{}", w->width, w->height);
  if (auto* c = std::any_cast<BackgroundColorMsg>(&m)) {
    return fmt::format("bg {},{},{}", c->color.r, c->color.g, c->color.b);
  }
  if (auto* c = std::any_cast<ForegroundColorMsg>(&m)) {
    return fmt::format("fg {},{},{}", c->color.r, c->color.g, c->color.b);
  }
  if (auto* c = std::any_cast<ClipboardMsg>(&m)) {
    return fmt::format("clipboard {} {:?}", c->selection, c->content);
  }
  if (auto* d = std::any_cast<PrimaryDeviceAttributesMsg>(&m)) {
    return fmt::format("da1 {}", fmt::join(d->attrs, ","));
  }
  if (auto* r = std::any_cast<ModifyOtherKeysMsg>(&m))
    return fmt::format("modifyotherkeys {}", r->mode);
  if (auto* r = std::any_cast<ModeReportMsg>(&m)) {
    return fmt::format("mode {} {} dec={}", r->mode, r->value, r->dec);
  }
  if (auto* r = std::any_cast<KeyboardEnhancementsMsg>(&m)) return fmt::format("kbd {}", r->flags);
  if (auto* r = std::any_cast<TerminalVersionMsg>(&m)) return fmt::format("version {:?}", r->name);
  if (auto* r = std::any_cast<PixelSizeMsg>(&m))
    return fmt::format("pixels {}x{}", r->width, r->height);
  if (auto* r = std::any_cast<CursorPositionMsg>(&m))
    return fmt::format("cursor {},{}", r->row, r->column);
  if (auto* r = std::any_cast<KittyGraphicsMsg>(&m)) {
    return fmt::format("kitty {:?} {:?}", r->options, r->payload);
  }
  if (auto* r = std::any_cast<OscMsg>(&m)) return fmt::format("osc {} {:?}", r->number, r->data);
  return "?";
}

std::vector<std::string> DecodeAll(std::string_view in, bool bytewise) {
  Decoder d;
  std::vector<std::string> out;
  auto emit = [&](Msg m) { out.push_back(Describe(m)); };
  if (bytewise) {
    for (char c : in) d.Feed(std::string_view(&c, 1), emit);
  } else {
    d.Feed(in, emit);
  }
  d.Flush(emit);
  return out;
}

using Want = std::vector<std::string>;

TEST(DecoderTest, Table) {
  struct Case {
    std::string in;
    Want want;
  } cases[] = {
      // Printable keys; shift folds into the character in every form.
      {"a", {"key a text=\"a\" mod=0"}},
      {"G", {"key g text=\"G\" mod=1"}},
      {"\x1b[103;2u", {"key g text=\"G\" mod=1"}},
      {"\x1b[103:71;2u", {"key g text=\"G\" mod=1"}},
      {"\x1b[27;2;71~", {"key g text=\"G\" mod=1"}},
      {"\x1b[27;2;103~", {"key g text=\"G\" mod=1"}},
      {" ", {"key   text=\" \" mod=0"}},
      {"\xc3\xa9", {"key \xc3\xa9 text=\"\xc3\xa9\" mod=0"}},
      {"\xc3\x89", {"key \xc3\xa9 text=\"\xc3\x89\" mod=1"}},
      // ctrl+c and ctrl+z arrive as keys, in all three forms.
      {"\x03", {"key ctrl+c text=\"\" mod=4"}},
      {"\x1b[99;5u", {"key ctrl+c text=\"\" mod=4"}},
      {"\x1b[27;5;99~", {"key ctrl+c text=\"\" mod=4"}},
      {"\x1a", {"key ctrl+z text=\"\" mod=4"}},
      {"\x1b[97;6u", {"key ctrl+shift+a text=\"\" mod=5"}},
      {"\x1b[65;6u", {"key ctrl+shift+a text=\"\" mod=5"}},
      {std::string("\x00", 1), {"key ctrl+space text=\"\" mod=4"}},
      {"\x1c", {"key ctrl+\\ text=\"\" mod=4"}},
      // Named keys.
      {"\r", {"key enter text=\"\" mod=0"}},
      {"\t", {"key tab text=\"\" mod=0"}},
      {"\x7f", {"key backspace text=\"\" mod=0"}},
      {"\x1b[Z", {"key shift+tab text=\"\" mod=1"}},
      {"\x1b[13;3u", {"key alt+enter text=\"\" mod=2"}},
      {"\x1b[A\x1bOB\x1b[1;5C\x1b[1;6D",
       {"key up text=\"\" mod=0", "key down text=\"\" mod=0", "key ctrl+right text=\"\" mod=4",
        "key ctrl+shift+left text=\"\" mod=5"}},
      {"\x1b[5~\x1b[6;2~\x1b[3~\x1b[H\x1b[4~",
       {"key pgup text=\"\" mod=0", "key shift+pgdown text=\"\" mod=1",
        "key delete text=\"\" mod=0", "key home text=\"\" mod=0", "key end text=\"\" mod=0"}},
      {"\x1bOP\x1b[15~\x1b[24;5~",
       {"key f1 text=\"\" mod=0", "key f5 text=\"\" mod=0", "key ctrl+f12 text=\"\" mod=4"}},
      {"\x1b[57441;2u", {}},  // a lone shift press
      {"\x1b[57414u\x1b[57400u\x1b[57419;5u",
       {"key enter text=\"\" mod=0", "key 1 text=\"1\" mod=0", "key ctrl+up text=\"\" mod=4"}},
      {"\x1b[97;1:3u", {}},  // a release
      // Alt as an ESC prefix; ESC alone after the wait.
      {"\x1b"
       "a",
       {"key alt+a text=\"\" mod=2"}},
      {"\x1b"
       "A",
       {"key alt+a text=\"\" mod=3"}},
      {"\x1b\r", {"key alt+enter text=\"\" mod=2"}},
      {"\x1b\x7f", {"key alt+backspace text=\"\" mod=2"}},
      {"\x1b\x1b[A", {"key alt+up text=\"\" mod=2"}},
      {"\x1b", {"key esc text=\"\" mod=0"}},
      {"\x1b[", {"key alt+[ text=\"\" mod=2"}},
      {"\x1b[27u", {"key esc text=\"\" mod=0"}},
      // Invalid UTF-8.
      {"\xff", {"key \xef\xbf\xbd text=\"\xef\xbf\xbd\" mod=0"}},
      // Pastes: verbatim, escapes and all, never read as keys; invalid UTF-8 repaired.
      {"\x1b[200~a\x1b[2Jb\x03\r\nc\x1b[201~x",
       {"paste \"a\\x1b[2Jb\\x03\\r\\nc\"", "key x text=\"x\" mod=0"}},
      {"\x1b[200~\xff\x1b[201~", {"paste \"\xef\xbf\xbd\""}},
      {"\x1b[200~\x1b[201\x1b[201~", {"paste \"\\x1b[201\""}},
      // Mouse, both wheels, focus.
      {"\x1b[<0;10;5M\x1b[<0;10;5m\x1b[<32;11;5M",
       {"mouse 9,4 button=1 action=0 mod=0", "mouse 9,4 button=1 action=1 mod=0",
        "mouse 10,4 button=1 action=2 mod=0"}},
      {"\x1b[<64;1;1M\x1b[<65;1;1M\x1b[<66;1;1M\x1b[<83;2;3M",
       {"mouse 0,0 button=4 action=0 mod=0", "mouse 0,0 button=5 action=0 mod=0",
        "mouse 0,0 button=6 action=0 mod=0", "mouse 1,2 button=7 action=0 mod=4"}},
      {"\x1b[I\x1b[O", {"focus", "blur"}},
      // Terminal reports.
      {"\x1b]11;rgb:1a1a/2b2b/ffff\x07", {"bg 26,43,255"}},
      {"\x1b]11;rgb:f/0/8\x1b\\", {"bg 255,0,136"}},
      {"\x1b]10;#102030\x07", {"fg 16,32,48"}},
      {"\x1b]52;c;aGVsbG8=\x07", {"clipboard c \"hello\""}},
      {"\x1b[?62;4;22c", {"da1 62,4,22"}},
      {"\x1b[>4;2m", {"modifyotherkeys 2"}},
      {"\x1b[?1004;2$y", {"mode 1004 2 dec=true"}},
      {"\x1b[?0u\x1b[?15u", {"kbd 0", "kbd 15"}},
      {"\x1bP>|xterm(390)\x1b\\", {"version \"xterm(390)\""}},
      {"\x1b[4;600;800t", {"pixels 800x600"}},
      {"\x1b[48;40;120;0;0t", {"size 120x40"}},
      {"\x1b[12;34R", {"cursor 11,33"}},
      {"\x1b_Gi=31;OK\x1b\\", {"kitty \"i=31\" \"OK\""}},
      {"\x1b]99;i=oru-osc99-query:p=?;title\x1b\\", {"osc 99 \"99;i=oru-osc99-query:p=?;title\""}},
      // Anything else is dropped, never shown as keys.
      {"\x1b[?2026;1$y", {"mode 2026 1 dec=true"}},
      {"\x1b[1;2;3X\x1bPzz\x1b\\\x1b^pm\x1b\\", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeAll(c.in, false), c.want) << fmt::format("{:?}", c.in);
    // Split at every byte, the same messages come.
    EXPECT_EQ(DecodeAll(c.in, true), c.want) << "bytewise " << fmt::format("{:?}", c.in);
  }
}

TEST(DecoderTest, WaitsForTheRestOfASequence) {
  Decoder d;
  std::vector<std::string> out;
  auto emit = [&](Msg m) { out.push_back(Describe(m)); };
  d.Feed("\x1b", emit);
  EXPECT_TRUE(d.Pending());
  EXPECT_TRUE(out.empty());
  d.Feed("[1;5", emit);
  EXPECT_TRUE(out.empty());
  d.Feed("A", emit);
  EXPECT_EQ(out, Want{"key ctrl+up text=\"\" mod=4"});
  EXPECT_FALSE(d.Pending());
  // A sequence broken by the wait: its rest, when it comes, is not typed.
  out.clear();
  d.Feed("\x1b]11;rgb:00", emit);
  d.Flush(emit);
  d.Feed("00/0000/0000\x07x", emit);
  EXPECT_EQ(out, Want{"key x text=\"x\" mod=0"});
  // A paste stays open over a flush.
  d.Feed("\x1b[200~ab", emit);
  d.Flush(emit);
  d.Feed("c\x1b[201~", emit);
  EXPECT_EQ(out.back(), "paste \"abc\"");
}

TEST(DecoderTest, OverlongSequencesAreDroppedWholeNotTyped) {
  for (std::string start : {"\x1b]52;c;", "\x1bP", "\x1b[1"}) {
    Decoder d;
    std::vector<std::string> out;
    auto emit = [&](Msg m) { out.push_back(Describe(m)); };
    std::string body(200 * 1024, start == "\x1b[1" ? ';' : 'A');
    d.Feed(start, emit);
    for (size_t i = 0; i < body.size(); i += 4096)
      d.Feed(std::string_view(body).substr(i, 4096), emit);
    d.Feed(start == "\x1b[1" ? "m" : "\x1b\\", emit);
    d.Feed("z", emit);
    EXPECT_EQ(out, Want{"key z text=\"z\" mod=0"}) << start;
  }
  // Text in a kitty report is only printable text.
  Decoder d;
  std::vector<std::string> out;
  d.Feed("\x1b[97;1;27:97u", [&](Msg m) { out.push_back(Describe(m)); });
  EXPECT_EQ(out, Want{"key a text=\"a\" mod=0"});
}

TEST(DecoderTest, LargePasteArrivesWhole) {
  std::string body(10 << 20, 'x');
  for (size_t i = 0; i < body.size(); i += 1000) body[i] = '\n';
  Decoder d;
  std::string got;
  int count = 0;
  auto emit = [&](Msg m) {
    ++count;
    got = std::any_cast<PasteMsg>(m).text;
  };
  d.Feed("\x1b[200~", emit);
  for (size_t i = 0; i < body.size(); i += 4096)
    d.Feed(std::string_view(body).substr(i, 4096), emit);
  d.Feed("\x1b[201~", emit);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(got, body);
}

}  // namespace
}  // namespace oru::platform::termui
