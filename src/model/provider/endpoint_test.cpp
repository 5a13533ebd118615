#include "model/provider/endpoint.h"

#include <gtest/gtest.h>

namespace oru::model::provider {
namespace {

TEST(HttpOriginTest, OnlyHttpWithAHost) {
  struct Case {
    const char* url;
    std::optional<std::string> want;
  } cases[] = {
      {"https://API.Example.com/v1", "https://api.example.com"},
      {"https://user:secret@api.example.com:8443/v1?k=v", "https://api.example.com:8443"},
      {"HTTP://[::1]:8080/v1", "http://[::1]:8080"},
      {"ftp://example.com/", std::nullopt},
      {"https:///v1", std::nullopt},
      {"api.example.com/v1", std::nullopt},
      {"https://exa mple.com/", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = HttpOrigin(c.url);
    EXPECT_EQ(got ? std::optional(got->String()) : std::nullopt, c.want) << c.url;
  }
  // The scheme's default port is the same origin as none.
  EXPECT_EQ(HttpOrigin("https://h.example/a"), HttpOrigin("https://h.example:443/b"));
  EXPECT_NE(HttpOrigin("https://h.example/a"), HttpOrigin("https://h.example.evil/a"));
}

}  // namespace
}  // namespace oru::model::provider
