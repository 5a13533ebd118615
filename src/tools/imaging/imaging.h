// Recognises image bytes and makes an image fit to be sent inline to a model: PNG or JPEG, at
// most 4 MiB, at most 2000 pixels a side when resizing is allowed, above 256 pixels in all.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace oru::tools::imaging {

inline constexpr int64_t kInlineLimit = 4194304;
inline constexpr int kMaxSide = 2000;
inline constexpr int64_t kMinPixels = 256;
// Larger images count as undecodable: nothing is allocated for them.
inline constexpr int64_t kMaxDecodePixels = 64'000'000;

// The image media type recognised from the leading bytes, or "".
std::string Detect(std::string_view data);

struct Processed {
  std::string data;
  std::string media_type;
  std::vector<std::string> notes;
};

Processed Passthrough(std::string_view data, std::string_view media_type);
base::Result<Processed> Process(std::string_view data, std::string_view media_type, bool resize);

// Leaves new bytes uninitialised: every pixel buffer is written whole right after sizing.
template <typename T>
struct NoInitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = NoInitAllocator<U>;
  };
  NoInitAllocator() = default;
  template <typename U>
  NoInitAllocator(const NoInitAllocator<U>&) {}
  template <typename U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using PixelBuffer = std::vector<uint8_t, NoInitAllocator<uint8_t>>;

// 8-bit RGBA pixels, row by row; `premultiplied` says how the colour relates to alpha.
struct Image {
  int width = 0;
  int height = 0;
  bool premultiplied = false;
  PixelBuffer pixels;
};

// Decodes PNG, JPEG, GIF (first frame), WebP or TIFF after checking the header's dimensions.
base::Result<Image> Decode(std::string_view data);
// Width and height in pixels from the header of a PNG, JPEG, GIF or WebP, nothing decoded.
base::Result<std::pair<int, int>> HeaderSize(std::string_view data);
// The image as PNG bytes.
base::Result<std::string> EncodePng(const Image& img);
// Integer aspect-keeping target size within kMaxSide.
void DownscaleSize(int& w, int& h);
// Bilinear resampling of the premultiplied colour into a premultiplied image of w x h.
Image Bilinear(const Image& src, int w, int h);

}  // namespace oru::tools::imaging
