// Inline images in the transcript: the kitty graphics and OSC 1337 sequences, the rows an image
// line covers, and the OSC 1337 placements re-emitted after each frame write.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/termui/view.h"

namespace oru::ui::tui {

inline constexpr int kImageColumns = 32;

// How the terminal draws images: kitty graphics when it answered the kitty query, else OSC 1337
// for the terminal programs known to take it, else not at all.
enum class ImageProtocol { kNone, kKitty, kOsc1337 };
ImageProtocol ChooseImageProtocol(bool kitty_graphics, std::string_view term_program);

// 31-bit FNV-1a of the block id, a zero byte and the index; never 0.
uint32_t InlineImageID(std::string_view block_id, int index);
// Rows from the header's size (32 columns wide, cells twice as tall as wide), 1..255; 10 when
// the header cannot be read.
int InlineImageCellHeight(std::string_view bytes);
// Kitty sends PNG only: other formats are converted first; an undecodable image gives "".
std::string KittyImageSequence(std::string_view bytes, int rows, uint32_t id);
std::string Osc1337ImageSequence(std::string_view bytes, int rows);
// The sequence for the protocol, or "" when nothing is shown.
std::string InlineImageSequence(ImageProtocol p, std::string_view bytes, uint32_t id);

bool IsInlineImageLine(std::string_view line);
// Rows an image line covers; 0 for a text line.
int InlineImageLineHeight(std::string_view line);

// The inline images (OSC 1337 and kitty) of the last frame and their screen rows, shared by the
// view (which fills it) and the output writer (which places them after each write) under one
// lock.
class FrameImages {
 public:
  void Capture(const std::vector<std::string>& frame_lines, bool show_images);
  // Save cursor, each image at its row and column 3, restore cursor; the list empties.
  std::string Take();
  std::mutex& Mutex() { return mu_; }

 private:
  struct Placement {
    int row;
    std::string sequence;
  };
  std::mutex mu_;
  std::vector<Placement> placements_;
};

// The program's output writer: writes through, then re-emits the frame's images and runs the
// release step (image bytes of finished results), both under the images' lock.
class FrameImageWriter : public platform::termui::Writer {
 public:
  FrameImageWriter(std::shared_ptr<platform::termui::Writer> out,
                   std::shared_ptr<FrameImages> images, std::function<void()> release);
  base::Result<size_t> Write(std::string_view bytes) override;

 private:
  std::shared_ptr<platform::termui::Writer> out_;
  std::shared_ptr<FrameImages> images_;
  std::function<void()> release_;
};

}  // namespace oru::ui::tui
