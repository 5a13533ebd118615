#include "store/credentials/keyring.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include "store/credentials/resolver.h"
#include "store/credentials/test_support.h"

extern char** environ;

namespace oru::store::credentials {
namespace {

using testing::EnvGuard;
using testing::MapKeyring;
using testing::TempDir;

SecretRef RingRef(std::string service, std::string account) {
  SecretRef r;
  r.Source = kSourceKeyring;
  r.Service = std::move(service);
  r.Account = std::move(account);
  return r;
}

// Answers only when released; stands for a key ring that hangs.
class SilentKeyring final : public KeyringBackend {
 public:
  ~SilentKeyring() override = default;
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  base::Result<SecretValue> Get(const std::string&, const std::string&) override {
    Wait();
    return ErrKeyringNotFound();
  }
  base::Result<void> Set(const std::string&, const std::string&, std::string_view) override {
    Wait();
    return base::Ok();
  }
  base::Result<void> Delete(const std::string&, const std::string&) override {
    Wait();
    return base::Ok();
  }

 private:
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return released_; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

TEST(KeyringResolverTest, StoresUnchangedAndResolvesWithoutLineEnds) {
  auto ring = std::make_shared<MapKeyring>();
  KeyringResolver resolver(ring);
  SecretRef ref = RingRef("svc", "acct");
  EXPECT_TRUE(internal::keyringAvailableWith(ring));  // answers, no probe entry

  auto missing = resolver.Resolve(ref);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "credentials: failed to get secret from keyring (service=svc, account=acct): secret "
            "not found in keyring");
  EXPECT_TRUE(missing.error().Is(ErrKeyringNotFound()));

  ASSERT_TRUE(resolver.Set(ref, " pw \r\n").has_value());
  EXPECT_EQ(ring->Stored("svc", "acct"), " pw \r\n");
  auto got = resolver.Resolve(ref);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Bytes(), " pw ");

  ASSERT_TRUE(resolver.Delete(ref).has_value());
  auto again = resolver.Delete(ref);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "secret not found in keyring");
}

TEST(KeyringResolverTest, AKeyringThatNeverAnswersIsAbandonedAfterThreeSeconds) {
  auto ring = std::make_shared<SilentKeyring>();
  KeyringResolver resolver(ring);
  // Both wait out the same three seconds side by side.
  auto available =
      std::async(std::launch::async, [&] { return internal::keyringAvailableWith(ring); });
  auto got = resolver.Resolve(RingRef("svc", "acct"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "credentials: failed to get secret from keyring (service=svc, account=acct): "
            "credentials: the OS keyring did not answer within 3s");
  EXPECT_FALSE(available.get());
  ring->Release();  // lets the abandoned calls finish
}

TEST(KeyringResolverTest, WithoutASecretServiceTheKeyringIsSwitchedOff) {
  EnvGuard env;
  TempDir runtime;
  env.Unset("DBUS_SESSION_BUS_ADDRESS");
  env.Set("XDG_RUNTIME_DIR", runtime.path());
  AggregateResolver resolver = NewDefaultResolver();
  const std::string want =
      "credentials: the OS keyring is not used on Linux; use a file credential or an "
      "environment variable instead";
  SecretRef ref = RingRef("oru", "openai");
  auto got = resolver.Resolve(base::Context::Background(), ref);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), want);
  EXPECT_TRUE(got.error().Is(ErrKeyringUnused()));
  auto set = resolver.Set(ref, "x");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().Message(), want);
  auto del = resolver.Delete(ref);
  ASSERT_FALSE(del.has_value());
  EXPECT_EQ(del.error().Message(), want);
  EXPECT_FALSE(KeyringAvailable());
}

// The real Secret Service: the test runs itself again under a private session bus with an
// unlocked key ring daemon and a private HOME.
constexpr const char* kInsideBus = "ORU_TEST_INSIDE_SECRET_SERVICE";

std::string FindInPath(const std::string& program) {
  const char* path = ::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    std::string dir =
        dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

void CheckSecretServiceRoundTrip() {
  ASSERT_TRUE(KeyringAvailable());
  AggregateResolver resolver = NewDefaultResolver();
  auto ctx = base::Context::Background();
  SecretRef ref = RingRef("oru-test", "openai");
  SecretRef other = RingRef("oru-test", "anthropic");

  auto missing = resolver.Resolve(ctx, ref);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrKeyringNotFound())) << missing.error().Message();

  ASSERT_TRUE(resolver.Set(ref, "sk one \r\n").has_value());
  ASSERT_TRUE(resolver.Set(other, "sk-two").has_value());
  auto first = resolver.Resolve(ctx, ref);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->Bytes(), "sk one ");

  ASSERT_TRUE(resolver.Set(ref, "sk-rotated").has_value());
  auto rotated = resolver.Resolve(ctx, ref);
  ASSERT_TRUE(rotated.has_value());
  EXPECT_EQ(rotated->Bytes(), "sk-rotated");

  ASSERT_TRUE(resolver.Delete(ref).has_value());
  auto gone = resolver.Resolve(ctx, ref);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(ErrKeyringNotFound()));
  auto again = resolver.Delete(ref);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "secret not found in keyring");

  auto kept = resolver.Resolve(ctx, other);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->Bytes(), "sk-two");
}

TEST(SecretServiceTest, RoundTripThroughARealSecretService) {
  if (::getenv(kInsideBus) != nullptr) {
    CheckSecretServiceRoundTrip();
    return;
  }
  std::string dbus_run = FindInPath("dbus-run-session");
  if (dbus_run.empty()) GTEST_SKIP() << "dbus-run-session is not installed";

  TempDir dir;
  std::string home = dir / "home", runtime = dir / "run", log = dir / "log";
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    size_t eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const char* drop : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY",
                           "XDG_DATA_HOME", "XDG_CONFIG_HOME", "GNOME_KEYRING_CONTROL"}) {
    vars.erase(drop);
  }
  vars["HOME"] = home;
  vars["XDG_RUNTIME_DIR"] = runtime;
  vars[kInsideBus] = "1";
  std::vector<std::string> env_list;
  for (const auto& [k, v] : vars) env_list.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_list) envp.push_back(e.data());
  envp.push_back(nullptr);

  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  std::string self(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  ASSERT_GT(n, 0);
  self.resize(static_cast<size_t>(n));
  std::vector<std::string> args = {
      "dbus-run-session",
      "--",
      "/bin/sh",
      "-c",
      "echo -n oru-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
      "exec \"$0\" --gtest_filter=\"$1\"",
      self,
      filter};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, dbus_run.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ASSERT_EQ(rc, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  std::ifstream in(log);
  std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
}  // namespace oru::store::credentials
