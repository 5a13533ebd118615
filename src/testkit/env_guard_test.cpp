#include "testkit/env_guard.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace oru::testkit {
namespace {

std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(EnvGuard, IsolatesHomeAndRestoresEverything) {
  ::setenv("ORU_TEST_WAS_SET", "before", 1);
  ::unsetenv("ORU_TEST_WAS_UNSET");
  ::setenv("XDG_CONFIG_HOME", "/root/.config-real", 1);
  const auto home = Env("HOME");
  const auto oru_home = Env("ORU_HOME");
  std::filesystem::path fake_home;
  {
    EnvGuard env;
    fake_home = env.Home();
    EXPECT_EQ(Env("HOME"), env.Home().string());
    EXPECT_EQ(Env("ORU_HOME"), env.OruHome().string());
    EXPECT_NE(env.Home(), env.OruHome());
    EXPECT_TRUE(std::filesystem::is_directory(env.Home()));
    EXPECT_FALSE(Env("XDG_CONFIG_HOME"));

    env.Set("ORU_TEST_WAS_SET", "during");
    env.Set("ORU_TEST_WAS_SET", "again");  // the first original is the one restored
    env.Set("ORU_TEST_WAS_UNSET", "during");
    env.Unset("ORU_TEST_WAS_SET");
    EXPECT_FALSE(Env("ORU_TEST_WAS_SET"));
    EXPECT_EQ(Env("ORU_TEST_WAS_UNSET"), "during");
  }
  EXPECT_EQ(Env("HOME"), home);
  EXPECT_EQ(Env("ORU_HOME"), oru_home);
  EXPECT_EQ(Env("XDG_CONFIG_HOME"), "/root/.config-real");
  EXPECT_EQ(Env("ORU_TEST_WAS_SET"), "before");
  EXPECT_FALSE(Env("ORU_TEST_WAS_UNSET"));
  EXPECT_FALSE(std::filesystem::exists(fake_home));
  ::unsetenv("ORU_TEST_WAS_SET");
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace oru::testkit
