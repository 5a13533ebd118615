#include <iostream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/lifecycle.h"
#include "base/context.h"
#include "base/version.h"
#include "build_info.h"
#include "cmd/cli/cli.h"
#include "cmd/manage/manage.h"
#include "cmd/start/start.h"
#include "cmd/start/tui.h"

namespace {

int RunVersion(std::ostream& out) {
  out << fmt::format("Oru Agent Harness v{}\n", oru::base::kVersion);
  out << fmt::format("Commit: {}\n", ORU_COMMIT);
  out << fmt::format("g++ version: {}\n", ORU_COMPILER_VERSION);
  out << "OS/Arch: linux/amd64\n";
  out << fmt::format("Event schema version: {}\n", 1);
  out.flush();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The version alone needs none of the set-up below (no signal thread, no grammar).
  if (argc == 2 && (std::string_view(argv[1]) == "--version" || std::string_view(argv[1]) == "-V")) {
    return RunVersion(std::cout);
  }
  // First, before any other thread exists: the signal watcher.
  auto [root, stop_signals] = oru::app::SignalContext(std::cerr);
  std::vector<std::string> args(argv + 1, argv + argc);
  oru::cmd::cli::Handlers handlers;
  handlers.version = RunVersion;
  oru::cmd::manage::Register(handlers);
  handlers.runtime = oru::cmd::start::RuntimeHandler(
      oru::cmd::start::FrontEnds{.StartTUI = oru::cmd::start::StartTUI});
  int code = oru::cmd::cli::RunCLIWithIO(root, args, nullptr, nullptr, nullptr, handlers);
  stop_signals();
  return code;
}
