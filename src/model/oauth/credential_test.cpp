#include "model/oauth/credential.h"

#include <gtest/gtest.h>

namespace oru::model::oauth {
namespace {

TEST(CredentialTest, EncodeWritesMembersInOrderAndLeavesOutEmptyOnes) {
  Credential c{.type = "oauth", .provider_id = standard::ProviderID("xai"), .access = "tok"};
  EXPECT_EQ(*Encode(c), R"({"type":"oauth","provider_id":"xai","access":"tok","expires":0})");
  c.refresh = "r";
  c.expires = 17;
  c.account_id = "acc";
  c.base_url = "https://x.test";
  auto text = Encode(c);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"type":"oauth","provider_id":"xai","access":"tok","refresh":"r","expires":17,)"
            R"("account_id":"acc","base_url":"https://x.test"})");
  EXPECT_EQ(Decode(*text), c);
}

TEST(CredentialTest, DecodeRefusesWhatIsNotAnAccount) {
  for (const char* text : {
           "sk-plain-key",
           R"({"type":"OAuth","access":"a"})",
           R"({"type":"api_key","access":"a"})",
           R"({"type":"oauth","access":""})",
           R"(["oauth"])",
       }) {
    EXPECT_FALSE(Decode(text)) << text;
  }
}

TEST(CredentialTest, DueAtTheEdgeOfTheWindow) {
  const base::TimePoint now{std::chrono::milliseconds(1'000'000)};
  Credential c{.type = "oauth", .access = "a"};
  c.expires = UnixMillis(now) + 5 * 60 * 1000;
  EXPECT_TRUE(IsDue(c, now));
  c.expires += 1;
  EXPECT_FALSE(IsDue(c, now));
}

}  // namespace
}  // namespace oru::model::oauth
