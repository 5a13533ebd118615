#include "store/credentials/keyring.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "store/credentials/resolver.h"
#include "store/credentials/test_support.h"
#include "testkit/private_keyring.h"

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

void CheckKeyringSwitchedOff() {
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

TEST(KeyringResolverTest, WithoutASecretServiceTheKeyringIsSwitchedOff) {
  EnvGuard env;
  TempDir runtime;
  env.Unset("DBUS_SESSION_BUS_ADDRESS");
  env.Set("XDG_RUNTIME_DIR", runtime.path());
  CheckKeyringSwitchedOff();
}

// A session bus that neither runs nor can start a Secret Service, as on a machine without a
// desktop.
TEST(SecretServiceTest, ABusWithoutASecretServiceSwitchesTheKeyringOff) {
  if (!oru::testkit::RunOnBusWithoutSecretService()) return;
  CheckKeyringSwitchedOff();
}

// The real Secret Service, a gnome-keyring on a private session bus.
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
  if (!oru::testkit::RunInPrivateKeyring()) return;
  CheckSecretServiceRoundTrip();
}

}  // namespace
}  // namespace oru::store::credentials
