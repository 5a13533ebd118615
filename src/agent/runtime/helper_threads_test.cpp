#include "agent/runtime/internal/helper_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <set>

namespace oru::agent::runtime {
namespace {

TEST(HelperThreadsTest, BusyThreadsAreJoinedByNewOnesAndIdleOnesAreReused) {
  std::set<std::thread::id> ids;
  std::mutex mu;
  {
    helperThreads pool(foundation::log::BaseLogger(), 1);
    // Three jobs that wait for each other need three threads at once.
    std::latch all(3);
    std::vector<std::future<void>> done;
    for (int i = 0; i < 3; ++i) {
      auto p = std::make_shared<std::promise<void>>();
      done.push_back(p->get_future());
      pool.run([&, p] {
        all.arrive_and_wait();
        std::lock_guard lk(mu);
        ids.insert(std::this_thread::get_id());
        p->set_value();
      });
    }
    for (auto& f : done) f.wait();
    EXPECT_EQ(ids.size(), 3u);
    // One after the other, jobs find a kept thread once one is back to waiting (how soon is up
    // to the scheduler, so a few jobs are given the chance).
    bool reused = false;
    for (int i = 0; i < 50 && !reused; ++i) {
      std::promise<std::thread::id> got;
      pool.run([&] { got.set_value(std::this_thread::get_id()); });
      std::thread::id id = got.get_future().get();
      reused = !ids.insert(id).second;
    }
    EXPECT_TRUE(reused);
  }
  // The pool waited for its last job before it ended.
  std::atomic<bool> ran{false};
  {
    helperThreads pool{foundation::log::BaseLogger()};
    pool.run([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ran = true;
    });
  }
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace oru::agent::runtime
