#include "tools/spill.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testkit/env_guard.h"
#include "tools/tooltest/fakes.h"
#include "tools/write_lock.h"

namespace oru::tools {
namespace {

namespace fs = std::filesystem;

TEST(Spill, LimitsPreviewAndStorage) {
  auto store = std::make_shared<tooltest_fakes::MemoryArtifacts>();
  auto spiller = NewSpiller(FixedArtifactResolver(store));
  base::Context ctx = base::Context::Background();
  sd::SessionID session("s1");
  std::string at_limit(100, 'x');
  auto whole = spiller->Spill(ctx, session, {.inline_limit = 100}, at_limit);
  EXPECT_EQ(whole.text, at_limit);
  EXPECT_FALSE(whole.truncated);

  auto forced = spiller->Spill(ctx, session, {.force = true}, "tiny");
  EXPECT_TRUE(forced.stored);
  EXPECT_EQ(forced.omitted_bytes, 0);
  EXPECT_EQ(forced.text,
            "Output truncated (0 bytes omitted). The complete text is stored at artifact_id "
            "\"art-1\". Read it back with ReadArtifact({artifact_id: \"art-1\", offset: <byte>, "
            "limit: <bytes>}); artifact reads page by byte offset.\n\n--- head ---\ntiny\n\n"
            "--- tail ---\n");

  std::string big = std::string(8192, 'h') + std::string(3616, 'm') + std::string(8192, 't');
  auto spilled = spiller->Spill(ctx, session, {.inline_limit = 10000, .name = " out "}, big);
  EXPECT_TRUE(spilled.stored && spilled.truncated);
  EXPECT_EQ(spilled.omitted_bytes, 3616);
  EXPECT_EQ(store->data.at("art-2").first, big);
  EXPECT_EQ(store->data.at("art-2").second.name, "out");
  EXPECT_EQ(store->data.at("art-2").second.media_type, "text/plain");
  EXPECT_NE(spilled.text.find("\n\n--- head ---\n" + std::string(8192, 'h') + "\n\n--- tail ---\n" +
                              std::string(8192, 't')),
            std::string::npos);
  EXPECT_EQ(spiller->Spill(ctx, session, {}, big).text, big);

  store->path = "/data/a.txt";
  auto paged = spiller->Spill(ctx, session, {.force = true, .page_with = "Read({offset: 2})"}, "x");
  EXPECT_NE(paged.text.find("stored at /data/a.txt (artifact_id \"art-3\"). Continue with "
                            "Read({offset: 2}); the complete output is also stored as "
                            "ReadArtifact({artifact_id: \"art-3\""),
            std::string::npos);
  auto with_path = spiller->Spill(ctx, session, {.force = true}, "x");
  EXPECT_NE(with_path.text.find("— artifact reads page by byte offset — or page it with bash"),
            std::string::npos);

  // A cut inside a character drops its partial bytes.
  std::string accents;
  for (int i = 0; i < 10; ++i) accents += "é";
  auto cut = spiller->Spill(ctx, session, {.preview_side_bytes = 3, .force = true}, accents);
  EXPECT_NE(cut.text.find("--- head ---\né\n\n--- tail ---\né"), std::string::npos);

  // No session, or a failing store: the unstored preview.
  EXPECT_FALSE(spiller->Spill(ctx, sd::SessionID(), {.force = true}, "x").stored);
  store->fail = true;
  auto unstored = spiller->Spill(ctx, session, {.inline_limit = 10000}, big);
  EXPECT_FALSE(unstored.stored);
  EXPECT_TRUE(unstored.truncated);
  EXPECT_EQ(unstored.text.rfind("Output truncated (3616 bytes omitted) and the complete text was "
                                "NOT stored (no artifact store in this session). Narrow the "
                                "request (a path, a glob, a line range) to see the rest.\n\n"
                                "--- head ---\nhhh",
                                0),
            0u);
}

TEST(WriteLock, SameFileThroughLinksAndPrivateFolder) {
  testkit::EnvGuard env;
  testkit::TempDir tmp;
  env.Set("TMPDIR", tmp.Path().string());
  fs::create_directories(tmp.Path() / "real");
  fs::create_directory_symlink(tmp.Path() / "real", tmp.Path() / "alias");
  EXPECT_EQ(writeLockName((tmp.Path() / "alias/f.txt").string()),
            writeLockName((tmp.Path() / "real/f.txt").string()));

  base::Context ctx = base::Context::Background();
  auto release = LockWriteTarget(ctx, (tmp.Path() / "real/f.txt").string());
  ASSERT_TRUE(release) << release.error().Message();
  auto [short_ctx, cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(50));
  EXPECT_FALSE(LockWriteTarget(short_ctx, (tmp.Path() / "alias/f.txt").string()));
  (*release)();
  EXPECT_TRUE(LockWriteTarget(ctx, (tmp.Path() / "alias/f.txt").string()));

  auto dir = writeLockDir();
  ASSERT_TRUE(dir);
  struct stat st {};
  ASSERT_EQ(stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A folder someone else could write into, or a link planted under the name, is refused.
  chmod(dir->c_str(), 0777);
  EXPECT_FALSE(writeLockDir());
  fs::remove_all(*dir);
  fs::create_directory_symlink(tmp.Path() / "real", *dir);
  EXPECT_FALSE(writeLockDir());
}

TEST(WriteLock, ExcludesThreadsAndProcesses) {
  testkit::EnvGuard env;
  testkit::TempDir tmp;
  env.Set("TMPDIR", tmp.Path().string());
  std::string target = (tmp.Path() / "counter").string();
  base::Context ctx = base::Context::Background();
  // Read-modify-write under the lock from several threads: no update may be lost.
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto release = LockWriteTarget(ctx, target);
        ASSERT_TRUE(release);
        std::ifstream in(target);
        int n = 0;
        in >> n;
        in.close();
        std::ofstream(target, std::ios::trunc) << n + 1;
        (*release)();
      }
    });
  }
  threads.clear();
  std::ifstream in(target);
  int n = 0;
  in >> n;
  EXPECT_EQ(n, 100);

  // Another process holding the lock keeps this one waiting until its context ends.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    auto held = LockWriteTarget(ctx, target);
    char c = held ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    sleep(2);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  auto [short_ctx, cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(100));
  EXPECT_FALSE(LockWriteTarget(short_ctx, target));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(LockWriteTarget(ctx, target));
  close(ready[0]);
  close(ready[1]);
}

}  // namespace
}  // namespace oru::tools
