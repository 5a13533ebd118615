/*
 * Checks the image sequences byte for byte, the row counts derived from headers and read back from
 * lines, and the order in which a frame and its images reach the writer. The last test covers
 * ReleaseFinishedImageBytes on a timeline. Images are built in memory, so no file or real terminal
 * is needed.
 */
#include "ui/tui/terminal_image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "tools/imaging/imaging.h"
#include "ui/tui/adapter.h"
#include "ui/tui/internal/test_screen.h"
#include "ui/tui/screen_document.h"

namespace oru::ui::tui {
namespace {

namespace imaging = tools::imaging;

std::string Png(int w, int h) {
  // Four bytes for each pixel; the cast comes first so that the whole product is computed in
  // size_t.
  imaging::Image img{w, h, false, imaging::PixelBuffer(static_cast<size_t>(w) * h * 4, 200)};
  return *imaging::EncodePng(img);
}

const std::string kGif(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00,"
    "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
    43);

// The PNG of 10x1000 would need 1600 rows and is capped at 255, while the square GIF takes 32 / 2
// = 16. Unreadable data falls back to 10.
TEST(InlineImage, CellHeightFromTheHeader) {
  EXPECT_EQ(InlineImageCellHeight(Png(640, 480)), 12);
  EXPECT_EQ(InlineImageCellHeight(Png(10, 1000)), 255);
  EXPECT_EQ(InlineImageCellHeight("not an image"), 10);
  EXPECT_EQ(InlineImageCellHeight(kGif), 16);
}

// Base64 turns 3 bytes into 4 characters, so 3072 bytes fill one chunk exactly and 3075 bytes
// spill 4 characters into a second. The PNG signature is enough for the bytes to be passed on
// without decoding.
TEST(InlineImage, KittyChunksOf4096) {
  std::string sig = "\x89PNG\r\n\x1a\n";
  std::string one = sig + std::string(3072 - sig.size(), 'x');  // 4096 base64 characters
  std::string seq = KittyImageSequence(one, 5, 7);
  EXPECT_TRUE(seq.starts_with("\x1b_Ga=T,f=100,q=2,C=1,c=32,r=5,i=7,m=0;"));
  EXPECT_EQ(std::count(seq.begin(), seq.end(), '\x1b'), 2);  // one chunk: ESC _G ... ESC
  std::string two = sig + std::string(3075 - sig.size(), 'x');  // 4100 characters
  seq = KittyImageSequence(two, 5, 7);
  size_t second = seq.find("\x1b_G", 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_NE(seq.substr(0, second).find(",m=1;"), std::string::npos);
  EXPECT_EQ(seq.substr(second), "\x1b_Gm=0;" + base::Base64Encode(two).substr(4096) + "\x1b\\");
}

TEST(InlineImage, KittyGetsPngOnly) {
  std::string seq = KittyImageSequence(kGif, 16, 1);
  ASSERT_FALSE(seq.empty());
  size_t semi = seq.find(';');
  // The 3 stands for the semicolon and the two-byte terminator, leaving the payload alone.
  std::string payload = seq.substr(semi + 1, seq.size() - semi - 3);
  auto bytes = base::Base64Decode(payload);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(imaging::Detect(*bytes), "image/png");
  // Data that is recognised but cannot be decoded gives an empty sequence, so no broken image is
  // sent.
  EXPECT_EQ(KittyImageSequence("GIF89a broken", 10, 1), "");
  EXPECT_EQ(InlineImageSequence(ImageProtocol::kKitty, "\xff\xd8\xff garbage", 1), "");
}

TEST(InlineImage, Osc1337Bytes) {
  std::string png = Png(64, 32);
  // 64x32 gives 32 * 32 / (2 * 64) = 8 rows.
  EXPECT_EQ(InlineImageSequence(ImageProtocol::kOsc1337, png, 3),
            "\x1b]1337;File=inline=1;size=" + std::to_string(png.size()) +
                ";width=32;height=8;preserveAspectRatio=1:" + base::Base64Encode(png) + "\x07");
  EXPECT_EQ(ChooseImageProtocol(false, " WezTerm "), ImageProtocol::kOsc1337);
  EXPECT_EQ(ChooseImageProtocol(false, "wezterm"), ImageProtocol::kNone);
  EXPECT_EQ(ChooseImageProtocol(true, "iTerm.app"), ImageProtocol::kKitty);
  EXPECT_EQ(InlineImageSequence(ImageProtocol::kNone, png, 3), "");
}

TEST(InlineImage, IdsAndLineHeights) {
  EXPECT_NE(InlineImageID("call_1", 0), InlineImageID("call_1", 1));
  EXPECT_NE(InlineImageID("", 0), 0u);
  EXPECT_EQ(InlineImageLineHeight("\x1b_Ga=T,r=0,r=7;xx\x1b\\"), 7);
  EXPECT_EQ(InlineImageLineHeight("\x1b_Ga=T,r=x;xx\x1b\\"), 10);
  EXPECT_EQ(InlineImageLineHeight("\x1b]1337;File=inline=1;height=abc;height=3:AA\x07"), 10);
  EXPECT_EQ(InlineImageLineHeight("\x1b]1337;File=inline=1;height=999:AA\x07"), 255);
  EXPECT_EQ(InlineImageLineHeight("plain"), 0);
  // The document gives an image line its rows with markers below it.
  auto rows = DocumentLines("a\n\x1b]1337;File=inline=1;height=3:AA\x07\nb", 10);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[2], kImageRowMarker);
  EXPECT_EQ(rows[3], kImageRowMarker);
}

TEST(FrameImages, CapturedAndPlacedAfterEachWrite) {
  auto images = std::make_shared<FrameImages>();
  std::string ok = "\x1b]1337;File=inline=1;size=2;height=1:QUI=\x07";
  // The second row is placed at terminal row 2. The third is refused because of the space among
  // its keys.
  images->Capture({"text", "  " + ok, "\x1b]1337;File=inline=1;x y:AA\x07"}, true);
  auto sink = std::make_shared<testing::BufferWriter>();
  int released = 0;
  FrameImageWriter w(sink, images, [&] { ++released; });
  ASSERT_TRUE(w.Write("frame"));
  EXPECT_EQ(sink->got, "frame\x1b" "7\x1b[2;3H" + ok + "\x1b" "8");
  EXPECT_EQ(released, 1);
  ASSERT_TRUE(w.Write(""));
  EXPECT_EQ(released, 1);  // nothing written, nothing released
  images->Capture({ok}, false);
  EXPECT_EQ(images->Take(), "");

  // Kitty images too: the frame's cell buffer drops them from the row.
  const std::string kitty = KittyImageSequence("\x89PNG\r\n\x1a\n" + std::string(5000, 'x'), 3, 7);
  ASSERT_NE(kitty.find("m=1;"), std::string::npos) << "two chunks";
  // Of these four rows only the first and the last are kept: the second lacks its terminator and
  // the third has a colour code behind the image. Row numbers still count the refused rows, so the
  // last image goes to row 4.
  images->Capture(
      {"  " + kitty, kitty.substr(0, kitty.size() - 2), kitty + "\x1b[31m", "\x1b_Gi=1;ok\x1b\\"},
      true);
  EXPECT_EQ(images->Take(), "\0337\x1b[1;3H" + kitty + "\x1b[4;3H\x1b_Gi=1;ok\x1b\\\0338");
}

// Bytes go only when an artifact is attached and the block is no longer streaming. Each block
// holds "abc" with an artifact and "xyz" without, so the first call frees 3 bytes and leaves the
// other block alone until its flag is cleared. A further call finds nothing and returns 0.
TEST(ReleaseFinishedImageBytes, OnlyWhatAnArtifactHolds) {
  TimelineModel t;
  TimelineBlock b{.type = "tool"};
  standard::ToolResult r;
  standard::Content with, without;
  with.type = standard::ContentType("image");
  with.image = standard::ImageContent{.media_type = "image/png", .artifact = standard::ArtifactRef{}, .data = "abc"};
  without.type = standard::ContentType("image");
  without.image = standard::ImageContent{.media_type = "image/png", .data = "xyz"};
  r.content = {with, without};
  b.tool_res = r;
  t.AppendBlock(b);
  t.AppendBlock(b);
  t.blocks[1].streaming = true;
  EXPECT_EQ(ReleaseFinishedImageBytes(t), 3u);
  EXPECT_TRUE(t.blocks[0].tool_res->content[0].image->data.empty());
  EXPECT_EQ(t.blocks[0].tool_res->content[1].image->data, "xyz");
  EXPECT_EQ(t.blocks[1].tool_res->content[0].image->data, "abc");
  // Bytes of a block that was streaming go once it is done.
  t.blocks[1].streaming = false;
  EXPECT_EQ(ReleaseFinishedImageBytes(t), 3u);
  EXPECT_EQ(ReleaseFinishedImageBytes(t), 0u);
}

}  // namespace
}  // namespace oru::ui::tui
