#include "base/gofmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>

namespace oru::base {
namespace {

using namespace std::chrono_literals;

struct QuoteCase {
  std::string_view in;
  std::string_view want;
};

const QuoteCase kQuoteCases[] = {
    {"", R"("")"},
    {"abc", R"("abc")"},
    {"a\"b\\c", R"("a\"b\\c")"},
    {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
    {std::string_view("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
    {"h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C", "\"h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C\""},
    {"\xFF", R"("\xff")"},
    {"a\xC3", R"("a\xc3")"},                       // truncated sequence
    {"\xED\xA0\x80", R"("\xed\xa0\x80")"},         // encoded surrogate: three bad bytes
    {"\xC2\xA0", R"("\u00a0")"},                   // no-break space is not printable
    {"\xC2\xAD", R"("\u00ad")"},                   // soft hyphen (format)
    {"\xE2\x80\x8B", R"("\u200b")"},               // zero width space
    {"\xE2\x80\xA8", R"("\u2028")"},               // line separator
    {"\xE3\x80\x80", R"("\u3000")"},               // ideographic space
    {"\xEE\x80\x80", R"("\ue000")"},               // private use
    {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},          // U+FFFD is a symbol
    {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // emoji
    {"\xF3\xA0\x80\x81", R"("\U000e0001")"},       // language tag (format)
    {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},       // noncharacter
    {"e\xCC\x81", "\"e\xCC\x81\""},                // combining mark
};

TEST(Quote, MatchesGoQuoting) {
  for (const auto& c : kQuoteCases) {
    EXPECT_EQ(Quote(c.in), c.want) << testing::PrintToString(std::string(c.in));
  }
}

TEST(Quote, UnquoteReversesQuote) {
  for (const auto& c : kQuoteCases) {
    auto r = Unquote(c.want);
    ASSERT_TRUE(r) << c.want << ": " << r.error().Message();
    EXPECT_EQ(*r, c.in) << c.want;
  }
}

TEST(Quote, UnquoteForms) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {R"("\101\x41\u0041\U00000041")", "AAAA"},
      {R"("\377")", "\xFF"},
      {R"("\u20AC")", "\xE2\x82\xAC"},
      {"`raw \\n \"x\"`", "raw \\n \"x\""},
      {"`a\r\nb`", "a\nb"},
      {"\"\xFF\"", "\xEF\xBF\xBD"},  // raw invalid byte decodes as U+FFFD
  };
  for (const auto& c : cases) {
    auto r = Unquote(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

TEST(Quote, UnquoteRejects) {
  for (std::string_view bad :
       {"", "\"", R"("abc)", R"(abc")", R"("a"b")", R"("\q")", R"("\'")", R"("\400")", R"("\x4")",
        R"("\ud800")", R"("\U00110000")", "\"a\nb\"", "'a'", "`a`b`", R"("abc\")"}) {
    auto r = Unquote(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Message().starts_with("gofmt: ")) << r.error().Message();
  }
}

TEST(Duration, FormatMatchesGo) {
  struct Case {
    Duration d;
    std::string_view want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\xC2\xB5s"},
      {1100ns, "1.1\xC2\xB5s"},
      {1500ns, "1.5\xC2\xB5s"},
      {2200us, "2.2ms"},
      {1000001ns, "1.000001ms"},
      {150ms, "150ms"},
      {1s, "1s"},
      {2500ms, "2.5s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {-60s, "-1m0s"},
      {-1ns, "-1ns"},
      {Duration::max(), "2562047h47m16.854775807s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(Duration, ParseMatchesGo) {
  struct Case {
    std::string_view in;
    Duration want;
  };
  const Case cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"5s", 5s},
      {"-5s", -5s},
      {"+5s", 5s},
      {"5.0s", 5s},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\xC2\xB5s", 12us},  // micro sign
      {"12\xCE\xBCs", 12us},  // Greek mu
      {"13ms", 13ms},
      {"15m", 15min},
      {"16h", 16h},
      {"3h30m", 3h + 30min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"39h9m14.425s", 39h + 9min + 14425ms},
      {"0.3333333333333333333h", 20min},
      {"9007199254740993ns", Duration(9007199254740993)},
      {"9223372036854775807ns", Duration::max()},
      {"9223372036854775.807us", Duration::max()},
      {"9223372036s854ms775us807ns", Duration::max()},
      {"-9223372036854775808ns", Duration::min()},
      {"-9223372036854775.808us", Duration::min()},
      {"0.100000000000000000000h", 6min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->count(), c.want.count()) << c.in;
  }
}

TEST(Duration, ParseRejects) {
  struct Case {
    std::string_view in;
    std::string_view message;
  };
  const Case cases[] = {
      {"", R"(gofmt: invalid duration "")"},
      {"3", R"(gofmt: missing unit in duration "3")"},
      {"1d", R"(gofmt: unknown unit "d" in duration "1d")"},
      {"-", R"(gofmt: invalid duration "-")"},
      {"s", R"(gofmt: invalid duration "s")"},
      {".", R"(gofmt: invalid duration ".")"},
      {"-.", R"(gofmt: invalid duration "-.")"},
      {".s", R"(gofmt: invalid duration ".s")"},
      {"+.s", R"(gofmt: invalid duration "+.s")"},
      {"\xFF"
       "ff",
       R"(gofmt: invalid duration "\xffff")"},
      {"9223372036854775808ns", R"(gofmt: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(gofmt: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(gofmt: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(gofmt: invalid duration "-9223372036854775809ns")"},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

TEST(Duration, FormatParsesBack) {
  for (Duration d : {Duration(1ns), Duration(1500ns), Duration(150ms), Duration(1h + 2min + 3500ms),
                     Duration(-60s), Duration::max(), Duration::min()}) {
    auto r = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(r) << FormatDuration(d);
    EXPECT_EQ(*r, d);
  }
}

TimePoint At(int64_t unix_nanos) { return TimePoint(Duration(unix_nanos)); }

// 2006-01-02T15:04:05Z
constexpr int64_t kRefUnix = 1136214245;

TEST(RFC3339, Format) {
  struct Case {
    TimePoint t;
    int offset;
    std::string_view plain, nano;
  };
  const Case cases[] = {
      {At(0), 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {At(kRefUnix * 1'000'000'000 + 123456789), 0, "2006-01-02T15:04:05Z",
       "2006-01-02T15:04:05.123456789Z"},
      {At(kRefUnix * 1'000'000'000 + 500'000'000), 0, "2006-01-02T15:04:05Z",
       "2006-01-02T15:04:05.5Z"},
      {At(kRefUnix * 1'000'000'000 + 100'000), 0, "2006-01-02T15:04:05Z",
       "2006-01-02T15:04:05.0001Z"},
      {At(kRefUnix * 1'000'000'000), 8 * 3600, "2006-01-02T23:04:05+08:00",
       "2006-01-02T23:04:05+08:00"},
      {At(kRefUnix * 1'000'000'000), -(5 * 3600 + 30 * 60), "2006-01-02T09:34:05-05:30",
       "2006-01-02T09:34:05-05:30"},
      {At(kRefUnix * 1'000'000'000), -16 * 3600, "2006-01-01T23:04:05-16:00",
       "2006-01-01T23:04:05-16:00"},
      {At(-500'000'000), 0, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.5Z"},
      {At(951782400LL * 1'000'000'000), 0, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {ZeroTime(), 0, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {ZeroTime(), 3600, "0001-01-01T01:00:00+01:00", "0001-01-01T01:00:00+01:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t, c.offset), c.plain);
    EXPECT_EQ(FormatRFC3339Nano(c.t, c.offset), c.nano);
  }
}

TEST(RFC3339, Parse) {
  struct Case {
    std::string_view in;
    std::optional<int64_t> unix_nanos;  // empty: the zero time
  };
  const Case cases[] = {
      {"2006-01-02T15:04:05Z", kRefUnix * 1'000'000'000},
      {"2006-01-02T15:04:05.123456789Z", kRefUnix * 1'000'000'000 + 123456789},
      {"2006-01-02T15:04:05.5Z", kRefUnix * 1'000'000'000 + 500'000'000},
      {"2006-01-02T15:04:05.1234567891Z", kRefUnix * 1'000'000'000 + 123456789},
      {"2006-01-02T22:04:05+07:00", kRefUnix * 1'000'000'000},
      {"2006-01-02T09:34:05.25-05:30", kRefUnix * 1'000'000'000 + 250'000'000},
      {"1969-12-31T23:59:59.5Z", -500'000'000},
      {"2008-02-29T00:00:00Z", 1204243200LL * 1'000'000'000},
      {"0001-01-01T00:00:00Z", std::nullopt},
      {"0001-01-01T01:00:00+01:00", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = ParseRFC3339(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    if (c.unix_nanos) {
      EXPECT_EQ(r->time_since_epoch().count(), *c.unix_nanos) << c.in;
    } else {
      EXPECT_TRUE(IsZeroTime(*r)) << c.in;
    }
  }
}

TEST(RFC3339, ParseRejects) {
  for (std::string_view bad : {"",
                               "2006-01-02",
                               "2006-01-02 15:04:05Z",
                               "2006-01-02T15:04:05",
                               "2006-01-02t15:04:05Z",
                               "2006-1-02T15:04:05Z",
                               "2006-13-01T00:00:00Z",
                               "2006-00-01T00:00:00Z",
                               "2006-02-29T00:00:00Z",
                               "2006-04-31T00:00:00Z",
                               "2006-01-02T24:00:00Z",
                               "2006-01-02T15:60:05Z",
                               "2006-01-02T15:04:60Z",
                               "2006-01-02T15:04:05.Z",
                               "2006-01-02T15:04:05+0700",
                               "2006-01-02T15:04:05+24:00",
                               "2006-01-02T15:04:05+07:60",
                               "2006-01-02T15:04:05Zjunk",
                               "1000-01-01T00:00:00Z",
                               "9999-12-31T23:59:59Z"}) {
    auto r = ParseRFC3339(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Message().starts_with("gofmt: ")) << r.error().Message();
  }
}

TEST(RFC3339, RoundTrip) {
  for (int64_t ns : {int64_t{0}, int64_t{1}, int64_t{-1}, kRefUnix * 1'000'000'000 + 120'000'000,
                     int64_t{4102444800} * 1'000'000'000 - 7}) {
    for (int offset : {0, 3600, -34200}) {
      auto r = ParseRFC3339(FormatRFC3339Nano(At(ns), offset));
      ASSERT_TRUE(r) << FormatRFC3339Nano(At(ns), offset);
      EXPECT_EQ(r->time_since_epoch().count(), ns);
    }
  }
  EXPECT_FALSE(IsZeroTime(At(0)));
  EXPECT_TRUE(IsZeroTime(ZeroTime()));
}

TEST(RFC3339, LocalOffsetFollowsTimeZone) {
  const char* saved = std::getenv("TZ");
  const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  // POSIX TZ strings need no zone database; the sign is inverted ("-5:30" is east of UTC).
  setenv("TZ", "XST-5:30", 1);
  tzset();
  EXPECT_EQ(LocalOffsetSeconds(At(kRefUnix * 1'000'000'000)), 5 * 3600 + 30 * 60);
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(LocalOffsetSeconds(At(kRefUnix * 1'000'000'000)), 0);
  if (old) {
    setenv("TZ", old->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(FormatFloat, MatchesGoV) {
  struct Case {
    double v;
    std::string_view want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1, "-1"},
      {3, "3"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {3.14159, "3.14159"},
      {100, "100"},
      {123456, "123456"},
      {123456.7, "123456.7"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {9007199254740992.0, "9.007199254740992e+15"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {1.5e300, "1.5e+300"},
      {0.0001, "0.0001"},
      {0.000123, "0.000123"},
      {1e-5, "1e-05"},
      {-2.5e-7, "-2.5e-07"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::nan(""), "NaN"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.want;
}

}  // namespace
}  // namespace oru::base
