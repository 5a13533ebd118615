#include "testkit/rerun.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace oru::testkit {
namespace {

constexpr const char* kMarker = "ORU_TEST_RERUN";

std::string SelfPath() {
  std::string self(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  self.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return self;
}

}  // namespace

bool InRerun() { return std::getenv(kMarker) != nullptr; }

RerunResult RerunCurrentTest(const RerunSpec& spec) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = "--gtest_filter=";
  if (info != nullptr) filter += std::string(info->test_suite_name()) + "." + info->name();

  base::Environment env;
  // The child must not write the parent's report or run another shard's share.
  std::vector<std::string> drop = spec.unset;
  drop.insert(drop.end(), {"GTEST_OUTPUT", "GTEST_SHARD_INDEX", "GTEST_TOTAL_SHARDS",
                           "GTEST_SHARD_STATUS_FILE", kMarker});
  for (auto& [name, value] : base::CurrentEnvironment()) {
    if (std::find(drop.begin(), drop.end(), name) == drop.end()) env.emplace_back(name, value);
  }
  env = base::OverrideEnvironment(std::move(env), spec.set);
  env.emplace_back(kMarker, "1");

  base::ProcessSpec p;
  p.argv = spec.wrapper;
  p.argv.push_back(SelfPath());
  p.argv.push_back(filter);
  p.env = std::move(env);
  p.merge_stderr = true;
  p.timeout = std::chrono::minutes(2);
  // Whatever the wrapper left behind goes with the group.
  p.drain_after_exit = std::chrono::seconds(2);

  RerunResult out;
  auto run = base::RunProcess(base::Context::Background(), p);
  if (!run) {
    out.output = run.error().Message();
    return out;
  }
  out.output = std::move(run->out);
  out.passed = run->Success() && out.output.find("[  PASSED  ] 1 test.") != std::string::npos;
  return out;
}

}  // namespace oru::testkit
