/*
 * Parses a source in pieces cut at blank lines, on several threads, and keeps each piece's tree
 * and symbols so that an edit reparses the pieces it touches. PieceStarts picks the cuts,
 * ParsePieces fills the pieces, ReparsePieces replaces those under an edit, and JoinPieces puts
 * the symbols together with lines counted from the top of the source. A syntax error in one piece
 * fails the whole attempt, because a cut inside a string or block shows up as one. Lines within a
 * piece are relative to it, with row as the offset.
 */
#include <algorithm>
#include <mutex>
#include <thread>

#include "platform/syntax/tsengine/internal/impl.h"

namespace oru::platform::syntax::tsengine::internal {

namespace {

constexpr size_t kMaxParseThreads = 16;

uint32_t Newlines(std::string_view s) {
  return static_cast<uint32_t>(std::count(s.begin(), s.end(), '\n'));
}

// A line after an empty line, opening with what a top-level declaration, its comment or its
// attribute opens with. Closers, brackets, operators and a "#!" line never start a piece.
bool IsCut(std::string_view source, size_t at) {
  if (at < 2 || at >= source.size() || source[at - 1] != '\n' || source[at - 2] != '\n') {
    return false;
  }
  char c = source[at];
  char next = at + 1 < source.size() ? source[at + 1] : '\0';
  if (c == '/') return next == '/' || next == '*';
  if (c == '#') return next != '!';
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '@';
}

void ShiftLines(std::vector<Symbol>& symbols, int64_t by) {
  for (Symbol& s : symbols) {
    s.start_line += by;
    s.end_line += by;
    ShiftLines(s.children, by);
  }
}

// The piece's tree and symbols from its text; false when the parse stopped or found an error.
bool Outline(const LangState& state, TSParser* parser, const TSTree* old_tree, Piece& piece,
             std::string_view text, std::chrono::steady_clock::time_point deadline,
             base::Duration timeout, const std::atomic<uint32_t>* flag, std::string* stop) {
  TSTree* tree = ParseUntil(parser, old_tree, text, deadline, timeout, flag, stop);
  if (!tree) return false;
  // On an error the tree is deleted here and piece stays untouched; otherwise piece holds the tree
  // from now on.
  if (ts_node_has_error(ts_tree_root_node(tree))) {
    ts_tree_delete(tree);
    return false;
  }
  piece.tree = tree;
  std::vector<Candidate> found;
  QueryCandidates(state, tree, text, nullptr, found);
  piece.symbols = BuildOutline(std::move(found), text);
  return true;
}

}  // namespace

// For "a\n\nb\n\nc\n" a target of 1 gives {0, 3, 6}, while 4 skips the cut at 3 and gives {0, 6}.
// Offset 0 is in the result even for an empty source.
std::vector<uint32_t> PieceStarts(std::string_view source, uint32_t target) {
  std::vector<uint32_t> starts{0};
  // At least 2, because at - 2 below would wrap around.
  size_t at = std::max<size_t>(target, 2);
  while (at < source.size()) {
    size_t nl = source.find("\n\n", at - 2);
    if (nl == std::string_view::npos) break;
    size_t cut = nl + 2;
    if (IsCut(source, cut)) {
      starts.push_back(static_cast<uint32_t>(cut));
      at = cut + std::max<size_t>(target, 2);
    } else {
      at = cut + 1;
    }
  }
  return starts;
}

void FreePieces(std::vector<Piece>& pieces) {
  for (Piece& p : pieces) {
    if (p.tree) ts_tree_delete(p.tree);
    p.tree = nullptr;
  }
  pieces.clear();
}

bool ParsePieces(LangState& state, std::string_view source, const std::vector<uint32_t>& starts,
                 std::chrono::steady_clock::time_point deadline, base::Duration timeout,
                 const std::atomic<uint32_t>* flag, std::vector<Piece>& pieces,
                 std::string* stop_reason) {
  pieces.assign(starts.size(), Piece{});
  uint32_t row = 0;
  for (size_t i = 0; i < starts.size(); ++i) {
    uint32_t end = i + 1 < starts.size() ? starts[i + 1] : static_cast<uint32_t>(source.size());
    if (i > 0) row += Newlines(source.substr(starts[i - 1], starts[i] - starts[i - 1]));
    pieces[i].start = starts[i];
    pieces[i].size = end - starts[i];
    pieces[i].row = row;
  }
  size_t threads = std::min({pieces.size(), kMaxParseThreads,
                             std::max<size_t>(1, std::thread::hardware_concurrency())});
  // The calling thread works with state.parser, so one helper fewer than threads is needed.
  // Helpers stay in state for later calls, and the list is complete before a thread reads it.
  while (state.helpers.size() + 1 < threads) {
    TSParser* p = ts_parser_new();
    ts_parser_set_language(p, state.lang);
    state.helpers.push_back(p);
  }
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex stop_mu;
  auto work = [&](TSParser* parser) {
    while (!failed.load(std::memory_order_relaxed)) {
      // Each index is handed out once, so workers write to separate pieces without a lock.
      size_t i = next.fetch_add(1);
      if (i >= pieces.size()) return;
      Piece& p = pieces[i];
      std::string stop;
      if (!Outline(state, parser, nullptr, p, source.substr(p.start, p.size), deadline, timeout,
                   flag, &stop)) {
        failed = true;
        // An empty stop means a syntax error, not a limit; stop_reason then stays as it was.
        if (!stop.empty()) {
          std::lock_guard lock(stop_mu);
          if (stop_reason->empty()) *stop_reason = stop;
        }
        return;
      }
    }
  };
  {
    // Leaving this scope joins the helpers, which must happen before pieces is freed or returned.
    std::vector<std::jthread> helpers;
    for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work, state.helpers[t - 1]);
    work(state.parser);
  }
  if (failed) FreePieces(pieces);
  return !failed;
}

