#include "tools/artifact/artifact.h"

#include <gtest/gtest.h>

#include "tools/tooltest/fakes.h"

namespace oru::tools::artifact {
namespace {

sd::Content Img(std::string data, std::string url = "") {
  sd::Content c;
  c.type = sd::kContentImage;
  c.image =
      sd::ImageContent{.media_type = "image/png", .url = std::move(url), .data = std::move(data)};
  return c;
}

sd::Content Audio() {
  sd::Content c;
  c.type = sd::kContentAudio;
  c.audio = sd::AudioContent{.media_type = "audio/mpeg"};
  return c;
}

sd::Content Nested(std::vector<sd::Content> parts) {
  sd::Content c;
  c.type = sd::kContentToolResult;
  c.tool_result = sd::ToolResultContent{.name = "inner", .content = std::move(parts)};
  return c;
}

sd::Message Msg(const char* role, std::vector<sd::Content> parts, bool transient = false) {
  sd::Message m;
  m.id = sd::MessageID(std::string("m-") + role);
  m.role = sd::Role(role);
  m.content = std::move(parts);
  m.transient = transient;
  return m;
}

TEST(Externalize, StoresMediaAndKeepsReferences) {
  tooltest_fakes::MemoryArtifacts store;
  auto ctx = base::Context::Background();
  sd::ToolResult r;
  r.name = "Read";
  r.content = {sd::NewTextContent("caption"), Img("PNGDATA", "data:image/png;base64,xx"),
               Nested({Nested({Img("DEEP", "https://x/y.png")})})};
  auto out = ExternalizeToolResult(ctx, &store, r);
  ASSERT_TRUE(out) << out.error().Message();
  const auto& img = *out->content[1].image;
  EXPECT_EQ(img.artifact->name, "Read-2-image");
  EXPECT_TRUE(img.data.empty());
  EXPECT_TRUE(img.url.empty());
  const auto& deep = *out->content[2].tool_result->content[0].tool_result->content[0].image;
  EXPECT_EQ(deep.artifact->name, "Read-1-image");
  EXPECT_EQ(deep.url, "https://x/y.png");
  EXPECT_EQ(r.content[1].image->data, "PNGDATA");  // the caller's parts are untouched

  // Already a reference: untouched.
  auto again = ExternalizeToolResult(ctx, &store, *out);
  EXPECT_EQ(*again, *out);
  EXPECT_EQ(ExternalizeToolResult(ctx, nullptr, r).error().Message(),
            "artifact store is not available for Read-2-image");
  store.fail = true;
  EXPECT_EQ(ExternalizeMessage(ctx, &store, Msg("user", {Img("x")})).error().Message(),
            "store m-user-1-image as artifact: disk full");
}

TEST(Hydration, TargetsAndPreparation) {
  EXPECT_EQ(HydrationTargetIndex({Msg("assistant", {Img("a")}), Msg("user", {})}), -1);
  EXPECT_EQ(HydrationTargetIndex({Msg("assistant", {Img("a")}), Msg("tool", {})}), 0);
  EXPECT_EQ(HydrationTargetIndex(
                {Msg("user", {}), Msg("tool", {Img("a")}), Msg("tool", {Img("b")}, true)}),
            1);
  EXPECT_EQ(HydrationTargetIndex({Msg("user", {}), Msg("tool", {Nested({Img("a")})})}), 1);

  tooltest_fakes::MemoryArtifacts store;
  auto ctx = base::Context::Background();
  auto kept = *ExternalizeMessage(ctx, &store, Msg("tool", {Img("BYTES")}));
  sd::Message missing = kept;
  missing.content[0].image->artifact->id = sd::ArtifactID("gone");
  auto old_inline = Msg("assistant", {Img("OLD")});
  auto prepared = PrepareMessages(ctx, &store, {old_inline, Msg("user", {}), missing, kept});
  EXPECT_EQ(prepared[0].content[0].text->text.rfind("[image stored as artifact_id \"art-2\"", 0),
            0u)
      << prepared[0].content[0].text->text;
  EXPECT_EQ(store.data.at("art-2").second.name, "historical-media-1-image");
  EXPECT_EQ(prepared[2].content[0].text->text,
            "[image stored as artifact_id \"gone\"; media_type=image/png; size=5 bytes. Read it "
            "with ReadArtifact({artifact_id: \"gone\"}).]");
  EXPECT_EQ(prepared[3].content[0].image->data, "BYTES");

  auto hydrated_missing = PrepareMessages(ctx, &store, {Msg("user", {}), missing});
  EXPECT_TRUE(hydrated_missing[1].content[0].text);
  auto no_store = PrepareMessages(ctx, nullptr, {old_inline, Msg("user", {})});
  EXPECT_EQ(no_store[0].content[0].text->text, "[Historical inline media omitted from context]");
}

TEST(Suppress, Notes) {
  sd::Content stored = Img("");
  sd::ArtifactRef ref;
  ref.id = sd::ArtifactID("art_1");
  ref.path = "/data/a.png";
  stored.image->artifact = ref;
  auto out = SuppressMedia({Msg("tool", {stored, Nested({Audio()}), sd::NewTextContent("t")})});
  EXPECT_EQ(out[0].content[0].text->text,
            "[image omitted to fit the provider's image limit; stored as /data/a.png "
            "(artifact_id \"art_1\") — ReadArtifact({artifact_id: \"art_1\"}) to view it again.]");
  EXPECT_EQ(out[0].content[1].tool_result->content[0].text->text,
            "[audio omitted to fit the provider's image limit and not stored; ask for it again "
            "if you need it.]");
  EXPECT_EQ(out[0].content[2].text->text, "t");
}

}  // namespace
}  // namespace oru::tools::artifact
