#include "model/provider/errors.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "model/provider/transport/transport.h"

namespace oru::model::provider {
namespace {

using namespace std::chrono_literals;
using standard::StructuredError;

TEST(NormalizeHTTPErrorTest, StatusAndBodyPickTheRow) {
  struct Case {
    int status;
    std::string text;
    std::string cls, code, recovery;
  } cases[] = {
      {400, "Too many images: image count exceeds limit; also maximum context length", "permanent",
       "provider.image_limit", "fail"},
      {413, "image is too large; prompt is too long", "permanent", "provider.image_limit", "fail"},
      {400, "reasoning_content is missing in assistant message", "permanent",
       "provider.reasoning_incompatible", "switch_model"},
      {400, "The model `x` does not exist", "permanent", "provider.model_not_found",
       "switch_model"},
      {400, "This model's maximum context length is 8192 tokens", "permanent", "context.overflow",
       "return_to_model"},
      {400, R"({"error": {"type": "server_error"}})", "transient", "provider.unavailable", "retry"},
      {400, "The response was filtered due to the prompt triggering the content management policy",
       "permanent", "provider.content_filter", "fail"},
      {400, "temperature out of range", "permanent", "provider.bad_request", "fail"},
      {401, "model not found", "permanent", "provider.model_not_found", "switch_model"},
      {403, "invalid api key", "permanent", "provider.unauthorized", "pause_user"},
      {404, "whatever", "permanent", "provider.model_not_found", "switch_model"},
      {408, "", "transient", "provider.timeout", "retry"},
      {504, "", "transient", "provider.timeout", "retry"},
      {413, "Request too large for model", "permanent", "context.overflow", "return_to_model"},
      {413, "payload too big", "permanent", "provider.bad_request", "fail"},
      {429, "slow down", "transient", "provider.rate_limited", "retry"},
      {503, "", "transient", "provider.unavailable", "retry"},
      {507, "", "transient", "provider.unavailable", "retry"},
      {418, "teapot", "unknown", "provider.http_error", "fail"},
      {402, "Insufficient credits", "permanent", "provider.quota_exceeded", "pause_user"},
  };
  for (const auto& c : cases) {
    StructuredError e = NormalizeHTTPError(c.status, c.text, std::nullopt);
    EXPECT_EQ(e.error_class.String(), c.cls) << c.status << " " << c.text;
    EXPECT_EQ(e.code, c.code) << c.status << " " << c.text;
    EXPECT_EQ(e.recovery.String(), c.recovery) << c.status << " " << c.text;
    EXPECT_EQ(e.message, c.text);
    EXPECT_EQ(e.retry_after_ms, 0);
  }
}

// The vendor's type or code decides before any text: a schema complaint about "content" is no
// refusal, an unsupported parameter is no reason to switch models, and an empty account does
// not retry like a rate limit.
TEST(NormalizeHTTPErrorTest, VendorTypeAndCodeComeBeforeTheText) {
  struct Case {
    int status;
    std::string body;
    std::string code, cls, recovery;
  } cases[] = {
      // OpenAI
      {400,
       R"({"error":{"message":"Invalid type for 'messages[0].content': expected a string.",)"
       R"("type":"invalid_request_error","param":"messages[0].content","code":"invalid_type"}})",
       "provider.bad_request", "permanent", "fail"},
      {400,
       R"({"error":{"message":"Unsupported parameter: 'max_tokens' is not supported with this )"
       R"(model. Use 'max_completion_tokens' instead.","type":"invalid_request_error",)"
       R"("param":"max_tokens","code":"unsupported_parameter"}})",
       "provider.bad_request", "permanent", "fail"},
      {400, R"({"error":{"message":"'max_tokens' is not supported with this model."}})",
       "provider.bad_request", "permanent", "fail"},
      {400,
       R"({"error":{"message":"The response was filtered","type":null,"param":"prompt",)"
       R"("code":"content_filter"}})",
       "provider.content_filter", "permanent", "fail"},
      {400,
       R"({"error":{"message":"This model's maximum context length is 128000 tokens.",)"
       R"("type":"invalid_request_error","code":"context_length_exceeded"}})",
       "context.overflow", "permanent", "return_to_model"},
      {404,
       R"({"error":{"message":"The model `gpt-9` does not exist or you do not have access to it.",)"
       R"("type":"invalid_request_error","code":"model_not_found"}})",
       "provider.model_not_found", "permanent", "switch_model"},
      {429,
       R"({"error":{"message":"You exceeded your current quota, please check your plan and )"
       R"(billing details.","type":"insufficient_quota","code":"insufficient_quota"}})",
       "provider.quota_exceeded", "permanent", "pause_user"},
      {429,
       R"({"error":{"message":"Rate limit reached for gpt-4o","type":"tokens",)"
       R"("code":"rate_limit_exceeded"}})",
       "provider.rate_limited", "transient", "retry"},
      // Anthropic
      {529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       "provider.unavailable", "transient", "retry"},
      {400,
       R"({"type":"error","error":{"type":"invalid_request_error","message":"Your credit )"
       R"(balance is too low to access the Anthropic API."}})",
       "provider.quota_exceeded", "permanent", "pause_user"},
      {429,
       R"({"type":"error","error":{"type":"rate_limit_error","message":"limit reached",)"
       R"("details":{"error_code":"enforced_spend_limit_reached"}}})",
       "provider.quota_exceeded", "permanent", "pause_user"},
      {400,
       R"({"type":"error","error":{"type":"invalid_request_error","message":"messages.1.)"
       R"(content.0.type: Field required"}})",
       "provider.bad_request", "permanent", "fail"},
      // Google, also as the list a streaming call answers with
      {429,
       R"([{"error":{"code":429,"message":"You exceeded your current quota, please check your )"
       R"(plan and billing details.","status":"RESOURCE_EXHAUSTED"}}])",
       "provider.rate_limited", "transient", "retry"},
      {400,
       R"({"error":{"code":400,"message":"User location is not supported for the API use.",)"
       R"("status":"FAILED_PRECONDITION"}})",
       "provider.bad_request", "permanent", "fail"},
      {404,
       R"({"error":{"code":404,"message":"models/gemini-9 is not found","status":"NOT_FOUND"}})",
       "provider.model_not_found", "permanent", "switch_model"},
      {503, R"({"error":{"code":503,"message":"overloaded","status":"UNAVAILABLE"}})",
       "provider.unavailable", "transient", "retry"},
  };
  for (const auto& c : cases) {
    std::string text = "POST \"http://[::1]:8080/v1\": " + std::to_string(c.status) + " " + c.body;
    StructuredError e = NormalizeHTTPError(c.status, text, std::nullopt);
    EXPECT_EQ(e.code, c.code) << c.body;
    EXPECT_EQ(e.error_class.String(), c.cls) << c.body;
    EXPECT_EQ(e.recovery.String(), c.recovery) << c.body;
    EXPECT_EQ(e.message, text);
  }
}

