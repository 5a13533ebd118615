// Byte positions for the typewriter reveal of streamed text: never inside an incomplete UTF-8
// sequence, never inside a grapheme cluster.
#pragma once

#include <cstddef>
#include <string_view>

namespace oru::ui::tui {

// Bytes of the longest prefix that does not end inside an incomplete UTF-8 sequence.
size_t TypedLen(std::string_view text);
// The furthest cluster boundary reachable from `from` without passing `to`.
size_t TypedCut(std::string_view text, long long from, long long to);
// The end of the whole cluster that starts at `from`, when it has fully arrived; else `from`.
size_t TypedCutForward(std::string_view text, long long from);

}  // namespace oru::ui::tui
