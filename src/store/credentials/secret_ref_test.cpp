#include "store/credentials/secret_ref.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "store/credentials/provider_env.h"
#include "store/credentials/secret_value.h"

namespace oru::store::credentials {
namespace {

SecretRef Ref(std::string source) {
  SecretRef r;
  r.Source = SourceType(std::move(source));
  return r;
}

SecretRef FileAt(std::string path) {
  SecretRef r = Ref("file");
  r.Path = std::move(path);
  return r;
}

TEST(SecretRefTest, ValidateNamesWhatTheSourceNeeds) {
  struct Case {
    SecretRef ref;
    std::string want;  // "" for valid
  };
  SecretRef env_ok = Ref("env");
  env_ok.Key = "   ";  // not trimmed
  SecretRef file_ok = Ref("file");
  file_ok.Path = "/x";
  file_ok.Key = "ignored";
  SecretRef cmd_ok = Ref("command");
  cmd_ok.Command = "pass";
  SecretRef ring_half = Ref("keyring");
  ring_half.Service = "oru";
  SecretRef ring_ok = ring_half;
  ring_ok.Account = "a";
  const Case cases[] = {
      {env_ok, ""},
      {file_ok, ""},
      {cmd_ok, ""},
      {ring_ok, ""},
      {Ref("env"), "credentials: env source requires 'key'"},
      {Ref("file"), "credentials: file source requires 'path'"},
      {Ref("command"), "credentials: command source requires 'command'"},
      {ring_half, "credentials: keyring source requires 'service' and 'account'"},
      {FileAt("~/keys/a"), ""},
      {FileAt("keys/a"),
       "credentials: file source path \"keys/a\" must be absolute or start with ~/"},
      {FileAt("~other/a"),
       "credentials: file source path \"~other/a\" must be absolute or start with ~/"},
      {Ref("ENV"), "credentials: unknown source type \"ENV\""},
      {Ref(""), "credentials: unknown source type \"\""},
  };
  for (const auto& c : cases) {
    auto r = c.ref.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << c.ref.Source.String();
    } else {
      ASSERT_FALSE(r.has_value()) << c.want;
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

TEST(SecretRefTest, JsonFormOmitsEmptyMembersAndKeepsArguments) {
  SecretRef r = Ref("command");
  r.Command = "pass";
  r.Args = {"show", "openai"};
  nlohmann::json j = r;
  EXPECT_EQ(j.dump(), R"({"args":["show","openai"],"command":"pass","source":"command"})");
  EXPECT_EQ(j.get<SecretRef>(), r);
  EXPECT_EQ(nlohmann::json(Ref("env")).dump(), R"({"source":"env"})");
}

TEST(SecretValueTest, NeverShowsTheSecret) {
  SecretValue v("s3cret");
  EXPECT_EQ(v.String(), "[REDACTED]");
  EXPECT_EQ(fmt::format("{}", v), "[REDACTED]");
  std::ostringstream os;
  os << v;
  EXPECT_EQ(os.str(), "[REDACTED]");
  EXPECT_EQ(v.Bytes(), "s3cret");

  SecretValue moved = std::move(v);
  EXPECT_EQ(moved.Bytes(), "s3cret");
  EXPECT_EQ(v.Bytes(), "");  // NOLINT(bugprone-use-after-move): moved-from is absent

  moved.Destroy();
  EXPECT_EQ(moved.Bytes(), "");
  moved.Destroy();
  SecretValue absent;
  absent.Destroy();
  EXPECT_EQ(absent.Bytes(), "");
  EXPECT_EQ(absent.String(), "[REDACTED]");
}

class EnvVarForTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"ORU_T_FIRST", "ORU_T_SECOND"}) ::unsetenv(name);
  }
  void TearDown() override { SetUp(); }
};

TEST_F(EnvVarForTest, PicksTheVariableToReadAKeyFrom) {
  EXPECT_EQ(ProviderEnvVars().size(), 47u);
  EXPECT_EQ(EnvVarFor("openai", {}), "OPENAI_API_KEY");
  EXPECT_EQ(EnvVarFor("OpenAI", {}), "");  // matched exactly
  EXPECT_EQ(EnvVarFor("no-such-provider", {}), "");
  // A named candidate wins over the table even when it is not set.
  EXPECT_EQ(EnvVarFor("openai", {"  ORU_T_FIRST  "}), "ORU_T_FIRST");
  EXPECT_EQ(EnvVarFor("openai", {" ", ""}), "OPENAI_API_KEY");
  ::setenv("ORU_T_SECOND", "v", 1);
  EXPECT_EQ(EnvVarFor("openai", {"ORU_T_FIRST", "ORU_T_SECOND"}), "ORU_T_SECOND");
  ::setenv("ORU_T_FIRST", "", 1);
  EXPECT_EQ(EnvVarFor("openai", {"ORU_T_FIRST", "ORU_T_SECOND"}), "ORU_T_SECOND");
}

}  // namespace
}  // namespace oru::store::credentials
