// The headless run: one prompt, its turn's events printed as text lines, and an exit code that
// tells how the turn ended.
#pragma once

#include <iosfwd>

#include "foundation/standard/envelope.h"

namespace oru::cmd::start {

namespace standard = foundation::standard;

// Writes the event's lines: plain text, or the whole envelope as one compact JSON line. Events
// that print nothing, and payloads that do not decode, write nothing; write errors are dropped.
void RenderHeadlessEventTo(std::ostream& out, bool json, const standard::EventEnvelope& event);

}  // namespace oru::cmd::start
