// What the file tools need of the syntax engine: an outline of one file's source with its
// declarations and syntax problems. The engine itself is bound at start-up; tools work without
// one.
#pragma once

#include <cstdint>

#include "platform/syntax/syntax.h"

namespace oru::tools::file::read {

// Sources above this many bytes are never parsed.
inline constexpr int64_t kParseBound = platform::syntax::kDefaultMaxSourceBytes;

using platform::syntax::Diagnostic;
using platform::syntax::Engine;
using platform::syntax::Fix;
using platform::syntax::LanguageOf;
using platform::syntax::Outline;
using platform::syntax::Symbol;
using OutlineRequest = platform::syntax::Request;

}  // namespace oru::tools::file::read
