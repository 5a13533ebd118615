#include "foundation/standard/typed_string.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "foundation/standard/task_state.h"

namespace oru::foundation::standard {
namespace {

// Named values are built by the compiler: nothing runs for them at start-up.
static_assert(kTaskCompleted.String() == "completed");
static_assert(kTaskCompleted != kTaskFailed);

TEST(TypedLiteralTest, StandsForItsText) {
  const TaskStatus done("completed");
  const TaskStatus failed("failed");
  EXPECT_TRUE(done == kTaskCompleted);
  EXPECT_TRUE(kTaskCompleted == done);
  EXPECT_TRUE(failed != kTaskCompleted);
  EXPECT_EQ((failed <=> kTaskCompleted), (failed <=> TaskStatus(kTaskCompleted)));
  EXPECT_EQ((kTaskCompleted <=> failed), (TaskStatus(kTaskCompleted) <=> failed));

  TaskStatus converted = kTaskCompleted;
  EXPECT_EQ(converted.String(), "completed");
  EXPECT_EQ(std::hash<TaskStatus>{}(done), std::hash<TaskStatus::Literal>{}(kTaskCompleted));

  std::map<TaskStatus, int, std::less<>> by_status{{done, 1}, {failed, 2}};
  ASSERT_NE(by_status.find(kTaskCompleted), by_status.end());
  EXPECT_EQ(by_status.find(kTaskCompleted)->second, 1);
  std::unordered_set<TaskStatus> seen{kTaskCompleted};
  EXPECT_TRUE(seen.contains(done));

  EXPECT_EQ(nlohmann::json(kTaskCompleted), nlohmann::json(done));
  EXPECT_EQ(nlohmann::json(kTaskCompleted).dump(), "\"completed\"");
  EXPECT_EQ(fmt::format("[{}]", kTaskCompleted), fmt::format("[{}]", done));
}

}  // namespace
}  // namespace oru::foundation::standard
