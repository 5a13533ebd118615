/*
 * Turns source text into an outline of symbols and syntax diagnostics with tree-sitter. A request
 * takes the lock, gets the state of its language, sets its deadline, and then tries the pieces
 * route before the whole-source route, which itself tries an incremental reparse before a full
 * parse. Both routes share one cache, keyed by path, that owns the trees or pieces along with the
 * source text they were parsed from. Tree pointers taken from that cache are good only while the
 * lock is held, since storing another entry or draining may delete them.
 */
#include "platform/syntax/tsengine/engine.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/gofmt.h"
#include "platform/syntax/tsengine/internal/impl.h"
#include "platform/syntax/tsengine/internal/queries.h"

extern "C" {
// The grammars are C libraries, so these need C linkage for their names to resolve at link time.
const TSLanguage* tree_sitter_bash(void);
const TSLanguage* tree_sitter_c(void);
const TSLanguage* tree_sitter_cpp(void);
const TSLanguage* tree_sitter_go(void);
const TSLanguage* tree_sitter_java(void);
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_ruby(void);
const TSLanguage* tree_sitter_rust(void);
const TSLanguage* tree_sitter_tsx(void);
const TSLanguage* tree_sitter_typescript(void);
}

namespace oru::platform::syntax::tsengine {

using internal::CachedTree;
using internal::Candidate;
using internal::LangState;

namespace {

// Holds the grammar's function rather than its result, so the table can be constexpr and a grammar
// is fetched only when its language is first set up.
struct Grammar {
  std::string_view name;
  const TSLanguage* (*make)();
};

// The grammar registry: the grammar of a file name, if any.
std::optional<Grammar> GrammarFor(std::string_view file_name) {
  static constexpr Grammar kGrammars[] = {
      {"bash", tree_sitter_bash},   {"c", tree_sitter_c},
      {"cpp", tree_sitter_cpp},     {"go", tree_sitter_go},
      {"java", tree_sitter_java},   {"javascript", tree_sitter_javascript},
      {"python", tree_sitter_python}, {"ruby", tree_sitter_ruby},
      {"rust", tree_sitter_rust},   {"tsx", tree_sitter_tsx},
      {"typescript", tree_sitter_typescript},
  };
  std::string lang = LanguageOf(file_name);
  for (const Grammar& g : kGrammars) {
    if (g.name == lang) return g;
  }
  return std::nullopt;
}

// The way back from a language name to a file extension, so that stateLocked can look a grammar up
// by file name: "python" gives "py", which becomes "probe.py". A name outside the table is
// returned as it is.
std::string_view LanguageExt(std::string_view lang) {
  static constexpr std::pair<std::string_view, std::string_view> kExt[] = {
      {"c", "c"},       {"go", "go"},     {"cpp", "cpp"},   {"tsx", "tsx"},
      {"ruby", "rb"},   {"bash", "sh"},   {"rust", "rs"},   {"java", "java"},
      {"python", "py"}, {"javascript", "js"}, {"typescript", "ts"},
  };
  for (const auto& [l, e] : kExt) {
    if (l == lang) return e;
  }
  return lang;
}

// The name must match exactly, as in "queries/go.scm". A nullopt makes stateLocked mark the
// language as unusable.
std::optional<std::string_view> QueryText(std::string_view name) {
  for (const auto& f : internal::QueryFiles()) {
    if (f.name == name) return f.text;
  }
  return std::nullopt;
}

std::string_view QueryErrorText(TSQueryError e) {
  switch (e) {
    case TSQueryErrorSyntax: return "syntax error";
    case TSQueryErrorNodeType: return "unknown node type";
    case TSQueryErrorField: return "unknown field";
    case TSQueryErrorCapture: return "unknown capture";
    case TSQueryErrorStructure: return "impossible pattern";
    case TSQueryErrorLanguage: return "incompatible language";
    default: return "error";
  }
}

// What one parse shares with its progress callback. A null flag means the parse cannot be
// cancelled, and stop stays empty unless Progress itself halted the parse.
struct ParseControl {
  const std::atomic<uint32_t>* flag = nullptr;
  std::chrono::steady_clock::time_point deadline;
  base::Duration timeout{0};
  std::string stop;
};

// Called by tree-sitter from time to time during a parse; returning true halts it. The
// cancellation word is read first, so a parse that is both cancelled and out of time reports
// "cancelled".
bool Progress(TSParseState* state) {
  auto* c = static_cast<ParseControl*>(state->payload);
  // Relaxed order is enough because the word is a lone signal: no other data is published through
  // it.
  if (c->flag && c->flag->load(std::memory_order_relaxed) != 0) {
    c->stop = "cancelled";
    return true;
  }
  if (std::chrono::steady_clock::now() >= c->deadline) {
    c->stop = fmt::format("time limit of {} reached", base::FormatDuration(c->timeout));
    return true;
  }
  return false;
}

struct SourceInput {
  std::string_view source;
};

// Hands over all the text from byte_index to the end in one chunk, without copying, so the source
// must outlive the parse. A length of zero tells tree-sitter that the input has ended.
const char* ReadSource(void* payload, uint32_t byte_index, TSPoint, uint32_t* bytes_read) {
  auto* in = static_cast<SourceInput*>(payload);
  if (byte_index >= in->source.size()) {
    *bytes_read = 0;
    return "";
  }
  *bytes_read = static_cast<uint32_t>(in->source.size() - byte_index);
  return in->source.data() + byte_index;
}

}  // namespace

namespace internal {

// A state that never became usable has no parser or query, hence the checks. The helpers are owned
// here too, not by the threads that use them.
LangState::~LangState() {
  for (TSParser* p : helpers) ts_parser_delete(p);
  if (outliner) ts_query_delete(outliner);
  if (parser) ts_parser_delete(parser);
}

// Finds the common prefix, then the common suffix, and calls what lies between them the edit. For
// "f(a)" and "f(aa)" the prefix is 3 bytes and the suffix 1, giving {3, 3, 4}: one byte inserted
// at 3. Equal sources give an empty edit at their end.
Edit DiffEdit(std::string_view a, std::string_view b) {
  // Whole blocks compare with memcmp first: a byte loop over a 1 MiB source costs more than
  // the reparse of a one-line change.
  constexpr size_t kBlock = 4096;
  size_t n = std::min(a.size(), b.size());
  size_t start = 0;
  while (start + kBlock <= n && std::memcmp(a.data() + start, b.data() + start, kBlock) == 0) {
    start += kBlock;
  }
  while (start < n && a[start] == b[start]) ++start;
  size_t suffix = 0;
  // The suffix is held to n - start so that it cannot overlap the prefix. For "aa" and "aaa" the
  // prefix takes 2 bytes and leaves no room, giving {2, 2, 3}; without the bound old_end would
  // fall below start.
  while (suffix + kBlock <= n - start &&
         std::memcmp(a.data() + a.size() - suffix - kBlock, b.data() + b.size() - suffix - kBlock,
                     kBlock) == 0) {
    suffix += kBlock;
  }
  while (suffix < n - start && a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) ++suffix;
  return {static_cast<uint32_t>(start), static_cast<uint32_t>(a.size() - suffix),
          static_cast<uint32_t>(b.size() - suffix)};
}

// Rows and columns count from 0, and columns count bytes, not characters, as tree-sitter expects.
// An offset past the end is clamped to it.
TSPoint PointAt(std::string_view source, uint32_t offset) {
  offset = std::min<uint32_t>(offset, static_cast<uint32_t>(source.size()));
  std::string_view head = source.substr(0, offset);
  uint32_t row = static_cast<uint32_t>(std::count(head.begin(), head.end(), '\n'));
  size_t last = head.rfind('\n');
  // In "ab\ncd" offset 4 has its last newline at 2, so the column is 4 - 2 - 1 = 1 on row 1. On
  // the first row there is no newline and the offset is the column.
  uint32_t column = last == std::string_view::npos ? offset : static_cast<uint32_t>(offset - last - 1);
  return {row, column};
}

TSTree* ParseWith(TSParser* parser, const TSTree* old_tree, std::string_view source,
                  base::Duration timeout, const std::atomic<uint32_t>* flag,
                  std::string* stop_reason) {
  return ParseUntil(parser, old_tree, source, std::chrono::steady_clock::now() + timeout, timeout,
                    flag, stop_reason);
}

// The returned tree belongs to the caller. An old_tree must already have been edited with
// ts_tree_edit to match source, or tree-sitter would reuse nodes at the wrong places.
TSTree* ParseUntil(TSParser* parser, const TSTree* old_tree, std::string_view source,
                   std::chrono::steady_clock::time_point deadline, base::Duration timeout,
                   const std::atomic<uint32_t>* flag, std::string* stop_reason) {
  // control and in live on this stack frame; tree-sitter gets pointers to them, which are used
  // only during the parse call below.
  ParseControl control{flag, deadline, timeout, {}};
  SourceInput in{source};
  TSInput input{&in, ReadSource, TSInputEncodingUTF8, nullptr};
  TSParseOptions options{&control, Progress};
  TSTree* tree = ts_parser_parse_with_options(parser, old_tree, input, options);
  if (!tree) {
    // A halted parse would otherwise resume on the parser's next use.
    ts_parser_reset(parser);
    *stop_reason = control.stop.empty() ? "no tree" : control.stop;
  }
  return tree;
}

// Works on a copy, so the caller's tree keeps matching its own source. The caller must delete
// r.tree, which is edited but not yet reparsed.
Rewritten RewriteCopy(const TSTree* tree, std::string_view source, uint32_t offset,
                      std::string_view insert) {
  Rewritten r;
  offset = std::min<uint32_t>(offset, static_cast<uint32_t>(source.size()));
  r.source.reserve(source.size() + insert.size());
  r.source.append(source.substr(0, offset)).append(insert).append(source.substr(offset));
  uint32_t new_end = offset + static_cast<uint32_t>(insert.size());
  // A pure insertion replaces nothing, so start and old end are the same. Putting ")" at offset 2
  // of "f(" gives 2, 2 and 3; the new end point is measured in the new text.
  TSInputEdit edit{offset,
                   offset,
                   new_end,
                   PointAt(source, offset),
                   PointAt(source, offset),
                   PointAt(r.source, new_end)};
  r.tree = ts_tree_copy(tree);
  if (r.tree) ts_tree_edit(r.tree, &edit);
  return r;
}

}  // namespace internal

namespace {

// Frees what the entry owns but leaves its source, because callers still subtract the source's
// size from cache_bytes before they erase the entry.
void Release(CachedTree& entry) {
  if (entry.tree) ts_tree_delete(entry.tree);
  entry.tree = nullptr;
  internal::FreePieces(entry.pieces);
}

// Languages whose heredocs may run on past an empty line without an error are parsed whole.
bool CutsPieces(std::string_view lang) { return lang != "bash" && lang != "ruby"; }

}  // namespace

// The state behind the engine, guarded by mu. The cached entries own their trees and pieces
// through raw pointers, so removing an entry takes three steps: Release, subtract its source size
// from cache_bytes, erase.
struct Engine::Impl {
  syntax::Bounds bounds;
  Pieces pieces;
  mutable std::mutex mu;
  // States stay until the engine is destroyed, failed ones included, so a language is set up at
  // most once.
  std::map<std::string, std::unique_ptr<LangState>, std::less<>> states;
  int64_t parses = 0;
  std::map<std::string, CachedTree, std::less<>> cached;
  // The sum of the cached sources' sizes, not of the memory their trees take. Each insert and
  // erase must adjust it, or eviction starts too early or too late.
  int64_t cache_bytes = 0;
  // A counter raised at each store or reuse. The entry with the lowest value is the least recently
  // used.
  int64_t cache_clock = 0;
  Counters counters;
  // When the request being served must end its full parse: a whole parse after failed pieces
  // gets only what is left of the limit.
  std::chrono::steady_clock::time_point deadline;

