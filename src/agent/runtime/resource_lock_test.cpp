#include "agent/runtime/resource_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include <fstream>
#include "agent/runtime/cycle_test_util.h"
#include "testkit/temp_dir.h"

namespace oru::agent::runtime {
namespace {

st::ToolDefinition Def(const st::ToolConcurrencyPolicy& c) {
  auto d = testing::ToolDef("t");
  d.concurrency = c;
  return d;
}

constexpr auto kShort = std::chrono::milliseconds(100);

TEST(ResourceLocks, WaitingExclusiveCallHoldsBackLaterReaders) {
  ResourceLockCoordinator locks;
  auto bg = base::Context::Background();
  auto first = locks.Acquire(bg, "k", Def(st::kConcurrencyParallel)).value();
  auto exclusive = std::async(std::launch::async, [&] {
    return locks.Acquire(bg, "", Def(st::kConcurrencyExclusive)).value();
  });
  ASSERT_EQ(exclusive.wait_for(kShort), std::future_status::timeout);
  // A reader that arrives after the waiting writer does not overtake it.
  auto late = std::async(std::launch::async, [&] {
    return locks.Acquire(bg, "k", Def(st::kConcurrencyParallel)).value();
  });
  ASSERT_EQ(late.wait_for(kShort), std::future_status::timeout);
  first();
  auto release = exclusive.get();
  EXPECT_EQ(late.wait_for(kShort), std::future_status::timeout);
  release();
  late.get()();
  // Detached calls are never held up.
  auto x = locks.Acquire(bg, "", Def(st::kConcurrencyExclusive)).value();
  locks.Acquire(bg, "", Def(st::kConcurrencyDetached)).value()();
  x();
}

TEST(ResourceLocks, KeyedCallsWaitAndCancellationGivesUp) {
  ResourceLockCoordinator locks;
  auto bg = base::Context::Background();
  auto def = Def(st::kConcurrencyResourceLocked);
  auto held = locks.Acquire(bg, "file:/a", def).value();
  locks.Acquire(bg, "file:/b", def).value()();
  auto [ctx, cancel] = base::WithCancel(bg);
  auto waiter =
      std::async(std::launch::async, [&, c = ctx] { return locks.Acquire(c, "file:/a", def); });
  ASSERT_EQ(waiter.wait_for(kShort), std::future_status::timeout);
  EXPECT_EQ(locks.ResourceCount(), 1u);
  cancel();
  EXPECT_FALSE(waiter.get().has_value());
  held();
  EXPECT_EQ(locks.ResourceCount(), 0u);
  // Nothing stays held by the abandoned wait: an exclusive call gets through.
  locks.Acquire(bg, "", Def(st::kConcurrencyExclusive)).value()();
  // A cancelled exclusive wait lets the readers it held back go on.
  auto reader = locks.Acquire(bg, "", Def(st::kConcurrencyParallel)).value();
  auto [ctx2, cancel2] = base::WithCancel(bg);
  auto writer = std::async(std::launch::async, [&, c = ctx2] {
    return locks.Acquire(c, "", Def(st::kConcurrencyExclusive));
  });
  ASSERT_EQ(writer.wait_for(kShort), std::future_status::timeout);
  cancel2();
  EXPECT_FALSE(writer.get().has_value());
  locks.Acquire(bg, "", Def(st::kConcurrencyParallel)).value()();
  reader();
}

TEST(ResourceLocks, KeysNameTheRealFile) {
  testkit::TempDir dir;
  auto root = dir.Path();
  std::filesystem::create_directories(root / "real");
  std::filesystem::create_directory_symlink(root / "real", root / "link");
  { std::ofstream(root / "real" / "f.txt") << "x"; }
  auto def = Def(st::kConcurrencyResourceLocked);
  auto call = [](std::string args) {
    return st::ToolCallContent{"c", "edit", base::RawJson::Unchecked(std::move(args)), 0};
  };
  std::string wd = root.string();
  auto real = std::filesystem::canonical(root / "real" / "f.txt").string();
  EXPECT_EQ(extractResourceKey(call(R"({"path":"link/f.txt"})"), def, wd), "file:" + real);
  EXPECT_EQ(extractResourceKey(call(R"({"file_path":"real/./f.txt","path":"x"})"), def, wd),
            "file:" + real);
  EXPECT_EQ(extractResourceKey(call(R"({"path":"new/../n.txt"})"), def, wd),
            "file:" + (root / "n.txt").lexically_normal().string());
  EXPECT_EQ(extractResourceKey(call(R"({"tab":"7"})"), def, wd), "browser_tab:7");
  EXPECT_EQ(extractResourceKey(call("not json"), def, wd), "tool:edit");
  EXPECT_EQ(extractResourceKey(call(R"({"path":"a"})"), Def(st::kConcurrencyParallel), wd),
            "tool:edit");
}

}  // namespace
}  // namespace oru::agent::runtime
