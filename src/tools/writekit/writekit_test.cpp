#include "tools/writekit/writekit.h"

#include <gtest/gtest.h>

#include "base/ascii.h"

namespace oru::tools::writekit {
namespace {

class Redactor : public ToolSecretRedactor {
 public:
  std::string RedactString(std::string_view text) const override {
    std::string s(text);
    for (size_t at = s.find("hunter2"); at != std::string::npos; at = s.find("hunter2")) {
      s.replace(at, 7, "[REDACTED]");
    }
    return s;
  }
};

TEST(WriteKit, RedactsAndNeverSpills) {
  ToolContext tctx;
  tctx.redactor = std::make_shared<Redactor>();
  tctx.artifact_inline_limit = 4;
  sd::ToolRequest req;
  req.call_id = "c";
  auto start = readkit::Clock::now();
  sd::ArtifactRef ref;
  ref.id = sd::ArtifactID("art_1");
  auto ok = Complete(start, tctx, req, "saved hunter2 and a long confirmation", ref, std::nullopt);
  ASSERT_EQ(ok.content.size(), 1u);
  EXPECT_EQ(ok.content[0].text->text, "saved [REDACTED] and a long confirmation");
  EXPECT_EQ(ok.artifact, ref);
  EXPECT_FALSE(ok.truncated || ok.is_error);
  auto failed = Failure(start, base::Error::New("key hunter2 rejected"), tctx, req);
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.content[0].text->text, "Tool error: key [REDACTED] rejected");
  ToolContext bare;
  EXPECT_EQ(Complete(start, bare, req, "a\xff", std::nullopt, std::nullopt).content[0].text->text,
            "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace oru::tools::writekit
