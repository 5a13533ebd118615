#include "foundation/fsstore/fsstore.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "testkit/temp_dir.h"

namespace oru::foundation::fsstore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A copy of this binary started with FSSTORE_LOCK_CHILD=<path> takes that lock, says "locked" on
// standard output and holds it until its standard input closes.
const bool kLockChild = [] {
  const char* path = std::getenv("FSSTORE_LOCK_CHILD");
  if (path == nullptr) return false;
  auto lock = AcquireLock(base::Context::Background(), path);
  if (!lock) {
    std::printf("error %s\n", lock.error().Message().c_str());
    std::fflush(stdout);
    ::_exit(1);
  }
  std::printf("locked\n");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  ::_exit(0);
}();

class FsstoreTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.Path().string(); }
  std::string P(const std::string& rel) const { return dir_ + "/" + rel; }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void Write(const std::string& path, const std::string& data, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << data;
    ::chmod(path.c_str(), mode);
  }
  static mode_t Mode(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  std::vector<std::string> Entries(const std::string& d) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  testkit::TempDir tmp_{"fsstore-test-"};
  std::string dir_;
};

TEST_F(FsstoreTest, WriteFileAtomicCreatesFoldersAndFile) {
  const std::string target = P("a/b/file.json");
  ASSERT_TRUE(WriteFileAtomic(target, "{\"x\":1}", 0600));
  EXPECT_EQ(Read(target), "{\"x\":1}");
  EXPECT_EQ(Mode(target), 0600u);
  EXPECT_EQ(Mode(P("a")), 0755u);
  EXPECT_EQ(Mode(P("a/b")), 0755u);
  EXPECT_EQ(Entries(P("a/b")), std::vector<std::string>{"file.json"});
}

TEST_F(FsstoreTest, WriteFileAtomicReplacesAndSetsExactBits) {
  const std::string target = P("f");
  Write(target, "old content that is longer", 0644);
  // The umask must not narrow the requested bits.
  mode_t old_mask = ::umask(077);
  auto r = WriteFileAtomic(target, "new", 0664);
  ::umask(old_mask);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Read(target), "new");
  EXPECT_EQ(Mode(target), 0664u);

  ASSERT_TRUE(WriteFileAtomic(target, "", 0640));
  EXPECT_EQ(Read(target), "");
  EXPECT_EQ(Mode(target), 0640u);
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"f"});
}

TEST_F(FsstoreTest, FailedReplaceLeavesDestinationAndNoTemp) {
  // A folder with content cannot be replaced by a file.
  const std::string target = P("dest");
  fs::create_directories(target + "/inner");
  Write(target + "/inner/keep", "kept");
  auto r = WriteFileAtomic(target, "data", 0600);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed to atomically replace destination " + target +
                                              ": rename "))
      << r.error().Message();
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"dest"});
  EXPECT_EQ(Read(target + "/inner/keep"), "kept");
}

TEST_F(FsstoreTest, WriteFileAtomicParentIsAFile) {
  Write(P("plain"), "x");
  auto r = WriteFileAtomic(P("plain/sub/f"), "data", 0600);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with(
      "failed to create temp file for atomic write: failed to create parent dir: mkdir "))
      << r.error().Message();
}

TEST_F(FsstoreTest, WriteFileAtomicRefusesEmbeddedNul) {
  const std::string target = P("name") + std::string(1, '\0') + "tail";
  EXPECT_FALSE(WriteFileAtomic(target, "x", 0600));
  EXPECT_TRUE(Entries(dir_).empty());
}

TEST_F(FsstoreTest, CreateTempInDirNameAndBits) {
  auto tmp = CreateTempInDir(P("sub/target.yaml"), 0600);
  ASSERT_TRUE(tmp) << tmp.error().Message();
  const std::string name = fs::path(tmp->Path()).filename().string();
  const std::string prefix = ".target.yaml.tmp.";
  ASSERT_TRUE(name.starts_with(prefix)) << name;
  const std::string digits = name.substr(prefix.size());
  EXPECT_EQ(digits.size(), 16u);
  EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos) << digits;
  EXPECT_EQ(fs::path(tmp->Path()).parent_path().string(), P("sub"));
  EXPECT_GE(tmp->Fd(), 0);
  EXPECT_TRUE(tmp->Close());
  auto other = CreateTempInDir(P("sub/target.yaml"), 0600);
  ASSERT_TRUE(other);
  EXPECT_NE(other->Path(), tmp->Path());
}

