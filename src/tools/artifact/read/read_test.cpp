#include "tools/artifact/read/read.h"

#include <gtest/gtest.h>

#include "foundation/standard/cycle_snapshot.h"
#include "store/session/artifacts.h"
#include "testkit/temp_dir.h"
#include "tools/artifact/write/write.h"
#include "tools/spill.h"
#include "tools/tooltest/fakes.h"

namespace oru::tools::artifact::read {
namespace {

struct Fixture {
  std::shared_ptr<tooltest_fakes::MemoryArtifacts> store =
      std::make_shared<tooltest_fakes::MemoryArtifacts>();
  std::shared_ptr<Tool> tool = New(ToolContext{}, FixedArtifactResolver(store));
  std::string Put(std::string bytes) {
    return store->PutArtifact(base::Context::Background(), "n", "x", bytes)->id.String();
  }
  sd::ToolResult Run(std::string args, bool images = false, bool pdf = false) {
    sd::ToolRequest r;
    r.name = "ReadArtifact";
    r.session_id = sd::SessionID("s");
    r.arguments = base::RawJson::Unchecked(std::move(args));
    sd::CycleSnapshot snap;
    snap.model.capabilities.image_input = images;
    snap.model.capabilities.pdf_input = pdf;
    return *tool->Execute(sd::WithCycleSnapshot(base::Context::Background(), snap), r);
  }
};

std::string Text(const sd::ToolResult& r) { return r.content.at(0).text->text; }

TEST(ReadArtifact, TextWindows) {
  Fixture f;
  std::string id = f.Put(std::string(100000, 'a'));
  auto first = f.Run(R"({"artifact_id":")" + id + R"("})");
  EXPECT_FALSE(first.is_error) << Text(first);
  std::string head = id + "\noffset: 0\neof: false\n[more: ReadArtifact({artifact_id: \"" + id +
                     "\", offset: 32768, limit: 52428800})]\n";
  EXPECT_EQ(Text(first), head + std::string(32768, 'a'));
  auto mid = f.Run(R"({"artifact_id":")" + id + R"(","limit":50000})");
  EXPECT_NE(Text(mid).find("offset: 50000, limit: 50000})]"), std::string::npos);
  auto last = f.Run(R"({"artifact_id":")" + id + R"(","offset":50000,"limit":50000})");
  EXPECT_NE(Text(last).find("eof: true\n"), std::string::npos);
  EXPECT_EQ(Text(last).find("[more:"), std::string::npos);
  auto small = f.Run(R"({"artifact_id":")" + id + R"(","limit":10})");
  EXPECT_NE(Text(small).find("offset: 10, limit: 32768})]"), std::string::npos);
  auto beyond = f.Run(R"({"artifact_id":")" + id + R"(","offset":200000})");
  EXPECT_EQ(Text(beyond), id + "\noffset: 200000\neof: true\n");
}

TEST(ReadArtifact, ImagesNativeAndFailures) {
  Fixture f;
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, 'p');
  std::string img = f.Put(png);
  EXPECT_EQ(Text(f.Run(R"({"artifact_id":")" + img + R"("})")),
            "Tool error: unsupported modality: current model does not support image input");
  auto whole = f.Run(R"({"artifact_id":")" + img + R"(","offset":20,"limit":5})", true);
  ASSERT_FALSE(whole.is_error) << Text(whole);
  EXPECT_EQ(Text(whole), img + "\nRead image artifact [image/png, 108 bytes]");
  EXPECT_EQ(whole.content.at(1).image->data, png);
  std::string huge = f.Put(std::string("\x89PNG\r\n\x1a\n", 8) + std::string(kImageLimit, 'p'));
  EXPECT_EQ(Text(f.Run(R"({"artifact_id":")" + huge + R"("})", true)),
            "Tool error: resource too large: image size 10485768 exceeds limit 10485760");

  std::string pdf = f.Put("%PDF-1.4 body");
  size_t before = f.store->data.size();
  auto doc = f.Run(R"({"artifact_id":")" + pdf + R"("})", false, true);
  ASSERT_FALSE(doc.is_error) << Text(doc);
  EXPECT_EQ(doc.content.at(1).file->artifact->id.String(), pdf);
  EXPECT_EQ(f.store->data.size(), before);

  EXPECT_EQ(Text(f.Run(R"({"uri":"x","artifact_id":"y"})")),
            "Tool error: uri is not an argument of this tool");
  EXPECT_EQ(Text(f.Run(R"({"artifact_id":"  "})")), "Tool error: artifact_id is required");
  EXPECT_EQ(
      Text(f.Run(R"({"artifact_id":"art_missing"})"))
          .rfind("Tool error: resource not found: read artifact art_missing: artifact not found; "
                 "artifacts are addressed by the artifact_id handle",
                 0),
      0u);
  auto none = New(ToolContext{}, nullptr);
  sd::ToolRequest r;
  r.session_id = sd::SessionID("s");
  r.arguments = base::RawJson::Unchecked(R"({"artifact_id":"a"})");
  EXPECT_EQ(Text(*none->Execute(base::Context::Background(), r)),
            "Tool error: resource forbidden: artifact store is not available in current session");
}

// The session store's artifact files behind both tools.
class SessionArtifacts : public sd::ArtifactStore {
 public:
  explicit SessionArtifacts(store::session::ArtifactStore s) : s_(std::move(s)) {}
  base::Result<sd::ArtifactRef> PutArtifact(const base::Context& ctx, std::string_view name,
                                            std::string_view type, std::string_view b) override {
    return s_.PutArtifact(ctx, name, type, b);
  }
  base::Result<std::string> ReadArtifact(const base::Context& ctx, const sd::ArtifactID& id,
                                         int64_t offset, int64_t limit) override {
    return s_.ReadArtifact(ctx, id.String(), offset, limit);
  }

 private:
  store::session::ArtifactStore s_;
};

TEST(ReadArtifact, RoundTripThroughSessionStore) {
  testkit::TempDir dir;
  auto files =
      std::make_shared<SessionArtifacts>(*store::session::NewArtifactStore(dir.Path().string()));
  ToolContext tctx;
  tctx.artifact_resolver = FixedArtifactResolver(files);
  sd::ToolRequest w;
  w.session_id = sd::SessionID("s");
  w.arguments = base::RawJson::Unchecked(R"({"name":"log","content":"line one\nline two"})");
  base::Context ctx = base::Context::Background();
  auto written = write::New(tctx)->Execute(ctx, w);
  ASSERT_TRUE(written && !written->is_error) << written->content[0].text->text;
  auto again = write::New(tctx)->Execute(ctx, w);
  EXPECT_EQ(again->artifact->id, written->artifact->id);  // same content, same id
  std::string id = written->artifact->id.String();

  sd::ToolRequest r = w;
  r.arguments = base::RawJson::Unchecked(R"({"artifact_id":")" + id + R"(","offset":5})");
  auto read = New(tctx, tctx.artifact_resolver)->Execute(ctx, r);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->content[0].text->text, id + "\noffset: 5\neof: true\none\nline two");
}

}  // namespace
}  // namespace oru::tools::artifact::read