  ~Impl() {
    for (auto& [path, entry] : cached) Release(entry);
  }

  LangState& stateLocked(const std::string& lang);
  TSTree* parseCached(const base::Context& ctx, const std::string& path, LangState& state,
                      std::string_view source, std::string* error);
  TSTree* incrementalLocked(const std::string& path, LangState& state, std::string_view source);
  TSTree* parseLocked(const base::Context& ctx, LangState& state, std::string_view source,
                      std::string* error);
  void storeCachedLocked(const std::string& path, TSTree* tree, std::string_view source,
                         std::vector<internal::Piece> pieces = {});
  // The symbols of a source held or parsed as pieces; nullopt when it is parsed whole, with
  // *error set when the parse stopped early.
  std::optional<std::vector<Symbol>> piecesLocked(const base::Context& ctx,
                                                  const std::string& path,
                                                  const std::string& lang, LangState& state,
                                                  std::string_view source, std::string* error,
                                                  bool* cut_failed);
  // Counts a parse from scratch, including one that stopped early. With drain_every at 64, the
  // 64th, 128th and so on hand memory back; 0 or less turns that off.
  void noteFullParse() {
    ++parses;
    ++counters.full_parses;
    if (bounds.drain_every > 0 && parses % bounds.drain_every == 0) handBack();
  }
  void handBack() {
    ++counters.memory_handbacks;
    // Asks glibc to return free heap memory to the system, which freeing the trees alone need not
    // do.
    malloc_trim(0);
  }
};

// Builds the parser and query of a language on first use. The entry goes into the map before any
// check, so a failure is remembered with its reason and later requests get the same answer without
// trying again.
LangState& Engine::Impl::stateLocked(const std::string& lang) {
  if (auto it = states.find(lang); it != states.end()) return *it->second;
  LangState& s = *states.emplace(lang, std::make_unique<LangState>()).first->second;
  auto grammar = GrammarFor(fmt::format("probe.{}", LanguageExt(lang)));
  if (!grammar || grammar->name.empty()) {
    s.reason = fmt::format("no grammar for language {}", base::Quote(lang));
    return s;
  }
  auto text = QueryText(fmt::format("queries/{}.scm", lang));
  if (!text) {
    s.reason = fmt::format("no outline query for language {}", base::Quote(lang));
    return s;
  }
  const TSLanguage* language = grammar->make();
  uint32_t offset = 0;
  TSQueryError err = TSQueryErrorNone;
  TSQuery* query =
      ts_query_new(language, text->data(), static_cast<uint32_t>(text->size()), &offset, &err);
  if (!query) {
    s.reason = fmt::format("outline query for {} did not compile: {} at offset {}",
                           base::Quote(lang), QueryErrorText(err), offset);
    return s;
  }
  TSParser* parser = ts_parser_new();
  // tree-sitter refuses a grammar whose ABI version the runtime does not support. The state does
  // not own the parser and query yet, so both are deleted here.
  if (!ts_parser_set_language(parser, language)) {
    ts_parser_delete(parser);
    ts_query_delete(query);
    s.reason = fmt::format("no grammar for language {}", base::Quote(lang));
    return s;
  }
  // Filled in only after every step has succeeded, so a usable state has its language, parser and
  // query all set.
  s.lang = language;
  s.parser = parser;
  s.outliner = query;
  s.usable = true;
  return s;
}

// Tries the cheap reparse first. When that gives nothing, the full parse replaces whatever entry
// the path still has. The caller must not delete a tree that the cache holds.
TSTree* Engine::Impl::parseCached(const base::Context& ctx, const std::string& path,
                                  LangState& state, std::string_view source, std::string* error) {
  if (TSTree* tree = incrementalLocked(path, state, source)) return tree;
  TSTree* tree = parseLocked(ctx, state, source, error);
  if (!tree) return nullptr;
  storeCachedLocked(path, tree, source);
  return tree;
}

// Returns nullptr whenever a full parse is needed: no cached tree, too large a change, a reparse
// that stopped, or a result that does not fit the source. An entry held as pieces has no tree and
// is left to piecesLocked.
TSTree* Engine::Impl::incrementalLocked(const std::string& path, LangState& state,
                                        std::string_view source) {
  if (path.empty() || cached.empty()) return nullptr;
  auto it = cached.find(path);
  if (it == cached.end() || !it->second.tree) return nullptr;
  CachedTree& entry = it->second;
  internal::Edit e = internal::DiffEdit(entry.source, source);
  if (entry.source == source) {
    entry.used = ++cache_clock;
    ++counters.reuses;
    return entry.tree;
  }
  double changed = double(e.old_end - e.start) + double(e.new_end - e.start);
  // Removed and added bytes both count. In a new source of 1000 bytes, replacing 250 bytes with
  // 350 makes 600 and is still reparsed incrementally; one byte more goes to a full parse, with
  // the entry left as it was.
  if (changed > 0.6 * double(source.size())) return nullptr;
  TSInputEdit edit{e.start,
                   e.old_end,
                   e.new_end,
                   internal::PointAt(entry.source, e.start),
                   internal::PointAt(entry.source, e.old_end),
                   internal::PointAt(source, e.new_end)};
  // From here the cached tree no longer matches its stored source, so the entry has to be removed
  // below even if the reparse fails.
  ts_tree_edit(entry.tree, &edit);
  std::string stop;
  // There is no cancellation word here, only the time limit, counted from now. The stop text is
  // not passed on, because a failure leads to the full parse, which reports its own error.
  TSTree* tree = internal::ParseWith(state.parser, entry.tree, source, bounds.timeout, nullptr,
                                     &stop);
  ++counters.incremental_parses;
  // The old outline's matches outside the edit and the changed stretches stay valid.
  std::shared_ptr<const std::vector<internal::Candidate>> carried;
  std::vector<TSRange> requery;
  // A non-empty requery means that an earlier edit's stretches were never queried, so the old
  // candidates are incomplete. Then nothing is carried and the next outline queries the whole
  // tree.
  if (tree && entry.candidates && entry.requery.empty()) {
    uint32_t n = 0;
    // Compares the edited old tree with the new one, so it must run before the old tree is
    // deleted. The array comes from malloc and is the caller's to free.
    TSRange* changed = ts_tree_get_changed_ranges(entry.tree, tree, &n);
    requery.assign(changed, changed + n);
    free(changed);
    requery.push_back(internal::AroundEdit(tree, e.start, e.new_end));
    carried = std::make_shared<const std::vector<internal::Candidate>>(
        internal::CarryCandidates(*entry.candidates, edit, requery));
  }
  // Read now because erasing the entry ends the life of what entry refers to.
  bool uncut = entry.uncut;
  ts_tree_delete(entry.tree);
  cache_bytes -= static_cast<int64_t>(entry.source.size());
  cached.erase(it);
  if (!tree) return nullptr;
  TSNode root = ts_tree_root_node(tree);
  // A tree that does not span the new source came from a confused reparse: parse afresh.
  if (ts_node_start_byte(root) > ts_node_end_byte(root) || ts_node_end_byte(root) > source.size()) {
    ts_tree_delete(tree);
    return nullptr;
  }
  storeCachedLocked(path, tree, source);
  // Storing made a fresh entry, so what should outlive the edit is put back here. symbols stays
  // unset, which makes Outline rebuild them from the carried candidates and the requery stretches.
  CachedTree& stored = cached.at(path);
  stored.uncut = uncut;
  if (carried) {
    stored.candidates = std::move(carried);
    stored.requery = std::move(requery);
  }
  return tree;
}

// Parses from scratch against the request's shared deadline, so time spent on failed pieces is
// already used up. Cancelling the context sets flag, which Progress reads.
TSTree* Engine::Impl::parseLocked(const base::Context& ctx, LangState& state,
                                  std::string_view source, std::string* error) {
  std::atomic<uint32_t> flag{0};
  TSTree* tree;
  std::string stop;
  {
    base::CancelRegistration reg =
        ctx.OnCancel([&flag] { flag.store(1, std::memory_order_relaxed); });
    tree = internal::ParseUntil(state.parser, nullptr, source, deadline, bounds.timeout, &flag,
                                &stop);
    // Once Stop returns the callback can no longer touch flag.
    reg.Stop();
  }
  noteFullParse();
  if (!tree) {
    *error = fmt::format("parse stopped early ({})", stop);
    return nullptr;
  }
  return tree;
}

// Takes over tree or pieces and makes them the path's newest entry. Callers must read what they
// need from the pieces before moving them in.
void Engine::Impl::storeCachedLocked(const std::string& path, TSTree* tree,
                                     std::string_view source, std::vector<internal::Piece> pieces) {
  if ((!tree && pieces.empty()) || path.empty()) {
    internal::FreePieces(pieces);
    return;
  }
  if (auto it = cached.find(path); it != cached.end()) {
    // When the same tree is stored again, it is detached from the old entry first; otherwise
    // Release would delete the tree being stored.
    if (it->second.tree == tree) it->second.tree = nullptr;
    Release(it->second);
    cache_bytes -= static_cast<int64_t>(it->second.source.size());
    cached.erase(it);
  }
  CachedTree entry{tree, {}, std::string(source), ++cache_clock};
  entry.pieces = std::move(pieces);
  cached.emplace(path, std::move(entry));
  cache_bytes += static_cast<int64_t>(source.size());
  // Drops the least recently used entries until both limits hold. A ninth entry pushes out the one
  // with the lowest used value; the entry just stored has the highest, so the others go first.
  while (!cached.empty() &&
         (static_cast<int64_t>(cached.size()) > kCacheEntries || cache_bytes > kCacheBytes)) {
    auto oldest = std::min_element(cached.begin(), cached.end(), [](const auto& a, const auto& b) {
      return a.second.used < b.second.used;
    });
    Release(oldest->second);
    cache_bytes -= static_cast<int64_t>(oldest->second.source.size());
    cached.erase(oldest);
  }
}

// Has three outcomes: symbols when the pieces served the request; nullopt with *error set, which
// ends the request; or nullopt without an error, which sends the source on to parseCached.
// *cut_failed marks the last case when it came from an error inside a piece.
std::optional<std::vector<Symbol>> Engine::Impl::piecesLocked(const base::Context& ctx,
                                                              const std::string& path,
                                                              const std::string& lang,
                                                              LangState& state,
                                                              std::string_view source,
                                                              std::string* error,
                                                              bool* cut_failed) {
  auto it = path.empty() ? cached.end() : cached.find(path);
  if (it != cached.end()) {
    CachedTree& entry = it->second;
    if (entry.tree) {
      // A tree parsed whole because of a syntax error serves small edits until the error is
      // gone; then the source goes back to pieces.
      if (entry.uncut || ts_node_has_error(ts_tree_root_node(entry.tree)) ||
          static_cast<int64_t>(source.size()) < this->pieces.min_source_bytes ||
          !CutsPieces(lang)) {
        return std::nullopt;
      }
      Release(entry);
      cache_bytes -= static_cast<int64_t>(entry.source.size());
      cached.erase(it);
      it = cached.end();
    }
  }
  if (it != cached.end()) {
    CachedTree& entry = it->second;
    if (entry.source == source) {
      entry.used = ++cache_clock;
      ++counters.reuses;
      return internal::JoinPieces(entry.pieces);
    }
    internal::Edit e = internal::DiffEdit(entry.source, source);
    double changed = double(e.old_end - e.start) + double(e.new_end - e.start);
    // A change above the 0.6 share skips the reparse altogether. Otherwise ReparsePieces edits the
    // pieces' trees in place, so on failure they cannot go back into the cache.
    bool reparsed = changed <= 0.6 * double(source.size()) &&
                    internal::ReparsePieces(state, entry.pieces, entry.source, source, e,
                                            bounds.timeout);
    // Moved out first so that Release, which frees the entry's pieces, does not take them along.
    // From here this function must either store them or free them.
    std::vector<internal::Piece> pieces = std::move(entry.pieces);
    Release(entry);
    cache_bytes -= static_cast<int64_t>(entry.source.size());
    cached.erase(it);
    if (reparsed) {
      ++counters.incremental_parses;
      // Joined before the pieces are moved into the cache, as they are gone from here afterwards.
      std::vector<Symbol> symbols = internal::JoinPieces(pieces);
      storeCachedLocked(path, nullptr, source, std::move(pieces));
      return symbols;
    }
    internal::FreePieces(pieces);
  }
  if (static_cast<int64_t>(source.size()) < this->pieces.min_source_bytes || !CutsPieces(lang)) {
    return std::nullopt;
  }
  std::vector<uint32_t> starts = internal::PieceStarts(source, this->pieces.piece_bytes);
  // A single start means one piece as large as the source, which gains nothing over a whole parse.
  if (starts.size() < 2) return std::nullopt;
  std::atomic<uint32_t> flag{0};
  std::vector<internal::Piece> parsed;
  std::string stop;
  bool ok;
  {
    base::CancelRegistration reg =
        ctx.OnCancel([&flag] { flag.store(1, std::memory_order_relaxed); });
    ok = internal::ParsePieces(state, source, starts, deadline, bounds.timeout, &flag, parsed,
                               &stop);
    reg.Stop();
  }
  if (!ok) {
    // A stop text means cancellation or the time limit, so the attempt counts as a full parse and
    // the request fails. Without one a piece held a syntax error, and the whole parse that follows
    // does its own counting.
    if (!stop.empty()) {
      noteFullParse();
      *error = fmt::format("parse stopped early ({})", stop);
    }
    *cut_failed = stop.empty();
    return std::nullopt;
  }
  noteFullParse();
  ++counters.piece_parses;
  std::vector<Symbol> symbols = internal::JoinPieces(parsed);
  storeCachedLocked(path, nullptr, source, std::move(parsed));
  return symbols;
}

Engine::Engine(syntax::Bounds bounds, Pieces pieces)
    : bounds_(bounds.WithDefaults()), pieces_(pieces), impl_(std::make_unique<Impl>()) {
  impl_->bounds = bounds_;
  impl_->pieces = pieces_;
}

// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
Engine::~Engine() = default;

// Language, cancellation and size are checked before the lock, so requests that cannot be served
// do not wait behind a running parse.
std::optional<syntax::Outline> Engine::Outline(const base::Context& ctx, const Request& request,
                                               std::string* reason) {
  std::string lang = LanguageOf(request.path);
  if (lang.empty()) {
    *reason = request.path.empty() ? "no path to detect a language from"
                                   : fmt::format("no outline support for {}", request.path);
    return std::nullopt;
  }
  if (ctx.Done()) {
    *reason = "cancelled";
    return std::nullopt;
  }
  int64_t size = static_cast<int64_t>(request.source.size());
  if (size > bounds_.max_source_bytes) {
    *reason = fmt::format("source is {} bytes, above the {} byte parse bound", size,
                          bounds_.max_source_bytes);
    return std::nullopt;
  }
  std::lock_guard lock(impl_->mu);
  LangState& state = impl_->stateLocked(lang);
  if (!state.usable) {
    *reason = state.reason;
    return std::nullopt;
  }
  // Set after the lock is taken and the language set up, so neither uses up the parse's time.
  impl_->deadline = std::chrono::steady_clock::now() + bounds_.timeout;
  std::string error;
  bool cut_failed = false;
  if (auto symbols = impl_->piecesLocked(ctx, request.path, lang, state, request.source, &error,
                                         &cut_failed)) {
    // Every piece parsed without an error, so the source has no syntax problem to report.
    syntax::Outline out;
    out.language = lang;
    out.symbols = std::move(*symbols);
    return out;
  }
  if (!error.empty()) {
    *reason = error;
    return std::nullopt;
  }
  TSTree* tree = impl_->parseCached(ctx, request.path, state, request.source, &error);
  if (!tree) {
    *reason = error.empty() ? "parse stopped early" : error;
    return std::nullopt;
  }
  syntax::Outline out;
  out.language = lang;
  auto it = impl_->cached.find(request.path);
  // The entry is used only if it holds this very tree; otherwise the outline is built without
  // storing anything.
  CachedTree* entry = it != impl_->cached.end() && it->second.tree == tree ? &it->second : nullptr;
  // Pieces with errors in a source without any: some cut is not where a declaration starts.
  if (entry && cut_failed && !ts_node_has_error(ts_tree_root_node(tree))) entry->uncut = true;
  // Symbols are present only when this tree has already been outlined for the same source, since
  // each reparse stores a new entry without them.
  if (entry && entry->symbols) {
    out.symbols = *entry->symbols;
  } else if (!entry) {
    out.symbols = internal::OutlineLocked(state, tree, request.source);
  } else {
    std::vector<internal::Candidate> found;
    if (!entry->candidates) {
      internal::QueryCandidates(state, tree, request.source, nullptr, found);
    } else {
      found = *entry->candidates;
      // The carried candidates cover the untouched parts; only the stretches changed by the last
      // edit are queried and added to them.
      for (const TSRange& r : entry->requery) {
        internal::QueryCandidates(state, tree, request.source, &r, found);
      }
    }
    // The stretches may overlap, so the same match can turn up twice; Distinct keeps one of each.
    entry->candidates = std::make_shared<const std::vector<internal::Candidate>>(
        internal::Distinct(std::move(found)));
    // Empty again, it marks the candidates as complete for this tree, which the next incremental
    // parse requires before carrying them over.
    entry->requery.clear();
    out.symbols = internal::BuildOutline(*entry->candidates, request.source);
    entry->symbols = std::make_shared<const std::vector<Symbol>>(out.symbols);
  }
  TSNode root = ts_tree_root_node(tree);
  // Diagnostics are not cached: a reused tree with errors has them worked out again on each
  // request. Checking fixes costs extra parses, so it happens only on demand.
  if (ts_node_has_error(root)) {
    auto raw = internal::Diagnostics(request.source, root);
    if (request.wants_fixes) {
      impl_->counters.test_parses +=
          internal::VerifyFixesLocked(state, tree, request.source, bounds_.timeout, raw);
    }
    out.diagnostics.reserve(raw.size());
    for (auto& d : raw) out.diagnostics.push_back(std::move(d.diagnostic));
  }
  return out;
}

// Empties the cache but keeps the parsers and compiled queries, so the next request pays for a
// parse and not for language setup. The trim runs after the lock is released, so other requests
// need not wait for it.
void Engine::Drain() {
  {
    std::lock_guard lock(impl_->mu);
    for (auto& [path, entry] : impl_->cached) Release(entry);
    impl_->cached.clear();
    impl_->cache_bytes = 0;
    ++impl_->counters.memory_handbacks;
  }
  malloc_trim(0);
}

// A fingerprint of the outline queries, computed once per process: "1-" and the first 12 hex
// digits of a SHA-256. Editing, renaming or reordering the queries changes what is hashed.
std::string Engine::FactsVersion() const {
  static const std::string version = [] {
    std::string fed;
    for (const auto& f : internal::QueryFiles()) {
      // The zero bytes and the length mark where each name and text ends, so moving characters
      // from one to the other cannot produce the same input.
      fed += fmt::format("{}{}{}{}", f.name, '\0', f.text.size(), '\0');
      fed.append(f.text);
    }
    return "1-" + base::Sha256Hex(fed).substr(0, 12);
  }();
  return version;
}

// The two cache figures are filled in at the time of the call; the stored counters do not track
// them.
Engine::Counters Engine::Stats() const {
  std::lock_guard lock(impl_->mu);
  Counters c = impl_->counters;
  c.cached_entries = static_cast<int64_t>(impl_->cached.size());
  c.cached_bytes = impl_->cache_bytes;
  return c;
}

// True for an entry held as pieces as well, although it has no single tree.
bool Engine::Cached(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  return impl_->cached.contains(path);
}

std::shared_ptr<Engine> New(syntax::Bounds bounds, Pieces pieces) {
  return std::make_shared<Engine>(bounds, pieces);
}

// Makes a new engine with its own cache at each call; the constructor fills in the default bounds
// through WithDefaults.
std::shared_ptr<Engine> Default() { return New(syntax::Bounds{}); }

}  // namespace oru::platform::syntax::tsengine
