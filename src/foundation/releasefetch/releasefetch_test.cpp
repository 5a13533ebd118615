#include "foundation/releasefetch/releasefetch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/http_server.h"
#include "testkit/env_restore.h"
#include "testkit/temp_dir.h"

namespace oru::foundation::releasefetch {
namespace {

namespace fs = std::filesystem;

struct Answer {
  int status = 200;
  std::string body;
  std::string location;  // for redirects
  bool drop = false;     // close the connection without answering
};

// A release site on 127.0.0.1 whose answers each test sets per path.
class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.Path().string();
    auto server = base::HttpServer::Start(
        {}, [this](base::HttpServerRequest& req, base::HttpResponseWriter& w) {
          Answer a;
          {
            std::lock_guard lock(mu_);
            user_agents_.push_back(req.headers.Get("User-Agent"));
            ++hits_[req.path];
            auto it = answers_.find(req.path);
            if (it == answers_.end()) {
              w.Reply(404, "text/plain", "not found");
              return;
            }
            a = it->second;
          }
          if (a.drop) {
            w.Abort();
            return;
          }
          if (!a.location.empty()) w.Headers().Set("Location", a.location);
          w.Reply(a.status, "application/octet-stream", a.body);
        });
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
  }
  void TearDown() override { server_.reset(); }
  void Set(const std::string& path, Answer a) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(a);
  }
  int Hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }
  std::string Base() const { return server_->URL() + "/dl"; }
  // Publishes the artifact with its true digest in checksums.txt.
  void Publish(const std::string& name, const std::string& data) {
    Set("/dl/" + name, {200, data});
    Set("/dl/checksums.txt", {200, "0000 other\n" + base::Sha256Hex(data) + "  " + name + "\n"});
  }
  base::Result<void> FetchTo(const std::string& dest, int64_t cap = 0,
                             const std::string& name = "helper") {
    return Fetch(base::Context::Background(), Base(), name, dest, "oru-1.2.3", cap, nullptr);
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  testkit::TempDir tmp_{"releasefetch-test-"};
  std::string dir_;
  std::unique_ptr<base::HttpServer> server_;
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, int> hits_;
  std::vector<std::string> user_agents_;
};

TEST_F(FetchTest, InstallsVerifiedArtifact) {
  Publish("helper", "#!/bin/sh\necho hi\n");
  const std::string dest = dir_ + "/home/bin/helper";
  for (const std::string& base : {Base(), Base() + "/"}) {
    fs::remove_all(dir_ + "/home");
    auto r = Fetch(base::Context::Background(), base, "helper", dest, "oru-1.2.3", 0, nullptr);
    ASSERT_TRUE(r) << base << ": " << r.error().Message();
    EXPECT_EQ(Read(dest), "#!/bin/sh\necho hi\n");
    struct stat st;
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ::stat((dir_ + "/home/bin").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }
  EXPECT_EQ(Hits("/dl/helper"), 2) << "both base forms give the same address";
  std::lock_guard lock(mu_);
  for (const auto& ua : user_agents_) EXPECT_EQ(ua, "oru-1.2.3");
}

TEST_F(FetchTest, ChecksumListForms) {
  const std::string data = "binary\x01\x02";
  const std::string sum = base::Sha256Hex(data);
  std::string upper = sum;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string list;
    bool ok;
  } cases[] = {
      {"upper-case digest", upper + "  helper\n", true},
      {"carriage returns", "abc  x\r\n" + sum + "  helper\r\n", true},
      {"tabs and no final newline", "\t" + sum + "\thelper", true},
      {"first listing wins", sum + " helper\n" + std::string(64, '0') + " helper\n", true},
      {"binary-mode marker", sum + " *helper\n", false},
      {"three fields", sum + " helper extra\n", false},
      {"other case of the name", sum + " Helper\n", false},
      {"empty list", "", false},
  };
  for (const auto& c : cases) {
    const std::string dest = dir_ + "/" + c.name;
    Set("/dl/helper", {200, data});
    Set("/dl/checksums.txt", {200, c.list});
    auto r = FetchTo(dest);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.name << (r ? "" : ": " + r.error().Message());
    if (!c.ok) {
      EXPECT_EQ(
          r.error().Message(),
          Base() + "/checksums.txt lists no helper; refusing to install an unverifiable helper")
          << c.name;
      EXPECT_FALSE(fs::exists(dest)) << c.name;
    }
  }
}

