// The program's one syntax engine, on the tree-sitter runtime and the grammars of the language
// table. One lock serialises every request, parse included; parse trees are cached per path and
// reparsed incrementally after small edits.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "platform/syntax/syntax.h"

namespace oru::platform::syntax::tsengine {

inline constexpr int64_t kCacheEntries = 8;
inline constexpr int64_t kCacheBytes = 2097152;
inline constexpr int kMaxDiagnostics = 20;
inline constexpr int kMaxTestParses = 2;

// A big source is parsed in pieces cut where top-level declarations start, on several threads,
// and a small edit reparses only the piece it falls in. A piece with a syntax error means a cut
// may be wrong: the whole source is parsed then.
struct Pieces {
  int64_t min_source_bytes = 262144;  // smaller sources are parsed whole
  uint32_t piece_bytes = 2048;
};

class Engine final : public syntax::Engine, public syntax::Drainer, public syntax::Versioned {
 public:
  explicit Engine(syntax::Bounds bounds, Pieces pieces = {});
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  std::optional<syntax::Outline> Outline(const base::Context& ctx, const Request& request,
                                         std::string* reason) override;
  void Drain() override;
  std::string FactsVersion() const override;

  const syntax::Bounds& Bounds() const { return bounds_; }

  // What the engine has done so far, for tests and benchmarks.
  struct Counters {
    int64_t full_parses = 0;
    int64_t piece_parses = 0;  // the full parses made in pieces
    int64_t incremental_parses = 0;
    int64_t test_parses = 0;
    int64_t reuses = 0;
    int64_t memory_handbacks = 0;
    int64_t cached_entries = 0;
    int64_t cached_bytes = 0;
  };
  Counters Stats() const;
  // Whether a tree for path is cached.
  bool Cached(const std::string& path) const;

  struct Impl;

 private:
  syntax::Bounds bounds_;
  Pieces pieces_;
  std::unique_ptr<Impl> impl_;
};

std::shared_ptr<Engine> New(syntax::Bounds bounds, Pieces pieces = {});
// 1 MiB sources, 2 s per parse, pooled memory handed back every 64 full parses.
std::shared_ptr<Engine> Default();

}  // namespace oru::platform::syntax::tsengine
