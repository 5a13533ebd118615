#include <dlfcn.h>

#include <filesystem>
#include <system_error>

#include "tools/code/runcode/internal/interpreter.h"

namespace oru::tools::code::runcode {

namespace {

// Stands in for an engine that could not be loaded.
class Missing final : public Interpreters {
 public:
  explicit Missing(std::string why) : why_(std::move(why)) {}
  ScriptOutcome Run(std::string_view, const std::vector<std::string>&, ScriptHost&) override {
    return {.kind = ScriptOutcome::Kind::kFailure,
            .text = "script error: the JavaScript engine is not available: " + why_};
  }

 private:
  std::string why_;
};

// The module beside the running program: the build puts it there with the executables.
Interpreters* load() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return new Missing("cannot find the running program: " + ec.message());
  std::string path = (exe.parent_path() / kEngineModule).string();
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* err = dlerror();
    return new Missing(err ? err : path);
  }
  auto* entry = reinterpret_cast<NewInterpretersFn*>(dlsym(lib, kEngineEntry));
  if (entry == nullptr) return new Missing(std::string(kEngineEntry) + " missing in " + path);
  return entry();
}

}  // namespace

Interpreters& SharedInterpreters() {
  // Never unloaded: the module's interpreter threads end at exit.
  static Interpreters* const loaded = load();
  return *loaded;
}

}  // namespace oru::tools::code::runcode
