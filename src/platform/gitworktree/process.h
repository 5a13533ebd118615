// A child process run from an argument list (never through a shell), in its own process group,
// with bounded captured output and killed when its context ends. Used for git and for the
// merge-check command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace oru::platform::gitworktree::internal {

struct ProcessSpec {
  // argv[0] is looked up on PATH unless it holds a "/".
  std::vector<std::string> argv;
  // Working folder; empty means the current one.
  std::string dir;
  // Appended to the inherited environment; they replace inherited values of the same name.
  std::vector<std::pair<std::string, std::string>> env;
  // Standard error goes into the standard-output stream, in the order written.
  bool merge_stderr = false;
  // Bytes kept of each stream; further bytes are counted and dropped.
  size_t keep_stdout = SIZE_MAX;
  size_t keep_stderr = SIZE_MAX;
};

struct ProcessResult {
  std::string out;
  uint64_t out_bytes = 0;  // all bytes written, also those dropped
  std::string err;
  uint64_t err_bytes = 0;
  // The program was not found on PATH (nothing was started).
  bool not_found = false;
  // A start failure, "exit status N" or "signal: killed"; none for a clean exit.
  std::optional<base::Error> error;
  int exit_code = -1;
};

// Runs the process to its end. When ctx ends first the whole process group is killed; the
// caller tells that case apart by ctx.Err().
ProcessResult RunProcess(const base::Context& ctx, const ProcessSpec& spec);

// The program's path: the name itself when it holds a "/", else the first executable regular
// file of that name in a PATH folder; empty when there is none.
std::string LookPath(const std::string& name);

}  // namespace oru::platform::gitworktree::internal
