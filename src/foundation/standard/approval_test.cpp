/*
 * Pins down the argument hash, the JSON forms of the approval records and the context mark for
 * approved calls. The hash tests never see the canonical text itself: they compare
 * CanonicalArgumentsHash with the SHA-256 of a text written out by hand, or compare two hashes
 * with each other. The JSON tests go from record to JSON and back, or from hand-written JSON to a
 * record, and check which keys are left out. The tests share no state and can run in any order.
 */
#include "foundation/standard/approval.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/crypto.h"

namespace oru::foundation::standard {
namespace {

// Only digests are compared, so one wrong byte in an expected text fails its case without showing
// where the texts differ.
TEST(CanonicalArgumentsHashTest, HashesTheCanonicalForm) {
  struct Case {
    const char* name;
    std::string raw;
    std::string canonical;
  };
  // Numbers follow two rules. Those with a fraction or exponent are rewritten by value, so 1e2
  // becomes 100, while plain integers are copied digit by digit. Read as a double,
  // 9007199254740993 would turn into 9007199254740992.
  const Case cases[] = {
      {"members sorted, blanks dropped", R"( { "b" : 1 ,
          "a" : [ true , null ] } )",
       R"({"a":[true,null],"b":1})"},
      {"nested objects sorted", R"({"z":{"y":1,"x":2},"a":{}})", R"({"a":{},"z":{"x":2,"y":1}})"},
      {"exponent integer", "1e2", "100"},
      {"fraction that is whole", "1.0", "1"},
      {"non-integers in the scheme's form",
       "[1E30, 4.50, 2e-3, 0.000001, 1e-7, 333333333.33333329, -0.0, 1e21, 123e18]",
       "[1e+30,4.5,0.002,0.000001,1e-7,333333333.3333333,0,1e+21,123000000000000000000]"},
      {"integer beyond 2^53 keeps its digits", R"({"n":9007199254740993})",
       R"({"n":9007199254740993})"},
      {"integer beyond 64 bits keeps its digits", "-123456789012345678901234567890",
       "-123456789012345678901234567890"},
      {"negative integer", "-42", "-42"},
      {"strings with shortest escapes", R"(["\u00e9\/\u000F\n", "\u2028\"\\"])",
       "[\"\xC3\xA9/\\u000f\\n\",\"\xE2\x80\xA8\\\"\\\\\"]"},
      // By UTF-16 code units U+1F600 (D83D DE00) sorts before U+FB33, the reverse of byte order.
      {"names sorted by UTF-16 units", R"({"\ufb33":1,"\ud83d\ude00":2,"a":3})",
       "{\"a\":3,\"\xF0\x9F\x98\x80\":2,\"\xEF\xAC\xB3\":1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CanonicalArgumentsHash(c.raw), base::Sha256Hex(c.canonical));
  }
}

// Covers what an approval may and may not carry over to: a new member order or number spelling
// keeps the hash, a changed value or type does not.
TEST(CanonicalArgumentsHashTest, SpellingsOfTheSameArgumentsMatch) {
  EXPECT_EQ(CanonicalArgumentsHash(R"({"path":"a.txt","limit":100})"),
            CanonicalArgumentsHash(R"({ "limit": 1e2, "path": "a.txt" })"));
  EXPECT_EQ(CanonicalArgumentsHash("[1]"), CanonicalArgumentsHash("[1.0]"));
  // Beyond 2^53 two integers differing in their last digit stay apart.
  EXPECT_NE(CanonicalArgumentsHash(R"({"n":9007199254740993})"),
            CanonicalArgumentsHash(R"({"n":9007199254740992})"));
  // These integers exceed 64 bits and round to the same double, so only their written digits tell
  // them apart.
  EXPECT_NE(CanonicalArgumentsHash(R"({"n":123456789012345678901234567891})"),
            CanonicalArgumentsHash(R"({"n":123456789012345678901234567890})"));
  EXPECT_NE(CanonicalArgumentsHash(R"({"a":1})"), CanonicalArgumentsHash(R"({"a":"1"})"));
}

