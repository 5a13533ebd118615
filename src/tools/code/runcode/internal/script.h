// One run of one program: syntax report, console, tools, time limit, value.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "foundation/standard/tool.h"
#include "tools/code/runcode/internal/interpreter.h"
#include "tools/code/runcode/runcode.h"
#include "tools/context.h"

namespace oru::tools::code::runcode {

inline constexpr size_t kConsoleBudget = 262144;
inline constexpr size_t kNestedTextLimit = 2048;

// Owns both texts, so an entry stays valid after the call that logged it, although the level
// arrives as a view.
struct ConsoleEntry {
  std::string level;
  std::string message;
};

// Gathers the console lines of one run, with the byte and drop counts kept beside them. It holds
// no lock of its own, so Add and Entries must not overlap on different threads.
class ConsoleSink {
 public:
  void Add(std::string_view level, std::string message);
  // Returns a copy, so a caller's list does not change when more lines are added later.
  std::vector<ConsoleEntry> Entries() const;

 private:
  std::vector<ConsoleEntry> items_;
  size_t bytes_ = 0;
  int64_t dropped_ = 0;
};

struct RunOutcome {
  std::string value;  // JSON text; empty on failure
  std::vector<ConsoleEntry> logs;
  std::vector<sd::NestedToolCall> nested;
  std::optional<base::Error> error;
};

RunOutcome RunScript(const base::Context& ctx, Interpreters& interpreters, std::string_view code,
                     base::Duration limit, ToolCaller* caller, const ToolContext& tctx,
                     const sd::ToolRequest& parent);

std::string FormatParseErrors(std::string_view code, const std::vector<ParseError>& errors);

}  // namespace oru::tools::code::runcode
