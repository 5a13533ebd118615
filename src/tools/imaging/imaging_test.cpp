#include "tools/imaging/imaging.h"

#include <gtest/gtest.h>

#include <gif_lib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <cstring>
#include <random>

#include "testkit/temp_dir.h"

namespace oru::tools::imaging {
namespace {

std::string PNG(int w, int h, bool noisy = false, uint8_t alpha = 255) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  std::mt19937 rng(7);
  for (size_t i = 0; i < px.size(); i += 4) {
    size_t p = i / 4;
    px[i] = noisy ? rng() & 0xff : static_cast<uint8_t>(p % w);
    px[i + 1] = noisy ? rng() & 0xff : static_cast<uint8_t>(p / w);
    px[i + 2] = noisy ? rng() & 0xff : 128;
    px[i + 3] = alpha;
  }
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&img, nullptr, &size, 0, px.data(), 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&img, out.data(), &size, 0, px.data(), 0, nullptr));
  out.resize(size);
  return out;
}

std::string WebP(int w, int h) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4, 200);
  uint8_t* out = nullptr;
  size_t n = WebPEncodeRGBA(px.data(), w, h, w * 4, 80, &out);
  std::string s(reinterpret_cast<char*>(out), n);
  WebPFree(out);
  return s;
}

int GifWrite(GifFileType* gif, const GifByteType* buf, int n) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(buf), n);
  return n;
}

std::string GIF(int w, int h) {
  std::string out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, GifWrite, &err);
  GifColorType colors[2] = {{0, 0, 0}, {255, 0, 0}};
  ColorMapObject* map = GifMakeMapObject(2, colors);
  EGifPutScreenDesc(gif, w, h, 1, 0, map);
  EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr);
  std::vector<GifPixelType> row(w);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) row[x] = (x + y) % 2;
    EGifPutLine(gif, row.data(), w);
  }
  EGifCloseFile(gif, &err);
  GifFreeMapObject(map);
  return out;
}

std::string TiffBytes(int w, int h) {
  testkit::TempDir dir;
  std::string path = (dir.Path() / "a.tif").string();
  ::TIFF* t = TIFFOpen(path.c_str(), "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  std::vector<uint8_t> row(static_cast<size_t>(w) * 3, 90);
  for (int y = 0; y < h; ++y) TIFFWriteScanline(t, row.data(), y, 0);
  TIFFClose(t);
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ImagingDetect, Signatures) {
  EXPECT_EQ(Detect(PNG(2, 2)), "image/png");
  EXPECT_EQ(Detect("\xFF\xD8\xFF"), "image/jpeg");
  EXPECT_EQ(Detect("GIF89a"), "image/gif");
  EXPECT_EQ(Detect("RIFF0000WEBP"), "image/webp");
  EXPECT_EQ(Detect(std::string("BM\0\0", 4)), "image/bmp");
  EXPECT_EQ(Detect("BM is text"), "");
  EXPECT_EQ(Detect("\xFF\xD8"), "");
}

TEST(ImagingProcess, SizesLimitsAndFormats) {
  auto tiny = Process(PNG(16, 16), "image/png", true);
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error().Message(),
            "image is 16x16 (256 pixels), below the 256-pixel minimum providers accept");
  auto ok = Process(PNG(17, 16), "image/png", true);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->media_type, "image/png");
  EXPECT_TRUE(ok->notes.empty());

  auto wide = Process(PNG(3000, 2), "image/png", true);
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->notes, std::vector<std::string>{"[Image resized to 2000x1]"});
  auto tall = Process(PNG(2, 3000), "image/jpeg", true);
  ASSERT_TRUE(tall);
  EXPECT_EQ(tall->notes, std::vector<std::string>{"[Image resized to 1x2000]"});
  EXPECT_EQ(tall->media_type, "image/jpeg");
  EXPECT_EQ(Detect(tall->data), "image/jpeg");

  auto gif = Process(GIF(40, 30), "image/gif", true);
  ASSERT_TRUE(gif) << gif.error().Message();
  EXPECT_EQ(gif->media_type, "image/jpeg");
  auto webp = Process(WebP(40, 30), "image/webp", true);
  ASSERT_TRUE(webp) << webp.error().Message();
  EXPECT_EQ(webp->media_type, "image/jpeg");
  auto decoded = Decode(webp->data);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 40);

  auto tiff = Decode(TiffBytes(30, 20));
  ASSERT_TRUE(tiff) << tiff.error().Message();
  EXPECT_EQ(tiff->width, 30);
  EXPECT_EQ(tiff->pixels[0], 90);
  EXPECT_EQ(Process(TiffBytes(30, 20), "image/tiff", true)->media_type, "image/jpeg");

  // Undecodable: passed through, bmp refused, big refused.
  std::string truncated = PNG(40, 40).substr(0, 60);
  auto pass = Process(truncated, "image/png", true);
  ASSERT_TRUE(pass);
  EXPECT_EQ(pass->data, truncated);
  EXPECT_EQ(Process(std::string("BM\0\0", 4), "image/bmp", true).error().Message(),
            "bmp images are not accepted inline; convert it to png or jpeg");
  std::string big(kInlineLimit + 1, 'x');
  EXPECT_EQ(Process(big, "image/bmp", true).error().Message(),
            "image is 4194305 bytes and cannot be resized; convert it to png or jpeg");
}

