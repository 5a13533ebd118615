#include <gtest/gtest.h>

#include "platform/termui/text.h"
#include "ui/tui/internal/test_util.h"
#include "ui/tui/tool_media.h"

namespace oru::ui::tui {
namespace {

namespace tu = platform::termui;
using testing::ModelFixture;
using testing::Of;

TEST(FrameCacheCollection, DropsFramesOlderThanThreeSeconds) {
  ModelFixture f;
  f.m->View();
  ASSERT_EQ(f.m->screen.cache.Size(), 1u);
  // The first update after a cached frame arms the collection once.
  EXPECT_EQ(f.Feed(ToastExpireMsg{99}).size(), 1u);
  f.m->View();
  EXPECT_TRUE(f.Feed(ToastExpireMsg{99}).empty()) << "already armed";
  f.m->View();
  ASSERT_EQ(f.m->screen.cache.Size(), 3u);

  f.clock.Advance(std::chrono::seconds(2));
  f.Feed(ToastExpireMsg{99});
  f.m->View();
  f.clock.Advance(std::chrono::milliseconds(1500));
  // The three old frames go; the young one stays and the collection is armed again for it.
  EXPECT_EQ(f.Feed(FrameGCMsg{}).size(), 1u);
  EXPECT_EQ(f.m->screen.cache.Size(), 1u);
  f.clock.Advance(std::chrono::seconds(4));
  EXPECT_TRUE(f.Feed(FrameGCMsg{}).empty()) << "an empty cache arms nothing";
  EXPECT_EQ(f.m->screen.cache.Size(), 0u);
}

st::Content ArtifactImage(std::string id) {
  st::Content c;
  c.type = st::ContentType("image");
  st::ImageContent img;
  img.media_type = "image/png";
  img.artifact = st::ArtifactRef{.id = st::ArtifactID(std::move(id))};
  c.image = img;
  return c;
}

struct Sink : tu::Writer {
  base::Result<size_t> Write(std::string_view b) override {
    out += b;
    return b.size();
  }
  std::string out;
};

// Images that arrive as artifact references are loaded, released once a frame reached the
// terminal, and loaded again when their block is drawn anew.
TEST(ToolResultImages, LoadReleaseAndReloadOnRedraw) {
  ModelFixture f;
  f.m->config.show_images = true;
  f.queries.artifacts["art_1"] = "png-bytes";
  st::ToolResult r;
  r.call_id = "call_1";
  r.name = "screenshot";
  r.content = {ArtifactImage("art_1"), ArtifactImage("art_missing")};
  auto ev = testing::DurableEvent(st::SessionID("ses_a"), "tool_result_committed", nlohmann::json(r));
  auto loads = Of<ToolResultImagesMsg>(f.Feed(SessionEventMsg{st::SessionID("ses_a"), ev, false}));
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_TRUE(loads[0].err) << "one unreadable artifact fails the whole load";
  f.queries.artifacts["art_missing"] = "more-bytes";
  auto reload = [&] {
    f.clock.Advance(std::chrono::milliseconds(100));  // past the resize debounce
    return Of<ToolResultImagesMsg>(f.Feed(tu::WindowSizeMsg{f.m->width - 1, 30}));
  };
  auto again = reload();
  ASSERT_EQ(again.size(), 1u);
  f.Feed(again[0]);
  const TimelineBlock* b = f.m->timeline.FindByID("call_1");
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(b->tool_res);
  EXPECT_EQ(b->tool_res->content[0].image->data, "png-bytes");
  EXPECT_EQ(b->tool_res->content[1].image->data, "more-bytes");

  // A written frame lets the next update release the bytes; nothing is released before.
  f.m->View();
  auto writer = f.m->FrameWriter(std::make_shared<Sink>());
  f.Feed(ToastExpireMsg{99});
  EXPECT_EQ(b->tool_res->content[0].image->data, "png-bytes");
  f.m->View();
  ASSERT_TRUE(writer->Write("frame"));
  f.Feed(ToastExpireMsg{99});
  EXPECT_EQ(b->tool_res->content[0].image->data, "");
  f.m->View();

  // Messages that redraw nothing load nothing; a resize or ctrl+o loads them again.
  EXPECT_TRUE(Of<ToolResultImagesMsg>(f.Feed(ToastExpireMsg{99})).empty());
  auto loaded = reload();
  ASSERT_EQ(loaded.size(), 1u);

  // Bytes loaded after a frame was written, with no view since, are in no render cache yet: a
  // write that lands before the view must not release them.
  f.Feed(loaded[0]);
  ASSERT_TRUE(writer->Write("frame"));
  f.Feed(ToastExpireMsg{99});
  EXPECT_EQ(b->tool_res->content[0].image->data, "png-bytes");
  f.m->View();
  f.Feed(ToastExpireMsg{99});
  EXPECT_EQ(b->tool_res->content[0].image->data, "") << "drawn, then released";
  EXPECT_EQ(Of<ToolResultImagesMsg>(f.Key("o", tu::kModCtrl)).size(), 1u);
  f.m->config.show_images = false;
  EXPECT_TRUE(reload().empty()) << "images that are not shown need no bytes";
}

// A result stored as a session node (a replayed history) loads its images too.
TEST(ToolResultImages, LoadedForAResultNode) {
  ModelFixture f;
  f.queries.artifacts["art_1"] = "png-bytes";
  st::ToolResultContent tr;
  tr.tool_call_id = "call_1";
  tr.name = "screenshot";
  tr.content = {ArtifactImage("art_1")};
  st::Content c;
  c.type = st::ContentType("tool_result");
  c.tool_result = tr;
  st::Message msg;
  msg.role = st::Role("tool");
  msg.content = {c};
  st::Node node;
  node.id = st::NodeID("node_1");
  node.type = st::NodeType("tool_result");
  node.message = msg;
  auto ev = testing::DurableEvent(st::SessionID("ses_a"), "node_created", nlohmann::json(node));
  auto loads = Of<ToolResultImagesMsg>(f.Feed(SessionEventMsg{st::SessionID("ses_a"), ev, false}));
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].images.at(0), "png-bytes");
}

TEST(ScreenInputs, CarrySettingsTheScreenReads) {
  ModelFixture f;
  f.m->config.timestamps = true;
  f.m->config.hide_thinking = true;
  st::Session s;
  s.id = st::SessionID("ses_a");
  s.title = "Fix the\nflaky test";
  f.m->config.sessions = {s};
  f.Feed(tu::EnvironmentMsg{{"TERM_PROGRAM=WezTerm", "HOME=/nowhere"}});
  ScreenInputs in = f.m->Inputs();
  EXPECT_TRUE(in.timestamps);
  EXPECT_TRUE(in.hide_thinking);
  EXPECT_EQ(in.term_program, "WezTerm");
  auto v = f.m->View();
  EXPECT_TRUE(v.window_title.ends_with(" · Fix the flaky test")) << v.window_title;
}

}  // namespace
}  // namespace oru::ui::tui
