// What the code tools (Outline, SearchSymbols, ...) share: the checks made before their
// arguments are read and their plain-text report as a read result. Included by the tools' .cpp
// files only: it pulls in the argument decoder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/utf8.h"
#include "tools/arguments.h"
#include "tools/context.h"
#include "tools/readkit/readkit.h"

namespace oru::tools::code {

// Refused when the session's workspace has the code surface off.
base::Result<void> RequireCodeSurface(const ToolContext& tctx);

// The call's arguments: the code surface on, no uri, decoded, the required text field not blank.
template <typename A>
base::Result<A> DecodeCall(const ToolContext& tctx, std::string_view raw,
                           std::string_view required, std::string A::*field) {
  ORU_TRY(RequireCodeSurface(tctx));
  A args = ORU_TRY(DecodeReadArguments<A>(raw, {"uri"}));
  if (base::utf8::TrimSpace(args.*field).empty()) return RequiredArg(required);
  return args;
}

// One text part (invalid UTF-8 replaced, one final line break dropped), end of file set.
readkit::Result TextResult(std::string source, std::string text, int64_t size);

}  // namespace oru::tools::code
