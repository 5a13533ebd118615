// The vocabulary of syntax-level code intelligence: what an engine returns for one source file,
// the interfaces through which the rest of the program reaches it, and the language table.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/time.h"

namespace oru::platform::syntax {

// "function", "method", "type", "field", "constant", "variable", "module" or "other".
using SymbolKind = std::string;

struct Symbol {
  SymbolKind kind;
  std::string name;
  std::string signature;  // the declaration's head on one line
  std::string doc;        // the comment block directly above, on one line
  std::string receiver;   // filled only on the facts path
  int64_t start_line = 0;
  int64_t end_line = 0;
  std::vector<Symbol> children;
};

struct Fix {
  int64_t insert_at = 0;  // byte offset into the source
  std::string insert;
  bool verified = false;  // the source parses cleanly with the insertion applied
};

struct Diagnostic {
  int64_t line = 0;
  int64_t column = 0;  // byte offset within the line, plus one
  std::string message;
  bool missing = false;  // a token the parser had to assume, not a stretch it could not fit
  std::string suggestion;
  std::optional<Fix> fix;
};

struct Outline {
  std::string language;
  std::vector<Symbol> symbols;
  std::vector<Diagnostic> diagnostics;
  bool truncated = false;
  std::string reason;  // why none was made

  bool Empty() const { return symbols.empty() && diagnostics.empty(); }
  // Every symbol, nested children included.
  int64_t Count() const;
};

struct Request {
  std::string path;         // selects the language; the key of an engine's parse cache
  std::string_view source;  // engines never read files themselves
  bool wants_fixes = false;
};

inline constexpr int64_t kDefaultMaxSourceBytes = 1048576;
inline constexpr base::Duration kDefaultTimeout = std::chrono::seconds(2);
inline constexpr int64_t kDefaultDrainEvery = 64;

struct Bounds {
  int64_t max_source_bytes = 0;
  base::Duration timeout{0};
  int64_t drain_every = 0;  // negative: never
  Bounds WithDefaults() const;
};

// "call", "embed" or "type".
using RefKind = std::string;

struct Reference {
  std::string name;
  RefKind kind;
  std::string receiver;
  int64_t line = 0;
  int64_t column = 0;
};

struct Import {
  std::string path;
  std::string alias;
  int64_t line = 0;
};

struct Facts {
  std::string language;
  std::vector<Symbol> symbols;
  std::vector<Diagnostic> diagnostics;
  std::vector<Reference> references;
  std::vector<Import> imports;
  std::string package;
  std::optional<std::map<std::string, std::vector<std::string>>> method_owners;
  std::optional<std::map<std::string, std::string>> variables;
  std::optional<std::map<std::string, std::vector<std::string>>> interface_methods;
  std::string reason;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // The outline, or nothing with the reason in *reason when none could be made.
  virtual std::optional<syntax::Outline> Outline(const base::Context& ctx, const Request& request,
                                                 std::string* reason) = 0;
};

class FactEngine : public Engine {
 public:
  virtual std::optional<syntax::Facts> Facts(const base::Context& ctx, const Request& request,
                                             std::string* reason) = 0;
};

// Drops cached parse trees and hands pooled parse memory back.
class Drainer {
 public:
  virtual ~Drainer() = default;
  virtual void Drain() = 0;
};

// Changes whenever the facts an engine extracts could change.
class Versioned {
 public:
  virtual ~Versioned() = default;
  virtual std::string FactsVersion() const = 0;
};

// The language of the path's file name ("go", "python", ..., "bash"), or "" when unsupported.
std::string LanguageOf(std::string_view path);
inline bool Supports(std::string_view path) { return !LanguageOf(path).empty(); }

}  // namespace oru::platform::syntax
