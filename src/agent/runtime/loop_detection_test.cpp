#include "agent/runtime/loop_detection.h"

#include <gtest/gtest.h>

namespace oru::agent::runtime {
namespace {

namespace st = foundation::standard;

st::ToolCallContent Call(std::string name, std::string args, std::string id = "c") {
  return {std::move(id), std::move(name), base::RawJson::Unchecked(std::move(args)), 0};
}
st::ToolResult Result(std::string id, std::string text) {
  st::ToolResult r;
  r.call_id = std::move(id);
  r.content.push_back(st::NewTextContent(std::move(text)));
  return r;
}

using O = toolLoopDetector::Outcome;

TEST(ToolLoop, ChainOfIdenticalCalls) {
  toolLoopDetector d;
  std::vector<st::ToolCallContent> nine(9, Call("read", R"({"p":1})"));
  EXPECT_EQ(std::get<0>(d.observe(nine, {})), O::kNothing);
  // The tenth identical call, whatever the key order of its arguments.
  auto [o, label, count] = d.observe({Call("read", R"( {"p": 1} )")}, {Result("c", "x")});
  EXPECT_EQ(o, O::kChainAdvisory);
  EXPECT_EQ(label, "read");
  EXPECT_EQ(count, 10);
  EXPECT_EQ(std::get<0>(d.observe({Call("read", R"({"p":1})")}, {Result("c", "y")})), O::kNothing);
  d.observe({Call("grep", "{}")}, {});
  EXPECT_EQ(std::get<2>(d.observe({Call("read", R"({"p":1})")}, {})), 1);
}

TEST(ToolLoop, RepeatedSequencesAndFullWindows) {
  toolLoopDetector d;
  auto a = std::vector{Call("a", "{}")};
  auto b = std::vector{Call("b", "{}")};
  EXPECT_EQ(std::get<0>(d.observe(a, {})), O::kNothing);
  EXPECT_EQ(std::get<0>(d.observe(b, {})), O::kNothing);
  EXPECT_EQ(std::get<0>(d.observe(a, {})), O::kNothing);
  auto [o2, s2, c2] = d.observe(b, {});
  EXPECT_EQ(o2, O::kSequenceAdvisory);
  EXPECT_EQ(s2, "a → b × 2");
  d.observe(a, {});
  auto [o3, s3, c3] = d.observe(b, {});
  EXPECT_EQ(o3, O::kSequenceLoop);
  EXPECT_EQ(s3, "a → b × 3");

  toolLoopDetector same;
  std::vector<std::pair<O, int>> got;
  for (int i = 0; i < 12; i++) {
    // Results differ each time, so only the chain grows, never one signature.
    auto calls = std::vector{Call("x", "{}", "c" + std::to_string(i))};
    got.push_back({std::get<0>(same.observe(calls, {Result(calls[0].id, std::to_string(i))})), i});
  }
  for (auto& [o, i] : got) EXPECT_NE(o, O::kLoop) << i;

  toolLoopDetector stuck;
  O last = O::kNothing;
  stuck.observe({Call("y", "{}")}, {});
  for (int i = 0; i < 11; i++) last = std::get<0>(stuck.observe({Call("z", "{}")}, {}));
  EXPECT_EQ(last, O::kLoop);
  stuck.trimAfterNudge();
  EXPECT_EQ(stuck.windowSize(), 6u);
}

}  // namespace
}  // namespace oru::agent::runtime