TEST_F(FsstoreTest, PreservingModeKeepsExistingBits) {
  const std::string ro = P("ro");
  Write(ro, "before", 0444);
  ASSERT_TRUE(WriteFileAtomicPreservingMode(ro, "after", 0600));
  EXPECT_EQ(Read(ro), "after");
  EXPECT_EQ(Mode(ro), 0444u);

  const std::string fresh = P("fresh");
  ASSERT_TRUE(WriteFileAtomicPreservingMode(fresh, "x", 0640));
  EXPECT_EQ(Mode(fresh), 0640u);
}

TEST_F(FsstoreTest, ReadOnlyHelpers) {
  Write(P("ro-full"), "content", 0444);
  Write(P("ro-empty"), "", 0444);
  Write(P("rw-empty"), "", 0644);
  fs::create_directories(P("folder"));
  ::chmod(P("folder").c_str(), 0555);
  Write(P("ro-empty-target"), "", 0444);
  fs::create_symlink(P("ro-empty-target"), P("link-to-ro-empty"));

  struct Case {
    const char* name;
    bool read_only;
    const char* mode;
  } cases[] = {
      {"ro-full", true, "0444"}, {"ro-empty", true, "0444"},         {"rw-empty", false, "0644"},
      {"folder", false, "0555"}, {"link-to-ro-empty", true, "0444"}, {"missing", false, "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsReadOnlyFile(P(c.name)), c.read_only) << c.name;
    EXPECT_EQ(FileModeString(P(c.name)), c.mode) << c.name;
  }

  EXPECT_FALSE(ClearEmptyReadOnlyFile(P("ro-full")));
  EXPECT_EQ(Mode(P("ro-full")), 0444u);
  EXPECT_FALSE(ClearEmptyReadOnlyFile(P("rw-empty")));
  EXPECT_FALSE(ClearEmptyReadOnlyFile(P("folder")));
  EXPECT_FALSE(ClearEmptyReadOnlyFile(P("missing")));
  EXPECT_FALSE(ClearEmptyReadOnlyFile(P("link-to-ro-empty"))) << "links are not followed";
  EXPECT_EQ(Mode(P("ro-empty-target")), 0444u);
  EXPECT_TRUE(ClearEmptyReadOnlyFile(P("ro-empty")));
  EXPECT_EQ(Mode(P("ro-empty")), 0600u);
}

TEST_F(FsstoreTest, LockCreatesFileAndFolder) {
  const std::string path = P("locks/a/x.lock");
  auto lock = AcquireLock(base::Context::Background(), path);
  ASSERT_TRUE(lock) << lock.error().Message();
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(P("locks")), 0755u);
  EXPECT_TRUE((*lock)->Unlock());
  EXPECT_TRUE((*lock)->Unlock()) << "a second release is harmless";
  EXPECT_TRUE((*lock)->Close());
  EXPECT_TRUE(fs::exists(path)) << "the lock file is never deleted";
}

TEST_F(FsstoreTest, SecondHolderInSameProcessWaitsForDeadline) {
  const std::string path = P("x.lock");
  auto first = AcquireLock(base::Context::Background(), path);
  ASSERT_TRUE(first);

  base::Result<std::unique_ptr<FileLock>> second = base::Error::New("not run");
  std::thread t([&] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
    second = AcquireLock(ctx, path);
  });
  t.join();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(base::ErrDeadlineExceeded())) << second.error().Message();
}

TEST_F(FsstoreTest, WaiterGetsLockAfterRelease) {
  const std::string path = P("x.lock");
  auto first = AcquireLock(base::Context::Background(), path);
  ASSERT_TRUE(first);

  std::atomic<bool> released{false};
  std::atomic<bool> got_before_release{false};
  base::Result<std::unique_ptr<FileLock>> second = base::Error::New("not run");
  std::thread t([&] {
    second = AcquireLock(base::Context::Background(), path);
    got_before_release = !released.load();
  });
  std::this_thread::sleep_for(
      30ms);  // let the waiter start polling; correctness does not depend on it
  released = true;
  ASSERT_TRUE((*first)->Unlock());
  t.join();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_FALSE(got_before_release.load());
}

TEST_F(FsstoreTest, DestroyingAHeldLockReleasesIt) {
  const std::string path = P("x.lock");
  {
    auto lock = AcquireLock(base::Context::Background(), path);
    ASSERT_TRUE(lock);
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 2s);
  EXPECT_TRUE(AcquireLock(ctx, path));
}

