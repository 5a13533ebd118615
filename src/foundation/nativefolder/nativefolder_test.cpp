#include "foundation/nativefolder/nativefolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "testkit/env_restore.h"
#include "testkit/temp_dir.h"

namespace oru::foundation::nativefolder {
namespace {

namespace fs = std::filesystem;

// Puts a scripted stand-in for the dialog program first on PATH, with a display set.
class PickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.emplace("nativefolder-test-");
    dir_ = tmp_->Path().string();
    env_.Set("PATH", dir_ + ":/usr/bin:/bin");
    env_.Set("DISPLAY", ":99");
    env_.Unset("WAYLAND_DISPLAY");
  }
  void TearDown() override {
    env_.Restore();
    tmp_.reset();
  }
  // The fake records its arguments, one per line, then runs body.
  void FakeDialog(const std::string& body) {
    const std::string path = dir_ + "/zenity";
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << dir_
                        << "/args'\n"
                        << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
  std::string Args() const {
    std::ifstream in(dir_ + "/args");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  testkit::EnvRestore env_;
  std::optional<testkit::TempDir> tmp_;
  std::string dir_;
};

TEST_F(PickTest, NoDialogProgram) {
  ::setenv("PATH", dir_.c_str(), 1);
  auto r = Pick(base::Context::Background(), "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNoNativeFolderDialog()));
  EXPECT_EQ(r.error().Message(), "no native folder dialog is available on this host");
}

TEST_F(PickTest, NoDisplay) {
  FakeDialog("echo /chosen");
  ::unsetenv("DISPLAY");
  auto r = Pick(base::Context::Background(), "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNoNativeFolderDialog()));
  EXPECT_EQ(Args(), "") << "the dialog must not be started";
}

TEST_F(PickTest, ChosenFolder) {
  FakeDialog("echo '  /home/u/My Project  '");
  auto r = Pick(base::Context::Background(), "  ");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "/home/u/My Project");
  EXPECT_EQ(Args(),
            "--file-selection\n--directory\n--title=\xE9\x80\x89\xE6\x8B\xA9 oru "
            "\xE5\xB7\xA5\xE4\xBD\x9C\xE5\x8C\xBA\xE6\x96\x87\xE4\xBB\xB6\xE5\xA4\xB9\n")
      << "a blank initial folder is not passed";
}

TEST_F(PickTest, InitialFolderWithApostropheIsPassedIntact) {
  FakeDialog("echo /x");
  ASSERT_TRUE(Pick(base::Context::Background(), " /home/u/it's \"here\"; $(rm -rf /) "));
  EXPECT_NE(Args().find("--filename=/home/u/it's \"here\"; $(rm -rf /)/\n"), std::string::npos)
      << Args();
}

TEST_F(PickTest, CancelledDialog) {
  for (const char* body : {"echo 'Gtk-Message: no parent' >&2; exit 1", "exit 0"}) {
    FakeDialog(body);
    auto r = Pick(base::Context::Background(), "");
    ASSERT_FALSE(r) << body;
    EXPECT_TRUE(r.error().Is(ErrFolderSelectionCancelled())) << body << ": " << r.error().Message();
  }
}

TEST_F(PickTest, FailedRun) {
  FakeDialog("echo 'cannot open display' >&2; exit 5");
  auto r = Pick(base::Context::Background(), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "zenity: exit status 5: cannot open display");
}

TEST_F(PickTest, RelativeAndEmptyPathEntriesAreNotSearched) {
  FakeDialog("echo /from-relative");
  const std::string relative = fs::relative(dir_, fs::current_path()).string();
  ASSERT_NE(relative.front(), '/');
  env_.Set("PATH", relative + "::.");
  auto r = Pick(base::Context::Background(), "");
  ASSERT_FALSE(r) << *r;
  EXPECT_TRUE(r.error().Is(ErrNoNativeFolderDialog()));
}

TEST_F(PickTest, ContextEndKillsWhatTheDialogStarted) {
  FakeDialog("sleep 300 & echo $! > '" + dir_ + "/child'; echo started > '" + dir_ +
             "/started'; wait");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&, c = cancel] {
    while (!fs::exists(dir_ + "/started"))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    c();
  });
  auto r = Pick(ctx, "");
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrCanceled())) << r.error().Message();
  EXPECT_TRUE(r.error().Message().starts_with("zenity: context canceled")) << r.error().Message();
  std::ifstream in(dir_ + "/child");
  pid_t child = 0;
  in >> child;
  ASSERT_GT(child, 0);
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string line;
    gone = !std::getline(stat, line) || line.substr(line.rfind(')') + 2, 1) == "Z";
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

TEST_F(PickTest, OverlongAnswerIsRefused) {
  FakeDialog("head -c 200000 /dev/zero | tr '\\0' a");
  auto r = Pick(base::Context::Background(), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "zenity: answer of 200000 bytes is too long");
}

TEST(PickerTest, AnotherPickerCanStandIn) {
  Picker picker = [](const base::Context&, std::string_view initial) -> base::Result<std::string> {
    return std::string(initial) + "/picked";
  };
  EXPECT_EQ(*picker(base::Context::Background(), "/w"), "/w/picked");
  picker = Pick;
  EXPECT_TRUE(static_cast<bool>(picker));
}

}  // namespace
}  // namespace oru::foundation::nativefolder