// Swaps the pieces under the edit for one freshly parsed piece. On false the list keeps its
// pieces, but the tree of the edited piece may already carry the edit and no longer match
// old_source.
bool ReparsePieces(LangState& state, std::vector<Piece>& pieces, std::string_view old_source,
                   std::string_view source, const Edit& edit, base::Duration timeout) {
  if (pieces.empty()) return false;
  auto containing = [&](uint32_t offset) {
    // The first piece that starts beyond offset follows the one wanted: with starts 0, 3, 6,
    // offset 4 finds index 2 and returns 1.
    auto it = std::upper_bound(pieces.begin(), pieces.end(), offset,
                               [](uint32_t o, const Piece& p) { return o < p.start; });
    return static_cast<size_t>(it - pieces.begin()) - 1;
  };
  size_t first = containing(edit.start);
  // old_end is exclusive, so the last removed byte decides; a pure insertion removes none.
  size_t last = containing(edit.old_end > edit.start ? edit.old_end - 1 : edit.start);
  int64_t delta = int64_t(edit.new_end) - int64_t(edit.old_end);
  uint32_t from = pieces[first].start;
  uint32_t to = static_cast<uint32_t>(pieces[last].start + pieces[last].size + delta);
  // The cuts around the changed pieces must still be cuts.
  if (from > 0 && !IsCut(source, from)) return false;
  if (to < source.size() && !IsCut(source, to)) return false;
  std::string_view text = source.substr(from, to - from);
  Piece fresh;
  fresh.start = from;
  fresh.size = to - from;
  fresh.row = pieces[first].row;
  std::string stop;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool ok;
  // With one piece its old tree can be reused, with offsets relative to the piece: for a piece at
  // 100, an edit at 130 becomes 30.
  if (first == last) {
    Piece& p = pieces[first];
    std::string_view old_text = old_source.substr(p.start, p.size);
    uint32_t s = edit.start - p.start;
    uint32_t old_end = edit.old_end - p.start;
    uint32_t new_end = edit.new_end - p.start;
    TSInputEdit e{s, old_end, new_end, PointAt(old_text, s), PointAt(old_text, old_end),
                  PointAt(text, new_end)};
    ts_tree_edit(p.tree, &e);
    ok = Outline(state, state.parser, p.tree, fresh, text, deadline, timeout, nullptr, &stop);
  } else {
    ok = Outline(state, state.parser, nullptr, fresh, text, deadline, timeout, nullptr, &stop);
  }
  if (!ok) return false;
  int64_t rows = int64_t(Newlines(source.substr(edit.start, edit.new_end - edit.start))) -
                 int64_t(Newlines(old_source.substr(edit.start, edit.old_end - edit.start)));
  // Old trees go only now that the new parse has succeeded.
  for (size_t i = first; i <= last; ++i) ts_tree_delete(pieces[i].tree);
  pieces.erase(pieces.begin() + static_cast<ptrdiff_t>(first) + 1,
               pieces.begin() + static_cast<ptrdiff_t>(last) + 1);
  pieces[first] = std::move(fresh);
  // Trees and symbols of later pieces are relative to their piece, so start and row are what
  // moves.
  for (size_t i = first + 1; i < pieces.size(); ++i) {
    pieces[i].start = static_cast<uint32_t>(pieces[i].start + delta);
    pieces[i].row = static_cast<uint32_t>(pieces[i].row + rows);
  }
  return true;
}

std::vector<Symbol> JoinPieces(const std::vector<Piece>& pieces) {
  size_t n = 0;
  for (const Piece& p : pieces) n += p.symbols.size();
  std::vector<Symbol> out;
  out.reserve(n);
  for (const Piece& p : pieces) {
    size_t at = out.size();
    out.insert(out.end(), p.symbols.begin(), p.symbols.end());
    for (size_t i = at; i < out.size(); ++i) {
      out[i].start_line += p.row;
      out[i].end_line += p.row;
      ShiftLines(out[i].children, p.row);
    }
  }
  return out;
}

}  // namespace oru::platform::syntax::tsengine::internal
