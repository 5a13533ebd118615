// The engine's state and the steps its requests share; every function here runs with mu held.
#pragma once

#include <tree_sitter/api.h>

#include <atomic>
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

  LangState() = default;
  LangState(const LangState&) = delete;
  LangState& operator=(const LangState&) = delete;
  ~LangState();
};

struct CachedTree {
  TSTree* tree = nullptr;
  std::string source;
  int64_t used = 0;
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
std::vector<RawDiagnostic> Diagnostics(std::string_view source, TSNode root);
// Returns the number of test parses made.
int VerifyFixesLocked(const LangState& state, const TSTree* tree, std::string_view source,
                      base::Duration timeout, std::vector<RawDiagnostic>& diagnostics);

// Parts of a symbol, visible for tests.
std::string SignatureOf(std::string_view source, uint32_t start, uint32_t end);
std::string DocOf(const std::vector<std::string_view>& lines, int64_t first_row);

}  // namespace oru::platform::syntax::tsengine::internal