// The fallback takes the raw bytes untouched, so even the two blanks of the last case count and
// hash differently from the empty string.
TEST(CanonicalArgumentsHashTest, UncanonicalisableArgumentsHashAsGiven) {
  const std::string cases[] = {
      "",                        // empty: digest of the empty string
      R"({"a":)",                // truncated
      R"({"a":1,"a":2})",        // repeated member name
      R"({"a":{"b":1,"b":1}})",  // repeated name in a nested object
      "\"\xFF\"",                // invalid UTF-8
      R"("\ud800")",             // lone surrogate
      "1e400",                   // not a finite number
      "{} {}",                   // trailing content
      "  ",
  };
  for (const auto& raw : cases) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(CanonicalArgumentsHash(raw), base::Sha256Hex(raw));
  }
  // A literal digest checks base::Sha256Hex too, which the loop above uses on its expected side.
  EXPECT_EQ(CanonicalArgumentsHash(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// A parser that recurses once per bracket could exhaust the stack at 100000 levels. Only the
// digest length is checked, so both the canonical form and the as-given fallback pass.
TEST(CanonicalArgumentsHashTest, DeepNestingDoesNotOverflow) {
  std::string raw(100000, '[');
  raw += std::string(100000, ']');
  EXPECT_EQ(CanonicalArgumentsHash(raw).size(), 64u);
}

TEST(AskQuestionTest, AcceptsCamelCaseMultiSelectAndWritesSnakeCase) {
  // The raw string needs the j delimiter because the label's closing bracket and quote would
  // otherwise end it early.
  auto q = nlohmann::json::parse(R"j({"id":"q1","question":"Which?","multiSelect":true,
      "options":[{"label":"A (Recommended)","description":"fast"}]})j")
               .get<AskQuestion>();
  EXPECT_TRUE(q.multi_select);
  ASSERT_EQ(q.options.size(), 1u);
  nlohmann::json back = q;
  EXPECT_EQ(back.value("multi_select", false), true);
  EXPECT_FALSE(back.contains("multiSelect"));
  EXPECT_FALSE(back.contains("header"));

  // With both spellings present, a true in one wins over a false in the other.
  auto either = nlohmann::json::parse(R"({"id":"q","multi_select":false,"multiSelect":true})")
                    .get<AskQuestion>();
  EXPECT_TRUE(either.multi_select);
  auto neither = nlohmann::json::parse(R"({"id":"q"})").get<AskQuestion>();
  EXPECT_FALSE(neither.multi_select);
}

TEST(ApprovalRequestTest, JsonOmitsEmptyKeysAndRoundTrips) {
  ApprovalRequest req;
  req.id = ApprovalID("approval-exec-1");
  req.session_id = SessionID("ses_1");
  req.action = std::string(kApprovalActionExecuteTool);
  req.risk = kRiskHigh;
  req.arguments = base::RawJson::Unchecked(R"({"cmd":"ls"})");
  req.arguments_hash = CanonicalArgumentsHash(req.arguments.Bytes());
  req.allowed_scopes = {kApprovalScopeOnce, kApprovalScopeTurn, kApprovalScopeSession};
  // Confidence stays at 0 here, which is why its key must be missing from the JSON below.
  req.recommendation = ApprovalRecommendation{.decision = kApprovalAsk, .source = "fallback"};
  nlohmann::json j = req;
  for (const char* key :
       {"execution_id", "tool_call_id", "tool_name", "questions", "timeout_seconds"}) {
    EXPECT_FALSE(j.contains(key)) << key;
  }
  // Indexing into the arguments works only if they are embedded as JSON, not as a quoted string.
  EXPECT_EQ(j["arguments"]["cmd"], "ls");
  EXPECT_EQ(j["allowed_scopes"].size(), 3u);
  EXPECT_FALSE(j["recommendation"].contains("confidence"));

  auto back = j.get<ApprovalRequest>();
  EXPECT_EQ(back.arguments_hash, req.arguments_hash);
  EXPECT_EQ(back.allowed_scopes, req.allowed_scopes);
  EXPECT_EQ(back.recommendation, req.recommendation);
  EXPECT_EQ(back.created_at, req.created_at);
}

// The mark belongs to the derived context and what descends from it; the context it was made from
// stays unmarked.
TEST(CallApprovedTest, MarkTravelsWithTheContext) {
  auto ctx = base::Context::Background();
  EXPECT_FALSE(CallApprovedFromContext(ctx));
  auto approved = WithCallApproved(ctx);
  EXPECT_TRUE(CallApprovedFromContext(approved));
  auto [child, cancel] = base::WithCancel(approved);
  EXPECT_TRUE(CallApprovedFromContext(child));
  EXPECT_FALSE(CallApprovedFromContext(ctx));
}

}  // namespace
}  // namespace oru::foundation::standard
