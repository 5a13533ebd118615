#include "store/credentials/resolver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "foundation/standard/structured_error.h"
#include "store/credentials/test_support.h"

namespace oru::store::credentials {
namespace {

using testing::EnvGuard;
using testing::TempDir;

SecretRef EnvRef(std::string key) {
  SecretRef r;
  r.Source = kSourceEnv;
  r.Key = std::move(key);
  return r;
}

SecretRef FileRef(std::string path) {
  SecretRef r;
  r.Source = kSourceFile;
  r.Path = std::move(path);
  return r;
}

SecretRef CommandRef(std::string command, std::vector<std::string> args) {
  SecretRef r;
  r.Source = kSourceCommand;
  r.Command = std::move(command);
  r.Args = std::move(args);
  return r;
}

SecretRef ShellRef(const std::string& script) { return CommandRef("/bin/sh", {"-c", script}); }

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

int ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return static_cast<int>(st.st_mode & 07777);
}

class ResolverTest : public ::testing::Test {
 protected:
  std::string Resolve(const SecretRef& ref) {
    auto v = resolver_.Resolve(base::Context::Background(), ref);
    EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().Message());
    return v ? v->Bytes() : "";
  }
  std::string ResolveError(const SecretRef& ref,
                           const base::Context& ctx = base::Context::Background()) {
    auto v = resolver_.Resolve(ctx, ref);
    EXPECT_FALSE(v.has_value());
    return v ? "" : v.error().Message();
  }

  AggregateResolver resolver_ = NewDefaultResolver();
  TempDir dir_;
  EnvGuard env_;
};

TEST_F(ResolverTest, EnvironmentValuesLoseOnlyTrailingLineEnds) {
  env_.Set("ORU_T_KEY", "  sk-123 \r\n\n");
  EXPECT_EQ(Resolve(EnvRef("ORU_T_KEY")), "  sk-123 ");
  env_.Set("ORU_T_KEY", " \t ");
  EXPECT_EQ(ResolveError(EnvRef("ORU_T_KEY")),
            "credentials: environment variable ORU_T_KEY not set or empty");
  env_.Unset("ORU_T_KEY");
  EXPECT_EQ(ResolveError(EnvRef("ORU_T_KEY")),
            "credentials: environment variable ORU_T_KEY not set or empty");
}

TEST_F(ResolverTest, SecretFilesAreReadUpToTheLimit) {
  WriteFile(dir_ / "exact", std::string(65536, 'k'));
  EXPECT_EQ(Resolve(FileRef(dir_ / "exact")).size(), 65536u);

  WriteFile(dir_ / "big", std::string(65537, 'k'));
  EXPECT_EQ(ResolveError(FileRef(dir_ / "big")),
            "credentials: secret file " + (dir_ / "big") + " exceeds 65536 bytes");

  WriteFile(dir_ / "key", "value\r\n");
  ASSERT_EQ(::symlink((dir_ / "key").c_str(), (dir_ / "link").c_str()), 0);
  EXPECT_EQ(Resolve(FileRef(dir_ / "link")), "value");

  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  for (const std::string& irregular : {dir_.path(), dir_ / "fifo"}) {
    EXPECT_EQ(ResolveError(FileRef(irregular)),
              "credentials: secret path " + irregular + " is not a regular file");
  }
  EXPECT_TRUE(ResolveError(FileRef(dir_ / "missing"))
                  .starts_with("credentials: failed to stat secret file " + (dir_ / "missing") +
                               ": stat "));
}

TEST_F(ResolverTest, FileSecretsAreStoredPrivatelyAndRemoved) {
  SecretRef ref = FileRef(dir_ / "nested/deeper/key");
  ASSERT_TRUE(resolver_.Set(ref, "s3cret").has_value());
  std::ifstream in(ref.Path, std::ios::binary);
  std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(stored, "s3cret\n");
  EXPECT_EQ(ModeOf(ref.Path), 0600);
  EXPECT_EQ(ModeOf(dir_ / "nested"), 0700);
  EXPECT_EQ(ModeOf(dir_ / "nested/deeper"), 0700);
  EXPECT_EQ(Resolve(ref), "s3cret");

  ASSERT_TRUE(resolver_.Delete(ref).has_value());
  auto again = resolver_.Delete(ref);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Message().starts_with("credentials: failed to delete secret file " +
                                                  ref.Path + ": "));
}

