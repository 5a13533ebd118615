#include "testkit/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace oru::testkit {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, PrivateAndRemovedWithItsContents) {
  fs::path kept;
  {
    TempDir dir;
    kept = dir.Path();
    ASSERT_TRUE(fs::is_directory(kept));
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::create_directories(kept / "a" / "b");
    std::ofstream(kept / "a" / "b" / "f.txt") << "x";
    // A folder the test locked down must not survive either.
    fs::permissions(kept / "a", fs::perms::owner_read | fs::perms::owner_exec);
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TempDir, EachIsFreshAndMovesOwnership) {
  TempDir a, b;
  EXPECT_NE(a.Path(), b.Path());
  fs::path p = a.Path();
  TempDir moved(std::move(a));
  EXPECT_EQ(moved.Path(), p);
  EXPECT_TRUE(a.Path().empty());
  b = std::move(moved);
  EXPECT_EQ(b.Path(), p);
  EXPECT_TRUE(fs::exists(p));
}

}  // namespace
}  // namespace oru::testkit
