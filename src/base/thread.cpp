#include "base/thread.h"

#include <pthread.h>
#include <sched.h>

namespace oru::base {

bool RunAsBackgroundThread() {
  sched_param none{};
  return pthread_setschedparam(pthread_self(), SCHED_BATCH, &none) == 0;
}

}  // namespace oru::base
