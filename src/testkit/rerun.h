// Runs the current test again in a child process, for what one process cannot show: a second
// writer at the same time, or a test that needs a session bus or a display of its own. The
// child runs only that test; InRerun tells the test which side it is on.
#pragma once

#include <string>
#include <vector>

#include "base/process.h"

namespace oru::testkit {

// True in the child.
bool InRerun();

struct RerunSpec {
  // The command line the test runs under. It must end by running its last two arguments, this
  // binary and a --gtest_filter naming the test (`sh -c '...; "$0" "$1"'`). Empty: the binary
  // runs directly.
  std::vector<std::string> wrapper;
  // Changes to this process's environment for the child.
  base::Environment set;
  std::vector<std::string> unset;
};

struct RerunResult {
  bool passed = false;  // the test ran in the child, was not skipped, and passed
  std::string output;   // standard output and error, for the failure message
};

// Blocks until the child ends; a child that runs for two minutes is killed with its group.
RerunResult RerunCurrentTest(const RerunSpec& spec = {});

}  // namespace oru::testkit
