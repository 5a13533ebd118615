#include "foundation/log/internal/background_writer.h"

#include <filesystem>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/log/panic.h"
#include "foundation/log/test_util.h"

namespace oru::foundation::log::internal {
namespace {

using log::testing::BufferWriter;

TEST(BackgroundWriterTest, EveryLineArrivesWholeAndInOrderPerThread) {
  auto sink = std::make_shared<BufferWriter>();
  BackgroundWriter w(sink, 4096);  // small: writers also wait for the thread
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&w, t] {
      for (int i = 0; i < kLines; ++i) {
        ASSERT_TRUE(w.Write(fmt::format("t{} line {:05d}\n", t, i)).has_value());
      }
    });
  }
  for (auto& t : threads) t.join();
  w.Close();
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    int t = line[1] - '0';
    ASSERT_EQ(line, fmt::format("t{} line {:05d}", t, next[t])) << "torn or reordered";
    ++next[t];
  }
}

TEST(BackgroundWriterTest, FlushReturnsWithEveryEarlierLineWritten) {
  auto sink = std::make_shared<BufferWriter>();
  BackgroundWriter w(sink, 4096);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        std::string line = fmt::format("t{} line {:05d}\n", t, i);
        ASSERT_TRUE(w.Write(line).has_value());
        if (i % 50 == 0) {
          ASSERT_TRUE(w.Flush().has_value());
          ASSERT_NE(sink->Text().find(line), std::string::npos) << "flush returned early";
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  w.Close();
  std::vector<int> next(4, 0);
  for (const auto& line : sink->Lines()) {
    int t = line[1] - '0';
    ASSERT_EQ(line, fmt::format("t{} line {:05d}", t, next[t])) << "torn or reordered";
    ++next[t];
  }
  EXPECT_EQ(next, std::vector<int>(4, 500));
}

// A record logged while a batch is being written (a panic report of the sink) flushes the same
// writer from inside its own write, on the writer thread or in a Flush.
class FlushesFromInside : public Writer {
 public:
  base::Result<size_t> Write(std::string_view data) override {
    if (outer != nullptr) (void)outer->Flush();
    return inner.Write(data);
  }
  BackgroundWriter* outer = nullptr;
  BufferWriter inner;
};

TEST(BackgroundWriterTest, FlushFromInsideAWriteDoesNotWaitForItself) {
  auto sink = std::make_shared<FlushesFromInside>();
  BackgroundWriter w(sink);
  sink->outer = &w;
  ASSERT_TRUE(w.Write("by the thread\n").has_value());
  ASSERT_TRUE(w.Write("by flush\n").has_value());
  ASSERT_TRUE(w.Flush().has_value());
  w.Close();
  EXPECT_EQ(sink->inner.Text(), "by the thread\nby flush\n");
}

TEST(BackgroundWriterTest, ClosedWriterRefusesLines) {
  auto sink = std::make_shared<BufferWriter>();
  BackgroundWriter w(sink);
  ASSERT_TRUE(w.Write("before\n").has_value());
  w.Close();
  w.Close();
  EXPECT_FALSE(w.Write("after\n").has_value());
  EXPECT_EQ(sink->Text(), "before\n");
}

class ThrowOnce : public Writer {
 public:
  base::Result<size_t> Write(std::string_view data) override {
    if (!thrown_.exchange(true)) throw std::runtime_error("disk driver bug");
    return inner_.Write(data);
  }
  BufferWriter inner_;
  std::atomic<bool> thrown_{false};
};

class BackgroundWriterCrashTest : public log::testing::TempHome {};

TEST_F(BackgroundWriterCrashTest, ThrowingWriterIsReportedAndTheThreadGoesOn) {
  internal::ResetPanicCounters();
  auto sink = std::make_shared<ThrowOnce>();
  BackgroundWriter w(sink);
  ASSERT_TRUE(w.Write("lost\n").has_value());
  // Wait for the first batch to have been tried before sending the next.
  while (!sink->thrown_.load()) std::this_thread::yield();
  ASSERT_TRUE(w.Write("kept\n").has_value());
  w.Close();
  EXPECT_EQ(sink->inner_.Text(), "kept\n");
  EXPECT_TRUE(std::filesystem::exists(Path("home/.oru/crashes")));
}

}  // namespace
}  // namespace oru::foundation::log::internal
