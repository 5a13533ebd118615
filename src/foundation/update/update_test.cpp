#include "foundation/update/update.h"

#include <atomic>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "base/http_server.h"

namespace oru::foundation::update {
namespace {

using namespace std::chrono_literals;

TEST(CompareVersionsTest, Table) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> want;
  } cases[] = {
      {"1.2.10", "1.2.9", 1},
      {"1.2", "1.2.0", 0},
      {"v1.3.0", "1.3.0", 0},
      {"V1.3.0", "v1.3.0", 0},
      {"01.2", "1.2", 0},
      {"1.3.0-beta", "1.3.0", -1},
      {"1.3.0+build5", "1.3.0", -1},
      {"1.3.0-beta.2", "1.3.0-beta.10", 1},
      {"1.3.0-rc", "1.3.0-rc", 0},
      {" 2.0 ", "1.99.99", 1},
      {"1.x", "1.0", std::nullopt},
      {"", "1.0", std::nullopt},
      {"1..2", "1.2", std::nullopt},
      {"1.2.", "1.2", std::nullopt},
      {"-beta", "1.0", std::nullopt},
      {"1.-2", "1.2", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    if (c.want) {
      EXPECT_EQ(internal::compareVersions(c.b, c.a), -*c.want) << c.b << " vs " << c.a;
    }
  }
}

TEST(TruncateNotesTest, CutsAtCharacterBoundary) {
  EXPECT_EQ(internal::truncateNotes("  short notes \n"), "short notes");
  const std::string exact(8192, 'a');
  EXPECT_EQ(internal::truncateNotes(exact), exact);

  const std::string long_notes(10000, 'n');
  std::string got = internal::truncateNotes(long_notes);
  EXPECT_EQ(got, std::string(8192, 'n') + "\n\xE2\x80\xA6");

  // A two-byte letter straddling byte 8192 is dropped whole.
  std::string straddle = std::string(8191, 'a') + "\xC3\xA9" + std::string(100, 'b');
  EXPECT_EQ(internal::truncateNotes(straddle), std::string(8191, 'a') + "\n\xE2\x80\xA6");
}

TEST(ReleaseTargetTest, Table) {
  struct Case {
    const char* address;
    const char* base;
    const char* owner;
    const char* repo;
  } cases[] = {
      {"https://api.github.com/repos/halvorn/oru/releases/latest", "https://api.github.com",
       "halvorn", "oru"},
      {"https://ghe.example/api/v3/repos/acme/tool/releases/latest", "https://ghe.example/api/v3",
       "acme", "tool"},
      {"http://127.0.0.1:8080/repos/a/b/releases", "http://127.0.0.1:8080", "a", "b"},
      {"https://mirror.example/feed/latest", "https://mirror.example", "halvorn", "oru"},
      {"https://mirror.example/repos/a/b/tags/x", "https://mirror.example", "halvorn", "oru"},
      {"https://user:pw@host.example/repos/o/r/releases/latest?x=1", "https://host.example", "o",
       "r"},
      {"not a url", "https://api.github.com", "halvorn", "oru"},
      {"https:///repos/o/r/releases", "https://api.github.com", "halvorn", "oru"},
      {"", "https://api.github.com", "halvorn", "oru"},
  };
  for (const auto& c : cases) {
    auto t = internal::releaseTarget(c.address);
    EXPECT_EQ(t.base, c.base) << c.address;
    EXPECT_EQ(t.owner, c.owner) << c.address;
    EXPECT_EQ(t.repo, c.repo) << c.address;
  }
}

TEST(HostOfTest, Table) {
  EXPECT_EQ(internal::hostOf("https://api.github.com/repos/x"), "api.github.com");
  EXPECT_EQ(internal::hostOf("http://127.0.0.1:9/x?y#z"), "127.0.0.1:9");
  EXPECT_EQ(internal::hostOf("host.example?q=/x"), "host.example");
  EXPECT_EQ(internal::hostOf("https://"), "release host");
  EXPECT_EQ(internal::hostOf("/path/only"), "release host");
  // The host goes into error texts: user info never does.
  EXPECT_EQ(internal::hostOf("https://user:pw@host.example/x"), "host.example");
  EXPECT_EQ(internal::hostOf("user:pw@host.example/x"), "host.example");
}

LookupEnvFunc Env(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(EndpointTest, Precedence) {
  CheckOptions o;
  o.LookupEnv = Env({});
  EXPECT_EQ(Endpoint(o), kDefaultReleasesURL);
  o.LookupEnv = Env({{"ORU_UPDATE_RELEASES_URL", "   "}});
  EXPECT_EQ(Endpoint(o), kDefaultReleasesURL);
  o.LookupEnv = Env({{"ORU_UPDATE_RELEASES_URL", " http://feed.example/x \n"}});
  EXPECT_EQ(Endpoint(o), "http://feed.example/x");
  o.Endpoint = "http://explicit.example/y";
  EXPECT_EQ(Endpoint(o), "http://explicit.example/y");
}

// A release feed on 127.0.0.1 answering at /api/v3/repos/acme/tool/releases/latest.
class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = base::HttpServer::Start(
        {}, [this](base::HttpServerRequest& req, base::HttpResponseWriter& w) {
          ++requests_;
          std::string body;
          int status;
          bool hang;
          {
            std::lock_guard lock(mu_);
            path_ = req.path;
            body = body_;
            status = status_;
            hang = hang_;
          }
          if (hang) {
            req.ctx.Wait();
            return;
          }
          w.Reply(status, "application/json", body);
        });
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
  }
  void Answer(int status, std::string body, bool hang = false) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
    hang_ = hang;
  }
  CheckOptions Options(const std::string& current) {
    CheckOptions o;
    o.CurrentVersion = current;
    o.Endpoint = server_->URL() + "/api/v3/repos/acme/tool/releases/latest";
    o.LookupEnv = Env({});
    return o;
  }
  std::pair<CheckResult, std::optional<base::Error>> Run(const CheckOptions& o) {
    return Check(base::Context::Background(), o);
  }

  std::unique_ptr<base::HttpServer> server_;
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::string path_;
  std::string body_;
  int status_ = 200;
  bool hang_ = false;
};

