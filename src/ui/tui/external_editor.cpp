/*
 * Opens the prompt in an external editor and brings the edited text back as a message.
 * OpenExternalEditor writes the expanded prompt to a new file in a private folder, appends its
 * path to the editor's command line and returns a command that runs it. When the editor ends, the
 * callback reads the file, deletes it and reports the text or an error. The folder is shared by
 * all edits of the process and created under a lock.
 */
#include "ui/tui/external_editor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/ascii.h"
#include "ui/tui/model.h"

namespace oru::ui::tui {

namespace tu = platform::termui;

namespace {

std::vector<std::string> SplitWhite(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string EnvValue(const base::Environment& env, std::string_view name) {
  return std::string(base::ascii::TrimSpace(base::LookupEnvironment(env, name).value_or("")));
}

}  // namespace

std::vector<std::string> EditorCommand(const base::Environment& env) {
  for (auto name : {"VISUAL", "EDITOR"}) {
    auto words = SplitWhite(EnvValue(env, name));
    // A variable that is unset or blank gives no words, so the next one is tried. A value such as
    // "code --wait" becomes two arguments.
    if (!words.empty()) return words;
  }
  auto path = base::LookupEnvironment(env, "PATH");
  if (base::LookPath("sensible-editor",
                     path ? std::optional<std::string_view>(*path) : std::nullopt)) {
    return {"sensible-editor"};
  }
  return {"vi"};
}

base::Result<std::string> PrivateTempDir() {
  static std::mutex mu;
  static std::string dir;
  std::lock_guard lk(mu);
  // A failed attempt leaves dir empty, so the next call tries again.
  if (!dir.empty()) return dir;
  const char* base = std::getenv("TMPDIR");
  // A relative TMPDIR is passed over, as its meaning would change with the working directory.
  std::string pattern = std::string(base && *base == '/' ? base : "/tmp") + "/oru-tui-XXXXXX";
  // mkdtemp makes the folder 0700.
  if (!mkdtemp(pattern.data())) {
    return base::Errorf("create private temporary folder: {}", std::strerror(errno));
  }
  // Initialized before the exit handler is registered, dir is still alive when that handler runs.
  dir = pattern;
  // Each prompt file is removed after its edit; the empty folder goes with the process.
  std::atexit([] { rmdir(dir.c_str()); });
  return dir;
}

base::Result<std::string> WritePromptFile(const std::string& dir, std::string_view text) {
  // The 3 given to mkstemps is the length of ".md", which must follow the X's directly.
  std::string path = dir + "/oru-prompt-XXXXXX.md";
  // mkstemps creates the file 0600 and never reuses an existing name.
  int fd = mkstemps(path.data(), 3);
  if (fd < 0) return base::Errorf("create prompt file: {}", std::strerror(errno));
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close and unlink may overwrite errno.
      int e = errno;
      close(fd);
      unlink(path.c_str());
      return base::Errorf("write prompt file: {}", std::strerror(e));
    }
    // A write may take only part of the text; the loop goes on with the rest.
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (close(fd) != 0) {
    int e = errno;
    unlink(path.c_str());
    return base::Errorf("write prompt file: {}", std::strerror(e));
  }
  return path;
}

tu::Cmd UIModel::OpenExternalEditor() {
  std::string text = composer.ExpandedText();
  auto dir = temp_dir.empty() ? PrivateTempDir() : base::Result<std::string>(temp_dir);
  if (!dir) {
    SetError(dir.error());
    return nullptr;
  }
  auto path = WritePromptFile(*dir, text);
  if (!path) {
    SetError(path.error());
    return nullptr;
  }
  auto argv = EditorCommand(base::CurrentEnvironment());
  argv.push_back(*path);
  std::string file = *path;
  return tu::ExecProcess(std::move(argv), [file](base::Result<void> run) -> tu::Msg {
    ExternalEditorMsg m;
    if (!run) {
      m.err = run.error();
    } else {
      std::ifstream in(file, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      // Tests the file stream, not ss: copying an empty file sets the fail bit on ss, yet an
      // emptied prompt is a valid result.
      if (!in) {
        m.err = base::Errorf("read prompt file: {}", std::strerror(errno));
      } else {
        m.text = ss.str();
      }
    }
    unlink(file.c_str());
    return m;
  });
}

}  // namespace oru::ui::tui
