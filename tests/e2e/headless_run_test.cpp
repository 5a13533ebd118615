// `oru --run` end to end: the built program, an isolated home, and the fake OpenAI-compatible
// model server of the testkit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "oru_process.h"
#include "testkit/fake_openai_chat.h"

namespace oru::e2e {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testkit::ChatReply;

class HeadlessRun : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = testkit::FakeOpenAIChat::Start();
    ASSERT_TRUE(fake) << fake.error().Message();
    fake_ = std::move(*fake);
    fake_->RequireKey("test-key");
    home_.WriteConfig(fake_->BaseURL());
  }

  base::ProcessResult Run(const std::vector<std::string>& args) {
    auto r = home_.Run(args);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : base::ProcessResult{};
  }

  // Folders left in the run's temporary folder (the private sandbox folder goes with the
  // application; session folders of --no-session with the run).
  std::vector<std::string> Leftovers() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(home_.Tmp())) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  OruHome home_;
  std::unique_ptr<testkit::FakeOpenAIChat> fake_;
};

TEST_F(HeadlessRun, RefusalsBeforeAnySession) {
  struct Case {
    std::vector<std::string> args;
    bool with_default;
    std::string err;
  };
  const Case cases[] = {
      {{"--run", "hi"},
       false,
       "no model is configured: run `oru` and choose one with /model, pass --model "
       "provider/model, or set default_model in ~/.oru/config.yaml\n"},
      {{"--run", "hi", "--session", "ses_missing"}, true, "open session failed: "},
  };
  for (const auto& c : cases) {
    home_.WriteConfig(fake_->BaseURL(), c.with_default);
    auto r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_THAT(r.err, ::testing::StartsWith(c.err));
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(fake_->ChatRequests().empty());
}

TEST_F(HeadlessRun, NoSessionFolderIsGoneAfterTheRun) {
  fake_->Reply(ChatReply().Text("ok").Finish("stop").Done());
  // Whether the turn completes or fails, nothing of the run stays on disk.
  (void)Run({"--run", "hi", "--no-session", "--session-dir", (home_.Root() / "d").string()});
  EXPECT_THAT(Leftovers(), ::testing::IsEmpty());
  EXPECT_FALSE(fs::exists(home_.Root() / "d"));
  // The sessions went to the temporary folder, not to the home folder's database.
  (void)Run({"--run", "hi", "--session-dir", (home_.Root() / "d").string()});
  EXPECT_TRUE(fs::exists(home_.Root() / "d"));
}

}  // namespace
}  // namespace oru::e2e
