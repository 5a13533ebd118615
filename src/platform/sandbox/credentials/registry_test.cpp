#include "platform/sandbox/credentials/registry.h"

#include <gtest/gtest.h>

#include "base/crypto.h"

namespace oru::platform::sandbox::credentials {
namespace {

TEST(Registry, MasksDeniesAndKeepsSentinelsStable) {
  Registry r;
  Sources s{{{"TOKEN", "mask"}, {"GONE", "deny"}, {"ODD", "Mask"}}, {}};
  auto out = r.MaskEnvironment({{"TOKEN", "t0ps3cret"}, {"GONE", "x"}, {"ODD", "y"}, {"P", "1"}}, s,
                               {"API.Example.com "});
  EXPECT_EQ(out.count("GONE"), 0u);
  EXPECT_EQ(out["ODD"], "y");
  EXPECT_EQ(out["P"], "1");
  ASSERT_TRUE(out["TOKEN"].starts_with("orusentinel-"));
  EXPECT_EQ(out["TOKEN"].size(), 44u);
  EXPECT_TRUE(r.Masked(out["TOKEN"]));
  EXPECT_FALSE(r.Masked("orusentinel-0000"));
  EXPECT_FALSE(r.Masked(""));
  auto again = r.MaskEnvironment({{"TOKEN", "t0ps3cret"}}, s, {"api.example.com"});
  EXPECT_EQ(again["TOKEN"], out["TOKEN"]);
  auto changed = r.MaskEnvironment({{"TOKEN", "t0ps3cret"}}, s, {"other.example.com"});
  EXPECT_NE(changed["TOKEN"], out["TOKEN"]);
  // The old sentinel still restores for the hosts it was issued with.
  auto h = r.RestoreInHeaders("api.example.com", Channel::kInterceptedTLS,
                              {"Authorization: Bearer " + out["TOKEN"]});
  EXPECT_EQ(h[0], "Authorization: Bearer t0ps3cret");
}

TEST(Registry, RestoresOnlyInsideInterceptedTLSToInjectHosts) {
  Registry r;
  Sources s{{{"TOKEN", "mask"}}, {}};
  std::string sentinel =
      r.MaskEnvironment({{"TOKEN", "realvalue"}}, s, {"api.example.com"})["TOKEN"];
  std::string line = "X-Key: " + sentinel;
  EXPECT_EQ(r.RestoreInHeaders("api.example.com", Channel::kPlainHTTP, {line})[0], line);
  EXPECT_EQ(r.RestoreInBody("api.example.com", Channel::kPlainHTTP, sentinel), sentinel);
  EXPECT_EQ(r.RestoreInHeaders("example.com", Channel::kInterceptedTLS, {line})[0], line);
  EXPECT_EQ(r.RestoreInHeaders("api.example.com.", Channel::kInterceptedTLS, {line})[0], line);
  EXPECT_EQ(r.RestoreInBody("API.example.com", Channel::kInterceptedTLS, "k=" + sentinel),
            "k=realvalue");
  // Responses: headers and bodies, also when the value is split across pieces.
  EXPECT_EQ(r.MaskInHeaders("api.example.com", {"Set-Cookie: s=realvalue"})[0],
            "Set-Cookie: s=" + sentinel);
  EXPECT_EQ(r.MaskInBody("api.example.com", "echo realvalue"), "echo " + sentinel);
  auto m = r.MaskerFor("api.example.com");
  std::string streamed;
  for (const char* piece : {"abc real", "va", "lue and more realvalue"}) streamed += m.Feed(piece);
  streamed += m.Finish();
  EXPECT_EQ(streamed, "abc " + sentinel + " and more " + sentinel);
  auto none = r.MaskerFor("other.example");
  std::string passed = none.Feed("realvalue");
  passed += none.Finish();
  EXPECT_EQ(passed, "realvalue");
}

TEST(Registry, ExtractAndJwt) {
  Registry r;
  Sources s{{{"URL", "mask"}, {"JWT", "mask"}}, {"key-[0-9]+"}};
  auto out = r.MaskEnvironment(
      {{"URL", "https://x/?a=key-111&b=key-222"}, {"JWT", "eyJhbGciOi.eyJzdWIiOiJ1In0.c2ln"}}, s,
      {"x"});
  EXPECT_TRUE(out["URL"].starts_with("https://x/?a=orusentinel-"));
  EXPECT_EQ(out["URL"].find("key-"), std::string::npos);
  const std::string& jwt = out["JWT"];
  ASSERT_TRUE(jwt.starts_with("eyJhbGciOi."));
  ASSERT_TRUE(jwt.ends_with(".masked-sig"));
  std::string payload = jwt.substr(11, jwt.size() - 11 - 11);
  auto decoded = base::Base64UrlDecode(payload);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->starts_with("{\"sub\":\"orusentinel-"));
  std::string sentinel = decoded->substr(8, 44);
  EXPECT_EQ(r.RestoreInBody("x", Channel::kInterceptedTLS, jwt), "eyJhbGciOi.eyJzdWIiOiJ1In0.c2ln");
  EXPECT_EQ(r.RestoreInBody("x", Channel::kInterceptedTLS, sentinel),
            "eyJhbGciOi.eyJzdWIiOiJ1In0.c2ln");
}

}  // namespace
}  // namespace oru::platform::sandbox::credentials

