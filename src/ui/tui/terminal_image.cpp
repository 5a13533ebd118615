/*
 * Builds the escape sequences that draw an image in the terminal, and places them on screen after
 * a frame is written. InlineImageSequence picks the row count and the protocol's encoder; the
 * resulting text travels inside a transcript line, where InlineImageLineHeight reads the rows back
 * from it. On the output side, FrameImages::Capture collects complete sequences from the frame's
 * rows, and FrameImageWriter::Write sends them once the frame itself is out. Capture must
 * therefore run before the write of the frame it belongs to.
 */
#include "ui/tui/terminal_image.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/crypto.h"
#include "tools/imaging/imaging.h"

namespace oru::ui::tui {

namespace {

constexpr std::string_view kOsc1337 = "\x1b]1337;File=inline=1;";
constexpr std::string_view kKitty = "\x1b_G";
// Divisible by 4, so no base64 group is split between two chunks.
constexpr size_t kKittyChunk = 4096;

// A positive integer, else 0.
int PositiveInt(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v <= 0) return 0;
  return v;
}

}  // namespace

// A kitty answer wins over the program name, and names are compared with case: "wezterm" gives
// kNone.
ImageProtocol ChooseImageProtocol(bool kitty_graphics, std::string_view term_program) {
  if (kitty_graphics) return ImageProtocol::kKitty;
  std::string_view t = base::ascii::TrimSpace(term_program);
  if (t == "vscode" || t == "iTerm.app" || t == "WezTerm") return ImageProtocol::kOsc1337;
  return ImageProtocol::kNone;
}

uint32_t InlineImageID(std::string_view block_id, int index) {
  uint32_t h = 2166136261u;
  auto add = [&](unsigned char c) {
    h ^= c;
    h *= 16777619u;
  };
  for (char c : block_id) add(static_cast<unsigned char>(c));
  // The zero byte keeps the two parts apart; without it block "a1" with index 0 and block "a" with
  // index 10 would hash the same text.
  add(0);
  for (char c : std::to_string(index)) add(static_cast<unsigned char>(c));
  h &= 0x7fffffffu;
  return h == 0 ? 1 : h;
}

int InlineImageCellHeight(std::string_view bytes) {
  auto size = tools::imaging::HeaderSize(bytes);
  if (!size || size->first <= 0 || size->second <= 0) return 10;
  int64_t w = size->first, h = size->second;
  // Rounds 32 * h / (2 * w) up: 640x480 gives (15360 + 1279) / 1280 = 12 rows. The 64-bit operands
  // keep large header sizes from overflowing.
  int64_t rows = (kImageColumns * h + 2 * w - 1) / (2 * w);
  return static_cast<int>(std::clamp<int64_t>(rows, 1, 255));
}

std::string KittyImageSequence(std::string_view bytes, int rows, uint32_t id) {
  std::string png;
  if (tools::imaging::Detect(bytes) != "image/png") {
    auto img = tools::imaging::Decode(bytes);
    if (!img) return "";
    auto encoded = tools::imaging::EncodePng(*img);
    if (!encoded) return "";
    png = std::move(*encoded);
    // From here bytes views png, which is declared outside the block so that it outlives the
    // encoding below.
    bytes = png;
  }
  std::string b64 = base::Base64Encode(bytes);
  std::string out;
  // Only the first chunk carries the image keys; later ones have just m, which is 1 while more
  // chunks follow. 4100 characters make a chunk of 4096 with m=1 and one of 4 with m=0.
  for (size_t i = 0; i < b64.size() || i == 0; i += kKittyChunk) {
    bool more = i + kKittyChunk < b64.size();
    out += kKitty;
    if (i == 0) out += fmt::format("a=T,f=100,q=2,C=1,c={},r={},i={},", kImageColumns, rows, id);
    out += more ? "m=1" : "m=0";
    out += ";";
    out += std::string_view(b64).substr(i, kKittyChunk);
    out += "\x1b\\";
    if (b64.empty()) break;
  }
  return out;
}

std::string Osc1337ImageSequence(std::string_view bytes, int rows) {
  // The size key counts the raw image bytes, not the longer base64 text.
  return fmt::format("{}size={};width={};height={};preserveAspectRatio=1:{}\x07", kOsc1337,
                     bytes.size(), kImageColumns, rows, base::Base64Encode(bytes));
}

std::string InlineImageSequence(ImageProtocol p, std::string_view bytes, uint32_t id) {
  if (bytes.empty() || p == ImageProtocol::kNone) return "";
  int rows = InlineImageCellHeight(bytes);
  if (p == ImageProtocol::kKitty) return KittyImageSequence(bytes, rows, id);
  return Osc1337ImageSequence(bytes, rows);
}

bool IsInlineImageLine(std::string_view line) {
  return line.find(kOsc1337) != std::string_view::npos || line.find(kKitty) != std::string_view::npos;
}

