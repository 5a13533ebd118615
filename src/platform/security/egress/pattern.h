// The egress policy speaks in the host patterns that configuration validation also parses.
#pragma once

#include "foundation/hostpattern/pattern.h"

namespace oru::platform::security::egress {

using foundation::hostpattern::CanonicalHost;
using foundation::hostpattern::HostPort;
using foundation::hostpattern::IsIPLiteral;
using foundation::hostpattern::ParsePattern;
using foundation::hostpattern::Pattern;
using foundation::hostpattern::SplitHostPortPattern;

}  // namespace oru::platform::security::egress
