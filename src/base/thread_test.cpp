#include "base/thread.h"

#include <pthread.h>
#include <sched.h>

#include <gtest/gtest.h>

#include <thread>

namespace oru::base {
namespace {

TEST(RunAsBackgroundThreadTest, ChangesOnlyTheCallingThread) {
  int policy = -1;
  bool taken = false;
  std::thread([&] {
    taken = RunAsBackgroundThread();
    sched_param p{};
    pthread_getschedparam(pthread_self(), &policy, &p);
  }).join();
  sched_param p{};
  int own = -1;
  pthread_getschedparam(pthread_self(), &own, &p);
  EXPECT_NE(own, SCHED_BATCH);
  if (!taken) GTEST_SKIP() << "this system refuses the batch policy";
  EXPECT_EQ(policy, SCHED_BATCH);
}

}  // namespace
}  // namespace oru::base
