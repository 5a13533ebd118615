/*
 * Exercises the launch path from argument parsing to a running application and a chosen session
 * branch. Arguments go through the real command line grammar into launch options, and the
 * fixture's tests then hand such options to Bootstrap or executeRuntimeMode. Those tests work
 * under a guarded home directory with the temporary directory placed inside it, so each can list
 * what a start-up left behind.
 */
#include "cmd/start/start.h"

#include <filesystem>
#include <optional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/env_guard.h"

namespace oru::cmd::start {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The grammar is built over c, so parsing fills the struct that is returned. A rejected argument
// only records a test failure with the parser's error text; the caller still goes on with whatever
// was filled in.
cli::CLI Parsed(const std::vector<std::string>& args) {
  cli::CLI c;
  std::ostringstream out, err;
  cli::Parser parser("oru", "Oru Agent Harness", cli::Grammar(c), out, err, [](int) {});
  EXPECT_TRUE(parser.Parse(args)) << err.str();
  return c;
}

TEST(BootstrapOptions, FromTheCommandLine) {
  // Several arguments compete here. "--workspace /b" wins over "--cwd /a", "p/m" gives the
  // provider "p" while the model keeps the whole text, and full-access together with --sandbox
  // comes out as auto-approve.
  auto o = buildBootstrapOptions(
      cli::StartMode::kRun,
      Parsed({"--run", "x", "-m", "p/m", "--cwd", "/a", "--workspace", "/b", "--sandbox",
              "--execution-preset", "full-access", "--no-session", "--session-dir", "/s"}));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Provider, "p");
  EXPECT_EQ(o->Model, "p/m");
  EXPECT_EQ(o->WorkDir, "/b");
  EXPECT_EQ(o->ExecutionPreset, "auto-approve");
  EXPECT_TRUE(o->NoSession);
  EXPECT_EQ(o->SessionDir, "/s");

  struct Web {
    std::vector<std::string> args;
    std::string host;
    int64_t port;
    bool open;
  };
  // The flags with the web prefix beat the plain ones, wherever they stand: in the third row
  // "--host h", "--port 9" and "--no-open" come later, yet "::1", 8080 and an opened browser
  // remain. The first row pins the defaults.
  const Web cases[] = {
      {{"--web"}, "127.0.0.1", 30141, true},
      {{"--web", "--host", "0.0.0.0", "--port", "9", "--no-open"}, "0.0.0.0", 9, false},
      {{"--web", "--web-host", "::1", "--host", "h", "--web-port", "8080", "--port", "9",
        "--web-open", "--no-open"},
       "::1",
       8080,
       true},
      {{"--web", "--no-web-open"}, "127.0.0.1", 30141, false},
  };
  for (const auto& c : cases) {
    auto w = buildBootstrapOptions(cli::StartMode::kWeb, Parsed(c.args));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->Web.Host, c.host);
    EXPECT_EQ(w->Web.Port, c.port);
    EXPECT_EQ(w->Web.OpenBrowser, c.open);
  }
}

class StartTest : public ::testing::Test {
 protected:
  // The guard comes first because both paths are derived from its home directory. TMPDIR must
  // point at tmp_ before Bootstrap runs, or the temporary session folder would be made where
  // TempFolders does not look.
  void SetUp() override {
    env_.emplace();
    work_ = env_->Home() / "project";
    tmp_ = env_->Home() / "tmp";
    fs::create_directories(work_);
    fs::create_directories(tmp_);
    env_->Set("TMPDIR", tmp_.string());
  }
  void TearDown() override { env_.reset(); }

  // Lists the top level only, which is enough to notice a session folder that was not removed.
  std::vector<std::string> TempFolders() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp_)) names.push_back(e.path().filename());
    return names;
  }

  std::optional<testkit::EnvGuard> env_;
  fs::path work_;
  fs::path tmp_;
};

