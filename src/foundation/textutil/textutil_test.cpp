#include "foundation/textutil/textutil.h"

#include <gtest/gtest.h>

namespace oru::foundation::textutil {
namespace {

TEST(TruncateTest, KeepsWholeCharacters) {
  const std::string hello = "h\xC3\xA9llo";  // six bytes, é takes two
  struct Case {
    long long n;
    std::string want;
  } cases[] = {
      {2, "h"}, {3, "h\xC3\xA9"}, {-1, ""}, {0, ""}, {6, hello}, {10, hello},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Truncate(hello, c.n), c.want) << c.n;
    EXPECT_EQ(Truncate(std::string_view(hello), c.n), c.want) << c.n;
  }
  // A four-byte character is dropped whole rather than split.
  const std::string emoji = "a\xF0\x9F\x98\x80";
  for (long long n : {1, 2, 3, 4}) EXPECT_EQ(Truncate(emoji, n), "a") << n;
  EXPECT_EQ(Truncate("plain", 3), "pla");
}

TEST(TruncateTest, ReturnsTheSameTextType) {
  static_assert(std::is_same_v<decltype(Truncate(std::string_view("x"), 1)), std::string_view>);
  static_assert(std::is_same_v<decltype(Truncate(std::string("x"), 1)), std::string>);
  // Bytes that are not UTF-8 are cut like any other start byte.
  EXPECT_EQ(Truncate(std::string("ab\xFF\xFE"), 3), "ab\xFF");
}

}  // namespace
}  // namespace oru::foundation::textutil