TEST_F(FsstoreTest, SharedModeAndBytesAreIndependentLocks) {
  const std::string path = P("x.lock");
  auto shared1 = TryLock(path, LockMode::kShared, 1);
  auto shared2 = TryLock(path, LockMode::kShared, 1);
  ASSERT_TRUE(shared1 && *shared1) << "shared locks of one byte coexist";
  ASSERT_TRUE(shared2 && *shared2);
  auto exclusive = TryLock(path, LockMode::kExclusive, 1);
  ASSERT_TRUE(exclusive) << exclusive.error().Message();
  EXPECT_FALSE(*exclusive) << "refused while shared holders remain";
  auto byte0 = TryLock(path);
  ASSERT_TRUE(byte0 && *byte0) << "byte 0 is another lock";
  EXPECT_FALSE(*TryLock(path)) << "a second holder in this process is refused";
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  auto waited = AcquireLock(ctx, path, LockMode::kExclusive, 1);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Is(base::ErrDeadlineExceeded()));
  shared1->reset();
  ASSERT_TRUE((*shared2)->Unlock());
  auto now_free = TryLock(path, LockMode::kExclusive, 1);
  ASSERT_TRUE(now_free && *now_free);
  EXPECT_FALSE(*TryLock(path, LockMode::kShared, 1)) << "an exclusive holder refuses shared ones";
  ASSERT_TRUE(fsstore::WriteFileAtomic(P("plain"), "x", 0600));
  EXPECT_FALSE(TryLock(P("plain/sub.lock"))) << "errors are errors, not a held lock";
}

TEST_F(FsstoreTest, CancelledContextReturnsItsError) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto r = AcquireLock(ctx, P("x.lock"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrCanceled()));
}

TEST_F(FsstoreTest, PersistentLockErrorsFailAtOnce) {
  // A lock call that fails for a reason other than a competing holder must not be retried
  // forever; the context here never ends.
  auto r = internal::acquireLockWith(base::Context::Background(), P("x.lock"),
                                     [](int) { return ENOLCK; });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("failed to lock file " + P("x.lock")), std::string::npos)
      << r.error().Message();

  // A folder that cannot be created is a plain, immediate error too.
  Write(P("file"), "x");
  auto blocked = AcquireLock(base::Context::Background(), P("file/sub/x.lock"));
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Message().starts_with("mkdir ")) << blocked.error().Message();

  // Opening a folder as the lock file fails before any waiting.
  fs::create_directories(P("adir"));
  auto opened = AcquireLock(base::Context::Background(), P("adir"));
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().Message().starts_with("failed to open lock file " + P("adir")));
}

TEST_F(FsstoreTest, HeldElsewhereIsRetriedUntilFree) {
  static std::atomic<int> calls;
  calls = 0;
  auto r = internal::acquireLockWith(base::Context::Background(), P("x.lock"),
                                     [](int) { return ++calls < 3 ? EAGAIN : 0; });
  ASSERT_TRUE(r);
  EXPECT_EQ(calls.load(), 3);
}

struct Child {
  pid_t pid = -1;
  int to_child = -1;
  FILE* from_child = nullptr;
};

Child StartLockChild(const std::string& lock_path) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    ::setenv("FSSTORE_LOCK_CHILD", lock_path.c_str(), 1);
    ::execl("/proc/self/exe", "fsstore_lock_child", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  return Child{pid, in[1], ::fdopen(out[0], "r")};
}

TEST_F(FsstoreTest, LockExcludesAnotherProcess) {
  const std::string path = P("shared.lock");
  Child child = StartLockChild(path);
  ASSERT_GT(child.pid, 0);
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, child.from_child), nullptr);
  ASSERT_STREQ(line, "locked\n");

  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
    auto r = AcquireLock(ctx, path);
    ASSERT_FALSE(r) << "the child holds the lock";
    EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded()));
  }

  ::close(child.to_child);  // the child releases by exiting
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  std::fclose(child.from_child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  EXPECT_TRUE(AcquireLock(ctx, path));
}

TEST_F(FsstoreTest, ProcessWaitsWhileThisProcessHolds) {
  const std::string path = P("shared.lock");
  auto mine = AcquireLock(base::Context::Background(), path);
  ASSERT_TRUE(mine);
  Child child = StartLockChild(path);
  ASSERT_GT(child.pid, 0);
  std::this_thread::sleep_for(50ms);  // give the child time to try; it must still be waiting
  ASSERT_TRUE((*mine)->Unlock());
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, child.from_child), nullptr);
  EXPECT_STREQ(line, "locked\n");
  ::close(child.to_child);
  ::waitpid(child.pid, nullptr, 0);
  std::fclose(child.from_child);
}