TEST_F(CheckTest, ComparesWithLatestRelease) {
  Answer(200, R"({"tag_name":" v2.0.0 ","html_url":"https://x/rel","body":"  notes  ",
                  "published_at":"2025-03-14T12:00:00Z","draft":false,"extra":[1]})");
  auto [r, err] = Run(Options(" 1.9 "));
  EXPECT_FALSE(err);
  EXPECT_EQ(r.Status, CheckStatus::kOutdated);
  EXPECT_EQ(ToString(r.Status), "outdated");
  EXPECT_EQ(r.CurrentVersion, "1.9");
  EXPECT_EQ(r.LatestVersion, "2.0.0");
  EXPECT_EQ(r.ReleaseURL, "https://x/rel");
  EXPECT_EQ(r.ReleaseNotes, "notes");
  EXPECT_EQ(base::FormatRFC3339(r.PublishedAt), "2025-03-14T12:00:00Z");
  EXPECT_EQ(r.Reason, "");
  std::lock_guard lock(mu_);
  EXPECT_EQ(path_, "/api/v3/repos/acme/tool/releases/latest");
}

TEST_F(CheckTest, Outcomes) {
  struct Case {
    const char* name;
    std::string current;
    int status;
    std::string body;
    CheckStatus want;
    std::string reason;  // exact, or a prefix when it ends with "*"
  } cases[] = {
      {"equal", "2.0.0", 200, R"({"tag_name":"v2.0.0"})", CheckStatus::kUpToDate, ""},
      {"ahead", "2.1", 200, R"({"tag_name":"v2.0.0"})", CheckStatus::kUpToDate,
       "running version is ahead of the latest published release"},
      {"not comparable", "dev", 200, R"({"tag_name":"v2.0.0"})", CheckStatus::kUnknown,
       "cannot compare \"dev\" with \"v2.0.0\""},
      {"no tag", "1.0", 200, R"({"tag_name":"","html_url":"x"})", CheckStatus::kUnavailable,
       "release host returned no tag name"},
      {"draft", "1.0", 200, R"({"tag_name":"v2","draft":true})", CheckStatus::kUnavailable,
       "release host returned a draft release"},
      {"server error", "1.0", 500, "{}", CheckStatus::kUnavailable, "request 127.0.0.1:*"},
      {"not json", "1.0", 200, "<html>", CheckStatus::kUnavailable, "request 127.0.0.1:*"},
      {"bad time", "1.0", 200, R"({"tag_name":"v2","published_at":"yesterday"})",
       CheckStatus::kUnavailable, "request 127.0.0.1:*"},
      {"answer over 32 KiB", "1.0", 200,
       R"({"tag_name":"v2","body":")" + std::string(40000, 'x') + R"("})",
       CheckStatus::kUnavailable, "request 127.0.0.1:*"},
  };
  for (const auto& c : cases) {
    Answer(c.status, c.body);
    auto [r, err] = Run(Options(c.current));
    EXPECT_FALSE(err) << c.name;
    EXPECT_EQ(r.Status, c.want) << c.name;
    if (c.reason.ends_with('*')) {
      EXPECT_TRUE(r.Reason.starts_with(c.reason.substr(0, c.reason.size() - 1)))
          << c.name << ": " << r.Reason;
    } else {
      EXPECT_EQ(r.Reason, c.reason) << c.name;
    }
  }
}

