#include "model/provider/bedrock/sigv4.h"

#include <gtest/gtest.h>

namespace oru::model::provider::bedrock {
namespace {

// 2015-08-30T12:36:00Z, the instant of AWS's published signing examples.
base::TimePoint ExampleTime() { return base::TimePoint(std::chrono::seconds(1440938160)); }

const AWSCredentials kExample{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};

TEST(SignV4Test, PublishedExamples) {
  struct Case {
    const char* name;
    std::string method;
    std::string content_type;
    std::string body;
    std::string want;
  } cases[] = {
      {"get-vanilla", "GET", "", "",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
       "SignedHeaders=host;x-amz-date, "
       "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"post-x-www-form-urlencoded", "POST", "application/x-www-form-urlencoded", "Param1=value1",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
       "SignedHeaders=content-type;host;x-amz-date, "
       "Signature=ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
  };
  for (const auto& c : cases) {
    base::HttpRequest req;
    req.method = c.method;
    req.url = "https://example.amazonaws.com/";
    req.body = c.body;
    if (!c.content_type.empty()) req.headers.Set("Content-Type", c.content_type);
    ASSERT_TRUE(SignV4(&req, kExample, "us-east-1", "service", ExampleTime()).has_value());
    EXPECT_EQ(req.headers.Get("Authorization"), c.want) << c.name;
    EXPECT_EQ(req.headers.Get("X-Amz-Date"), "20150830T123600Z") << c.name;
    EXPECT_EQ(req.headers.Get("Host"), "example.amazonaws.com") << c.name;
  }
}

TEST(SignV4Test, HostPathAndSessionToken) {
  AWSCredentials creds = kExample;
  creds.session_token = "session-token";
  base::HttpRequest a;
  a.method = "POST";
  a.url = "http://127.0.0.1:8123/model/anthropic.claude%3A0/converse-stream";
  ASSERT_TRUE(SignV4(&a, creds, "us-west-2", "bedrock", ExampleTime()).has_value());
  EXPECT_EQ(a.headers.Get("Host"), "127.0.0.1:8123");
  EXPECT_EQ(a.headers.Get("X-Amz-Security-Token"), "session-token");
  EXPECT_NE(a.headers.Get("Authorization")
                .find("/20150830/us-west-2/bedrock/aws4_request, "
                      "SignedHeaders=host;x-amz-date;x-amz-security-token, Signature="),
            std::string::npos)
      << a.headers.Get("Authorization");

  // The signature covers the path and the body.
  auto signature = [&](std::string url, std::string body) {
    base::HttpRequest r;
    r.method = "POST";
    r.url = std::move(url);
    r.body = std::move(body);
    EXPECT_TRUE(SignV4(&r, creds, "us-west-2", "bedrock", ExampleTime()).has_value());
    return r.headers.Get("Authorization");
  };
  const std::string base = signature("https://h.example.com/model/a/converse-stream", "{}");
  EXPECT_NE(base, signature("https://h.example.com/model/b/converse-stream", "{}"));
  EXPECT_NE(base, signature("https://h.example.com/model/a/converse-stream", "{ }"));
  EXPECT_EQ(base, signature("https://h.example.com:443/model/a/converse-stream", "{}"))
      << "the default port is not part of the host";
}

}  // namespace
}  // namespace oru::model::provider::bedrock
