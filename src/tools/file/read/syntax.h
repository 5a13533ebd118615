// What the file tools need of the syntax engine: an outline of one file's source with its
// declarations and syntax problems. The engine itself lives elsewhere and is bound at start-up;
// tools work without one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace oru::tools::file::read {

// Sources above this many bytes are never parsed.
inline constexpr int64_t kParseBound = 1048576;

struct Fix {
  int64_t insert_at = 0;
  std::string insert;
  bool verified = false;
};

struct Diagnostic {
  int line = 0;
  int column = 0;
  std::string message;
  bool missing = false;
  std::string suggestion;
  std::optional<Fix> fix;
};

struct Symbol {
  std::string kind;  // type, field, method, module, function, variable, constant, other
  std::string name;
  std::string signature;
  std::string doc;
  std::string receiver;
  int start_line = 0;
  int end_line = 0;
  std::vector<Symbol> children;
};

struct Outline {
  std::string language;
  std::vector<Symbol> symbols;
  std::vector<Diagnostic> diagnostics;
  bool truncated = false;
  std::string reason;  // why none was made
  // All symbols, children included.
  int Count() const;
};

struct OutlineRequest {
  std::string path;
  std::string_view source;
  bool wants_fixes = false;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // The outline, or nothing with the reason in `reason` when none could be made.
  virtual std::optional<read::Outline> Outline(const base::Context& ctx,
                                               const OutlineRequest& request,
                                               std::string* reason) = 0;
};

// The language the engine parses for the path's lower-cased extension, or "".
std::string LanguageOf(std::string_view path);

}  // namespace oru::tools::file::read
