// Scheduling of the program's own background threads.
#pragma once

namespace oru::base {

// Makes the calling thread background work: it keeps its share of the processor, but waking it
// no longer preempts the thread that woke it, so handing it a job costs the hot path little.
// A hint: false where the system refuses it, and the thread runs on as it was.
bool RunAsBackgroundThread();

}  // namespace oru::base