TEST_F(CheckTest, LongNotesAreCut) {
  Answer(200, R"({"tag_name":"v1.0","body":")" + std::string(10000, 'n') + R"("})");
  auto [r, err] = Run(Options("1.0"));
  EXPECT_EQ(r.Status, CheckStatus::kUpToDate);
  EXPECT_EQ(r.ReleaseNotes, std::string(8192, 'n') + "\n\xE2\x80\xA6");
}

TEST_F(CheckTest, DisabledAsksNothing) {
  for (const char* value : {"Yes", " 1 ", "ON", "true"}) {
    CheckOptions o = Options("1.0");
    o.LookupEnv = Env({{"ORU_NO_UPDATE_CHECK", value}});
    auto [r, err] = Run(o);
    EXPECT_FALSE(err);
    EXPECT_EQ(r.Status, CheckStatus::kDisabled) << value;
    EXPECT_EQ(r.Reason, "ORU_NO_UPDATE_CHECK is set");
  }
  EXPECT_EQ(requests_.load(), 0);

  Answer(200, R"({"tag_name":"v1.0"})");
  for (const char* value : {"0", "off", ""}) {
    CheckOptions o = Options("1.0");
    o.LookupEnv = Env({{"ORU_NO_UPDATE_CHECK", value}});
    EXPECT_EQ(Run(o).first.Status, CheckStatus::kUpToDate) << value;
  }
}

TEST_F(CheckTest, EndpointFromEnvironment) {
  Answer(200, R"({"tag_name":"v1.0"})");
  CheckOptions o = Options("1.0");
  o.Endpoint.clear();
  o.LookupEnv = Env({{"ORU_UPDATE_RELEASES_URL", server_->URL() + "/repos/acme/tool/releases"}});
  EXPECT_EQ(Run(o).first.Status, CheckStatus::kUpToDate);
  std::lock_guard lock(mu_);
  EXPECT_EQ(path_, "/repos/acme/tool/releases/latest");
}

TEST_F(CheckTest, ContextEndedBeforeAsking) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto [r, err] = Check(ctx, Options("1.0"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(base::ErrCanceled()));
  EXPECT_EQ(r.Status, CheckStatus::kUnknown);
  EXPECT_EQ(r.CurrentVersion, "1.0");
  EXPECT_EQ(requests_.load(), 0);
}

TEST_F(CheckTest, ContextEndsWhileAsking) {
  Answer(200, "", true);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
  auto [r, err] = Check(ctx, Options("1.0"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(base::ErrDeadlineExceeded())) << err->Message();
  EXPECT_EQ(r.Status, CheckStatus::kUnavailable);
  EXPECT_EQ(r.Reason, "check cancelled");
}

TEST_F(CheckTest, OwnTimeLimitIsNotAnError) {
  Answer(200, "", true);
  CheckOptions o = Options("1.0");
  o.Timeout = 100ms;
  auto [r, err] = Run(o);
  EXPECT_FALSE(err);
  EXPECT_EQ(r.Status, CheckStatus::kUnavailable);
  EXPECT_TRUE(r.Reason.starts_with("request 127.0.0.1:")) << r.Reason;
}

TEST(CheckStatusTest, Names) {
  EXPECT_EQ(ToString(CheckStatus::kUnknown), "unknown");
  EXPECT_EQ(ToString(CheckStatus::kUpToDate), "up-to-date");
  EXPECT_EQ(ToString(CheckStatus::kOutdated), "outdated");
  EXPECT_EQ(ToString(CheckStatus::kUnavailable), "unavailable");
  EXPECT_EQ(ToString(CheckStatus::kDisabled), "disabled");
  EXPECT_EQ(static_cast<int>(CheckStatus::kDisabled), 4);
}

TEST(BuildVersionTest, IsTheProjectVersion) {
  EXPECT_FALSE(BuildVersion().empty());
  EXPECT_TRUE(internal::compareVersions(BuildVersion(), "0.0.0").has_value());
}

}  // namespace
}  // namespace oru::foundation::update