// Failures inside a 200 stream have no status: the type or code names them, a gateway's
// numeric code stands for the status, and what nothing names is a transient server error.
TEST(ClassifyFailureTest, InBandFailures) {
  struct Case {
    std::string error;
    std::string code, cls;
  } cases[] = {
      {R"({"code":"rate_limit_exceeded","message":"slow down"})", "provider.rate_limited",
       "transient"},
      {R"({"code":"server_error","message":"oops"})", "provider.unavailable", "transient"},
      {R"({"code":"invalid_prompt","message":"Invalid prompt"})", "provider.bad_request",
       "permanent"},
      {R"({"code":"context_length_exceeded","message":"too long"})", "context.overflow",
       "permanent"},
      {R"({"code":"insufficient_quota","message":"pay"})", "provider.quota_exceeded", "permanent"},
      {R"({"type":"overloaded_error","message":"Overloaded"})", "provider.unavailable",
       "transient"},
      {R"({"code":502,"message":"Provider returned error"})", "provider.unavailable", "transient"},
      {R"({"code":429,"message":"Rate limited"})", "provider.rate_limited", "transient"},
      {R"({"message":"something broke"})", "provider.unavailable", "transient"},
      {R"({"type":"invalid_request_error","message":"bad field"})", "provider.bad_request",
       "permanent"},
      {R"({"message":"This model's maximum context length is 8192 tokens"})", "context.overflow",
       "permanent"},
  };
  for (const auto& c : cases) {
    Failure f;
    f.message = c.error;
    ReadErrorObject(nlohmann::json::parse(c.error), &f);
    StructuredError e = ClassifyFailure(f);
    EXPECT_EQ(e.code, c.code) << c.error;
    EXPECT_EQ(e.error_class.String(), c.cls) << c.error;
    EXPECT_EQ(e.message, c.error);
  }
}

TEST(NormalizeHTTPErrorTest, RetryAfterFromTheFirstHeaderSetThatHasIt) {
  base::HttpHeaders none;
  base::HttpHeaders seven{{"retry-after", "7"}};
  base::HttpHeaders thirty{{"Retry-After", "30"}};
  EXPECT_EQ(
      NormalizeHTTPError(429, "x", std::nullopt, {nullptr, &none, &seven, &thirty}).retry_after_ms,
      7000);
  // Permanent rows keep the hint too.
  StructuredError bad = NormalizeHTTPError(400, "x", std::nullopt, {&thirty});
  EXPECT_EQ(bad.code, "provider.bad_request");
  EXPECT_EQ(bad.retry_after_ms, 30000);
  base::HttpHeaders junk{{"Retry-After", "soon"}};
  EXPECT_EQ(NormalizeHTTPError(429, "x", std::nullopt, {&junk, &seven}).retry_after_ms, 0)
      << "the search stops at the first non-empty value";
  auto cause = base::Error::New("boom");
  EXPECT_EQ(NormalizeHTTPError(500, "x", cause).cause, cause);
}

