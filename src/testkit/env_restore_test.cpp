#include "testkit/env_restore.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace oru::testkit {
namespace {

std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(EnvRestore, PutsBackFirstValuesOnRestoreAndOnDestruction) {
  ::setenv("ORU_TEST_RESTORE_SET", "before", 1);
  ::unsetenv("ORU_TEST_RESTORE_UNSET");
  {
    EnvRestore env;
    env.Set("ORU_TEST_RESTORE_SET", "during");
    env.Unset("ORU_TEST_RESTORE_SET");
    env.Set("ORU_TEST_RESTORE_UNSET", "during");
    env.Restore();
    EXPECT_EQ(Env("ORU_TEST_RESTORE_SET"), "before");
    EXPECT_FALSE(Env("ORU_TEST_RESTORE_UNSET"));

    env.Save("ORU_TEST_RESTORE_SET");
    ::setenv("ORU_TEST_RESTORE_SET", "changed behind its back", 1);
  }
  EXPECT_EQ(Env("ORU_TEST_RESTORE_SET"), "before");
  ::unsetenv("ORU_TEST_RESTORE_SET");
}

}  // namespace
}  // namespace oru::testkit
