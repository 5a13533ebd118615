#include "foundation/log/redact.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/log/test_util.h"

namespace oru::foundation::log {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(IsSensitiveKeyTest, Table) {
  struct Case {
    std::string key;
    bool sensitive;
  };
  const Case cases[] = {
      {"Authorization", true},
      {"X-Api-Key", true},
      {"github_token", true},
      {"db_password", true},
      {"ssh_private_key", true},
      {"set-cookie", true},
      {" Password ", true},
      {"client-secret", true},
      {"proxy_authorization", true},
      {"aws_secret_key", true},
      {"oauth_token", true},
      {"input_tokens", false},
      {"max_tokens", false},
      {"cache_key", false},
      {"token_count", false},
      {"tokens_before", false},
      {"TOKENS", false},
      {"session_id", false},
      {"keyword", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSensitiveKey(c.key), c.sensitive) << c.key;
  }
}

TEST(MemoryRedactorTest, RegisteredSecrets) {
  MemoryRedactor r;
  r.RegisterSecret("abc");                // too short: never redacted
  r.RegisterSecret("  padded-secret  ");  // stored trimmed
  r.RegisterSecret("sk-123456");
  r.RegisterSecret("sk-123456-extended");  // holds the shorter one
  r.RegisterSecret("sk-123456");           // again: no change

  EXPECT_EQ(r.RedactString("abc abc"), "abc abc");
  EXPECT_EQ(r.RedactString("x padded-secret y"), "x [REDACTED] y");
  EXPECT_EQ(r.RedactString("k=sk-123456-extended;"), "k=[REDACTED];");
  EXPECT_EQ(r.RedactString("sk-123456 and sk-123456"), "[REDACTED] and [REDACTED]");
  EXPECT_EQ(r.RedactString(""), "");
}

TEST(MemoryRedactorTest, CredentialPatterns) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"Authorization: Bearer abc.DEF-123", "Authorization: [REDACTED]"},
      {"sent bearer eyJhbGciOi.x_y~z+/== ok", "sent bearer [REDACTED] ok"},
      {"basic dXNlcjpwYXNz", "basic [REDACTED]"},
      {R"({"password":"hunter2","user":"bob"})", R"({"password":"[REDACTED]","user":"bob"})"},
      {"api_key=k123 next", "api_key=[REDACTED] next"},
      {"Api-Key: 'k123'", "Api-Key: '[REDACTED]'"},
      {"https://h/p?access_token=tok1&page=2", "https://h/p?access_token=[REDACTED]&page=2"},
      {"https://h/p?x=1&secret=s1", "https://h/p?x=1&secret=[REDACTED]"},
      {"no credentials here, 200 tokens used", "no credentials here, 200 tokens used"},
  };
  MemoryRedactor r;
  for (const auto& c : cases) {
    EXPECT_EQ(r.RedactString(c.in), c.out) << c.in;
  }
}

struct Captured {
  std::vector<Record> records;
};

class CaptureHandler : public Handler {
 public:
  explicit CaptureHandler(std::shared_ptr<Captured> c, std::vector<Attr> bound = {})
      : c_(std::move(c)), bound_(std::move(bound)) {}
  bool Enabled(const base::Context&, Level) const override { return true; }
  base::Result<void> Handle(const base::Context&, Record r) override {
    r.attrs.insert(r.attrs.begin(), bound_.begin(), bound_.end());
    c_->records.push_back(std::move(r));
    return base::Ok();
  }
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) override {
    auto b = bound_;
    b.insert(b.end(), attrs.begin(), attrs.end());
    return std::make_shared<CaptureHandler>(c_, std::move(b));
  }
  std::shared_ptr<Handler> WithGroup(std::string_view) override { return shared_from_this(); }

 private:
  std::shared_ptr<Captured> c_;
  std::vector<Attr> bound_;
};

class TextOf : public Stringer {
 public:
  std::string String() const override { return "dsn password=pw1"; }
};

class LazySecret : public LogValuer {
 public:
  Value LogValue() const override { return Value::String("Bearer lazy123"); }
};

