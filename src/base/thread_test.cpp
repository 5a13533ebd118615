#include "base/thread.h"

#include <pthread.h>
#include <sched.h>

#include <gtest/gtest.h>

#include <thread>

namespace oru::base {
namespace {

TEST(RunAsBackgroundThreadTest, ChangesOnlyTheCallingThread) {
  int policy = -1;
  std::thread([&] {
    RunAsBackgroundThread();
    sched_param p{};
    pthread_getschedparam(pthread_self(), &policy, &p);
  }).join();
  EXPECT_EQ(policy, SCHED_BATCH);
  sched_param p{};
  int own = -1;
  pthread_getschedparam(pthread_self(), &own, &p);
  EXPECT_NE(own, SCHED_BATCH);
}

}  // namespace
}  // namespace oru::base
