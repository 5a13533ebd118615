#include "store/session/lock_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "store/session/test_util.h"

namespace oru::store::session {
namespace {

using LockFilesTest = testing::TempDirTest;

TEST_F(LockFilesTest, SecondHolderInTheSameProcessIsRefused) {
  std::string data = root_ + "/data";
  auto first = acquireFileLock(data, "ses_a");
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->acquired);
  struct stat st {};
  ASSERT_EQ(::stat((data + "/locks/ses_a.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = acquireFileLock(data, "ses_a");
  ASSERT_TRUE(second) << "a held lock is an answer, not an error";
  EXPECT_FALSE(second->acquired);
  EXPECT_TRUE(isSessionLocked(data, "ses_a"));
  EXPECT_FALSE(isSessionLocked(data, "ses_b"));

  first->release();
  first->release();  // a second call does nothing
  EXPECT_FALSE(isSessionLocked(data, "ses_a")) << "the test leaves no lock behind";
  auto third = acquireFileLock(data, "ses_a");
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->acquired);
  third->release();
}

// Asking whether a session is locked, as a screen does many times a second, takes no lock: a
// turn starting at that moment is never refused for it.
TEST_F(LockFilesTest, ProbingNeverRefusesAWriter) {
  std::string data = root_ + "/data";
  std::atomic<bool> stop{false};
  std::thread prober([&] {
    while (!stop) (void)isSessionLocked(data, "ses_a");
  });
  int refused = 0;
  for (int i = 0; i < 2000; ++i) {
    auto writer = acquireFileLock(data, "ses_a");
    ASSERT_TRUE(writer);
    if (!writer->acquired) {
      ++refused;
      continue;
    }
    writer->release();
  }
  stop = true;
  prober.join();
  EXPECT_EQ(refused, 0);
}

TEST_F(LockFilesTest, EmptyNamesAndBadFolders) {
  auto none = acquireFileLock(root_, "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->acquired);
  none->release();
  EXPECT_FALSE(isSessionLocked(root_, ""));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/locks"));

  std::filesystem::create_directories(root_ + "/d");
  { std::ofstream(root_ + "/d/locks") << "not a folder"; }
  EXPECT_FALSE(acquireFileLock(root_ + "/d", "ses_a"));
  EXPECT_FALSE(isSessionLocked(root_ + "/d", "ses_a"));

  // An id is one file name: it never reaches outside the locks folder.
  for (std::string bad : {"../escape", "a/b", "..", "."}) {
    auto attempt = acquireFileLock(root_, bad);
    ASSERT_FALSE(attempt) << bad;
    EXPECT_TRUE(attempt.error().Message().starts_with("invalid session id ")) << bad;
  }
  EXPECT_FALSE(std::filesystem::exists(root_ + "/escape.lock"));
}

// A child process that takes a lock with take() and holds it until it is killed.
template <typename Take>
pid_t HoldInChild(Take take) {
  int ready[2];
  EXPECT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    auto held = take();
    if (!held) ::_exit(1);
    char c = 'x';
    if (::write(ready[1], &c, 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c;
  EXPECT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  return pid;
}

void Kill(pid_t child) {
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
}

TEST_F(LockFilesTest, LockOfAnotherProcessAndItsCrash) {
  std::string data = root_ + "/data";
  pid_t child = HoldInChild([&] {
    auto attempt = acquireFileLock(data, "ses_x");
    if (!attempt || !attempt->acquired) return false;
    new FileLockAttempt(std::move(*attempt));  // kept until the child dies
    return true;
  });
  ASSERT_GT(child, 0);
  EXPECT_TRUE(isSessionLocked(data, "ses_x"));
  auto attempt = acquireFileLock(data, "ses_x");
  ASSERT_TRUE(attempt);
  EXPECT_FALSE(attempt->acquired);
  EXPECT_FALSE(claimUnusedSession(data, "ses_x")) << "a running turn keeps the session";

  Kill(child);
  auto after = acquireFileLock(data, "ses_x");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->acquired) << "a crashed holder leaves no lock";
  after->release();
}

TEST_F(LockFilesTest, UseLocksOfOpenHandlesKeepMaintenanceAway) {
  std::string data = root_ + "/data";
  auto ctx = base::Context::Background();
  pid_t child = HoldInChild([&] {
    auto use = acquireUseLock(ctx, data, "ses_x");
    return use && *use ? use->release() != nullptr : false;  // kept until the child dies
  });
  ASSERT_GT(child, 0);
  EXPECT_FALSE(claimUnusedSession(data, "ses_x")) << "open in another process";
  auto here = acquireUseLock(ctx, data, "ses_x");
  ASSERT_TRUE(here && *here) << "open handles share the use lock";
  auto writer = acquireFileLock(data, "ses_x");
  ASSERT_TRUE(writer && writer->acquired) << "an open handle does not hold the writer lock";
  writer->release();

  Kill(child);
  EXPECT_FALSE(claimUnusedSession(data, "ses_x")) << "still open here";
  here->reset();
  auto claim = claimUnusedSession(data, "ses_x");
  ASSERT_TRUE(claim);
  auto [short_ctx, cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(50));
  auto blocked = acquireUseLock(short_ctx, data, "ses_x");
  EXPECT_FALSE(blocked) << "no handle opens a session being deleted";
  claim.reset();
  EXPECT_TRUE(acquireUseLock(ctx, data, "ses_x"));
}

}  // namespace
}  // namespace oru::store::session
