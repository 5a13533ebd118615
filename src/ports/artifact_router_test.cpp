#include "ports/artifact_router.h"

#include <gtest/gtest.h>

#include "store/session/test_util.h"

namespace oru::ports {
namespace {

namespace sst = store::session::testing;

class ArtifactRouterTest : public sst::TempDirTest {};

TEST_F(ArtifactRouterTest, WritesGoThroughASessionAndReadsFindAnySession) {
  auto bg = base::Context::Background();
  auto store = sst::OpenStore(root_ + "/data");
  auto router = ArtifactRouter::New(store.manager);
  ASSERT_TRUE(router);

  auto refused = (*router)->PutArtifact(bg, "a.txt", "text/plain", "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "session ID is required to write an artifact");

  std::vector<st::SessionID> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(store.manager->CreateSession(bg, "s" + std::to_string(i)).value()->ID());
  }
  auto fifth = (*router)->ArtifactsForSession(bg, ids[4]);
  ASSERT_TRUE(fifth);
  auto ref = (*fifth)->PutArtifact(bg, "notes.txt", "text/plain", "hello artifacts");
  ASSERT_TRUE(ref) << ref.error().Message();

  // Through the session's own store, and by id alone through the router.
  EXPECT_EQ((*fifth)->ReadArtifact(bg, ref->id, 6, 0).value(), "artifacts");
  EXPECT_EQ((*router)->ReadArtifact(bg, ref->id, 0, 5).value(), "hello");
  auto first = (*router)->ArtifactsForSession(bg, ids[0]);
  EXPECT_FALSE((*first)->ReadArtifact(bg, ref->id, 0, 0));

  auto missing = (*router)->ReadArtifact(bg, st::ArtifactID("nowhere"), 0, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "artifact not found: nowhere");
  EXPECT_FALSE(ArtifactRouter::New(nullptr));
}

}  // namespace
}  // namespace oru::ports
