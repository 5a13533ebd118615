#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/context.h"
#include "foundation/config/config.h"
#include "store/credentials/resolver.h"
#include "store/credentials/test_support.h"
#include "testkit/env_guard.h"

namespace oru::foundation::config {
namespace {

namespace cred = store::credentials;
using cred::SecretRef;

class SecretSettingTest : public ::testing::Test {
 protected:
  SecretSettingTest()
      : ring_(std::make_shared<cred::testing::MapKeyring>()),
        resolver_(cred::EnvResolver{}, cred::KeyringResolver(ring_), cred::NewCommandResolver(),
                  cred::FileResolver{}) {}

  SecretSetting EnvRef(const char* name) {
    return {.ref = SecretRef{.Source = cred::kSourceEnv, .Key = name}};
  }
  SecretSetting FileRef() { return {.ref = SecretRef{.Source = cred::kSourceFile, .Path = file_}}; }
  SecretSetting RingRef() {
    return {.ref =
                SecretRef{.Source = cred::kSourceKeyring, .Service = "oru", .Account = "search"}};
  }

  testkit::EnvGuard env_;
  const std::string file_ = (env_.Home() / "keys" / "search").string();
  std::shared_ptr<cred::testing::MapKeyring> ring_;
  cred::AggregateResolver resolver_;
  const base::Context ctx_ = base::Context::Background();
};

TEST_F(SecretSettingTest, EachFormResolves) {
  env_.Set("TAVILY_API_KEY", "from-env");
  ASSERT_TRUE(resolver_.Set(*FileRef().ref, "from-file"));
  ASSERT_TRUE(ring_->Set("oru", "search", "from-ring"));
  struct Case {
    const char* name;
    SecretSetting setting;
    const char* want;
  };
  const Case cases[] = {
      {"plain", {.plain = "from-plain"}, "from-plain"},
      {"unset", {}, ""},
      {"env", EnvRef("TAVILY_API_KEY"), "from-env"},
      {"file", FileRef(), "from-file"},
      {"keyring", RingRef(), "from-ring"},
  };
  for (const auto& tc : cases) {
    auto v = tc.setting.Resolve(ctx_, resolver_);
    ASSERT_TRUE(v) << tc.name << ": " << v.error().Message();
    EXPECT_EQ(v->Bytes(), tc.want) << tc.name;
  }
}

TEST_F(SecretSettingTest, KeysAreReadAnewAtEveryUse) {
  AppConfig c;
  c.search.keys["tavily"] = EnvRef("TAVILY_API_KEY");
  c.zizuveve.api_key = FileRef();
  env_.Set("TAVILY_API_KEY", "first");
  ASSERT_TRUE(resolver_.Set(*FileRef().ref, "first"));
  EXPECT_EQ(c.search.Key(ctx_, resolver_, "tavily")->Bytes(), "first");
  EXPECT_EQ(c.zizuveve.api_key.Resolve(ctx_, resolver_)->Bytes(), "first");

  env_.Set("TAVILY_API_KEY", "rotated");
  ASSERT_TRUE(resolver_.Set(*FileRef().ref, "rotated"));
  EXPECT_EQ(c.search.Key(ctx_, resolver_, "tavily")->Bytes(), "rotated");
  EXPECT_EQ(c.zizuveve.api_key.Resolve(ctx_, resolver_)->Bytes(), "rotated");

  // A reference to a missing secret is an error, not a silently empty key.
  env_.Unset("TAVILY_API_KEY");
  EXPECT_FALSE(c.search.Key(ctx_, resolver_, "tavily"));
}

// Without a configured key the value is absent, so the caller's fallback variable
// (TAVILY_API_KEY, EXA_API_KEY, ZIZUVEVE_API_KEY) applies as before.
TEST_F(SecretSettingTest, NoKeyLeavesTheEnvironmentFallback) {
  env_.Set("EXA_API_KEY", "from-env");
  env_.Set("ZIZUVEVE_API_KEY", "from-env");
  AppConfig c = DefaultAppConfig();
  auto search = c.search.Key(ctx_, resolver_, "exa");
  ASSERT_TRUE(search);
  EXPECT_EQ(search->Bytes(), "");
  auto classifier = c.zizuveve.api_key.Resolve(ctx_, resolver_);
  ASSERT_TRUE(classifier);
  EXPECT_EQ(classifier->Bytes(), "");
}

}  // namespace
}  // namespace oru::foundation::config
