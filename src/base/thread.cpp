#include "base/thread.h"

#include <pthread.h>
#include <sched.h>

namespace oru::base {

void RunAsBackgroundThread() {
  // A hint: where the policy cannot be set, the thread runs as it was.
  sched_param none{};
  (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &none);
}

}  // namespace oru::base
