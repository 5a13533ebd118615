/*
 * Checks image pasting from type detection through to the submitted prompt without a real
 * clipboard. A shell script stands in for wl-paste, so reading, failure and the size limit run
 * through real child processes. The last test skips the programs and feeds messages directly to
 * the model, following attachments through drawing, deletion and sending.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testkit/temp_dir.h"
#include "ui/tui/internal/test_util.h"

namespace oru::ui::tui {
namespace {

using testing::ModelFixture;

TEST(ClipboardImageTest, MediaTypeAndPrograms) {
  struct Case {
    std::string bytes, fallback, want;
  } cases[] = {
      {std::string("\x89PNG\r\n\x1a\n", 8), "", "image/png"},
      {std::string("\xFF\xD8\xFF\xE0xxxx"), "image/png", "image/jpeg"},
      {"GIF89a..", "", "image/gif"},
      {"RIFF....WEBPVP8", "", "image/webp"},
      {"RIFF....", "image/bmp", "image/bmp"},
      {"short", "", "image/png"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectImageMediaType(c.bytes, c.fallback), c.want);

  EXPECT_TRUE(ClipboardImageCommands({}).empty());
  auto both = ClipboardImageCommands({{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}});
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].argv[0], "wl-paste");
  EXPECT_EQ(both[1].argv[0], "xclip");
}

// Puts an executable script named wl-paste first on PATH, with the system directories behind it
// for the tools the script uses. DISPLAY is left out of env, so xclip is not attempted and the
// script alone decides the result. The directory member must outlive the reads.
struct FakeClipboard {
  testkit::TempDir dir;
  base::Environment env;
  explicit FakeClipboard(const std::string& script) {
    auto p = dir.Path() / "wl-paste";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the script is run.
    std::ofstream(p) << "#!/bin/sh\n" << script << "\n";
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    env = {{"PATH", dir.Path().string() + ":/usr/bin:/bin"}, {"WAYLAND_DISPLAY", "w"}};
  }
};

TEST(ClipboardImageTest, ReadsStandardOutputWithinTheLimit) {
  // The octal escapes give the 8-byte PNG signature; with the four letters of DATA that makes the
  // 12 bytes expected below.
  FakeClipboard png(R"(printf '\211PNG\r\n\032\nDATA')");
  auto img = ReadSystemClipboardImage(base::Context::Background(), png.env);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->media_type, "image/png");
  EXPECT_EQ(img->bytes.size(), 12u);

  // A program that fails means "no image", so the result is a success with empty bytes.
  FakeClipboard empty("exit 1");
  auto none = ReadSystemClipboardImage(base::Context::Background(), empty.env);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->bytes.empty());

  // 8388609 is 8 * 1024 * 1024 + 1, the smallest size that is refused.
  FakeClipboard big("head -c 8388609 /dev/zero");
  auto over = ReadSystemClipboardImage(base::Context::Background(), big.env);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "clipboard image is 8388609 bytes, over the 8388608 byte limit");
}

TEST(ClipboardImageTest, PastedImageIsSentWithTheNextPrompt) {
  ModelFixture f;
  f.m->Update(ClipboardImageMsg{attachments::Attachment{"", "clipboard image", "image/png", "AB", 2},
                                std::nullopt});
  f.m->Update(ClipboardImageMsg{attachments::Attachment{"", "clipboard image", "image/gif", "C", 1},
                                std::nullopt});
  ASSERT_EQ(f.m->attachments->Len(), 2);
  // The chips are drawn in the theme's attachment style.
  f.m->View();
  const auto& full = *f.m->screen.styles.Get(f.m->config.theme, f.m->dark_background).full;
  // Styling a marker byte and cutting the string at that byte leaves just the opening style
  // sequence, which can then be searched for in the drawn rows.
  std::string chip = platform::termui::Styled(full.Attachments.Chip.CellStyle(), "\x01");
  chip.resize(chip.find('\x01'));
  ASSERT_FALSE(chip.empty());
  bool styled = false;
  for (const auto& row : f.m->screen.scroll.frame_lines) {
    // Both must occur in the same row; the name alone would also match an unstyled chip.
    styled = styled || (row.find(chip) != std::string::npos &&
                        row.find("clipboard image") != std::string::npos);
  }
  EXPECT_TRUE(styled);
  // ctrl+r enters delete mode; "1" removes the second chip.
  f.Key("r", platform::termui::kModCtrl);
  EXPECT_TRUE(f.m->attachments->InDeleteMode());
  // The digit is a zero-based index, so the PNG stays. It is consumed by delete mode, which is why
  // the composer input must still be empty.
  f.Type("1");
  EXPECT_EQ(f.m->attachments->Len(), 1);
  EXPECT_EQ(f.m->composer.input, "");
  f.m->Update(ClipboardImageMsg{attachments::Attachment{"", "clipboard image", "image/gif", "C", 1},
                                std::nullopt});
  for (char c : std::string_view("look")) f.Type(std::string(1, c));
  f.Key("enter");
  // Enter sends one command holding both images in the order they were attached, and the
  // attachment list is then empty.
  ASSERT_EQ(f.commands.sent.size(), 1u);
  auto payload = st::DecodeSubmitTurnPayload(f.commands.sent[0].payload).value();
  ASSERT_EQ(payload.images.size(), 2u);
  EXPECT_EQ(payload.images[0].media_type, "image/png");
  EXPECT_EQ(payload.images[0].data, "AB");
  EXPECT_EQ(payload.images[1].data, "C");
  EXPECT_EQ(f.m->attachments->Len(), 0);

  f.m->Update(ClipboardImageMsg{std::nullopt, base::Error::New("too big")});
  ASSERT_TRUE(f.m->last_error);
  EXPECT_EQ(f.m->last_error->Message(), "read image from clipboard: too big");
}

}  // namespace
}  // namespace oru::ui::tui
