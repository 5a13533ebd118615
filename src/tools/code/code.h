// What the code tools (Outline, SearchSymbols, ...) share: their definition's shape, the checks
// made before their arguments are read, and their plain-text report as a read result. Included
// by the tools' .cpp files only: it pulls in the argument decoder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/utf8.h"
#include "foundation/standard/tool.h"
#include "tools/arguments.h"
#include "tools/context.h"
#include "tools/readkit/readkit.h"

namespace oru::tools::code {

namespace sd = foundation::standard;

// A native, deferred, read-only, pure, low-risk tool that runs in parallel.
sd::ToolDefinition ReadOnlyDefinition(std::string_view name, std::string_view description,
                                      std::string parameters_schema, int64_t inline_limit);

// Refused when the code surface is off or the arguments carry uri.
base::Result<void> CheckCall(const ToolContext& tctx, std::string_view raw_arguments);

// The call's arguments after CheckCall, decoded, with the required text field not blank.
template <typename A>
base::Result<A> DecodeCall(const ToolContext& tctx, std::string_view raw,
                           std::string_view required, std::string A::*field) {
  ORU_TRY(CheckCall(tctx, raw));
  auto args = DecodeArguments<A>(raw);
  if (!args) return base::Errorf("invalid arguments JSON: {}", args.error());
  if (base::utf8::TrimSpace((*args).*field).empty()) return RequiredArg(required);
  return args;
}

// One text part (invalid UTF-8 replaced, one final line break dropped), end of file set.
readkit::Result TextResult(std::string source, std::string text, int64_t size);

}  // namespace oru::tools::code