TEST_F(FsstoreTest, IsLexicallyWithin) {
  struct Case {
    std::string root;
    std::string target;
    bool inside;
  } cases[] = {
      {"/w", "/w", true},     {"/w/", "/w/./", true},   {"/w", "/w/..x", true},
      {"/w", "/w/a/b", true}, {"/w", "/wx", false},     {"/w", "/w/../x", false},
      {"/w", "/", false},     {"/", "/anything", true},
  };
  for (const auto& c : cases) {
    auto r = IsLexicallyWithin(c.root, c.target);
    ASSERT_TRUE(r) << c.root << " " << c.target;
    EXPECT_EQ(*r, c.inside) << c.root << " " << c.target;
  }
  // Relative paths are taken from the current folder.
  auto rel = IsLexicallyWithin(".", "sub/x");
  ASSERT_TRUE(rel);
  EXPECT_TRUE(*rel);
}

TEST_F(FsstoreTest, ResolveExisting) {
  fs::create_directories(P("real/sub"));
  fs::create_directory_symlink(P("real"), P("link"));
  EXPECT_EQ(ResolveExisting(P("link/sub")), P("real/sub"));
  EXPECT_EQ(ResolveExisting(P("link/missing/deeper")), P("real/missing/deeper"));
  EXPECT_EQ(ResolveExisting(P("link/./sub/../sub")), P("real/sub"));
  EXPECT_EQ(ResolveExisting("/no-such-top-folder-xyz/a"), "/no-such-top-folder-xyz/a");
}

TEST_F(FsstoreTest, CheckPathConfinement) {
  const std::string root = P("root");
  const std::string outside = P("outside");
  fs::create_directories(root + "/inner");
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, root + "/escape");
  fs::create_directory_symlink(root + "/inner", root + "/stay");

  // A link inside the root that leads out of it.
  auto escaped = CheckPathConfinement(root, root + "/escape/f", "deny_escape");
  ASSERT_FALSE(escaped);
  EXPECT_TRUE(escaped.error().Is(ErrPathEscapesRoot()));
  EXPECT_EQ(escaped.error().Message(), "fsstore: path escapes root boundary: symlink target " +
                                           outside + "/f escapes real root " + root);
  auto empty_mode = CheckPathConfinement(root, root + "/escape/f", "");
  ASSERT_FALSE(empty_mode);
  EXPECT_TRUE(empty_mode.error().Is(ErrPathEscapesRoot()));

  auto allowed = CheckPathConfinement(root, root + "/escape/f", "allow");
  ASSERT_TRUE(allowed);
  EXPECT_EQ(*allowed, root + "/escape/f");

  auto denied = CheckPathConfinement(root, root + "/escape/f", "deny_all");
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().Is(ErrSymlinksProhibited()));
  EXPECT_EQ(
      denied.error().Message(),
      "fsstore: symlinks prohibited by policy: path element is a symlink: " + root + "/escape");

  // Links that stay inside pass; the answer is the clean target, not its resolved form.
  auto inside = CheckPathConfinement(root, root + "/stay/./new-file", "deny_escape");
  ASSERT_TRUE(inside) << inside.error().Message();
  EXPECT_EQ(*inside, root + "/stay/new-file");
  auto missing = CheckPathConfinement(root, root + "/inner/not/yet", "deny_escape");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, root + "/inner/not/yet");

  // A root reached through a link is compared in its resolved form.
  fs::create_directory_symlink(root, P("root-link"));
  EXPECT_TRUE(CheckPathConfinement(P("root-link"), P("root-link/inner/x"), "deny_escape"));
  auto via_link = CheckPathConfinement(P("root-link"), P("root-link/escape"), "deny_escape");
  EXPECT_FALSE(via_link);
  // Under deny_all a link anywhere above the target counts, even above the root.
  EXPECT_FALSE(CheckPathConfinement(P("root-link"), P("root-link/inner/x"), "deny_all"));

  auto text_escape = CheckPathConfinement(root, root + "/../outside/f", "allow");
  ASSERT_FALSE(text_escape);
  EXPECT_TRUE(text_escape.error().Is(ErrPathEscapesRoot()));
  EXPECT_EQ(text_escape.error().Message(), "fsstore: path escapes root boundary: " + root +
                                               "/../outside/f is outside root " + root);

  auto other_mode = CheckPathConfinement(root, root + "/escape/f", "something-else");
  ASSERT_TRUE(other_mode);
}

}  // namespace
}  // namespace oru::foundation::fsstore
