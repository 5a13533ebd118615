/*
 * Checks how images in tool results keep, load and release their bytes. A fake query service
 * answers artifact reads with text built from the id and logs the limits asked for. Loading takes
 * two steps: a command returns a message, and applying that message fills the images in the
 * timeline. The longer test depends on its order, since releasing and reloading need the bytes
 * stored earlier.
 */
#include "ui/tui/tool_media.h"

#include <any>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ui/tui/adapter.h"

namespace oru::ui::tui {
namespace {

// The artifact reference is set only for a non-empty id, so Image("inline") has bytes but nothing
// to reload them from, and Image("", "a1") is the reverse.
standard::Content Image(std::string data, std::string artifact_id = "", int64_t size = 0) {
  standard::Content c;
  c.type = standard::ContentType("image");
  standard::ImageContent img;
  img.media_type = "image/png";
  img.data = std::move(data);
  if (!artifact_id.empty()) img.artifact = standard::ArtifactRef{.id = standard::ArtifactID(artifact_id), .size = size};
  c.image = img;
  return c;
}

class FakeQueries : public standard::QueryService {
 public:
  std::vector<std::pair<std::string, int64_t>> reads;
  std::string fail_id;
  base::Result<standard::RuntimeProjection> Projection(const base::Context&, const standard::SessionID&) override {
    return base::Error::New("unused");
  }
  base::Result<standard::SessionTreeView> SessionTree(const base::Context&, const standard::SessionID&) override {
    return base::Error::New("unused");
  }
  base::Result<std::vector<standard::SubagentView>> Subagents(const base::Context&, const standard::SessionID&) override {
    return base::Error::New("unused");
  }
  // Logs the read before the failure check, so failed reads are listed too. Setting fail_id makes
  // just that id fail.
  base::Result<std::string> Artifact(const base::Context&, const standard::ArtifactID& id, int64_t,
                                     int64_t limit) override {
    reads.emplace_back(id.String(), limit);
    if (id.String() == fail_id) return base::Error::New("gone");
    return "bytes-of-" + id.String();
  }
};

TEST(ToolMedia, CarriedOverForTheSameCall) {
  standard::ToolResult old_r, new_r;
  old_r.call_id = new_r.call_id = "c";
  old_r.artifact = standard::ArtifactRef{.id = standard::ArtifactID("whole")};
  old_r.content = {Image("png-bytes", "a1"), Image("second")};
  new_r.content = {Image("")};  // shorter, no bytes, no reference
  PreserveToolResultMedia(&old_r, &new_r);
  EXPECT_EQ(new_r.content[0].image->data, "png-bytes");
  EXPECT_EQ(new_r.content[0].image->artifact->id.String(), "a1");
  EXPECT_EQ(new_r.artifact->id.String(), "whole");
  // A different call id must block the copy, although the content has the same shape.
  standard::ToolResult other;
  other.call_id = "d";
  other.content = {Image("")};
  PreserveToolResultMedia(&old_r, &other);
  EXPECT_EQ(other.content[0].image->data, "");
}

TEST(ToolMedia, LoadsArtifactImagesAndStoresThem) {
  FakeQueries q;
  TimelineModel t;
  TimelineBlock b{.id = "call_1", .type = "tool"};
  standard::ToolResult r;
  r.content = {Image("", "a1"), Image("inline"), Image("", "a2", 1234)};
  b.tool_res = r;
  t.AppendBlock(b);
  EXPECT_FALSE(HydrateToolResultImages(nullptr, base::Context::Background(), b, r));
  auto cmd = HydrateToolResultImages(&q, base::Context::Background(), b, r);
  ASSERT_TRUE(cmd);
  auto msg = std::any_cast<ToolResultImagesMsg>(cmd());
  // a1 has size 0 and is read up to kImageReadLimit; a2 states its size, and 1234 becomes the
  // limit. The inline image causes no read.
  EXPECT_EQ(q.reads, (std::vector<std::pair<std::string, int64_t>>{{"a1", kImageReadLimit}, {"a2", 1234}}));
  uint64_t rev = t.blocks[0].rev;
  ApplyToolResultImages(t, msg);
  EXPECT_EQ(t.blocks[0].tool_res->content[0].image->data, "bytes-of-a1");
  EXPECT_EQ(t.blocks[0].tool_res->content[2].image->data, "bytes-of-a2");
  EXPECT_GT(t.blocks[0].rev, rev);
  // A failed second read stores nothing.
  q.fail_id = "a2";
  // r still holds empty images, as only the timeline was filled, so both artifacts are asked for
  // again.
  msg = std::any_cast<ToolResultImagesMsg>(HydrateToolResultImages(&q, base::Context::Background(), b, r)());
  EXPECT_TRUE(msg.err);
  EXPECT_TRUE(msg.images.empty());
  // Released bytes come back through their artifacts; inline ones were never released.
  q.fail_id.clear();
  // "bytes-of-a1" and "bytes-of-a2" are 11 bytes each, hence 22; the 6 bytes of "inline" are not
  // counted.
  EXPECT_EQ(ReleaseFinishedImageBytes(t), 22u);
  EXPECT_EQ(t.blocks[0].tool_res->content[1].image->data, "inline");
  auto reload = ReloadReleasedImages(t, &q, base::Context::Background());
  ASSERT_TRUE(reload);
  ApplyToolResultImages(t, std::any_cast<ToolResultImagesMsg>(reload()));
  EXPECT_EQ(t.blocks[0].tool_res->content[0].image->data, "bytes-of-a1");
  // Reloaded bytes are let go again.
  EXPECT_EQ(ReleaseFinishedImageBytes(t), 22u);
}

}  // namespace
}  // namespace oru::ui::tui