Record Handle(std::shared_ptr<const Redactor> redactor, std::vector<Attr> attrs,
              std::string msg = "m", std::vector<Attr> bound = {}) {
  auto c = std::make_shared<Captured>();
  std::shared_ptr<Handler> h =
      std::make_shared<RedactingHandler>(std::make_shared<CaptureHandler>(c), redactor);
  if (!bound.empty()) h = h->WithAttrs(std::move(bound));
  EXPECT_TRUE(h->Handle(base::Context::Background(),
                        Record{.time = base::Now(), .message = msg, .attrs = std::move(attrs)})
                  .has_value());
  return c->records.at(0);
}

const Value& Find(const Record& r, std::string_view key) {
  for (const auto& a : r.attrs) {
    if (a.key == key) return a.value;
  }
  static const Value none;
  ADD_FAILURE() << "no attribute " << key;
  return none;
}

TEST(RedactingHandlerTest, SensitiveKeysLoseTheirValueWhateverItIs) {
  Record r = Handle(nullptr, {Group("credentials", String("user", "u"), String("pass", "p")),
                              Int("api_key", 42), String("Authorization", "x")});
  EXPECT_EQ(Find(r, "credentials"), Value::String("[REDACTED]"));
  EXPECT_EQ(Find(r, "api_key"), Value::String("[REDACTED]"));
  EXPECT_EQ(Find(r, "Authorization"), Value::String("[REDACTED]"));
}

TEST(RedactingHandlerTest, MapsHideSensitiveKeysEvenWithoutRedactor) {
  Record r =
      Handle(nullptr, {Any("headers", StringMap{{"token", "t"}, {"user", "u"}}),
                       Any("multi", StringListMap{{"Cookie", {"a", "b"}}, {"x", {"y"}}}),
                       Any("any", AnyMap{{"secret", Value::Int64(1)}, {"n", Value::Int64(2)}})});
  EXPECT_EQ(*Find(r, "headers").string_map(), (StringMap{{"token", "[REDACTED]"}, {"user", "u"}}));
  EXPECT_EQ(*Find(r, "multi").list_map(),
            (StringListMap{{"Cookie", {"[REDACTED]"}}, {"x", {"y"}}}));
  EXPECT_EQ(*Find(r, "any").any_map(),
            (AnyMap{{"secret", Value::String("[REDACTED]")}, {"n", Value::Int64(2)}}));
}

TEST(RedactingHandlerTest, TextValuesPassTheRedactor) {
  auto redactor = std::make_shared<MemoryRedactor>();
  redactor->RegisterSecret("hunter22");
  Record r =
      Handle(redactor,
             {String("note", "pw hunter22"), Err(base::Error::New("login hunter22 failed")),
              Any("dsn", TextOf{}), Any("args", StringList{"--key", "hunter22"}),
              Group("req", String("q", "a hunter22")), Any("lazy", std::make_shared<LazySecret>()),
              Int("n", 7), Any("m", StringMap{{"u", "hunter22"}})},
             "message hunter22", {String("bound", "hunter22")});
  EXPECT_EQ(r.message, "message [REDACTED]");
  EXPECT_EQ(Find(r, "bound"), Value::String("[REDACTED]"));
  EXPECT_EQ(Find(r, "note"), Value::String("pw [REDACTED]"));
  EXPECT_EQ(Find(r, "error"), Value::String("login [REDACTED] failed"));
  EXPECT_EQ(Find(r, "dsn"), Value::String("dsn password=[REDACTED]"));
  EXPECT_EQ(Find(r, "args"), Value::Strings({"--key", "[REDACTED]"}));
  EXPECT_EQ(Find(r, "req"), Value::Group({String("q", "a [REDACTED]")}));
  EXPECT_EQ(Find(r, "lazy"), Value::String("Bearer [REDACTED]"));
  EXPECT_EQ(Find(r, "n"), Value::Int64(7));
  EXPECT_EQ(*Find(r, "m").string_map(), (StringMap{{"u", "[REDACTED]"}}));
}

TEST(RedactingHandlerTest, ErrorBecomesItsTextWithoutRedactor) {
  Record r = Handle(nullptr, {Err(base::Error::New("plain failure"))});
  EXPECT_EQ(Find(r, "error"), Value::String("plain failure"));
}

}  // namespace
}  // namespace oru::foundation::log