TEST(ParseRetryAfterTest, SecondsAndDates) {
  const base::TimePoint now = *base::ParseRFC3339("2015-10-21T07:28:00Z");
  struct Case {
    std::string value;
    int64_t want;
  } cases[] = {
      {"7", 7000},
      {"  12 ", 12000},
      {"0", 0},
      {"-3", 0},
      {"", 0},
      {"soon", 0},
      {"Wed, 21 Oct 2015 07:28:30 GMT", 30000},
      {"Wednesday, 21-Oct-15 07:29:00 GMT", 60000},
      {"Wed Oct 21 07:28:01 2015", 1000},
      {"Sat Oct  1 07:28:01 2016", 29894401000},
      {"Wed, 21 Oct 2015 07:27:00 GMT", 0},  // past
      {"Wed, 21 Oct 2015 07:28:00 GMT", 0},  // now
      {"Wed, 21 Oct 2015 07:28:30 UTC", 0},  // not one of the three forms
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseRetryAfterAt(c.value, now), c.want) << c.value;
  }
}

TEST(NormalizeGenericErrorTest, TextDecidesUnlessStructured) {
  EXPECT_FALSE(NormalizeGenericError(std::nullopt).has_value());
  struct Case {
    std::string text;
    std::string code, cls;
  } cases[] = {
      {"context deadline exceeded", "provider.timeout", "transient"},
      {"dial: i/o Timeout", "provider.timeout", "transient"},
      {"unexpected EOF", "provider.network_error", "transient"},
      {"write: Broken pipe", "provider.network_error", "transient"},
      {"context canceled", "provider.cancelled", "cancelled"},
      {"something odd", "provider.unknown_error", "unknown"},
  };
  for (const auto& c : cases) {
    auto e = NormalizeGenericError(base::Error::New(c.text));
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->code, c.code) << c.text;
    EXPECT_EQ(e->error_class.String(), c.cls) << c.text;
    EXPECT_EQ(e->message, c.text);
  }
  StructuredError inner = NormalizeHTTPError(429, "rate", std::nullopt);
  auto wrapped = inner.ToError().Wrap("stream");
  auto got = NormalizeGenericError(wrapped);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, inner);
}

TEST(StreamErrorsTest, OnlyNetworkTimeoutsAreStalls) {
  auto idle = transport::IdleTimeoutError{2min}.ToError().Wrap("read");
  auto stalled = StreamStalledError(idle);
  ASSERT_TRUE(stalled.has_value());
  EXPECT_EQ(stalled->code, "provider.stream_closed");
  EXPECT_EQ(stalled->error_class.String(), "transient");
  EXPECT_EQ(stalled->recovery.String(), "retry");
  EXPECT_EQ(stalled->message,
            "provider stream did not finish: the idle window elapsed or the total budget was "
            "exceeded");
  EXPECT_TRUE(StreamStalledError(transport::StreamTotalTimeoutError{900s}.ToError()).has_value());
  EXPECT_FALSE(StreamStalledError(base::Error::New("timeout in text only")).has_value());
  EXPECT_FALSE(StreamStalledError(
                   base::Error::New("reset").WithPayload(transport::NetworkError{false, true}))
                   .has_value());
  EXPECT_FALSE(StreamStalledError(std::nullopt).has_value());

  StructuredError closed = StreamClosedError(std::nullopt);
  EXPECT_EQ(closed.code, "provider.stream_closed");
  EXPECT_TRUE(closed.IsRetryable());
}

TEST(DecodeExternalJSONTest, StrictThenLenient) {
  base::Json v;
  EXPECT_TRUE(DecodeExternalJSON(R"({"a":1,"a":2})", &v).has_value());
  EXPECT_EQ(v["a"], 2);
  auto truncated = DecodeExternalJSON(R"({"a":)", &v);
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error().Message(), base::ParseJsonStrict(R"({"a":)").error().Message());
  EXPECT_TRUE(DecodeExternalJSON("\"\xff\"", &v).has_value()) << "invalid UTF-8 is tolerated";

  // The lenient pass matches names ignoring case; the strict one does not.
  auto read_a = [](int* out) {
    return [out](const base::Json& j, bool fold) -> base::Result<void> {
      const base::Json* a = FindMember(j, "a", fold);
      if (a == nullptr) return base::Error::New("missing a");
      if (!a->is_number_integer()) return base::Error::New("a is not a number");
      *out = a->get<int>();
      return base::Ok();
    };
  };
  int got = 0;
  EXPECT_TRUE(DecodeExternalJSON(R"({"A":1,"A":3})", read_a(&got)).has_value());
  EXPECT_EQ(got, 3);
  auto mismatch = DecodeExternalJSON(R"({"a":"x"})", read_a(&got));
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().Message(), "a is not a number") << "returned unchanged";
  EXPECT_FALSE(DecodeExternalJSON(R"({"A":1})", read_a(&got)).has_value());
}

TEST(StatusTextTest, ReasonPhrases) {
  EXPECT_EQ(StatusText(503), "Service Unavailable");
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(299), "");
}

}  // namespace
}  // namespace oru::model::provider
