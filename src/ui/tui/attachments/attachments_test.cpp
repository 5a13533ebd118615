/*
 * Checks how kinds are chosen, how keys drive delete mode and how chips are cut to a width. Key
 * builds the messages fed to the model, and Plain strips the styling so that rows can be compared
 * as bare text.
 */
#include "ui/tui/attachments/attachments.h"

#include <gtest/gtest.h>

#include "platform/termui/text.h"

namespace oru::ui::tui::attachments {
namespace {

namespace tu = platform::termui;

tu::KeyMsg Key(char32_t code, std::string text = {}, uint8_t mod = 0) {
  tu::KeyMsg k;
  k.key.code = code;
  k.key.text = std::move(text);
  k.key.mod = mod;
  return k;
}

// Skips from an escape character through the next 'm', which suits colour and attribute sequences
// only; one with another final byte would swallow the text after it.
std::string Plain(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b') {
      while (i < s.size() && s[i] != 'm') ++i;
      continue;
    }
    out += s[i];
  }
  return out;
}

TEST(AttachmentsTest, KindOf) {
  struct Case {
    std::string name, mime;
    Kind want;
  } cases[] = {
      {"notes.MD", "application/octet-stream", Kind::kMarkdown},
      {"logo.svg", "image/svg+xml", Kind::kImage},
      {"README", "text/plain", Kind::kText},
      {"bundle.tar.gz", "", Kind::kBinary},
      {"dir.v2/file", "", Kind::kBinary},  // the dot belongs to a folder
      {"main.go", "", Kind::kText},
      {"clipboard image", "image/png", Kind::kImage},
  };
  for (const auto& c : cases) EXPECT_EQ(KindOf({"", c.name, c.mime, "", 0}), c.want) << c.name;
}

TEST(AttachmentsTest, DeleteModeKeys) {
  Model m;
  EXPECT_TRUE(m.HandleKey(Key('r', "", tu::kModCtrl)));
  EXPECT_FALSE(m.InDeleteMode());  // nothing to delete
  for (const char* n : {"a.png", "b.png", "c.png"}) m.Add("", n, "image/png", "x", 1);
  m.HandleKey(Key('r', "", tu::kModCtrl));
  ASSERT_TRUE(m.InDeleteMode());
  EXPECT_FALSE(m.HandleKey(Key('x', "x")));  // goes on to the composer
  EXPECT_TRUE(m.InDeleteMode());
  // Index 7 is past the three chips: the key is taken, but nothing is removed and the mode stays
  // on.
  EXPECT_TRUE(m.HandleKey(Key('7', "7")));
  EXPECT_EQ(m.Len(), 3);
  EXPECT_TRUE(m.InDeleteMode());
  EXPECT_TRUE(m.HandleKey(Key('1', "1")));
  EXPECT_FALSE(m.InDeleteMode());
  ASSERT_EQ(m.Len(), 2);
  // Removing index 1 closes the gap, so the third attachment is now second.
  EXPECT_EQ(m.List()[1].Name, "c.png");
  m.HandleKey(Key('r', "", tu::kModCtrl));
  EXPECT_TRUE(m.HandleKey(Key('r', "r")));
  EXPECT_EQ(m.Len(), 0);
  EXPECT_FALSE(m.InDeleteMode());
  EXPECT_FALSE(m.Remove(0));
}

TEST(AttachmentsTest, ChipsNamesAndOverflow) {
  Renderer r;
  std::vector<Attachment> one = {{"", std::string(20, 'n'), "image/png", "", 0}};
  // Twenty letters are cut to 14 and an ellipsis, 15 cells in all. The trailing blank is the
  // margin drawn when neither delete mode nor the remove cross is asked for.
  EXPECT_EQ(Plain(r.Render(one, false, false, 80)), "[img]" + std::string(14, 'n') + "… ");
  EXPECT_EQ(r.Render(one, false, false, 0), "");

  std::vector<Attachment> many;
  // With Name empty the shown name comes from the path, while the kind does not, which is why the
  // tags below are [bin] despite ".txt".
  for (int i = 0; i < 12; ++i) many.push_back({"/tmp/f" + std::to_string(i) + ".txt", "", "", "", 0});
  std::string del = Plain(r.Render(many, true, true, 500));
  EXPECT_NE(del.find("[bin]f9.txt9"), std::string::npos);
  EXPECT_NE(del.find("[bin]f10.txt✕"), std::string::npos);  // no digit past the tenth

  // Five chips of 13 cells in 46: three fit with room for "2 more…".
  std::vector<Attachment> five;
  // Each chip is 5 cells of tag, 7 of name and 1 of margin. Three take 39, and the 7 of the marker
  // fill the row to exactly 46.
  for (int i = 0; i < 5; ++i) five.push_back({"", "abcdef" + std::to_string(i), "", "", 0});
  std::string row = Plain(r.Render(five, false, false, 46));
  EXPECT_EQ(row, "[bin]abcdef0 [bin]abcdef1 [bin]abcdef2 2 more…");
  // Not even one chip: the marker alone, cut.
  EXPECT_EQ(Plain(r.Render(five, false, false, 5)), "5 mor");
}

}  // namespace
}  // namespace oru::ui::tui::attachments
