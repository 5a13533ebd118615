/*
 * Decodes images into 8-bit RGBA, shrinks them and encodes them again so they fit an inline size
 * limit. Process is the main path: Decode picks a codec from the leading bytes, Bilinear scales,
 * and EncodePNG or EncodeJPEG writes the result. HeaderSize is a separate, cheaper route that
 * reads dimensions without decoding pixels. The premultiplied flag on Image says whether colours
 * are already scaled by alpha; scaling and JPEG need that form, while PNG needs the straight one.
 * Each codec library reports failure in its own way, and the wrappers turn that into base::Error.
 */
#include "tools/imaging/imaging.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>

namespace oru::tools::imaging {

namespace {

base::Error Undecodable(std::string_view why) { return base::Errorf("image: {}", why); }

// Decoders call this once the header is known and before allocating pixels, so a tiny file that
// claims a huge size is refused early. The product is taken in 64 bits: 65535x65535 is 4294836225,
// more than an int holds. Exactly kMaxDecodePixels is still accepted.
base::Result<void> CheckSize(int64_t w, int64_t h) {
  if (w <= 0 || h <= 0) return Undecodable("empty image");
  if (w * h > kMaxDecodePixels) return Undecodable("too many pixels");
  return base::Ok();
}

// --- PNG -------------------------------------------------------------------------------------

base::Result<Image> DecodePNG(std::string_view data) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, data.data(), data.size())) {
    return Undecodable(img.message);
  }
  // Releases libpng's read state when the size is refused. After a finished read there is nothing
  // left to free and the call does nothing.
  std::unique_ptr<png_image, void (*)(png_image*)> guard(&img, png_image_free);
  ORU_TRY(CheckSize(img.width, img.height));
  // Asks libpng to convert whatever the file holds, such as grey or palette, to RGBA bytes. It
  // must be set before PNG_IMAGE_SIZE, which computes the buffer size from the format. PNG alpha
  // is straight, hence the false below.
  img.format = PNG_FORMAT_RGBA;
  Image out{static_cast<int>(img.width), static_cast<int>(img.height), false, {}};
  out.pixels.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.pixels.data(), 0, nullptr)) {
    return Undecodable(img.message);
  }
  return out;
}

base::Result<std::string> EncodePNG(const Image& src) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = src.width;
  img.height = src.height;
  img.format = PNG_FORMAT_RGBA;
  PixelBuffer straight;
  const uint8_t* pixels = src.pixels.data();
  bool opaque = true;
  // Visits the alpha bytes and stops at the first that is not 255. A fully opaque image is written
  // as RGB, and its premultiplied flag does not matter because both forms are equal at alpha 255.
  for (size_t i = 3; i < src.pixels.size() && opaque; i += 4) opaque = src.pixels[i] == 255;
  if (opaque) {
    img.format = PNG_FORMAT_RGB;
    straight.reserve(src.pixels.size() / 4 * 3);
    for (size_t i = 0; i < src.pixels.size(); i += 4) {
      straight.insert(straight.end(), src.pixels.begin() + i, src.pixels.begin() + i + 3);
    }
    pixels = straight.data();
  } else if (src.premultiplied) {
    straight = src.pixels;
    for (size_t i = 0; i < straight.size(); i += 4) {
      // Undoes the alpha scaling in 16-bit steps. A stored 100 at alpha 128 becomes 25700 * 65535
      // / 32896 = 51199, whose high byte is 199. The largest product, 65535 * 65535, still fits 32
      // unsigned bits. Alpha 0 skips the loop, which avoids dividing by zero.
      uint32_t a = straight[i + 3] * 0x101u;
      for (int c = 0; c < 3 && a != 0; ++c) {
        uint32_t v = straight[i + c] * 0x101u;
        straight[i + c] = static_cast<uint8_t>(((v * 0xffffu) / a) >> 8);
      }
    }
    pixels = straight.data();
  }
  png_alloc_size_t size = 0;
  // Without a buffer this call just measures the PNG. The second call fills a string of that size,
  // and the resize keeps what was really written.
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, pixels, 0, nullptr)) {
    return base::Errorf("png: {}", img.message);
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, pixels, 0, nullptr)) {
    return base::Errorf("png: {}", img.message);
  }
  out.resize(size);
  return out;
}

