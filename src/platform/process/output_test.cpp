#include "platform/process/output.h"

#include <gtest/gtest.h>

namespace oru::platform::process {
namespace {

std::string Marker(int n) {
  return "\n… [output truncated: " + std::to_string(n) + " bytes dropped] …\n";
}

std::string Pattern(size_t n) {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST(LockedBuffer, KeepsHeadAndTailAndCountsTheDrop) {
  {
    LockedBuffer b(32768);
    std::string all = Pattern(32768);
    b.Write(all);
    EXPECT_EQ(b.Bytes(), all);
  }
  {
    LockedBuffer b(32768);
    std::string all = Pattern(32769);
    for (size_t i = 0; i < all.size(); i += 1000) b.Write(std::string_view(all).substr(i, 1000));
    EXPECT_EQ(b.Bytes(), all.substr(0, 16384) + Marker(1) + all.substr(all.size() - 16384));
  }
  {
    LockedBuffer b(32768);
    std::string all = Pattern(100000);
    b.Write(all);
    EXPECT_EQ(b.Bytes(), all.substr(0, 16384) + Marker(67232) + all.substr(all.size() - 16384));
  }
  {
    LockedBuffer b(1);  // counts as 2
    b.Write("abc");
    b.Write("de");
    EXPECT_EQ(b.Bytes(), "a" + Marker(3) + "e");
  }
  {
    LockedBuffer b(5);  // head 2, tail 3: the odd byte goes to the tail
    b.Write("ab");
    b.Write("c");
    b.Write("d");
    b.Write("efg");
    EXPECT_EQ(b.Bytes(), "ab" + Marker(2) + "efg");
  }
}

TEST(JoinOutput, StandardErrorGetsItsHeader) {
  EXPECT_EQ(JoinOutput("abc", "x"), "abc\n--- STDERR ---\nx");
  EXPECT_EQ(JoinOutput("abc\n", "x"), "abc\n--- STDERR ---\nx");
  EXPECT_EQ(JoinOutput("", "x"), "--- STDERR ---\nx");
  EXPECT_EQ(JoinOutput("abc", ""), "abc");
}

}  // namespace
}  // namespace oru::platform::process
