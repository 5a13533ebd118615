#include "foundation/standard/sandbox.h"

#include <algorithm>
#include <cstdlib>

extern char** environ;

namespace oru::foundation::standard {

namespace {

constexpr const char* kBaseVariables[] = {"HOME", "ORU_HOME", "LANG", "LC_ALL",  "PATH",  "TMPDIR",
                                          "TEMP", "TMP",      "USER", "LOGNAME", "SHELL", "TERM"};
// Only programs the user runs on the desktop (opening a URL, the clipboard) see these.
constexpr const char* kDisplayVariables[] = {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY",
                                             "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"};
constexpr std::string_view kInheritedPrefix = "RIDUR_";

}  // namespace

std::vector<std::pair<std::string, std::string>> SandboxChildEnvironment(
    const std::map<std::string, std::string>& extra, const std::vector<std::string>& withheld,
    bool host_integration) {
  std::map<std::string, std::string> vars;
  auto take = [&](const char* name) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') vars[name] = v;
  };
  for (const char* name : kBaseVariables) take(name);
  if (host_integration) {
    for (const char* name : kDisplayVariables) take(name);
  }
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    if (entry.starts_with(kInheritedPrefix)) {
      vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    }
  }
  for (const auto& [k, v] : extra) vars[k] = v;
  for (const auto& name : withheld) vars.erase(name);
  return {vars.begin(), vars.end()};
}

}  // namespace oru::foundation::standard
