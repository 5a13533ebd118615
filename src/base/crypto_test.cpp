#include "base/crypto.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace oru::base {
namespace {

TEST(Crypto, DigestsMatchKnownVectors) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256("abc").size(), 32u);
  // RFC 4231 test cases 1 and 2.
  EXPECT_EQ(HexEncode(HmacSha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(HmacSha256("", "x").size(), 32u);
}

// Each thread hashes with a context of its own, let go when the thread ends.
TEST(Crypto, Sha256OnThreadsThatComeAndGo) {
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> got(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&got, i] {
        (void)Sha256("warm up");
        got[i] = Sha256Hex("abc");
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& g : got) {
      EXPECT_EQ(g, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    }
  }
}

TEST(Crypto, Hex) {
  EXPECT_EQ(HexEncode(std::string("\x00\x7f\xff", 3)), "007fff");
  EXPECT_EQ(*HexDecode("007fFF"), std::string("\x00\x7f\xff", 3));
  EXPECT_EQ(*HexDecode(""), "");
  for (std::string_view bad : {"abc", "zz", "0g", " 00"}) {
    auto r = HexDecode(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Message().starts_with("crypto: ")) << r.error().Message();
  }
}

TEST(Crypto, Base64Vectors) {
  // RFC 4648 section 10.
  struct Case {
    std::string_view plain, encoded;
  };
  const Case cases[] = {{"", ""},
                        {"f", "Zg=="},
                        {"fo", "Zm8="},
                        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="},
                        {"fooba", "Zm9vYmE="},
                        {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    EXPECT_EQ(*Base64Decode(c.encoded), c.plain);
    std::string unpadded(c.encoded);
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    EXPECT_EQ(*Base64Decode(unpadded), c.plain);
    EXPECT_EQ(Base64UrlEncode(c.plain), unpadded);
    EXPECT_EQ(Base64UrlEncode(c.plain, true), c.encoded);
    EXPECT_EQ(*Base64UrlDecode(unpadded), c.plain);
  }
  const std::string bytes = "\xfb\xff";
  EXPECT_EQ(Base64Encode(bytes), "+/8=");
  EXPECT_EQ(Base64UrlEncode(bytes), "-_8");
  EXPECT_EQ(*Base64UrlDecode("-_8="), bytes);
}

TEST(Crypto, Base64RejectsBadInput) {
  struct Case {
    bool url;
    std::string_view text;
  };
  const Case cases[] = {
      {false, "Zg="},       // partial padding
      {false, "Z"},         // impossible length
      {false, "Zm9v!"},     // not in the alphabet
      {false, "Zg==Zg=="},  // padding in the middle
      {false, "Zm9v\n"},    // white space is not skipped
      {false, "-_8"},       // URL alphabet in the standard decoder
      {true, "+/8"},        // standard alphabet in the URL decoder
      {false, "Zm9vY==="},
  };
  for (const auto& c : cases) {
    auto r = c.url ? Base64UrlDecode(c.text) : Base64Decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().Message().starts_with("crypto: ")) << r.error().Message();
  }
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret2"));
  EXPECT_FALSE(ConstantTimeEqual("", "x"));
}

TEST(Crypto, RandomValues) {
  EXPECT_EQ(RandomBytes(0), "");
  EXPECT_EQ(RandomBytes(33).size(), 33u);
  const std::string h = RandomHex(16);
  EXPECT_EQ(h.size(), 32u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(RandomHex(16), RandomHex(16));
}

TEST(Crypto, UuidV4Form) {
  for (int i = 0; i < 64; ++i) {
    const std::string u = NewUUIDv4();
    ASSERT_EQ(u.size(), 36u) << u;
    for (size_t j = 0; j < u.size(); ++j) {
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        EXPECT_EQ(u[j], '-') << u;
      } else {
        EXPECT_NE(std::string_view("0123456789abcdef").find(u[j]), std::string_view::npos) << u;
      }
    }
    EXPECT_EQ(u[14], '4') << u;                                                    // version
    EXPECT_NE(std::string_view("89ab").find(u[19]), std::string_view::npos) << u;  // variant
  }
  EXPECT_NE(NewUUIDv4(), NewUUIDv4());
}

}  // namespace
}  // namespace oru::base
