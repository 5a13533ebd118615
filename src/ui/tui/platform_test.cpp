/*
 * Exercises the choice of editor, the opening of web addresses, copying to the clipboard and the
 * files that hold prompts. Where a host program would run, a small shell script of the same name
 * is put in a temporary directory on PATH, and the file it writes shows what it was given. The
 * process environment is changed through EnvGuard, while functions that take an environment get
 * one built in the test.
 */
#include "ui/tui/platform.h"
#include "ui/tui/external_editor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testkit/env_guard.h"
#include "testkit/temp_dir.h"
#include "ui/tui/internal/test_util.h"

namespace oru::ui::tui {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty, so a script that never ran shows up as a mismatch
// in the comparison.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An executable script named name in dir.
void Script(const fs::path& dir, const std::string& name, const std::string& body) {
  auto p = dir / name;
  // The temporary stream closes at the end of the statement. The script is thus complete before it
  // runs, and Linux refuses to execute a file that is still open for writing.
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all);
}

// The cases descend in priority: VISUAL, split into words; EDITOR when VISUAL is blank;
// sensible-editor when the given PATH has it; and vi when nothing else is found.
TEST(PlatformTest, EditorCommandTable) {
  testkit::TempDir bin("oru-editor-bin-");
  testkit::TempDir empty("oru-editor-empty-");
  Script(bin.Path(), "sensible-editor", "exit 0");
  struct Case {
    base::Environment env;
    std::vector<std::string> want;
  } cases[] = {
      {{{"VISUAL", "code --wait"}, {"EDITOR", "nano"}}, {"code", "--wait"}},
      {{{"VISUAL", "  "}, {"EDITOR", " nano "}}, {"nano"}},
      {{{"PATH", bin.Path().string()}}, {"sensible-editor"}},
      {{{"PATH", empty.Path().string()}}, {"vi"}},
  };
  for (const auto& tc : cases) EXPECT_EQ(EditorCommand(tc.env), tc.want);
}

TEST(PlatformTest, OnlyWebAddressesAreOpened) {
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://example.com/a?b=c", true},
      {"HTTP://example.com", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com", false},
      {"-debug https://x", false},
      {"example.com", false},
      {"", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(OpenableURL(tc.url), tc.ok) << tc.url;

  testkit::EnvGuard env;
  testkit::TempDir bin("oru-open-bin-");
  auto log = bin.Path() / "opened";
  // Appends each argument on a line of its own, so the log tells the number of calls and arguments
  // apart from their text.
  Script(bin.Path(), "xdg-open", "printf '%s\\n' \"$@\" >> " + log.string());
  // PATH can hold the script's directory alone, since the script names its shell by full path and
  // printf is built into the shell.
  env.Set("PATH", bin.Path().string());
  auto ctx = base::Context::Background();
  EXPECT_FALSE(PlatformOpenURL(ctx, "file:///etc/passwd").has_value());
  ASSERT_TRUE(PlatformOpenURL(ctx, "https://example.com/x").has_value());
  // A single line proves that the file address refused above never reached the opener.
  EXPECT_EQ(ReadFile(log), "https://example.com/x\n");
}

TEST(PlatformTest, CopyReachesTheFirstClipboardProgramThatTakesIt) {
  testkit::EnvGuard env;
  testkit::TempDir bin("oru-clip-bin-");
  auto got = bin.Path() / "got";
  Script(bin.Path(), "xclip", "exit 1");  // refuses: the next one is tried
  Script(bin.Path(), "xsel", "cat > " + got.string());
  // The system directories stay on PATH because the xsel script needs cat.
  env.Set("PATH", bin.Path().string() + ":/usr/bin:/bin");
  env.Set("DISPLAY", ":99");
  // Otherwise a Wayland session on the host would put wl-copy ahead of the two scripts.
  env.Unset("WAYLAND_DISPLAY");
  auto msgs = testing::Run(CopyToSystemClipboard("copied text"));
  EXPECT_EQ(ReadFile(got), "copied text");
  // The terminal's own clipboard (OSC 52, selection "c") gets the text too.
  std::vector<std::string> raw;
  for (const auto& m : msgs) {
    if (const auto* w = std::any_cast<platform::termui::RawWriteMsg>(&m)) raw.push_back(w->bytes);
  }
  // Comparing the whole list also checks that exactly one raw write was sent.
  EXPECT_EQ(raw, std::vector<std::string>{"\x1b]52;c;Y29waWVkIHRleHQ=\x07"});

  base::Environment wayland{{"WAYLAND_DISPLAY", "wayland-0"}};
  EXPECT_EQ(ClipboardCommands(wayland).at(0), std::vector<std::string>{"wl-copy"});
  // With neither display variable there is no program to try, and copying relies on the terminal
  // alone.
  EXPECT_TRUE(ClipboardCommands({}).empty());
}

// Writing the same text twice must give two different paths. The directory and the file are
// checked for owner-only access.
TEST(PlatformTest, PromptFilesArePrivateAndNeverReused) {
  auto dir = PrivateTempDir();
  ASSERT_TRUE(dir.has_value());
  struct stat st {};
  ASSERT_EQ(stat(dir->c_str(), &st), 0);
  // The mask drops the file type bits that st_mode carries beside the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto a = WritePromptFile(*dir, "hello");
  auto b = WritePromptFile(*dir, "hello");
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(fs::path(*a).filename().string().starts_with("oru-prompt-"));
  EXPECT_EQ(fs::path(*a).extension(), ".md");
  ASSERT_EQ(stat(a->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(*a), "hello");
  fs::remove(*a);
  fs::remove(*b);
}

}  // namespace
}  // namespace oru::ui::tui
