/*
 * These tests cover which endpoints need no key, how a provider's credential is chosen and
 * renewed, and how a key named by the facts is read from the environment. Resolution runs against
 * the store's own resolver wrapped in a counter, so a case checks the resulting state and also how
 * many reads or writes it took. Keys come from variables set through the guard or from files under
 * its home folder. The account cases first write a stored credential, then resolve it with a
 * refresher supplied by the test, or with none.
 */
#include "modeladmin/credentials.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "store/credentials/resolver.h"
#include "testkit/env_guard.h"

namespace oru::modeladmin {
namespace {

namespace oauth = model::oauth;

// The store's resolver, counting what it is asked to read.
class CountingResolver : public config::SecretResolver, public config::SecretWriter {
 public:
  // The count goes up before the lookup, so a failed read counts too: the unset variable case
  // expects an error and one read.
  base::Result<config::SecretValue> Resolve(const base::Context& ctx,
                                            const config::SecretRef& ref) override {
    ++reads;
    return inner.Resolve(ctx, ref);
  }
  // The overridden method is const, so the count has to be raised through a cast. That is well
  // defined because the tests create their resolvers as non-const objects.
  base::Result<void> Set(const config::SecretRef& ref, std::string_view value) const override {
    ++const_cast<CountingResolver*>(this)->writes;
    return inner.Set(ref, value);
  }
  store::credentials::AggregateResolver inner = store::credentials::NewDefaultResolver();
  int reads = 0;
  int writes = 0;
};

config::SecretRef FileRef(const std::filesystem::path& p) {
  return {.Source = config::kSourceFile, .Path = p.string()};
}

// The temporary stream closes at the end of the statement, so the text is on disk before a
// resolver opens the file. Binary mode keeps line ends as given.
void WriteFile(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

TEST(IsKeylessEndpointTest, LocalAndPrivateAddresses) {
  for (const char* url : {"http://LOCALHOST:11434", "http://box.local.", "http://[::1]:8080",
                          "http://[fe80::1%25eth0]:80", "http://192.168.1.20",
                          "http://[::ffff:10.1.2.3]", "http://100.100.1.1", "http://a.localhost",
                          "http://172.16.0.9", "http://169.254.1.1", "http://[fd00::1]"}) {
    EXPECT_TRUE(IsKeylessEndpoint(url)) << url;
  }
  for (const char* url : {"http://100.128.0.1", "http://8.8.8.8", "https://models.example.test",
                          "localhost:8080", "", "http://[2001:db8::1]"}) {
    EXPECT_FALSE(IsKeylessEndpoint(url)) << url;
  }
}

TEST(ResolveProviderCredentialTest, ChoosesTheReferenceInOrder) {
  testkit::EnvGuard env;
  // Unset explicitly, so that a key in the environment of whoever runs the tests cannot change the
  // result.
  env.Unset("OPENAI_API_KEY");
  env.Set("ANTHROPIC_API_KEY", "sk-ant");
  env.Set("TEAM_KEY", "sk-team");
  const auto key_file = env.Home() / "key";
  // The file ends in a newline but the case below expects "sk-file", since the resolver has
  // already dropped it.
  WriteFile(key_file, "sk-file\n");

  struct Case {
    std::string name;
    std::string id;
    // Without a value the provider is left out of the configuration altogether.
    std::optional<config::ProviderConfig> entry;
    std::string value;
    std::string source;
    bool configured;
    bool error;
    // Zero shows that the answer was reached without asking the resolver at all.
    int reads;
  };
  // The key file exists and is readable, so an empty value with zero reads proves the reference
  // was skipped and did not merely fail.
  config::ProviderConfig ollama{.base_url = "http://127.0.0.1:11434/v1",
                                .credential = FileRef(key_file)};
  // Used with a provider that has a standard variable: the unset variable decides the outcome, and
  // the keyless address does not make it configured.
  config::ProviderConfig localhost{.base_url = "http://localhost:9000/v1"};
  config::ProviderConfig private_box{.base_url = "http://127.0.0.1:8080/v1"};
  config::ProviderConfig public_box{.base_url = "https://models.example.test/v1"};
  config::ProviderConfig team{
      .credential = config::SecretRef{.Source = config::kSourceEnv, .Key = "TEAM_KEY"}};
  config::ProviderConfig file{.credential = FileRef(key_file)};
  const std::vector<Case> cases = {
      {"local preset, reference not read", "ollama", ollama, "", "local endpoint", true, false, 0},
      {"local preset without base_url", "vllm", std::nullopt, "", "local endpoint not configured",
       false, false, 0},
      {"standard variable unset", "openai", std::nullopt, "", "env:OPENAI_API_KEY", false, true, 1},
      {"standard variable counts even on localhost", "openai", localhost, "", "env:OPENAI_API_KEY",
       false, true, 1},
      {"standard variable set", "anthropic", std::nullopt, "sk-ant", "env:ANTHROPIC_API_KEY", true,
       false, 1},
      {"configured reference wins over the standard variable", "anthropic", team, "sk-team",
       "env:TEAM_KEY", true, false, 1},
      {"keyless endpoint without reference", "box", private_box, "", "local endpoint", true, false,
       0},
      {"public endpoint without reference", "box", public_box, "", "no credential reference", false,
       false, 0},
      {"file key passed on as the store returns it", "box", file, "sk-file",
       "file:" + key_file.string(), true, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::AppConfig cfg;
    if (c.entry) cfg.providers[standard::ProviderID(c.id)] = *c.entry;
    // A new resolver for each case starts the counts at zero.
    CountingResolver resolver;
    CredentialState s = ResolveProviderCredential(base::Context::Background(), resolver, c.id, cfg);
    EXPECT_EQ(s.value, c.value);
    EXPECT_EQ(s.source, c.source);
    EXPECT_EQ(s.configured, c.configured);
    EXPECT_EQ(s.source_err.has_value(), c.error);
    EXPECT_EQ(resolver.reads, c.reads);
  }
}

class AccountTest : public ::testing::Test {
 protected:
  // The configuration refers to the same file that Stored writes and FileText reads, so a renewal
  // written back can be seen on disk.
  void SetUp() override {
    cfg.providers[standard::ProviderID("xai")] =
        config::ProviderConfig{.base_url = "https://api.x.test/v1", .credential = FileRef(path)};
  }
  // Expiry is in Unix milliseconds. The returned copy lets a test compare the resolved account
  // with what was stored.
  oauth::Credential Stored(int64_t expires) {
    oauth::Credential c{.type = "oauth",
                        .provider_id = standard::ProviderID("xai"),
                        .access = "old-access",
                        .refresh = "old-refresh",
                        .expires = expires};
    WriteFile(path, *oauth::Encode(c));
    return c;
  }
  // Reads the file directly, so that it adds nothing to the resolver's counts.
  std::string FileText() {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Members are initialised in declaration order and path calls env.Home(), so env must stay above
  // it.
  testkit::EnvGuard env;
  std::filesystem::path path = env.Home() / "xai.json";
  config::AppConfig cfg;
  CountingResolver resolver;
};

// An expiry one hour ahead is not yet due, so the refresher is not called and nothing is written,
// even though one is available.
TEST_F(AccountTest, NotDueIsUsedUnchanged) {
  auto stored = Stored(oauth::UnixMillis(base::Now() + std::chrono::hours(1)));
  int calls = 0;
  AccountRefresher refresh = [&](const base::Context&, std::string_view,
                                 const oauth::Credential& c) -> base::Result<oauth::Credential> {
    ++calls;
    return c;
  };
  auto s = ResolveProviderCredential(base::Context::Background(), resolver, "xai", cfg, refresh);
  EXPECT_EQ(s.value, "old-access");
  EXPECT_EQ(s.source, "OAuth account (file:" + path.string() + ")");
  EXPECT_TRUE(s.configured);
  EXPECT_EQ(s.account, stored);
  EXPECT_EQ(s.base_url, "https://api.x.test/v1");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(resolver.writes, 0);
}

// An expiry equal to the present moment already counts as due.
TEST_F(AccountTest, DueIsRenewedAndWrittenBack) {
  Stored(oauth::UnixMillis(base::Now()));
  std::string seen_base;
  AccountRefresher refresh = [&](const base::Context&, std::string_view base_url,
                                 const oauth::Credential& c) -> base::Result<oauth::Credential> {
    seen_base = base_url;
    oauth::Credential n = c;
    n.access = "new-access";
    n.expires = oauth::UnixMillis(base::Now() + std::chrono::hours(1));
    // The stored account names no endpoint, so the refresher is given the configured one. The
    // renewed account does name one, and that replaces the configured URL in the result.
    n.base_url = "https://account.x.test/v1";
    return n;
  };
  auto s = ResolveProviderCredential(base::Context::Background(), resolver, "xai", cfg, refresh);
  EXPECT_EQ(seen_base, "https://api.x.test/v1");
  EXPECT_EQ(s.value, "new-access");
  EXPECT_EQ(s.base_url, "https://account.x.test/v1");
  EXPECT_EQ(resolver.writes, 1);
  auto written = oauth::Decode(FileText());
  ASSERT_TRUE(written);
  EXPECT_EQ(written->access, "new-access");
}

// The old access token is not used as a fallback. The reason goes into source, while source_err
// and account stay empty.
TEST_F(AccountTest, FailedRenewalLeavesNoKey) {
  Stored(oauth::UnixMillis(base::Now()));
  AccountRefresher refresh = [](const base::Context&, std::string_view,
                                const oauth::Credential&) -> base::Result<oauth::Credential> {
    return base::Error::New("OAuth request failed (HTTP 400): invalid_grant");
  };
  auto s = ResolveProviderCredential(base::Context::Background(), resolver, "xai", cfg, refresh);
  EXPECT_EQ(s.value, "");
  EXPECT_FALSE(s.configured);
  EXPECT_EQ(s.source, "OAuth refresh failed: OAuth request failed (HTTP 400): invalid_grant");
  EXPECT_FALSE(s.account);
  EXPECT_FALSE(s.source_err);

  // Without any renewal at hand a due account cannot be used either.
  auto none = ResolveProviderCredential(base::Context::Background(), resolver, "xai", cfg);
  EXPECT_EQ(none.source, "OAuth refresh failed: OAuth credential for xai cannot be refreshed");
}

// Only CR and LF at the end are removed: " tok \r\n" becomes " tok " with both spaces kept.
// LAB_KEY comes first in the list but is unset, so LAB_TOKEN is used.
TEST(FactsEnvCredentialTest, PicksTheVariableAndDropsTrailingLineEnds) {
  testkit::EnvGuard env;
  env.Unset("LAB_KEY");
  env.Set("LAB_TOKEN", " tok \r\n");
  EXPECT_EQ(FactsEnvCredential("lab", std::vector<std::string>{"LAB_KEY", "LAB_TOKEN"}), " tok ");
  EXPECT_EQ(FactsEnvCredential("lab", std::vector<std::string>{"LAB_KEY"}), "");
  EXPECT_EQ(FactsEnvCredential("lab", std::nullopt), "");
  // With no list from the facts, a provider that has a standard variable still gets its key from
  // there, unlike "lab" above.
  env.Set("OPENAI_API_KEY", "sk-o\n");
  EXPECT_EQ(FactsEnvCredential("openai", std::nullopt), "sk-o");
}

}  // namespace
}  // namespace oru::modeladmin