TEST_F(FetchTest, MismatchLeavesEarlierFileUntouched) {
  const std::string dest = dir_ + "/helper";
  std::ofstream(dest) << "earlier";
  Set("/dl/helper", {200, "tampered"});
  const std::string listed = base::Sha256Hex("genuine");
  Set("/dl/checksums.txt", {200, listed + "  helper\n"});
  auto r = FetchTo(dest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "refusing to install helper: checksum mismatch (checksums.txt says " + listed +
                ", the download hashes to " + base::Sha256Hex("tampered") + ")");
  EXPECT_EQ(Read(dest), "earlier");
  EXPECT_EQ(fs::directory_iterator(dir_)->path().filename(), "helper") << "no temporary file left";
}

TEST_F(FetchTest, SizeCap) {
  Publish("helper", std::string(1000, 'x'));
  EXPECT_TRUE(FetchTo(dir_ + "/exact", 1000));
  auto r = FetchTo(dir_ + "/over", 999);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "download helper: " + Base() + "/helper exceeds 999 bytes");
  EXPECT_FALSE(fs::exists(dir_ + "/over"));
}

TEST_F(FetchTest, StatusOtherThan200IsRefused) {
  Publish("helper", "data");
  Set("/dl/helper", {204, ""});
  auto r = FetchTo(dir_ + "/a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "download helper: " + Base() + "/helper answered HTTP 204");

  Publish("helper", "data");
  Set("/dl/checksums.txt", {503, "busy"});
  r = FetchTo(dir_ + "/b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), Base() + "/checksums.txt answered HTTP 503");
  EXPECT_FALSE(fs::exists(dir_ + "/b"));
}

TEST_F(FetchTest, RedirectsAreFollowedBeforeTheStatusIsJudged) {
  const std::string data = "moved helper";
  Set("/dl/helper", {302, "", server_->URL() + "/mirror/helper"});
  Set("/mirror/helper", {200, data});
  Set("/dl/checksums.txt", {200, base::Sha256Hex(data) + " helper\n"});
  auto r = FetchTo(dir_ + "/helper");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Read(dir_ + "/helper"), data);
}

TEST_F(FetchTest, TransportFailureOfChecksumList) {
  Publish("helper", "data");
  Set("/dl/checksums.txt", {200, "", "", true});
  auto r = FetchTo(dir_ + "/helper");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("download checksums.txt: ")) << r.error().Message();
  EXPECT_FALSE(fs::exists(dir_ + "/helper"));
}

TEST_F(FetchTest, ArgumentErrors) {
  auto r = Fetch(base::Context::Background(), Base(), "", dir_ + "/x", "ua", 0, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "releasefetch: no artifact name");
  r = Fetch(base::Context::Background(), Base(), "helper", "", "ua", 0, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "releasefetch: no destination for helper");
  EXPECT_EQ(Hits("/dl/helper"), 0);
}

TEST_F(FetchTest, DestinationFolderCannotBeCreated) {
  Publish("helper", "data");
  std::ofstream(dir_ + "/file") << "x";
  auto r = FetchTo(dir_ + "/file/bin/helper");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("create " + dir_ + "/file/bin: "))
      << r.error().Message();
}

TEST(FollowRedirectTest, NeverFromTlsToPlainText) {
  struct Case {
    const char* from;
    const char* to;
    bool ok;
  } cases[] = {
      {"https://a/x", "https://b/y", true}, {"http://a/x", "https://b/y", true},
      {"http://a/x", "http://b/y", true},   {"https://a/x", "http://b/y", false},
      {"HTTPS://a/x", "http://b/y", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(internal::followRedirect({302, c.from, c.to, 1})), c.ok)
        << c.from << " -> " << c.to;
  }
}

TEST(HelperDownloadBaseURLTest, SettingOverridesDefault) {
  testkit::EnvRestore env;
  env.Unset("ORU_HELPER_DOWNLOAD_URL");
  EXPECT_EQ(HelperDownloadBaseURL(), kDefaultBaseURL);
  env.Set("ORU_HELPER_DOWNLOAD_URL", "https://mirror.example/dl");
  EXPECT_EQ(HelperDownloadBaseURL(), "https://mirror.example/dl");
}

}  // namespace
}  // namespace oru::foundation::releasefetch
