#include "store/session/artifacts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "store/session/test_util.h"

namespace oru::store::session {
namespace {

using ArtifactStoreTest = testing::TempDirTest;

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(ArtifactStoreTest, ContentAddressedPrivateFiles) {
  std::string dir = root_ + "/data/artifacts/ses_1";
  auto store = NewArtifactStore(dir);
  ASSERT_TRUE(store) << store.error().Message();
  EXPECT_EQ(Mode(root_ + "/data/artifacts"), 0700u);
  EXPECT_EQ(Mode(dir), 0700u);

  auto first = store->PutArtifact(base::Context::Background(), "out.txt", "text/plain", "hello");
  ASSERT_TRUE(first) << first.error().Message();
  std::string digest = base::Sha256Hex("hello");
  EXPECT_EQ(first->id.String(), "art_" + digest.substr(0, 16));
  EXPECT_EQ(first->sha256, digest);
  EXPECT_EQ(first->size, 5);
  EXPECT_EQ(first->path, dir + "/" + first->id.String() + ".log");
  EXPECT_EQ(Mode(first->path), 0600u);

  // The second put of the same bytes writes nothing: a changed file stays changed.
  { std::ofstream(first->path) << "tampered"; }
  auto second = store->PutArtifact(base::Context::Background(), "other", "text/plain", "hello");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->path, first->path);
  EXPECT_EQ(second->name, "other");
  EXPECT_EQ(*store->ReadArtifact(base::Context::Background(), first->id.String(), 0, 0),
            "tampered");
}

TEST_F(ArtifactStoreTest, ExtensionsFollowTheExactMediaType) {
  auto store = NewArtifactStore(root_ + "/a");
  ASSERT_TRUE(store);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"text/plain", ".log"},       {"text/markdown", ".log"},
      {"application/json", ".log"}, {"text/plain; charset=utf-8", ".bin"},
      {"TEXT/PLAIN", ".bin"},       {"image/png", ".bin"},
  };
  for (const auto& [media, ext] : cases) {
    auto ref = store->PutArtifact(base::Context::Background(), "n", media, media);
    ASSERT_TRUE(ref);
    EXPECT_TRUE(ref->path.ends_with(ext)) << media << " -> " << ref->path;
  }
  auto empty = store->PutArtifact(base::Context::Background(), "n", "image/png", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->id.String(), "art_" + base::Sha256Hex("").substr(0, 16));
  EXPECT_EQ(std::filesystem::file_size(empty->path), 0u);
}

TEST_F(ArtifactStoreTest, Reads) {
  auto store = NewArtifactStore(root_ + "/a");
  ASSERT_TRUE(store);
  auto ctx = base::Context::Background();
  auto ref = store->PutArtifact(ctx, "n", "text/plain", "0123456789AB");
  ASSERT_TRUE(ref);
  std::string id = ref->id.String();
  EXPECT_EQ(*store->ReadArtifact(ctx, id, 10, 5), "AB");
  EXPECT_EQ(*store->ReadArtifact(ctx, id, -4, 3), "012");
  EXPECT_EQ(*store->ReadArtifact(ctx, id, 50, 5), "");
  EXPECT_EQ(*store->ReadArtifact(ctx, id + ".log", 0, 2), "01") << "the full file name works too";

  std::string big(2 * 1024 * 1024, 'x');
  auto large = store->PutArtifact(ctx, "n", "image/png", big);
  ASSERT_TRUE(large);
  EXPECT_EQ(store->ReadArtifact(ctx, large->id.String(), 0, 0)->size(), 1048576u);

  // Same content under both extensions: ".bin" comes first by name.
  auto bin = store->PutArtifact(ctx, "n", "image/png", "0123456789AB");
  ASSERT_TRUE(bin);
  { std::ofstream(bin->path) << "binary"; }
  EXPECT_EQ(*store->ReadArtifact(ctx, id, 0, 0), "binary");

  auto missing = store->ReadArtifact(ctx, "art_0000000000000000", 0, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "artifact art_0000000000000000 not found");
  auto no_dir = ArtifactStore(root_ + "/nowhere").ReadArtifact(ctx, id, 0, 0);
  ASSERT_FALSE(no_dir);
  EXPECT_TRUE(no_dir.error().Message().starts_with("failed to read artifact dir: "));
}

TEST_F(ArtifactStoreTest, StoreWithoutFolderRefusesRatherThanWriteHere) {
  ArtifactStore folderless;
  auto put = folderless.PutArtifact(base::Context::Background(), "n", "text/plain", "x");
  ASSERT_FALSE(put);
  EXPECT_FALSE(folderless.ReadArtifact(base::Context::Background(), "x", 0, 0));
}

TEST_F(ArtifactStoreTest, FolderThatCannotBeMade) {
  { std::ofstream(root_ + "/file") << "x"; }
  auto store = NewArtifactStore(root_ + "/file/sub");
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().Message().starts_with("failed to create artifact dir " + root_ +
                                                  "/file/sub: "));
}

}  // namespace
}  // namespace oru::store::session