// --- JPEG ------------------------------------------------------------------------------------

struct JpegError {
  // Must stay the first member: libjpeg knows only this part, and JpegFail casts its address back
  // to the whole struct.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that error_exit does not return. The text is formatted while cinfo is still
// alive, then control jumps to the setjmp in the calling codec function.
void JpegFail(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Replaces the default handler, which would print warnings to stderr.
void JpegQuiet(j_common_ptr, int) {}

// Kept free of objects with destructors: longjmp skips them.
bool DecodeJPEGInto(std::string_view data, Image* out, JpegError* err) {
  jpeg_decompress_struct cinfo;
  cinfo.err = jpeg_std_error(&err->mgr);
  err->mgr.error_exit = JpegFail;
  err->mgr.emit_message = JpegQuiet;
  err->message[0] = 0;
  // A libjpeg error in the calls below resumes here with a nonzero value. The message is already
  // in err, which the caller owns and can read after this function returns.
  if (setjmp(err->jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  jpeg_read_header(&cinfo, TRUE);
  if (!CheckSize(cinfo.image_width, cinfo.image_height)) {
    std::snprintf(err->message, sizeof err->message, "too many pixels");
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // libjpeg does not convert CMYK or YCCK to RGB, so these are read as four ink bytes and
  // converted after decoding. Other files come out directly as RGBA with alpha 255. The choice has
  // to be made between reading the header and starting decompression.
  bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  out->width = static_cast<int>(cinfo.output_width);
  out->height = static_cast<int>(cinfo.output_height);
  out->pixels.resize(static_cast<size_t>(out->width) * out->height * 4);
  while (cinfo.output_scanline < cinfo.output_height) {
    // Rows are decoded straight into their final place; the library advances output_scanline
    // itself.
    JSAMPROW row = out->pixels.data() + static_cast<size_t>(cinfo.output_scanline) * out->width * 4;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  out->premultiplied = true;  // opaque: both forms agree
  if (cmyk) {
    // Adobe writes CMYK inverted.
    for (size_t i = 0; i < out->pixels.size(); i += 4) {
      // Inverted ink values act as light, so each colour is multiplied by black: 200 with k = 128
      // gives 25600 / 255 = 100. The fourth byte must be read before it is overwritten with alpha.
      unsigned k = out->pixels[i + 3];
      for (int c = 0; c < 3; ++c)
        out->pixels[i + c] = static_cast<uint8_t>(out->pixels[i + c] * k / 255);
      out->pixels[i + 3] = 255;
    }
  }
  return true;
}

base::Result<Image> DecodeJPEG(std::string_view data) {
  Image out;
  auto err = std::make_unique<JpegError>();
  if (!DecodeJPEGInto(data, &out, err.get())) return Undecodable(err->message);
  return out;
}

bool EncodeJPEGInto(const Image& src, int quality, unsigned char** buf, unsigned long* size,
                    JpegError* err) {
  jpeg_compress_struct cinfo;
  cinfo.err = jpeg_std_error(&err->mgr);
  err->mgr.error_exit = JpegFail;
  err->mgr.emit_message = JpegQuiet;
  if (setjmp(err->jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  // libjpeg allocates the output and replaces it as it grows; buf and size are final after
  // jpeg_finish_compress. The caller frees the buffer.
  jpeg_mem_dest(&cinfo, buf, size);
  cinfo.image_width = src.width;
  cinfo.image_height = src.height;
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBX;  // alpha ignored: the colour as premultiplied
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    // The API takes mutable rows although it just reads them, hence the const_cast.
    auto* row = const_cast<JSAMPROW>(src.pixels.data() +
                                     static_cast<size_t>(cinfo.next_scanline) * src.width * 4);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

// Scales each colour by its alpha and leaves the alpha byte alone. Colour 200 at alpha 128 becomes
// 51400 * 32896 / 65535 = 25800, whose high byte is 100. Opaque pixels are skipped because scaling
// would not change them.
Image Premultiplied(const Image& src) {
  if (src.premultiplied) return src;
  Image out = src;
  out.premultiplied = true;
  for (size_t i = 0; i < out.pixels.size(); i += 4) {
    uint32_t a = out.pixels[i + 3];
    if (a == 255) continue;
    uint32_t a16 = a * 0x101u;
    for (int c = 0; c < 3; ++c) {
      uint32_t v = out.pixels[i + c] * 0x101u;
      out.pixels[i + c] = static_cast<uint8_t>((v * a16 / 0xffffu) >> 8);
    }
  }
  return out;
}

base::Result<std::string> EncodeJPEG(const Image& img, int quality) {
  const Image* src = &img;
  // Declared out here because src may point at it until encoding ends. JPEG has no alpha, so
  // premultiplied colours amount to the picture laid over black.
  Image pre;
  if (!img.premultiplied) {
    pre = Premultiplied(img);
    src = &pre;
  }
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  auto err = std::make_unique<JpegError>();
  bool ok = EncodeJPEGInto(*src, quality, &buf, &size, err.get());
  std::string out;
  if (ok) out.assign(reinterpret_cast<char*>(buf), size);
  // The string holds its own copy by now, and libjpeg's buffer comes from malloc, hence free.
  std::free(buf);
  if (!ok) return base::Errorf("jpeg: {}", err->message);
  return out;
}

// --- GIF -------------------------------------------------------------------------------------

struct GifSource {
  std::string_view data;
  size_t pos = 0;
};

int GifRead(GifFileType* gif, GifByteType* buf, int n) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  // Near the end fewer bytes than asked are returned, which the library takes as a read error.
  // Since take is bounded by what is left, pos cannot pass the end and the subtraction cannot
  // wrap.
  size_t take = std::min<size_t>(n, src->data.size() - src->pos);
  std::memcpy(buf, src->data.data() + src->pos, take);
  src->pos += take;
  return static_cast<int>(take);
}

// Returns the first frame and reads no further. Extensions come before the image they describe, so
// the loop collects transparency until it meets an image record.
base::Result<Image> DecodeGIF(std::string_view data) {
  GifSource src{data};
  int error = 0;
  GifFileType* gif = DGifOpen(&src, GifRead, &error);
  if (!gif) return Undecodable(GifErrorString(error));
  std::unique_ptr<GifFileType, void (*)(GifFileType*)> guard(gif, [](GifFileType* g) {
    int e = 0;
    DGifCloseFile(g, &e);
  });
  // Colour indexes start at 0, so -1 matches none when the file declares no transparent colour.
  int transparent = -1;
  GifRecordType type;
  do {
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return Undecodable(GifErrorString(gif->Error));
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return Undecodable("bad extension");
      while (ext) {
        // The block starts with its length. The low bit of the flags byte says whether the index
        // in the last byte is in use.
        if (code == GRAPHICS_EXT_FUNC_CODE && ext[0] >= 4 && (ext[1] & 1)) transparent = ext[4];
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return Undecodable("bad extension");
      }
    } else if (type == IMAGE_DESC_RECORD_TYPE) {
      if (DGifGetImageDesc(gif) == GIF_ERROR) return Undecodable(GifErrorString(gif->Error));
      int w = gif->Image.Width, h = gif->Image.Height;
      ORU_TRY(CheckSize(w, h));
      // A frame's own colour table takes precedence over the one shared by the whole file.
      const ColorMapObject* map = gif->Image.ColorMap ? gif->Image.ColorMap : gif->SColorMap;
      if (!map) return Undecodable("no colour table");
      std::vector<GifPixelType> idx(static_cast<size_t>(w) * h);
      if (gif->Image.Interlace) {
        // Interlaced rows arrive in four passes. For a height of 10 they are rows 0 and 8, then 4,
        // then 2 and 6, then 1, 3, 5, 7 and 9. Writing each to its real position leaves idx in
        // normal order.
        static constexpr int kOffset[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4; ++pass) {
          for (int y = kOffset[pass]; y < h; y += kStep[pass]) {
            if (DGifGetLine(gif, idx.data() + static_cast<size_t>(y) * w, w) == GIF_ERROR) {
              return Undecodable(GifErrorString(gif->Error));
            }
          }
        }
      } else {
        for (int y = 0; y < h; ++y) {
          if (DGifGetLine(gif, idx.data() + static_cast<size_t>(y) * w, w) == GIF_ERROR) {
            return Undecodable(GifErrorString(gif->Error));
          }
        }
      }
      // Every pixel is opaque or fully transparent black: both forms agree.
      Image out{w, h, true, PixelBuffer(idx.size() * 4, 0)};
      for (size_t i = 0; i < idx.size(); ++i) {
        int c = idx[i];
        // The index comes from the file and may lie beyond a short table, so it is checked before
        // the lookup.
        if (c >= map->ColorCount) return Undecodable("colour index out of range");
        if (c == transparent) continue;  // stays 0,0,0,0
        out.pixels[i * 4] = map->Colors[c].Red;
        out.pixels[i * 4 + 1] = map->Colors[c].Green;
        out.pixels[i * 4 + 2] = map->Colors[c].Blue;
        out.pixels[i * 4 + 3] = 255;
      }
      return out;
    }
  } while (type != TERMINATE_RECORD_TYPE);
  return Undecodable("no image in GIF");
}

// --- WebP ------------------------------------------------------------------------------------

base::Result<Image> DecodeWebP(std::string_view data) {
  int w = 0, h = 0;
  auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  // Reads just the header, so the size can be checked before the pixel buffer is allocated.
  // Decoded WebP alpha is straight.
  if (!WebPGetInfo(bytes, data.size(), &w, &h)) return Undecodable("bad WebP header");
  ORU_TRY(CheckSize(w, h));
  Image out{w, h, false, PixelBuffer(static_cast<size_t>(w) * h * 4)};
  if (!WebPDecodeRGBAInto(bytes, data.size(), out.pixels.data(), out.pixels.size(), w * 4)) {
    return Undecodable("bad WebP data");
  }
  return out;
}

// --- TIFF ------------------------------------------------------------------------------------

struct TiffSource {
  std::string_view data;
  toff_t pos = 0;
};

tmsize_t TiffRead(thandle_t h, void* buf, tmsize_t n) {
  auto* s = static_cast<TiffSource*>(h);
  // A seek may have left pos beyond the end, where the subtraction below would wrap. Returning 0
  // means end of data.
  if (s->pos >= s->data.size()) return 0;
  size_t take = std::min<size_t>(n, s->data.size() - s->pos);
  std::memcpy(buf, s->data.data() + s->pos, take);
  s->pos += take;
  return static_cast<tmsize_t>(take);
}
// Required by TIFFClientOpen, though the file is opened for reading.
tmsize_t TiffWrite(thandle_t, void*, tmsize_t) { return 0; }
toff_t TiffSeek(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<TiffSource*>(h);
  toff_t base = whence == SEEK_CUR ? s->pos : whence == SEEK_END ? s->data.size() : 0;
  s->pos = base + off;
  return s->pos;
}
int TiffClose(thandle_t) { return 0; }
toff_t TiffSize(thandle_t h) { return static_cast<TiffSource*>(h)->data.size(); }
// Returning 0 says that mapping is unavailable, which sends libtiff through TiffRead. The "m" in
// the open mode asks for the same.
int TiffMap(thandle_t, void**, toff_t*) { return 0; }
void TiffUnmap(thandle_t, void*, toff_t) {}

base::Result<Image> DecodeTIFF(std::string_view data) {
  // These handlers are global to the process, so libtiff's messages are silenced everywhere from
  // the first TIFF decode on. A static initialiser runs once, even with several threads.
  static const bool quiet = [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    return true;
  }();
  (void)quiet;
  TiffSource src{data};
  TIFF* tif = TIFFClientOpen("image", "rm", &src, TiffRead, TiffWrite, TiffSeek, TiffClose,
                             TiffSize, TiffMap, TiffUnmap);
  if (!tif) return Undecodable("bad TIFF header");
  std::unique_ptr<TIFF, void (*)(TIFF*)> guard(tif, TIFFClose);
  // Starting from zero means a missing size tag is refused by CheckSize as an empty image.
  uint32_t w = 0, h = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  ORU_TRY(CheckSize(w, h));
  std::vector<uint32_t> raster(static_cast<size_t>(w) * h);
  // Each raster entry packs one pixel. The orientation argument puts the top row first; libtiff's
  // plain call would start at the bottom.
  if (!TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 0)) {
    return Undecodable("bad TIFF data");
  }
  // libtiff delivers colours already scaled by alpha, hence the true.
  Image out{static_cast<int>(w), static_cast<int>(h), true, PixelBuffer(raster.size() * 4)};
  for (size_t i = 0; i < raster.size(); ++i) {
    out.pixels[i * 4] = TIFFGetR(raster[i]);
    out.pixels[i * 4 + 1] = TIFFGetG(raster[i]);
    out.pixels[i * 4 + 2] = TIFFGetB(raster[i]);
    out.pixels[i * 4 + 3] = TIFFGetA(raster[i]);
  }
  return out;
}

// Two doubles in one 16-byte vector, so Bilinear can blend two channels in a single expression.
typedef double V2 __attribute__((vector_size(16)));

inline V2 Load2(const uint8_t* p) {
  return V2{static_cast<double>(p[0]), static_cast<double>(p[1])};
}

inline int ClampInt(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Limits first, then rounds to nearest: 99.5 becomes 100, and 254.7 becomes 255 without
// overflowing the byte.
inline uint8_t ClampByte(double v) {
  if (v <= 0) return 0;
  if (v >= 255) return 255;
  return static_cast<uint8_t>(v + 0.5);
}

}  // namespace

// Goes by content and not by any declared type. An empty string means unrecognised; TIFF is among
// those, and Decode tests for it separately.
std::string Detect(std::string_view d) {
  if (d.size() >= 8 && d.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (d.size() >= 3 && d.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (d.size() >= 6 && (d.starts_with("GIF87a") || d.starts_with("GIF89a"))) return "image/gif";
  // RIFF is a container shared with other formats, so the form name at offset 8 must match too.
  if (d.size() >= 12 && d.starts_with("RIFF") && d.substr(8, 4) == "WEBP") return "image/webp";
  // Ordinary text can begin with BM, so a NUL byte within the first 512 bytes is also required.
  if (d.size() >= 2 && d.starts_with("BM") &&
      d.substr(0, 512).find('\0') != std::string_view::npos) {
    return "image/bmp";
  }
  return "";
}

base::Result<Image> Decode(std::string_view data) {
  std::string type = Detect(data);
  if (type == "image/png") return DecodePNG(data);
  if (type == "image/jpeg") return DecodeJPEG(data);
  if (type == "image/gif") return DecodeGIF(data);
  if (type == "image/webp") return DecodeWebP(data);
  // The lengths are given because the signatures contain a NUL, where a plain literal would end. A
  // recognised BMP has no decoder here and falls through to the error.
  if (data.starts_with(std::string_view("II*\0", 4)) ||
      data.starts_with(std::string_view("MM\0*", 4))) {
    return DecodeTIFF(data);
  }
  return Undecodable("unknown format");
}

base::Result<std::pair<int, int>> HeaderSize(std::string_view d) {
  // Passing through unsigned char matters where char is signed: 0xFF has to become 255, not a huge
  // value.
  auto u8 = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(d[i])); };
  auto be16 = [&](size_t i) { return static_cast<int>(u8(i) << 8 | u8(i + 1)); };
  auto le16 = [&](size_t i) { return static_cast<int>(u8(i) | u8(i + 1) << 8); };
  auto be32 = [&](size_t i) {
    return static_cast<int64_t>(u8(i) << 24 | u8(i + 1) << 16 | u8(i + 2) << 8 | u8(i + 3));
  };
  std::string type = Detect(d);
  if (type == "image/png") {
    // Width and height end at byte 24: 8 bytes of signature, 4 of chunk length, 4 of chunk name,
    // then two 4-byte numbers.
    if (d.size() < 24 || d.substr(12, 4) != "IHDR") return Undecodable("bad PNG header");
    int64_t w = be32(16), h = be32(20);
    // The fields can hold up to 4294967295, so they are compared as 64-bit values before being
    // narrowed to int.
    if (w <= 0 || h <= 0 || w > INT32_MAX || h > INT32_MAX) return Undecodable("bad PNG size");
    return std::pair{static_cast<int>(w), static_cast<int>(h)};
  }
  if (type == "image/gif") {
    if (d.size() < 10) return Undecodable("bad GIF header");
    return std::pair{le16(6), le16(8)};
  }
  if (type == "image/webp") {
    int w = 0, h = 0;
    if (!WebPGetInfo(reinterpret_cast<const uint8_t*>(d.data()), d.size(), &w, &h)) {
      return Undecodable("bad WebP header");
    }
    return std::pair{w, h};
  }
  if (type == "image/jpeg") {
    // Markers up to the first start-of-frame, which holds the size.
    size_t i = 2;
    // Starts just after the two-byte start marker and needs four bytes per round: 0xFF, the marker
    // code and a two-byte length.
    while (i + 4 <= d.size()) {
      if (u8(i) != 0xFF) return Undecodable("bad JPEG marker");
      uint32_t m = u8(i + 1);
      // Extra 0xFF bytes may pad the space before a marker, so one byte is skipped and the next
      // examined.
      if (m == 0xFF) {
        ++i;
        continue;
      }
      // These markers stand alone with no length field.
      if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
        i += 2;
        continue;
      }
      int len = be16(i + 2);
      // Three codes inside this range are not frame headers and are stepped over like other
      // segments.
      bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
      if (sof) {
        if (i + 9 > d.size()) break;
        // Marker, length and a precision byte take five bytes, then height comes before width, so
        // the pair is read in reverse.
        return std::pair{be16(i + 7), be16(i + 5)};
      }
      if (len < 2) break;
      // The length counts its own two bytes but not the marker: a length of 16 moves i by 18.
      i += 2 + static_cast<size_t>(len);
    }
    return Undecodable("no JPEG frame header");
  }
  return Undecodable("unknown format");
}

base::Result<std::string> EncodePng(const Image& img) { return EncodePNG(img); }

// Shrinks in place, keeping the proportions, until both sides fit. If kMaxSide were 1000,
// 2000x6000 would become 1000x3000 and then 333x1000, because the second step works on the result
// of the first. The minimum of 1 keeps a very thin image from losing a side.
void DownscaleSize(int& w, int& h) {
  if (w > kMaxSide) {
    h = std::max(1, static_cast<int>(static_cast<int64_t>(h) * kMaxSide / w));
    w = kMaxSide;
  }
  if (h > kMaxSide) {
    w = std::max(1, static_cast<int>(static_cast<int64_t>(w) * kMaxSide / h));
    h = kMaxSide;
  }
}

Image Bilinear(const Image& in, int w, int h) {
  Image converted;
  // Blending works on premultiplied colours so that hidden colour in transparent pixels does not
  // bleed into its neighbours. The converted copy lives as long as src refers to it.
  if (!in.premultiplied) converted = Premultiplied(in);
  const Image& src = in.premultiplied ? in : converted;
  Image out{w, h, true, PixelBuffer(static_cast<size_t>(w) * h * 4)};
  struct Axis {
    int i0, i1;
    double f;
  };
  auto axis = [](int n, int src_n, int max) {
    std::vector<Axis> a(n);
    for (int x = 0; x < n; ++x) {
      // Maps pixel centres to pixel centres. Going from 4 to 2, x = 0 gives s = 0.5, an even mix
      // of pixels 0 and 1, and x = 1 gives 2.5, a mix of pixels 2 and 3. The clamp keeps the
      // neighbour inside the image at the last pixel.
      double s = (x + 0.5) * src_n / n - 0.5;
      int i = static_cast<int>(s);  // towards zero
      a[x] = {ClampInt(i, 0, max), ClampInt(i + 1, 0, max), s - i};
    }
    return a;
  };
  auto xs = axis(w, src.width, src.width - 1);
  auto ys = axis(h, src.height, src.height - 1);
  const uint8_t* p = src.pixels.data();
  size_t stride = static_cast<size_t>(src.width) * 4;
  // Writes just the rows from up to but not including to. The axis tables and source are shared
  // but only read, so calls on separate ranges can run at once.
  auto rows = [&](int from, int to) {
    uint8_t* o = out.pixels.data() + static_cast<size_t>(from) * w * 4;
    for (int y = from; y < to; ++y) {
      const Axis& ay = ys[y];
      const uint8_t* r0 = p + ay.i0 * stride;
      const uint8_t* r1 = p + ay.i1 * stride;
      for (int x = 0; x < w; ++x) {
        const Axis& ax = xs[x];
        // The four weights add up to 1. With ax.f = 0.5 and ay.f = 0.25 they are 0.375, 0.375,
        // 0.125 and 0.125.
        double w00 = (1 - ax.f) * (1 - ay.f), w10 = ax.f * (1 - ay.f);
        double w01 = (1 - ax.f) * ay.f, w11 = ax.f * ay.f;
        const uint8_t* a = r0 + ax.i0 * 4;
        const uint8_t* b = r0 + ax.i1 * 4;
        const uint8_t* c = r1 + ax.i0 * 4;
        const uint8_t* d = r1 + ax.i1 * 4;
        // Each step blends a pair of channels: red and green, then blue and alpha.
        for (int ch = 0; ch < 4; ch += 2) {
          V2 sum =
              Load2(a + ch) * w00 + Load2(b + ch) * w10 + Load2(c + ch) * w01 + Load2(d + ch) * w11;
          *o++ = ClampByte(sum[0]);
          *o++ = ClampByte(sum[1]);
        }
      }
    }
  };
  // Rows are independent; large targets are split over a few threads.
  int parts = static_cast<int64_t>(w) * h >= (1 << 20) ? 4 : 1;
  {
    // jthread joins on destruction, so leaving this block waits for the workers before out is
    // returned and the captured locals go away.
    std::vector<std::jthread> workers;
    for (int i = 1; i < parts; ++i) {
      // Each range starts where the previous one ends. For h = 10 the workers take rows 2-4, 5-6
      // and 7-9, and the calling thread takes rows 0-1.
      workers.emplace_back(rows, static_cast<int>(static_cast<int64_t>(h) * i / parts),
                           static_cast<int>(static_cast<int64_t>(h) * (i + 1) / parts));
    }
    rows(0, h / parts);
  }
  return out;
}

Processed Passthrough(std::string_view data, std::string_view media_type) {
  return {std::string(data), std::string(media_type), {}};
}

base::Result<Processed> Process(std::string_view data, std::string_view media_type, bool resize) {
  auto decoded = Decode(data);
  // Failing to decode is not an error in itself: data within the limit is passed on unchanged,
  // except BMP.
  if (!decoded) {
    if (static_cast<int64_t>(data.size()) > kInlineLimit) {
      return base::Errorf("image is {} bytes and cannot be resized; convert it to png or jpeg",
                          data.size());
    }
    if (media_type == "image/bmp") {
      return base::Error::New("bmp images are not accepted inline; convert it to png or jpeg");
    }
    return Passthrough(data, media_type);
  }
  Image img = std::move(*decoded);
  int w = img.width, h = img.height;
  std::vector<std::string> notes;
  if (resize && (w > kMaxSide || h > kMaxSide)) {
    DownscaleSize(w, h);
    img = Bilinear(img, w, h);
    notes.push_back(fmt::format("[Image resized to {}x{}]", w, h));
  }
  int64_t pixels = static_cast<int64_t>(w) * h;
  // Counted after any resize, since that is the size sent on. Exactly kMinPixels is refused as
  // well.
  if (pixels <= kMinPixels) {
    return base::Errorf("image is {}x{} ({} pixels), below the {}-pixel minimum providers accept",
                        w, h, pixels, kMinPixels);
  }
  bool png = media_type == "image/png";
  // PNG ignores the quality, so its single entry just gives the loop one pass. Other types, GIF
  // and WebP included, become JPEG at falling quality until one fits. The choice follows the
  // media_type argument, not the detected format, and the returned type names what was actually
  // written.
  std::vector<int> qualities = png ? std::vector<int>{0} : std::vector<int>{90, 75, 60};
  size_t last = 0;
  for (int q : qualities) {
    auto encoded = png ? EncodePNG(img) : EncodeJPEG(img, q);
    if (!encoded) return base::Errorf("encode image: {}", encoded.error());
    last = encoded->size();
    if (static_cast<int64_t>(last) <= kInlineLimit) {
      return Processed{std::move(*encoded), png ? "image/png" : "image/jpeg", std::move(notes)};
    }
  }
  // Here last is the size of the final attempt, which for JPEG is the one at quality 60.
  return base::Errorf("image exceeds the inline size limit ({} bytes) even after re-encoding",
                      last);
}

}  // namespace oru::tools::imaging
