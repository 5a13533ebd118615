#include "tools/artifact/write/write.h"

#include <gtest/gtest.h>

#include "tools/tooltest/fakes.h"

namespace oru::tools::artifact::write {
namespace {

sd::ToolRequest Call(std::string args, std::string session = "s") {
  sd::ToolRequest r;
  r.name = "WriteArtifact";
  r.session_id = sd::SessionID(session);
  r.arguments = base::RawJson::Unchecked(std::move(args));
  return r;
}

std::string Text(const sd::ToolResult& r) { return r.content.at(0).text->text; }

TEST(WriteArtifact, WritesLabelsEncodingsAndRefusals) {
  auto store = std::make_shared<tooltest_fakes::MemoryArtifacts>();
  ToolContext tctx;
  tctx.artifacts = store;
  auto tool = New(tctx);
  base::Context ctx = base::Context::Background();

  auto ok = tool->Execute(ctx, Call(R"({"name":"/reports/","content":"hello","media_type":"  "})"));
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->is_error) << Text(*ok);
  EXPECT_EQ(Text(*ok),
            "Stored 5 bytes as art-1 (text/plain); read it back with ReadArtifact({artifact_id: "
            "\"art-1\"}).");
  EXPECT_EQ(store->data.at("art-1").second.name, "reports");
  ASSERT_TRUE(ok->artifact);

  auto b64 = tool->Execute(ctx, Call(R"({"name":"b","content":"aGk=","encoding":"BASE64"})"));
  EXPECT_EQ(store->data.at("art-2").first, "hi");
  EXPECT_NE(Text(*b64).find("Stored 2 bytes"), std::string::npos);
  EXPECT_TRUE(
      tool->Execute(ctx, Call(R"({"name":"t","content":"x","encoding":"text"})"))->artifact);

  struct Case {
    const char* args;
    const char* text;
  } cases[] = {
      {R"({"name":" / ","content":"x"})", "Tool error: name is required"},
      {R"({"name":"a","content":"!!","encoding":"base64"})",
       "Tool error: decode artifact base64 content: "},
      {R"({"name":"a","content":"x","encoding":"gzip"})",
       "Tool error: unsupported artifact encoding \"gzip\"; use plain or base64"},
      {R"({"name":"a","content":"x","path":"p"})",
       "Tool error: path is not an argument of this tool"},
      {R"({"name":1})", "Tool error: invalid arguments JSON: "},
  };
  for (const auto& c : cases) {
    auto r = tool->Execute(ctx, Call(c.args));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_error);
    EXPECT_EQ(Text(*r).rfind(c.text, 0), 0u) << Text(*r);
  }
  auto none = New(ToolContext{})->Execute(ctx, Call(R"({"name":"a","content":"x"})", ""));
  EXPECT_EQ(Text(*none), "Tool error: artifact store is not available in current session");
}

TEST(WriteArtifact, Definition) {
  auto d = New({})->Definition();
  EXPECT_TRUE(d.defer);
  EXPECT_EQ(d.concurrency, sd::kConcurrencyResourceLocked);
  EXPECT_EQ(
      d.parameters.Bytes(),
      R"({"properties":{"content":{"description":"Artifact content","type":"string"},)"
      R"j("encoding":{"description":"plain (default) or base64","enum":["plain","base64"],"type":"string"},)j"
      R"j("media_type":{"description":"MIME type (default text/plain)","type":"string"},)j"
      R"("name":{"description":"A descriptive label for the artifact","type":"string"}},)"
      R"("required":["name","content"],"type":"object"})");
  EXPECT_TRUE(sd::ValidateToolDefinition(d));
}

}  // namespace
}  // namespace oru::tools::artifact::write
