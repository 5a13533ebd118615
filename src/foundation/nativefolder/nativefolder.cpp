#include "foundation/nativefolder/nativefolder.h"

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/process.h"

namespace oru::foundation::nativefolder {
namespace {

constexpr std::string_view kTitle = "选择 oru 工作区文件夹";
// A folder path is far shorter; anything longer is not an answer.
constexpr size_t kAnswerCap = 64 << 10;

bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

}  // namespace

const base::Error& ErrFolderSelectionCancelled() {
  static const base::Error e = base::Error::Sentinel("folder selection cancelled");
  return e;
}

const base::Error& ErrNoNativeFolderDialog() {
  static const base::Error e =
      base::Error::Sentinel("no native folder dialog is available on this host");
  return e;
}

base::Result<std::string> Pick(const base::Context& ctx, std::string_view initial_dir) {
  auto zenity = base::LookPath("zenity");
  if (!zenity) return ErrNoNativeFolderDialog();
  // A dialog needs a desktop session to show on.
  if (!EnvSet("DISPLAY") && !EnvSet("WAYLAND_DISPLAY")) return ErrNoNativeFolderDialog();

  // Arguments go to the program as they are, so no folder name can break out of its place.
  base::ProcessSpec spec;
  spec.argv = {*zenity, "--file-selection", "--directory", fmt::format("--title={}", kTitle)};
  std::string initial(base::ascii::TrimSpace(initial_dir));
  if (!initial.empty()) {
    if (!initial.ends_with('/')) initial += '/';
    spec.argv.push_back("--filename=" + initial);
  }
  spec.env = base::CurrentEnvironment();
  spec.stdout_cap = kAnswerCap;
  spec.stderr_cap = kAnswerCap;
  auto run = base::RunProcess(ctx, spec);
  if (!run) return base::Errorf("zenity: {}", run.error());
  std::string out(base::ascii::TrimSpace(run->out));
  if (run->cancelled)
    return base::Errorf("zenity: {}: {}", *ctx.Err(), base::ascii::TrimSpace(run->err));
  if (auto failed = run->ExitError()) {
    // The dialog answers a cancel with exit status 1 and nothing on its output.
    if (out.empty() && run->exit_code == 1) return ErrFolderSelectionCancelled();
    return base::Errorf("zenity: {}: {}", *failed, base::ascii::TrimSpace(run->err));
  }
  if (run->out_bytes > kAnswerCap) {
    return base::Errorf("zenity: answer of {} bytes is too long", run->out_bytes);
  }
  if (out.empty()) return ErrFolderSelectionCancelled();
  return out;
}

}  // namespace oru::foundation::nativefolder