// Kitty is looked for first. A missing or unusable row count gives 10, the same fallback as
// InlineImageCellHeight, and larger counts are capped at 255.
int InlineImageLineHeight(std::string_view line) {
  if (size_t k = line.find(kKitty); k != std::string_view::npos) {
    std::string_view rest = line.substr(k + kKitty.size());
    std::string_view control = rest.substr(0, rest.find(';'));
    while (!control.empty()) {
      size_t comma = control.find(',');
      std::string_view key = control.substr(0, comma);
      if (key.starts_with("r=")) {
        // An invalid r does not end the search: r=0,r=7 gives 7.
        if (int v = PositiveInt(key.substr(2))) return std::min(v, 255);
      }
      if (comma == std::string_view::npos) break;
      control.remove_prefix(comma + 1);
    }
    return 10;
  }
  if (size_t o = line.find(kOsc1337); o != std::string_view::npos) {
    std::string_view args = line.substr(o + kOsc1337.size());
    args = args.substr(0, args.find(':'));
    while (!args.empty()) {
      size_t semi = args.find(';');
      std::string_view key = args.substr(0, semi);
      if (key.starts_with("height=")) {
        int v = PositiveInt(key.substr(7));
        // Here the first height key decides, even when it is invalid: abc followed by 3 gives 10.
        return v ? std::min(v, 255) : 10;
      }
      if (semi == std::string_view::npos) break;
      args.remove_prefix(semi + 1);
    }
    return 10;
  }
  return 0;
}

namespace {

bool IsBase64(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=';
}

// Accepts one whole sequence with plain keys and a base64 payload. No ESC can pass in either part,
// so a row cannot bring other terminal commands along into the placement.
bool ValidPlacement(std::string_view s) {
  if (!s.starts_with(kOsc1337) || !s.ends_with("\x07")) return false;
  s.remove_prefix(kOsc1337.size());
  s.remove_suffix(1);
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (char c : s.substr(0, colon)) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '=' || c == ';')) return false;
  }
  for (char c : s.substr(colon + 1)) {
    if (!IsBase64(c)) return false;
  }
  return true;
}

// Whether s is kitty chunks and nothing else: each ESC _G, keys, ";", base64, ESC \.
bool ValidKittyPlacement(std::string_view s) {
  if (s.empty()) return false;
  while (!s.empty()) {
    if (!s.starts_with(kKitty)) return false;
    size_t i = kKitty.size();
    while (i < s.size() &&
           (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '=' || s[i] == ','))
      ++i;
    if (i >= s.size() || s[i] != ';') return false;
    ++i;
    while (i < s.size() && IsBase64(s[i])) ++i;
    // The terminator is required right after the payload, which rejects both a cut sequence and
    // stray characters.
    if (s.substr(i, 2) != "\x1b\\") return false;
    s.remove_prefix(i + 2);
  }
  return true;
}

}  // namespace

// Each call replaces the previous list, so placements that were not taken are dropped, and hidden
// images leave it empty.
void FrameImages::Capture(const std::vector<std::string>& frame_lines, bool show_images) {
  std::lock_guard lk(mu_);
  placements_.clear();
  if (!show_images) return;
  for (size_t i = 0; i < frame_lines.size(); ++i) {
    std::string_view row = frame_lines[i];
    // The frame's cell buffer keeps no program command, so kitty images are placed here too.
    if (size_t k = row.find(kKitty); k != std::string_view::npos) {
      std::string_view seq = row.substr(k);
      // A kitty sequence must reach the end of its row; a trailing colour code rejects it.
      if (ValidKittyPlacement(seq)) placements_.push_back({static_cast<int>(i), std::string(seq)});
      continue;
    }
    size_t at = row.find(kOsc1337);
    if (at == std::string_view::npos) continue;
    std::string_view seq = row.substr(at);
    size_t bel = seq.find('\x07');
    // Text after the BEL is cut off, unlike in the kitty case above.
    if (bel != std::string_view::npos) seq = seq.substr(0, bel + 1);
    if (ValidPlacement(seq)) placements_.push_back({static_cast<int>(i), std::string(seq)});
  }
}

std::string FrameImages::Take() {
  std::lock_guard lk(mu_);
  if (placements_.empty()) return "";
  // The literal is split because the 7 would otherwise be read as part of the hex escape.
  std::string out = "\x1b" "7";
  // Rows are stored from 0 but the terminal counts from 1.
  for (const auto& p : placements_) out += fmt::format("\x1b[{};3H", p.row + 1) + p.sequence;
  out += "\x1b" "8";
  placements_.clear();
  return out;
}

FrameImageWriter::FrameImageWriter(std::shared_ptr<platform::termui::Writer> out,
                                   std::shared_ptr<FrameImages> images,
                                   std::function<void()> release)
    : out_(std::move(out)), images_(std::move(images)), release_(std::move(release)) {}

base::Result<size_t> FrameImageWriter::Write(std::string_view bytes) {
  auto r = out_->Write(bytes);
  // An empty or failed write leaves the placements waiting and releases nothing.
  if (r && *r > 0) {
    std::string imgs = images_->Take();
    // The result is ignored so that the caller gets the count for its own bytes alone.
    if (!imgs.empty()) (void)out_->Write(imgs);
    if (release_) {
      // Taken only after Take has returned, as Take locks the same non-recursive mutex. For that
      // reason release_ must not call Capture or Take.
      std::lock_guard lk(images_->Mutex());
      release_();
    }
  }
  return r;
}

}  // namespace oru::ui::tui
