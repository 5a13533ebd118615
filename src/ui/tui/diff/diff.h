// Line diffs: Myers' O(ND) algorithm in linear space, changes grouped into hunks with context as
// a unified diff does, and unified-diff text (as git and diff -u write it) read back into the
// before and after texts of each file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace oru::ui::tui::diff {

enum OpKind { OpEqual = 0, OpDelete = 1, OpInsert = 2 };

struct Op {
  OpKind Kind = OpEqual;
  std::string Text;
  int BeforeLine = 0;  // 1-based; 0 for an insertion
  int AfterLine = 0;   // 1-based; 0 for a deletion
  bool operator==(const Op&) const = default;
};

struct Hunk {
  int BeforeStart = 0, BeforeCount = 0, AfterStart = 0, AfterCount = 0;
  std::vector<Op> Ops;  // leading and trailing context included
};

struct FileDiff {
  std::string Path, Before, After;
  bool operator==(const FileDiff&) const = default;
};

// Lines without their line ends ("\n", one trailing "\r"); a final newline adds no line.
std::vector<std::string> SplitLines(std::string_view text);
// Every tab as exactly width spaces (below 1: unchanged).
std::string ExpandTabs(std::string_view text, int width);
// The full diff, every line of both lists once, in order.
std::vector<Op> Lines(const std::vector<std::string>& before, const std::vector<std::string>& after);
// The diff grouped into hunks with context lines around each change; none for equal lists.
std::vector<Hunk> Unified(const std::vector<std::string>& before, const std::vector<std::string>& after,
                          int context);
// "diff: text is not a unified diff" when no file with a hunk is found.
base::Result<std::vector<FileDiff>> ParseUnified(std::string_view text);

}  // namespace oru::ui::tui::diff