// NoSession outranks SessionDir: the application's home is a fresh folder under tmp_, and the
// directory named "ignored" is never created.
TEST_F(StartTest, NoSessionFolderLivesAsLongAsTheApp) {
  BootstrapOptions o{.Mode = cli::StartMode::kRun,
                     .WorkDir = work_.string(),
                     .SessionDir = (env_->Home() / "ignored").string(),
                     .NoSession = true};
  auto started = Bootstrap(base::Context::Background(), o);
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_THAT((*started)->Application().OruHome, StartsWith((tmp_ / "oru-run-session-").string()));
  EXPECT_TRUE(fs::is_directory((*started)->Application().OruHome));
  // The App object is still alive at the check that follows, so the folder's removal is the work
  // of Close and not of the destructor.
  EXPECT_TRUE((*started)->Close());
  EXPECT_THAT(TempFolders(), ::testing::IsEmpty());
  EXPECT_FALSE(fs::exists(env_->Home() / "ignored"));

  // A failed start-up removes the folder as well.
  o.WorkDir = (env_->Home() / "missing").string();
  // With a missing working directory no App is returned that a caller could close, so Bootstrap
  // itself has to remove the folder it made.
  o.Mode = cli::StartMode::kRPC;
  auto failed = Bootstrap(base::Context::Background(), o);
  ASSERT_FALSE(failed);
  EXPECT_THAT(TempFolders(), ::testing::IsEmpty());
}

// Run mode gets as far as Bootstrap with no front end set. The failure goes to the error stream
// and names the directory, while standard output stays empty for callers that read results from
// it.
TEST_F(StartTest, FailedStartUpIsReportedWithExitOne) {
  auto c = Parsed({"--run", "x"});
  BootstrapOptions o{.Mode = cli::StartMode::kRun, .WorkDir = (env_->Home() / "nowhere").string()};
  std::istringstream in;
  std::ostringstream out, err;
  int code = executeRuntimeMode(base::Context::Background(), cli::StartMode::kRun,
                                {&in, &out, &err}, c, o, FrontEnds{});
  EXPECT_EQ(code, 1);
  EXPECT_THAT(err.str(), StartsWith("Bootstrap failed: "));
  EXPECT_THAT(err.str(), HasSubstr("nowhere"));
  EXPECT_EQ(out.str(), "");
}

TEST_F(StartTest, SelectSessionBranch) {
  BootstrapOptions o{.Mode = cli::StartMode::kRun, .WorkDir = work_.string()};
  auto started = Bootstrap(base::Context::Background(), o);
  ASSERT_TRUE(started) << started.error().Message();
  auto& sessions = *(*started)->Application().Sessions;
  auto bg = base::Context::Background();
  auto handle = sessions.CreateSession(bg, "t");
  ASSERT_TRUE(handle);
  auto h = *handle;
  // Reads through the handle on each call, so it reports the branch active at that moment and not
  // a remembered one.
  auto active_name = [&] { return h->ActiveBranch().name; };
  const std::string first = active_name();

  // Nothing to do without a branch or a handle.
  EXPECT_TRUE(selectSessionBranch(bg, h.get(), ""));
  EXPECT_TRUE(selectSessionBranch(bg, nullptr, "x"));
  EXPECT_EQ(active_name(), first);
  // Taken before the first switch. Both later counts must be exactly one higher: the new name adds
  // a branch, and finding it again as "fEATURE" adds none and keeps the stored spelling.
  size_t branches = h->State().branches.size();

  // An unknown name makes a branch of that name and switches to it.
  ASSERT_TRUE(selectSessionBranch(bg, h.get(), "Feature"));
  EXPECT_EQ(active_name(), "Feature");
  EXPECT_EQ(h->State().branches.size(), branches + 1);
  // Back by the first branch's id, then to the new one by its name in other letters.
  ASSERT_TRUE(selectSessionBranch(bg, h.get(), h->State().branches.begin()->first.String()));
  ASSERT_TRUE(selectSessionBranch(bg, h.get(), "fEATURE"));
  EXPECT_EQ(active_name(), "Feature");
  EXPECT_EQ(h->State().branches.size(), branches + 1);
  EXPECT_TRUE((*started)->Close());
}

}  // namespace
}  // namespace oru::cmd::start