#include "base/sigv4.h"

namespace oru::platform::sandbox::credentials {
namespace {

class SigV4Test : public ::testing::Test {
 protected:
  void SetUp() override {
    Sources s{{{"AWS_ACCESS_KEY_ID", "mask"}, {"AWS_SECRET_ACCESS_KEY", "mask"}}, {}};
    masked_ = r_.MaskEnvironment(
        {{"AWS_ACCESS_KEY_ID", "AKIDREAL"}, {"AWS_SECRET_ACCESS_KEY", "realsecret"}}, s,
        {"bedrock.us-east-1.amazonaws.com"});
  }
  std::vector<std::string> Request(const std::string& key_id, const std::string& signed_headers) {
    return {"Host: bedrock.us-east-1.amazonaws.com", "X-Amz-Date: 20260101T000000Z",
            "Authorization: AWS4-HMAC-SHA256 Credential=" + key_id +
                "/20260101/us-east-1/bedrock/aws4_request, SignedHeaders=" + signed_headers +
                ", Signature=deadbeef"};
  }
  Registry r_;
  std::map<std::string, std::string> masked_;
};

// The oracle is the program's own signer, the one that talks to the real service.
TEST_F(SigV4Test, ResignedLikeTheRealSigner) {
  std::string key = masked_["AWS_ACCESS_KEY_ID"];
  auto out = r_.ResignSigV4("bedrock.us-east-1.amazonaws.com", "POST", "/model/x/invoke",
                            Request(key, "host;x-amz-date"), "{}");
  ASSERT_TRUE(out.back().starts_with("Authorization: "));
  base::HttpRequest req;
  req.method = "POST";
  req.url = "https://bedrock.us-east-1.amazonaws.com/model/x/invoke";
  req.body = "{}";
  auto when = std::chrono::sys_days(std::chrono::year(2026) / 1 / 1);
  ASSERT_TRUE(base::SignV4(&req, {"AKIDREAL", "realsecret", ""}, "us-east-1", "bedrock",
                           base::TimePoint(when.time_since_epoch())));
  EXPECT_EQ(out.back(), "Authorization: " + req.headers.Get("Authorization"));
  EXPECT_EQ(std::count_if(out.begin(), out.end(),
                          [](const std::string& l) { return l.starts_with("Authorization"); }),
            1);
}

TEST_F(SigV4Test, LeftAloneOrStripped) {
  std::string key = masked_["AWS_ACCESS_KEY_ID"];
  auto other_host = Request(key, "host;x-amz-date");
  EXPECT_EQ(r_.ResignSigV4("evil.example", "GET", "/", other_host, ""), other_host);
  auto foreign = Request("AKIDOTHER", "host;x-amz-date");
  EXPECT_EQ(r_.ResignSigV4("bedrock.us-east-1.amazonaws.com", "GET", "/", foreign, ""), foreign);
  std::vector<std::string> bearer = {"Authorization: Bearer x"};
  EXPECT_EQ(r_.ResignSigV4("bedrock.us-east-1.amazonaws.com", "GET", "/", bearer, ""), bearer);
  auto no_date = Request(key, "host");
  no_date.erase(no_date.begin() + 1);
  auto stripped =
      r_.ResignSigV4("bedrock.us-east-1.amazonaws.com", "GET", "/?b=2&a=1", no_date, "");
  EXPECT_TRUE(std::none_of(stripped.begin(), stripped.end(),
                           [](const std::string& l) { return l.starts_with("Authorization"); }));
}

}  // namespace
}  // namespace oru::platform::sandbox::credentials