TEST(ImagingProcess, HugeNoisyPngAndBombs) {
  std::string noisy = PNG(2100, 2100, true);
  auto kept = Process(noisy, "image/png", false);
  ASSERT_FALSE(kept);
  EXPECT_NE(kept.error().Message().find("image exceeds the inline size limit ("),
            std::string::npos);
  auto resized = Process(noisy, "image/png", true);
  ASSERT_FALSE(resized);  // still noise: 2000x2000 of it is above 4 MiB as PNG
  auto jpeg = Process(noisy, "image/jpeg", true);
  ASSERT_TRUE(jpeg) << jpeg.error().Message();
  EXPECT_EQ(jpeg->notes, std::vector<std::string>{"[Image resized to 2000x2000]"});

  // A header claiming 10000 x 10000 pixels is refused before anything is allocated for it.
  std::string bomb = PNG(20, 20);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bomb[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  put32(16, 10000);
  put32(20, 10000);
  EXPECT_FALSE(Decode(bomb));
  auto passed = Process(bomb, "image/png", true);
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->data, bomb);
}

TEST(ImagingBilinear, Arithmetic) {
  // 2x1 black and white, doubled: sx = (x+0.5)*2/4-0.5 = -0.25, 0.25, 0.75, 1.25.
  Image src{2, 1, true, PixelBuffer{0, 0, 0, 255, 255, 255, 255, 255}};
  Image out = Bilinear(src, 4, 1);
  std::vector<uint8_t> reds;
  for (int x = 0; x < 4; ++x) reds.push_back(out.pixels[x * 4]);
  // x=0: x0=0, fx=-0.25: 1.25*0 + -0.25*255 = -63.75 -> 0; x=1: 0.25*255 = 63.75 -> 64;
  // x=2: 0.75*255 = 191.25 -> 191; x=3: x0=1 (both clamp to 1): 255.
  EXPECT_EQ(reds, (std::vector<uint8_t>{0, 64, 191, 255}));
  int w = 4000, h = 1000;
  DownscaleSize(w, h);
  EXPECT_EQ(w, 2000);
  EXPECT_EQ(h, 500);
  // Straight alpha is premultiplied first: half-transparent white becomes 128-ish grey.
  Image half{1, 1, false, PixelBuffer{255, 255, 255, 128}};
  EXPECT_EQ(Bilinear(half, 1, 1).pixels[0], 128);
}

}  // namespace
}  // namespace oru::tools::imaging