TEST_F(ResolverTest, SecretFilePathsStartAtTheHomeFolderNeverTheWorkingFolder) {
  env_.Set("HOME", dir_.path());
  SecretRef ref = FileRef("~/keys/k");
  ASSERT_TRUE(resolver_.Set(ref, "from-home").has_value());
  EXPECT_EQ(ModeOf(dir_ / "keys/k"), 0600);
  EXPECT_EQ(Resolve(ref), "from-home");

  // Direct resolver calls refuse a relative path too.
  FileResolver files;
  auto relative = files.Resolve(FileRef("keys/k"));
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().Message(),
            "credentials: file source path \"keys/k\" must be absolute or start with ~/");
  EXPECT_FALSE(files.Set(FileRef("keys/k"), "x").has_value());
  EXPECT_FALSE(files.Delete(FileRef("keys/k")).has_value());
  ASSERT_TRUE(files.Delete(ref).has_value());
}

TEST_F(ResolverTest, OnlyFileAndKeyringReferencesAreWritable) {
  const std::pair<SecretRef, std::string> cases[] = {
      {EnvRef("ORU_T_KEY"), "credentials: source env is read-only"},
      {CommandRef("pass", {}), "credentials: source command is read-only"},
      {EnvRef(""), "credentials: env source requires 'key'"},  // validation comes first
  };
  for (const auto& [ref, want] : cases) {
    auto set = resolver_.Set(ref, "x");
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().Message(), want);
    auto del = resolver_.Delete(ref);
    ASSERT_FALSE(del.has_value());
    EXPECT_EQ(del.error().Message(), want);
  }
  SecretRef upper = EnvRef("K");
  upper.Source = SourceType("Env");
  EXPECT_EQ(ResolveError(upper), "credentials: unknown source type \"Env\"");
}

TEST_F(ResolverTest, CommandOutputIsTheSecret) {
  // Arguments reach the program as they are; nothing interprets them.
  EXPECT_EQ(Resolve(CommandRef("printf", {"%s\\r\\n", "$HOME; echo injected"})),
            "$HOME; echo injected");
  EXPECT_EQ(Resolve(ShellRef("head -c 65536 /dev/zero | tr '\\0' k")).size(), 65536u);

  const std::pair<SecretRef, std::string> failures[] = {
      {ShellRef("head -c 65537 /dev/zero"),
       "credentials: command output exceeded 65536 bytes limit"},
      {ShellRef("head -c 50000000 /dev/zero"),
       "credentials: command output exceeded 65536 bytes limit"},
      {ShellRef("echo secret; exit 3"), "credentials: command /bin/sh failed: exit status 3"},
      {CommandRef("oru-no-such-program", {}),
       "credentials: command oru-no-such-program failed: exec: \"oru-no-such-program\": "
       "executable file not found in $PATH"},
  };
  for (const auto& [ref, want] : failures) EXPECT_EQ(ResolveError(ref), want);
}

TEST_F(ResolverTest, CommandsSeeOnlyTheReducedEnvironment) {
  env_.Set("ORU_T_LEAK", "do-not-pass");
  env_.Set("ORU_HOME", dir_.path());
  env_.Set("RIDUR_SESSION", "r1");
  std::string seen = Resolve(CommandRef("env", {}));
  EXPECT_EQ(seen.find("ORU_T_LEAK"), std::string::npos) << seen;
  EXPECT_NE(seen.find("ORU_HOME=" + dir_.path() + "\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("RIDUR_SESSION=r1"), std::string::npos) << seen;
}

TEST_F(ResolverTest, AHangingCommandIsStoppedAfterFiveSeconds) {
  auto v = resolver_.Resolve(base::Context::Background(), CommandRef("sleep", {"10"}));
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().Message(),
            "credentials: command sleep failed: [transient] process.timeout: process timed out "
            "after 5s");
  const auto* se = foundation::standard::AsStructured(v.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->code, "process.timeout");
}

TEST_F(ResolverTest, CancellingTheCallerStopsTheCommand) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto v = resolver_.Resolve(ctx, CommandRef("sleep", {"10"}));
  ASSERT_FALSE(v.has_value());
  const auto* se = foundation::standard::AsStructured(v.error());
  ASSERT_NE(se, nullptr) << v.error().Message();
  EXPECT_EQ(se->code, "process.cancelled");
  EXPECT_EQ(se->message, "process was cancelled before completion");
}

}  // namespace
}  // namespace oru::store::credentials
