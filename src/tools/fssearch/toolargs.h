// The argument checks the Glob and Grep tools share, in their order: the "uri" alias, the
// decoding, a pattern that is not blank. Included by the tools' .cpp files only: it pulls in the
// JSON library.
#pragma once

#include <string_view>

#include "base/ascii.h"
#include "base/error.h"
#include "tools/arguments.h"

namespace oru::tools::fssearch {

template <typename A>
base::Result<A> DecodeSearchArgs(std::string_view raw) {
  ORU_TRY(RejectAliases(raw, {"uri"}));
  auto args = raw.empty() ? base::Result<A>(base::Error::New("unexpected end of JSON input"))
                          : DecodeArguments<A>(raw);
  if (!args) return base::Errorf("invalid arguments JSON: {}", args.error());
  if (base::ascii::TrimSpace(args->pattern).empty()) return RequiredArg("pattern");
  return args;
}

}  // namespace oru::tools::fssearch
