#include "cmd/start/tui.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/ascii.h"
#include "cmd/start/internal/tui.h"
#include "testkit/env_guard.h"

namespace oru::cmd::start {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What the terminal program would have been given.
struct Shown {
  std::string session;
  std::string title;
  std::string branch;
  bool picker = false;
};

class TUISessionChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.emplace();
    fs::create_directories(Work("a"));
    fs::create_directories(Work("b"));
  }
  void TearDown() override {
    Stop();
    env_.reset();
  }

  fs::path Work(const std::string& name) { return env_->Home() / name; }

  void Stop() {
    if (started_) {
      EXPECT_TRUE(started_->Close());
    }
    started_.reset();
  }

  app::App& Start(const std::string& work) {
    Stop();
    auto started = Bootstrap(base::Context::Background(),
                             {.Mode = cli::StartMode::kTUI, .WorkDir = Work(work).string()});
    EXPECT_TRUE(started) << started.error().Message();
    started_ = std::move(*started);
    return started_->Application();
  }

  // A session in the launch workspace; created_at orders the list, so they are made apart.
  std::string Create(const std::string& title) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto& a = started_->Application();
    auto h = a.Sessions->CreateSession(base::Context::Background(), title);
    EXPECT_TRUE(h);
    std::string id = (*h)->ID().String();
    EXPECT_TRUE(a.BindLaunchWorkspace((*h)->ID()));
    return id;
  }

  base::Result<Shown> Launch(const TUIRequest& request) {
    Shown shown;
    auto ran = startTUIWith(base::Context::Background(), *started_, request,
                            [&](const base::Context& ctx, ui::tui::AppServices& services,
                                const ui::tui::StartOptions& options) -> base::Result<void> {
                              auto model = ORU_TRY(ui::tui::BuildUIModel(ctx, services, options));
                              shown.session = model->projection.session_id.String();
                              shown.picker = model->open_session_picker;
                              shown.branch = model->projection.branch_id.String();
                              return base::Ok();
                            });
    if (!ran) return std::unexpected(ran.error());
    // Title and branch name as stored, read back once the launch let go of the session.
    auto& a = started_->Application();
    auto h = a.Sessions->OpenSessionContext(base::Context::Background(),
                                            standard::SessionID(shown.session));
    if (!h) return std::unexpected(h.error());
    shown.title = (*h)->State().session.title;
    for (const auto& [id, b] : (*h)->State().branches) {
      if (id.String() == shown.branch) shown.branch = b.name;
    }
    return shown;
  }

  std::optional<testkit::EnvGuard> env_;
  std::unique_ptr<App> started_;
};

TEST_F(TUISessionChoice, ReferencesPickTheNewestMatchingSession) {
  Start("a");
  // --continue on an empty store, and no reference at all, make a fresh session.
  auto fresh = Launch({.Continue = true});
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(fresh->title, "Oru Session");
  EXPECT_FALSE(fresh->picker);
  auto picker = Launch({.Resume = true});
  ASSERT_TRUE(picker) << picker.error().Message();
  EXPECT_NE(picker->session, fresh->session);
  EXPECT_TRUE(picker->picker);

  const std::string old_alpha = Create("Alpha");
  const std::string beta = Create("Beta");
  const std::string new_alpha = Create("alpha");
  // A session titled like another session's id: the id wins.
  const std::string named_by_id = Create(beta);

  struct Case {
    TUIRequest request;
    std::string session;
    std::string title;
  };
  const Case cases[] = {
      {{.Session = old_alpha}, old_alpha, "Alpha"},
      {{.Session = beta}, beta, "Beta"},
      {{.Session = old_alpha.substr(0, old_alpha.size() - 1)}, old_alpha, "Alpha"},
      {{.Session = "ALPHA"}, new_alpha, "alpha"},
      {{.Session = "beta"}, beta, "Beta"},
      {{.Continue = true}, named_by_id, beta},
      {{.Session = base::ascii::Upper(beta)}, named_by_id, beta},
      {{.Session = beta, .Continue = true}, beta, "Beta"},
      {{.Session = old_alpha, .Resume = true}, old_alpha, "Alpha"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.Session + (c.request.Continue ? " --continue" : ""));
    auto shown = Launch(c.request);
    ASSERT_TRUE(shown) << shown.error().Message();
    EXPECT_EQ(shown->session, c.session);
    EXPECT_EQ(shown->title, c.title);
    EXPECT_FALSE(shown->picker);
  }

  // An id prefix in other letter case, or text that names nothing, is opened as an id and fails.
  for (const std::string& ref :
       {std::string("no-such-session"), base::ascii::Upper(old_alpha.substr(0, 8))}) {
    auto shown = Launch({.Session = ref});
    ASSERT_FALSE(shown) << ref << " opened " << shown->session;
    EXPECT_THAT(shown.error().Message(), StartsWith("open session failed: ")) << ref;
  }
}

TEST_F(TUISessionChoice, BranchAndWorkspace) {
  Start("a");
  const std::string id = Create("Work");
  auto shown = Launch({.Session = id, .Branch = "Feature"});
  ASSERT_TRUE(shown) << shown.error().Message();
  EXPECT_EQ(shown->branch, "Feature");
  // The branch stays; a later launch without --branch shows it again, by name in other case.
  shown = Launch({.Session = id, .Branch = "fEATURE"});
  ASSERT_TRUE(shown) << shown.error().Message();
  EXPECT_EQ(shown->branch, "Feature");

  // The same session launched from another workspace is refused before the program runs.
  Start("b");
  bool ran = false;
  auto refused = startTUIWith(base::Context::Background(), *started_, {.Session = id},
                              [&](auto&&...) -> base::Result<void> {
                                ran = true;
                                return base::Ok();
                              });
  ASSERT_FALSE(refused);
  EXPECT_FALSE(ran);
  EXPECT_THAT(refused.error().Message(), StartsWith("session " + id + " belongs to workspace "));
  EXPECT_THAT(refused.error().Message(),
              HasSubstr("; start oru there (oru --workspace <directory>)"));
  // A new session there is bound to the new launch workspace and passes the check.
  auto fresh = Launch({});
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(fresh->title, "Oru Session");
}

}  // namespace
}  // namespace oru::cmd::start
