#include "ui/tui/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/ascii.h"
#include "base/url.h"
#include "ui/tui/model.h"

namespace oru::ui::tui {

namespace tu = platform::termui;

namespace {

constexpr base::Duration kHostProgramLimit = std::chrono::seconds(5);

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
    if (!words.empty()) return words;
  }
  auto path = base::LookupEnvironment(env, "PATH");
  if (base::LookPath("sensible-editor",
                     path ? std::optional<std::string_view>(*path) : std::nullopt)) {
    return {"sensible-editor"};
  }
  return {"vi"};
}

bool OpenableURL(std::string_view url) {
  auto u = base::Url::Parse(url);
  if (!u) return false;
  std::string scheme = base::ascii::Lower(u->Scheme());
  return (scheme == "http" || scheme == "https") && !u->Host().empty();
}

base::Result<void> PlatformOpenURL(const base::Context& ctx, std::string_view url) {
  if (!OpenableURL(url)) return base::Errorf("refusing to open {}: only http and https", url);
  base::ProcessSpec spec;
  spec.argv = {"xdg-open", std::string(url)};
  spec.env = base::CurrentEnvironment();
  spec.timeout = std::chrono::seconds(30);
  auto r = ORU_TRY(base::RunProcess(ctx, spec));
  if (auto err = r.ExitError()) return err->Wrap("xdg-open");
  return base::Ok();
}

std::vector<std::vector<std::string>> ClipboardCommands(const base::Environment& env) {
  std::vector<std::vector<std::string>> out;
  if (!EnvValue(env, "WAYLAND_DISPLAY").empty()) out.push_back({"wl-copy"});
  if (!EnvValue(env, "DISPLAY").empty()) {
    out.push_back({"xclip", "-selection", "clipboard", "-in"});
    out.push_back({"xsel", "--clipboard", "--input"});
  }
  return out;
}

tu::Cmd CopyToSystemClipboard(std::string text) {
  tu::Cmd system = [text]() -> tu::Msg {
    auto env = base::CurrentEnvironment();
    for (auto& argv : ClipboardCommands(env)) {
      base::ProcessSpec spec;
      spec.argv = std::move(argv);
      spec.env = env;
      spec.stdin_data = text;
      spec.timeout = kHostProgramLimit;
      // xclip and wl-copy keep serving the selection from a child of their own.
      spec.drain_after_exit = std::chrono::milliseconds(0);
      auto r = base::RunProcess(base::Context::Background(), spec);
      if (r && r->Success()) break;
    }
    return {};
  };
  return BatchCmds({tu::SetClipboard(std::move(text)), std::move(system)});
}

base::Result<std::string> PrivateTempDir() {
  static std::mutex mu;
  static std::string dir;
  std::lock_guard lk(mu);
  if (!dir.empty()) return dir;
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base == '/' ? base : "/tmp") + "/oru-tui-XXXXXX";
  // mkdtemp makes the folder 0700.
  if (!mkdtemp(pattern.data())) {
    return base::Errorf("create private temporary folder: {}", std::strerror(errno));
  }
  dir = pattern;
  // Each prompt file is removed after its edit; the empty folder goes with the process.
  std::atexit([] { rmdir(dir.c_str()); });
  return dir;
}

base::Result<std::string> WritePromptFile(const std::string& dir, std::string_view text) {
  std::string path = dir + "/oru-prompt-XXXXXX.md";
  // mkstemps creates the file 0600 and never reuses an existing name.
  int fd = mkstemps(path.data(), 3);
  if (fd < 0) return base::Errorf("create prompt file: {}", std::strerror(errno));
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      unlink(path.c_str());
      return base::Errorf("write prompt file: {}", std::strerror(e));
    }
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
