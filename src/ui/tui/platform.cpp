/*
 * Runs host programs for the terminal UI: a browser opener for web addresses and clipboard tools
 * for copied text. Each program gets the current environment and a time limit. The display
 * variables decide which clipboard tools are tried and in what order, and copying stops at the
 * first one that succeeds.
 */
#include "ui/tui/platform.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/ascii.h"
#include "base/url.h"
#include "ui/tui/model.h"

namespace oru::ui::tui {

namespace tu = platform::termui;

namespace {

constexpr base::Duration kHostProgramLimit = std::chrono::seconds(5);

// An unset variable and one holding only blanks both come back empty, so callers need a single
// test.
std::string EnvValue(const base::Environment& env, std::string_view name) {
  return std::string(base::ascii::TrimSpace(base::LookupEnvironment(env, name).value_or("")));
}

}  // namespace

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
  // A program that ran but exited with an error is reported here; a run that failed altogether has
  // already returned through ORU_TRY.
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
  // Captures its own copy of the text, because the original is moved into the terminal's command
  // at the end.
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
      spec.leave_group = true;
      auto r = base::RunProcess(base::Context::Background(), spec);
      // A program that could not be run and one that exited with an error both lead to the next
      // candidate.
      if (r && r->Success()) break;
    }
    return {};
  };
  return BatchCmds({tu::SetClipboard(std::move(text)), std::move(system)});
}

}  // namespace oru::ui::tui
