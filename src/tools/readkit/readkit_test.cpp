#include "tools/readkit/readkit.h"

#include <gtest/gtest.h>

#include "foundation/standard/cycle_snapshot.h"
#include "tools/tooltest/fakes.h"

namespace oru::tools::readkit {
namespace {

sd::ToolRequest Req() {
  sd::ToolRequest r;
  r.call_id = "c";
  r.call_index = 1;
  r.name = "Read";
  r.session_id = sd::SessionID("s");
  return r;
}

sd::Content Image() {
  sd::Content c;
  c.type = sd::kContentImage;
  c.image = sd::ImageContent{.media_type = "image/png", .data = "png"};
  return c;
}

TEST(ReadKit, CallForWithAndWithoutSnapshot) {
  ToolContext tctx;
  tctx.work_dir = "/ws";
  auto plain = CallFor(base::Context::Background(), tctx, Req());
  EXPECT_FALSE(plain.capabilities.Supports("image"));
  EXPECT_EQ(plain.policy, tctx.Policy(base::Context::Background()));
  EXPECT_EQ(plain.skill_revision, 0u);
  EXPECT_EQ(plain.workspace, "/ws");

  sd::CycleSnapshot snap;
  snap.model.capabilities.image_input = true;
  snap.skill_revision = 7;
  snap.execution_policy.approval_policy = sd::kApprovalPolicyOnRequest;
  auto ctx = sd::WithCycleSnapshot(base::Context::Background(), snap);
  auto with = CallFor(ctx, tctx, Req());
  EXPECT_TRUE(with.capabilities.Supports("image"));
  EXPECT_EQ(with.skill_revision, 7u);
  EXPECT_EQ(with.policy.approval_policy, sd::kApprovalPolicyOnRequest);
}

TEST(ReadKit, CompleteSpillsOnlyWhenStored) {
  auto store = std::make_shared<tooltest_fakes::MemoryArtifacts>();
  ToolContext tctx;
  tctx.artifacts = store;
  tctx.artifact_inline_limit = 10;
  base::Context ctx = base::Context::Background();
  auto start = Clock::now();
  Result small{.source = " /src/a.txt ",
               .content = {sd::NewTextContent("ab"), sd::NewTextContent("cd")},
               .metadata = {.attributes = {{"k", "v"}}}};
  auto kept = Complete(ctx, tctx, Req(), start, small, false, "Read({file_path: \"a\"})");
  EXPECT_EQ(kept.content.size(), 2u);
  EXPECT_EQ(kept.metadata,
            (std::map<std::string, std::string>{{"k", "v"}, {"source", "/src/a.txt"}}));

  Result big{.source = "C:\\src\\notes.txt",
             .content = {sd::NewTextContent(std::string(8, 'a')), Image(),
                         sd::NewTextContent(std::string(8, 'b'))}};
  auto spilled = Complete(ctx, tctx, Req(), start, big, false, " Read ({offset: <n>})");
  ASSERT_TRUE(spilled.truncated);
  ASSERT_EQ(spilled.content.size(), 2u);
  EXPECT_EQ(spilled.content[1], Image());
  EXPECT_EQ(spilled.artifact->name, "notes.txt-read");
  EXPECT_EQ(store->data.at(spilled.artifact->id.String()).first, "aaaaaaaa\nbbbbbbbb");
  EXPECT_EQ(spilled.metadata.at("next_tool"), "Read");
  EXPECT_EQ(spilled.metadata.at("hint"), "continue with Read");
  EXPECT_EQ(spilled.metadata.at("next_reason"), "the full result is paged with the same tool");

  auto no_pager = Complete(ctx, tctx, Req(), start, big, false, "Read");
  EXPECT_TRUE(no_pager.truncated);
  EXPECT_FALSE(no_pager.metadata.contains("next_tool"));

  EXPECT_FALSE(Complete(ctx, tctx, Req(), start, big, true, "").truncated);
  store->fail = true;
  auto whole = Complete(ctx, tctx, Req(), start, big, false, "");
  EXPECT_FALSE(whole.truncated);
  EXPECT_EQ(whole.content.size(), 3u);
  EXPECT_TRUE(
      Complete(ctx, tctx, Req(), start, Result{.source = "  "}, false, "").metadata.empty());
}

TEST(ReadKit, Failures) {
  auto f = Failure(Clock::now(), base::Error::New("bad \xff"), Req());
  EXPECT_TRUE(f.is_error);
  EXPECT_EQ(f.content.at(0).text->text, "Tool error: bad \xEF\xBF\xBD");
  EXPECT_TRUE(f.metadata.empty());
  auto a = FailureWithAttributes(Clock::now(), base::Error::New("x"), Req(), {{"path", "p"}});
  EXPECT_EQ(a.metadata.at("path"), "p");
  EXPECT_EQ(a.call_index, 1);
}

}  // namespace
}  // namespace oru::tools::readkit
