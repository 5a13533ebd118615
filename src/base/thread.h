// Scheduling of the program's own background threads.
#pragma once

namespace oru::base {

// Makes the calling thread background work: it keeps its share of the processor, but waking it
// no longer preempts the thread that woke it, so handing it a job costs the hot path little.
void RunAsBackgroundThread();

}  // namespace oru::base
