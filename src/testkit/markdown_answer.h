// Model answers of a realistic shape, shared by the Markdown tests and benchmarks.
#pragma once

#include <string>

namespace oru::testkit {

// n lines of C++, one statement each.
inline std::string CodeLines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += "for (int i = 0; i < n; ++i) { total += values[i] * 2; }  // step " + std::to_string(i) +
         "\n";
  }
  return s;
}

// About 4 KiB: heading, list, table and 40 lines of code.
inline std::string MarkdownAnswer4K() {
  std::string s = "# Result\n\nThe change touches **three** files and keeps `Render` pure.\n\n";
  s += "- first point about the design\n- second point with *emphasis*\n- third point\n\n";
  s += "| file | lines | note |\n|---|--:|---|\n| a.cpp | 12 | new |\n| b.cpp | 40 | changed |\n\n";
  s += "```cpp\n" + CodeLines(40) + "```\n\nThat is all.\n";
  return s;
}

}  // namespace oru::testkit
