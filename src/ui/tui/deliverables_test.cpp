/*
 * Covers the strip from path checks to the real desktop handler. Path resolution runs against a
 * temporary tree with links, an executable and a desktop entry; the key and drawing tests work on
 * an AdapterModel filled in memory, with no files behind its paths. Drawn output is checked for
 * width as rendered and for wording after its escapes are stripped. The last test builds its own
 * desktop configuration and is skipped where xdg-open is missing.
 */
#include "ui/tui/deliverables.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "platform/termui/ansi.h"
#include "platform/termui/text.h"
#include "testkit/env_guard.h"
#include "testkit/temp_dir.h"
#include "ui/tui/screen_document.h"

namespace oru::ui::tui {
namespace {

namespace fs = std::filesystem;

// The permissions are set after the temporary stream has closed the file, so they come out as
// given whatever the umask is. The default has no execute bit, which would make the resolver
// refuse the file.
void Write(const fs::path& p, std::string_view text, fs::perms perms = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  fs::permissions(p, perms);
}

TEST(ResolveDeliverablePath, Table) {
  testkit::TempDir dir;
  fs::path ws = dir.Path() / "w", out = dir.Path() / "outside";
  Write(ws / "docs/out.md", "x");
  // An ordinary name that merely starts with two dots; a check for a ".." prefix would wrongly
  // refuse it.
  Write(ws / "..notes", "x");
  Write(out / "secret.txt", "x");
  Write(ws / "run.sh", "#!/bin/sh\n", fs::perms(0755));
  Write(ws / "app.Desktop", "[Desktop Entry]\n");
  // Three links: a folder and a file inside the workspace that lead out of it, and one outside
  // that leads into the workspace's docs and later serves as a workspace itself.
  fs::create_directory_symlink(out, ws / "link");
  fs::create_symlink(out / "secret.txt", ws / "inside.txt");
  fs::create_symlink(ws / "docs", dir.Path() / "wslink");
  std::string w = ws.string();
  // An empty want_err marks a case that must resolve. The expected paths are canonical because the
  // temporary folder may itself be reached through a link.
  struct Case {
    std::string listed, want_ok, want_err;
  } cases[] = {
      {"docs/out.md", (fs::canonical(ws) / "docs/out.md").string(), ""},
      {(ws / "docs/out.md").string(), (fs::canonical(ws) / "docs/out.md").string(), ""},
      {"..notes", (fs::canonical(ws) / "..notes").string(), ""},
      {"inside.txt", "", "cannot open inside.txt: it is outside the workspace"},
      {"link/secret.txt", "", "cannot open link/secret.txt: it is outside the workspace"},
      {"../outside/secret.txt", "", "cannot open ../outside/secret.txt: it is outside the workspace"},
      {"docs", "", "cannot open docs: not a regular file"},
      {"run.sh", "", "cannot open run.sh: it is executable"},
      {"app.Desktop", "", "cannot open app.Desktop: it is a desktop entry"},
      {"missing.md", "", "cannot open missing.md: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = ResolveDeliverablePath(c.listed, w);
    if (c.want_err.empty()) {
      ASSERT_TRUE(r) << c.listed << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want_ok);
    } else {
      ASSERT_FALSE(r) << c.listed;
      EXPECT_EQ(r.error().Message(), c.want_err);
    }
  }
  // A workspace of spaces counts as none, while one that does not exist is reported as unreadable
  // together with the listed path.
  EXPECT_EQ(ResolveDeliverablePath("a", "  ").error().Message(),
            "no workspace is configured to open files from");
  EXPECT_EQ(ResolveDeliverablePath("a", (dir.Path() / "nope").string()).error().Message(),
            "cannot open a: the workspace is unreadable");
  // A workspace reached through a link compares after resolving it.
  EXPECT_TRUE(ResolveDeliverablePath("out.md", (dir.Path() / "wslink").string()));
}

// Names run from f0.md, so with ten entries f7.md is the last row drawn and f8.md the first left
// out.
AdapterModel WithDeliverables(int n) {
  AdapterModel m;
  for (int i = 0; i < n; ++i) {
    m.projection.deliverables.push_back({"f" + std::to_string(i) + ".md", "file " + std::to_string(i)});
  }
  return m;
}

TEST(DeliverablesKeys, MoveOpenLeave) {
  AdapterModel none;
  EXPECT_FALSE(FocusDeliverables(none));
  AdapterModel m = WithDeliverables(10);
  m.deliverables.selected_idx = 42;
  ASSERT_TRUE(FocusDeliverables(m));
  EXPECT_EQ(m.focus, kFocusDeliverables);
  EXPECT_EQ(m.deliverables.selected_idx, 9);
  m.deliverables.selected_idx = 0;
  m.deliverables.notice = "old";
  // At the top "up" does not wrap around, yet it still clears the old notice.
  HandleDeliverablesKey(m, "up");
  EXPECT_EQ(m.deliverables.selected_idx, 0);
  EXPECT_EQ(m.deliverables.notice, "");
  // Twelve presses on ten files stop at index 7, since the eighth row is the last one drawn.
  for (int i = 0; i < 12; ++i) HandleDeliverablesKey(m, "down");
  EXPECT_EQ(m.deliverables.selected_idx, 7);  // the last drawn row
  HandleDeliverablesKey(m, "x");
  EXPECT_EQ(m.focus, kFocusDeliverables);
  // With no workspace the path is refused while the key is handled, so no command comes back and
  // nothing is started.
  m.working_directory = "";
  EXPECT_FALSE(HandleDeliverablesKey(m, "enter"));
  EXPECT_EQ(m.deliverables.notice, "no workspace is configured to open files from");
  HandleDeliverablesKey(m, "esc");
  EXPECT_EQ(m.focus, kFocusComposer);
  // The list went away while focused: the next key only gives the focus back.
  FocusDeliverables(m);
  // The focus is still on the strip when its list is emptied, so the key must lead back to the
  // composer and not index into nothing.
  m.projection.deliverables.clear();
  HandleDeliverablesKey(m, "down");
  EXPECT_EQ(m.focus, kFocusComposer);
  ApplyDeliverableOpened(m, {"a.md", base::Error::New("exit status 4")});
  EXPECT_EQ(m.deliverables.notice, "cannot open a.md: exit status 4");
}

TEST(RenderDeliverables, Sizes) {
  UiStyleCache cache;
  const UiStyles& st = cache.Get("dark", true);
  AdapterModel m = WithDeliverables(10);
  auto rows = RenderedLines(RenderDeliverables(m, 120, st));
  EXPECT_EQ(platform::termui::StringWidth(rows[0]), 82);  // margin 2, frame 80
  std::string plain = platform::termui::StripEscapes(RenderDeliverables(m, 120, st));
  EXPECT_THAT(plain, ::testing::HasSubstr("8 files"));
  EXPECT_THAT(plain, ::testing::HasSubstr("ctrl+f focus"));
  EXPECT_THAT(plain, ::testing::Not(::testing::HasSubstr("f8.md")));
  // The change is recorded under the same relative path as the first deliverable, so its row gets
  // chips.
  m.turn_changes = {{{"f0.md", 3, 1}}, 3, 1};
  m.deliverables.notice = "cannot open f0.md: gone";
  plain = platform::termui::StripEscapes(RenderDeliverables(m, 120, st));
  EXPECT_THAT(plain, ::testing::HasSubstr("+3/\u22121"));
  EXPECT_THAT(plain, ::testing::HasSubstr("cannot open f0.md: gone"));
  // Narrow: no frame below 7 cells.
  auto narrow = RenderedLines(RenderDeliverables(m, 5, st));
  // Width 5 gives no margin and an inner width of 1, so each line is cut to a single cell.
  for (const auto& r : narrow) EXPECT_LE(platform::termui::StringWidth(r), 1);
  EXPECT_EQ(RenderDeliverables(AdapterModel{}, 80, st), "");
  // The two models list the same files; the turn changes and the notice alone must make the values
  // differ.
  EXPECT_NE(DeliverablesShape(m), DeliverablesShape(WithDeliverables(10)));
}

// The wide case ends up 3 cells wide, not 4, because half of 本 cannot be shown.
TEST(TruncateHead, KeepsTheEnd) {
  EXPECT_EQ(TruncateHead("abcdef", 4), "…def");
  EXPECT_EQ(TruncateHead("abc", 3), "abc");
  EXPECT_EQ(TruncateHead("abc", 1), "…");
  EXPECT_EQ(TruncateHead("日本語", 4), "…語");
}

// The real xdg-open hands the file to the handler of its type, set up in an isolated XDG data
// folder; the handler records its argument.
TEST(OpenPath, RealXdgOpenRunsTheHandlerWithThePath) {
  if (!base::LookPath("xdg-open")) GTEST_SKIP() << "xdg-open (xdg-utils) is not installed";
  testkit::EnvGuard env;
  testkit::TempDir dir;
  fs::path data = dir.Path() / "data", record = dir.Path() / "opened.txt";
  // printf writes the argument without a line break, so the recorded text can be compared with the
  // path exactly.
  Write(dir.Path() / "bin/recorder", "#!/bin/sh\nprintf '%s' \"$1\" > '" + record.string() + "'\n",
        fs::perms(0755));
  // Both text types are claimed, so the handler is found whether notes.md is taken for Markdown or
  // for plain text.
  Write(data / "applications/recorder.desktop",
        "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" +
            (dir.Path() / "bin/recorder").string() + " %f\nMimeType=text/markdown;text/plain;\n");
  Write(dir.Path() / "config/mimeapps.list",
        "[Default Applications]\ntext/markdown=recorder.desktop\ntext/plain=recorder.desktop\n");
  env.Set("XDG_DATA_HOME", data.string());
  // The system-wide data folders are replaced as well, which keeps the machine's own applications
  // from being picked.
  env.Set("XDG_DATA_DIRS", data.string());
  env.Set("XDG_CONFIG_HOME", (dir.Path() / "config").string());
  // xdg-open looks up desktop entries only when a display is named; none is opened here.
  env.Set("DISPLAY", ":99");
  env.Unset("WAYLAND_DISPLAY");
  // Steers xdg-open to its generic lookup instead of the opener of a particular desktop.
  env.Set("XDG_CURRENT_DESKTOP", "X-Generic");
  fs::path ws = dir.Path() / "w";
  Write(ws / "notes.md", "# hi\n");
  auto resolved = ResolveDeliverablePath("notes.md", ws.string());
  ASSERT_TRUE(resolved);
  auto r = OpenPath(*resolved);
  ASSERT_TRUE(r) << r.error().Message();
  // The handler may still be running when xdg-open returns, so the record is awaited for up to 100
  // times 20 ms, about 2 seconds.
  for (int i = 0; i < 100 && !fs::exists(record); ++i) usleep(20000);
  std::ifstream in(record);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  // The handler must get the resolved path, not the name "notes.md" as listed.
  EXPECT_EQ(got, *resolved);
}

}  // namespace
}  // namespace oru::ui::tui
