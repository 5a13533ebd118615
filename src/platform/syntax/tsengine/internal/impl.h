// The engine's state and the steps its requests share; every function here runs with mu held.
#pragma once

#include <tree_sitter/api.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "platform/syntax/syntax.h"
#include "platform/syntax/tsengine/engine.h"

namespace oru::platform::syntax::tsengine::internal {

struct LangState {
  const TSLanguage* lang = nullptr;
  TSParser* parser = nullptr;
  TSQuery* outliner = nullptr;
  bool usable = false;
  std::string reason;
  // Parsers of the threads that parse a big source's pieces, made on first use.
  std::vector<TSParser*> helpers;

  LangState() = default;
  LangState(const LangState&) = delete;
  LangState& operator=(const LangState&) = delete;
  ~LangState();
};

// One match of the outline query: a definition with its name.
struct Candidate {
  std::string kind;
  std::string name;
  uint32_t name_start = 0;
  uint32_t start = 0;
  uint32_t end = 0;
  TSPoint start_point{};
  TSPoint end_point{};
  size_t order = 0;
};

// A stretch of a big source parsed on its own, from a line where a top-level declaration starts.
// Its symbols' lines count from the piece's first row.
struct Piece {
  TSTree* tree = nullptr;
  uint32_t start = 0;
  uint32_t size = 0;
  uint32_t row = 0;
  std::vector<syntax::Symbol> symbols;
};

struct CachedTree {
  // nullptr when the source is held as pieces.
  TSTree* tree = nullptr;
  std::vector<Piece> pieces;
  std::string source;
  int64_t used = 0;
  // The outline's symbols of this tree, once built: a reused tree needs no new query run.
  std::shared_ptr<const std::vector<syntax::Symbol>> symbols;
  // The query's matches on this tree, once known, so that after a small edit only the changed
  // stretches are queried again; requery lists those stretches while it is not empty.
  std::shared_ptr<const std::vector<Candidate>> candidates;
  std::vector<TSRange> requery;
  // Parsed whole though big: its pieces held errors that the whole source does not.
  bool uncut = false;
};

// The changed stretch between two sources: [start, old_end) became [start, new_end).
struct Edit {
  uint32_t start = 0;
  uint32_t old_end = 0;
  uint32_t new_end = 0;
};
Edit DiffEdit(std::string_view old_source, std::string_view new_source);
TSPoint PointAt(std::string_view source, uint32_t offset);

// One parse with a time limit and, when flag is set, a cancellation word; nullptr with
// *stop_reason set when it stopped early.
TSTree* ParseWith(TSParser* parser, const TSTree* old_tree, std::string_view source,
                  base::Duration timeout, const std::atomic<uint32_t>* flag,
                  std::string* stop_reason);
// The same with a deadline already set; timeout only names the limit in *stop_reason.
TSTree* ParseUntil(TSParser* parser, const TSTree* old_tree, std::string_view source,
                   std::chrono::steady_clock::time_point deadline, base::Duration timeout,
                   const std::atomic<uint32_t>* flag, std::string* stop_reason);

// The source with insert placed at offset, and the copy of tree edited to match.
struct Rewritten {
  std::string source;
  TSTree* tree = nullptr;
};
Rewritten RewriteCopy(const TSTree* tree, std::string_view source, uint32_t offset,
                      std::string_view insert);

struct RawDiagnostic {
  syntax::Diagnostic diagnostic;
  std::string insert;
  int64_t insert_at = 0;
};

std::vector<syntax::Symbol> OutlineLocked(const LangState& state, const TSTree* tree,
                                          std::string_view source);
// Appends the query's matches on tree (within range when one is given).
void QueryCandidates(const LangState& state, const TSTree* tree, std::string_view source,
                     const TSRange* range, std::vector<Candidate>& found);
// Each candidate once, by range, name and kind.
std::vector<Candidate> Distinct(std::vector<Candidate> found);
// Groups, orders and nests candidates into the outline's symbols.
std::vector<syntax::Symbol> BuildOutline(std::vector<Candidate> found, std::string_view source);
// The stretch of tree's top-level declarations from the one before [start, end) to the one
// after it: where a declaration may have grown or shrunk without its own text changing.
TSRange AroundEdit(const TSTree* tree, uint32_t start, uint32_t end);
// The candidates of an edited tree that the edit leaves alone, moved to their new places;
// those reaching into the edit or into a stretch to query again are dropped.
std::vector<Candidate> CarryCandidates(const std::vector<Candidate>& old, const TSInputEdit& edit,
                                       const std::vector<TSRange>& requery);
std::vector<RawDiagnostic> Diagnostics(std::string_view source, TSNode root);
// Returns the number of test parses made.
int VerifyFixesLocked(const LangState& state, const TSTree* tree, std::string_view source,
                      base::Duration timeout, std::vector<RawDiagnostic>& diagnostics);

// Where source may be cut into pieces parsed on their own: line starts at column 0 right after
// an empty line, with a declaration, comment or attribute there, at least target bytes apart.
std::vector<uint32_t> PieceStarts(std::string_view source, uint32_t target);

// Parses the pieces of source that start at starts (the first at 0) in parallel and outlines
// each. False with *stop_reason set when a parse stopped early; false with it empty when a piece
// holds a syntax error, so that its cut may not be where a declaration starts: the caller
// parses the whole source instead. Frees the pieces' trees on failure.
bool ParsePieces(LangState& state, std::string_view source, const std::vector<uint32_t>& starts,
                 std::chrono::steady_clock::time_point deadline, base::Duration timeout,
                 const std::atomic<uint32_t>* flag, std::vector<Piece>& pieces,
                 std::string* stop_reason);
// Reparses the piece or pieces an edit of the source touches; false (the pieces untouched
// but for their trees' edits, to be dropped) when the edit reaches a cut or the result holds a
// syntax error.
bool ReparsePieces(LangState& state, std::vector<Piece>& pieces, std::string_view old_source,
                   std::string_view source, const Edit& edit, base::Duration timeout);
// The symbols of all pieces, on the source's own lines.
std::vector<syntax::Symbol> JoinPieces(const std::vector<Piece>& pieces);
void FreePieces(std::vector<Piece>& pieces);

// Parts of a symbol, visible for tests.
std::string SignatureOf(std::string_view source, uint32_t start, uint32_t end);
std::string DocOf(const std::vector<std::string_view>& lines, int64_t first_row);

}  // namespace oru::platform::syntax::tsengine::internal
