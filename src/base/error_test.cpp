#include "base/error.h"

#include <gtest/gtest.h>

namespace oru::base {
namespace {

struct Payload {
  std::string code;
};

const Error& ErrNotFound() {
  static const Error e = Error::Sentinel("not found");
  return e;
}

Result<int> Parse(int v) {
  if (v < 0) return Errorf("parse {}: {}", v, ErrNotFound());
  return v * 2;
}

Result<int> Twice(int v) {
  int x = ORU_TRY(Parse(v));
  return x + 1;
}

Result<void> Check(int v) {
  ORU_TRY(Twice(v));
  return Ok();
}

TEST(Error, WrapKeepsSentinelAndPayload) {
  Error base = ErrNotFound().WithPayload(Payload{"x.y"});
  Error wrapped = base.Wrap("resolve workspace").Wrap("start");
  EXPECT_EQ(wrapped.Message(), "start: resolve workspace: not found");
  EXPECT_TRUE(wrapped.Is(ErrNotFound()));
  EXPECT_FALSE(Error::New("not found").Is(ErrNotFound()));
  ASSERT_NE(wrapped.As<Payload>(), nullptr);
  EXPECT_EQ(wrapped.As<Payload>()->code, "x.y");
  EXPECT_EQ(ErrNotFound().As<Payload>(), nullptr);
}

TEST(Error, ErrorfWrapsErrorArguments) {
  Error e = Errorf("open {}: {}", "a.txt", ErrNotFound());
  EXPECT_EQ(e.Message(), "open a.txt: not found");
  EXPECT_TRUE(e.Is(ErrNotFound()));
  EXPECT_EQ(fmt::format("{}", e), "open a.txt: not found");
}

TEST(Error, JoinFindsEveryCause) {
  Error other = Error::Sentinel("other");
  Error j = Error::Join({ErrNotFound().Wrap("a"), other});
  EXPECT_EQ(j.Message(), "a: not found\nother");
  EXPECT_TRUE(j.Is(ErrNotFound()));
  EXPECT_TRUE(j.Is(other));
  EXPECT_EQ(j.Causes().size(), 2u);
}

TEST(Result, TryPropagates) {
  EXPECT_EQ(*Twice(2), 5);
  auto r = Twice(-1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNotFound()));
  EXPECT_TRUE(Check(1));
  EXPECT_FALSE(Check(-1));
}

TEST(ErrorDeathTest, MustYieldsTheValueOrAbortsNamingWhere) {
  EXPECT_EQ(ORU_MUST(Parse(2)), 4);
  ORU_MUST(Result<void>(Ok()));
  EXPECT_DEATH(ORU_MUST(Parse(-1)),
               R"(error_test\.cpp:[0-9]+: ORU_MUST\(Parse\(-1\)\) failed: parse -1: not found)");
}

}  // namespace
}  // namespace oru::base
