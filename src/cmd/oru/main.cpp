#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "base/version.h"
#include "build_info.h"

namespace {

int RunVersion(std::FILE* out) {
  fmt::print(out, "Oru Agent Harness v{}\n", oru::base::kVersion);
  fmt::print(out, "Commit: {}\n", ORU_COMMIT);
  fmt::print(out, "g++ version: {}\n", ORU_COMPILER_VERSION);
  fmt::print(out, "OS/Arch: linux/amd64\n");
  fmt::print(out, "Event schema version: {}\n", 1);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) {
    std::string_view arg = argv[1];
    if (arg == "--version" || arg == "-V" || arg == "version") return RunVersion(stdout);
  }
  fmt::print(stderr, "usage: oru --version | oru version\n");
  return 2;
}
