// Streaming Markdown: a growing answer keeps a stable prefix, cut only at block boundaries whose
// rendering cannot change whatever follows; each step renders the tail alone and glues it on.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ui/tui/markdown/renderer.h"

namespace oru::ui::tui::markdown {

class Streaming {
 public:
  // text is what has arrived so far (each call a longer prefix of one message). Returns what a
  // full Render of text gives, without its final line break; the text is kept here and valid
  // until the next call, which rewrites only its end.
  const std::string& Render(std::string_view text, int width, const Renderer& r);
  void Reset();
  int LastLines() const { return last_lines_; }

  // For tests and benchmarks: the length of the stable prefix.
  size_t StableLength() const { return stable_prefix_.size(); }

 private:
  struct Fence {
    char ch = 0;
    int run = 0;
  };

  std::string renderFull(std::string_view text, const Renderer& r);
  const std::string& full(std::string_view text, const Renderer& r);
  const std::string& dropAndRenderFull(std::string_view text, const Renderer& r);
  base::Result<std::string> fragment(std::string_view chunk, const Renderer& r);
  const std::string& glue(std::string_view rest);
  void tryAdvanceFromEmpty(std::string_view text, const Renderer& r);
  long findBoundaryAfter(std::string_view text) const;
  long relaxedBoundary(std::string_view text, size_t from) const;

  int width_ = 0;
  std::string stable_prefix_;
  std::string stable_prefix_render_;
  Fence base_fence_;
  bool base_has_list_marker_ = false;
  int stable_prefix_lines_ = 0;
  int last_lines_ = 0;
  std::shared_ptr<internal::Entry> entry_;
  std::string out_;        // the last rendering returned
  size_t out_valid_ = 0;   // how much of out_ still equals the stable rendering's start
};

// 1 plus the line breaks after one final line break is removed.
int CountLines(std::string_view text);

}  // namespace oru::ui::tui::markdown
