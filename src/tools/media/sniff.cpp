// Content sniffing after the WHATWG MIME Sniffing standard's rules for unknown types.
#include <array>
#include <string>

#include "tools/media/media.h"

namespace oru::tools::media {

namespace {

bool IsWS(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}
bool IsTT(unsigned char c) { return c == ' ' || c == '>'; }

struct Masked {
  std::string_view mask, pattern;
  bool skip_ws;
  const char* type;
};

// The HTML signatures: case-insensitive tag names ending in a space or ">".
constexpr std::array<std::string_view, 17> kHtml = {"<!DOCTYPE HTML",
                                                    "<HTML",
                                                    "<HEAD",
                                                    "<SCRIPT",
                                                    "<IFRAME",
                                                    "<H1",
                                                    "<DIV",
                                                    "<FONT",
                                                    "<TABLE",
                                                    "<A",
                                                    "<STYLE",
                                                    "<TITLE",
                                                    "<B",
                                                    "<BODY",
                                                    "<BR",
                                                    "<P",
                                                    "<!--"};

bool MatchHtml(std::string_view data, std::string_view sig) {
  size_t i = 0;
  while (i < data.size() && IsWS(data[i])) ++i;
  if (data.size() - i < sig.size() + 1) return false;
  for (size_t k = 0; k < sig.size(); ++k) {
    unsigned char c = data[i + k];
    unsigned char s = sig[k];
    if (s >= 'A' && s <= 'Z') c &= 0xDF;
    if (c != s) return false;
  }
  return IsTT(data[i + sig.size()]);
}

bool MatchMasked(std::string_view data, const Masked& m) {
  size_t i = 0;
  if (m.skip_ws) {
    while (i < data.size() && IsWS(data[i])) ++i;
  }
  if (data.size() - i < m.pattern.size()) return false;
  for (size_t k = 0; k < m.pattern.size(); ++k) {
    if ((static_cast<unsigned char>(data[i + k]) & static_cast<unsigned char>(m.mask[k])) !=
        static_cast<unsigned char>(m.pattern[k])) {
      return false;
    }
  }
  return true;
}

#define S(x) std::string_view(x, sizeof(x) - 1)
const Masked kMasked[] = {
    {S("\xFF\xFF\xFF\xFF\xFF"), S("<?xml"), true, "text/xml; charset=utf-8"},
    {S("\xFF\xFF\xFF\xFF\xFF"), S("%PDF-"), false, "application/pdf"},
    {S("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"), S("%!PS-Adobe-"), false,
     "application/postscript"},
    {S("\xFF\xFF\x00\x00"), S("\xFE\xFF\x00\x00"), false, "text/plain; charset=utf-16be"},
    {S("\xFF\xFF\x00\x00"), S("\xFF\xFE\x00\x00"), false, "text/plain; charset=utf-16le"},
    {S("\xFF\xFF\xFF\x00"), S("\xEF\xBB\xBF\x00"), false, "text/plain; charset=utf-8"},
    {S("\xFF\xFF\xFF\xFF"), S("\x00\x00\x01\x00"), false, "image/x-icon"},
    {S("\xFF\xFF\xFF\xFF"), S("\x00\x00\x02\x00"), false, "image/x-icon"},
    {S("\xFF\xFF"), S("BM"), false, "image/bmp"},
    {S("\xFF\xFF\xFF\xFF\xFF\xFF"), S("GIF87a"), false, "image/gif"},
    {S("\xFF\xFF\xFF\xFF\xFF\xFF"), S("GIF89a"), false, "image/gif"},
    {S("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"), S("RIFF\x00\x00\x00\x00WEBPVP"),
     false, "image/webp"},
    {S("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"), S("\x89PNG\x0D\x0A\x1A\x0A"), false, "image/png"},
    {S("\xFF\xFF\xFF"), S("\xFF\xD8\xFF"), false, "image/jpeg"},
    {S("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"), S("FORM\x00\x00\x00\x00\x41IFF"), false,
     "audio/aiff"},
    {S("\xFF\xFF\xFF"), S("ID3"), false, "audio/mpeg"},
    {S("\xFF\xFF\xFF\xFF\xFF"), S("OggS\x00"), false, "application/ogg"},
    {S("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"), S("MThd\x00\x00\x00\x06"), false, "audio/midi"},
    {S("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"), S("RIFF\x00\x00\x00\x00\x41VI "), false,
     "video/avi"},
    {S("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"), S("RIFF\x00\x00\x00\x00WAVE"), false,
     "audio/wave"},
    {S("\xFF\xFF\xFF\xFF"), S("\x1A\x45\xDF\xA3"), false, "video/webm"},
    {S("\xFF\xFF\xFF\xFF\xFF\xFF\xFF"), S("Rar!\x1A\x07\x00"), false,
     "application/x-rar-compressed"},
    {S("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"), S("Rar!\x1A\x07\x01\x00"), false,
     "application/x-rar-compressed"},
    {S("\xFF\xFF\xFF\xFF"), S("\x00\x61\x73\x6D"), false, "application/wasm"},
    {S("\xFF\xFF\xFF\xFF"), S("wOFF"), false, "font/woff"},
    {S("\xFF\xFF\xFF\xFF"), S("wOF2"), false, "font/woff2"},
    {S("\xFF\xFF\xFF\xFF\xFF"), S("\x00\x01\x00\x00\x00"), false, "font/ttf"},
    {S("\xFF\xFF\xFF\xFF"), S("OTTO"), false, "font/otf"},
    {S("\xFF\xFF\xFF\xFF"), S("ttcf"), false, "font/collection"},
    {S("\xFF\xFF\xFF"), S("\x1F\x8B\x08"), false, "application/x-gzip"},
    {S("\xFF\xFF\xFF\xFF"), S("PK\x03\x04"), false, "application/zip"},
};
#undef S

bool IsMP4(std::string_view d) {
  if (d.size() < 12) return false;
  uint32_t box = (static_cast<uint8_t>(d[0]) << 24) | (static_cast<uint8_t>(d[1]) << 16) |
                 (static_cast<uint8_t>(d[2]) << 8) | static_cast<uint8_t>(d[3]);
  if (d.size() < box || box % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  for (size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the minor version
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string SniffContentType(std::string_view content) {
  std::string_view data = content.substr(0, 512);
  for (auto sig : kHtml) {
    if (MatchHtml(data, sig)) return "text/html; charset=utf-8";
  }
  for (const auto& m : kMasked) {
    if (MatchMasked(data, m)) return m.type;
  }
  if (IsMP4(data)) return "video/mp4";
  for (unsigned char c : data) {
    if (IsBinaryByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace oru::tools::media
