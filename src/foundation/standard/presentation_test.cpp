#include "foundation/standard/presentation.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/standard/process_state.h"

namespace oru::foundation::standard {
namespace {

TEST(PresentationTest, NextIncludesIgnoresCase) {
  Presentation p{.next = {PresentationNext{"READ_FILE", ""}, PresentationNext{"Grep", "x"}}};
  EXPECT_TRUE(p.NextIncludes("read_file"));
  EXPECT_TRUE(p.NextIncludes("GREP"));
  EXPECT_FALSE(p.NextIncludes("glob"));
}

TEST(PresentationTest, SizeCountsTextsOnly) {
  Presentation p{.title = "abc",
                 .blocks = {PresentationBlock{.kind = kPresentationBlockText, .text = "de"}}};
  EXPECT_EQ(p.Size(), 5);
  p.blocks[0].items = {PresentationItem{.text = "", .marker = "✓"}};
  p.blocks[0].start_line = 99;
  p.blocks[0].tone = kPresentationToneDanger;
  EXPECT_EQ(p.Size(), 5);
  p.subtitle = "s";
  p.footer = {"ff"};
  p.next = {PresentationNext{"t", "rr"}};
  p.blocks[0].label = "L";
  p.blocks[0].items[0].detail = "dd";
  p.blocks[0].rows = {{"k", "vv"}};
  EXPECT_EQ(p.Size(), 5 + 1 + 2 + 3 + 1 + 2 + 3);
}

TEST(PresentationTest, CloneAndJson) {
  Presentation p{.title = "t",
                 .status = kPresentationStatusOK,
                 .blocks = {PresentationBlock{.kind = kPresentationBlockList,
                                              .items = {PresentationItem{.text = "a"}}}}};
  Presentation c = p.Clone();
  c.blocks[0].items[0].text = "changed";
  EXPECT_EQ(p.blocks[0].items[0].text, "a");
  nlohmann::json j = p;
  EXPECT_EQ(j.dump(),
            R"({"blocks":[{"items":[{"text":"a"}],"kind":"list"}],"status":"ok","title":"t"})");
  EXPECT_EQ(j.get<Presentation>(), p);
}

TEST(ProcessStateTest, Transitions) {
  struct Case {
    const char* before;
    const char* after;
    bool changed, meaningful;
  } cases[] = {
      {"running", "running", false, false}, {"queued", "unknown", false, false},
      {"queued", "starting", true, false},  {"starting", "running", true, true},
      {"running", "exited", true, true},    {"running", "", false, false},
      {"running", "paused", true, false},   {"running", "terminating", true, true},
  };
  for (const auto& c : cases) {
    ProcessStateTransition t{"p", ProcessStatus(c.before), ProcessStatus(c.after)};
    EXPECT_EQ(t.Changed(), c.changed) << c.before << "->" << c.after;
    EXPECT_EQ(t.IsMeaningful(), c.meaningful) << c.before << "->" << c.after;
  }
  EXPECT_TRUE(Live(kProcessStatusTerminating));
  EXPECT_FALSE(Live(kProcessStatusExited));
}

TEST(ProcessStateTest, JsonOmitsAbsentExit) {
  ProcessState s{.id = "job1",
                 .session_id = SessionID("ses_1"),
                 .command = "make",
                 .cwd = "/w",
                 .status = kProcessStatusRunning};
  nlohmann::json j = s;
  for (const char* key :
       {"turn_id", "kind", "agent_session", "pid", "start_token", "exit_code", "ended_at"}) {
    EXPECT_FALSE(j.contains(key)) << key;
  }
  s.exit_code = 0;
  s.ended_at = base::TimePoint(std::chrono::seconds(5));
  j = s;
  EXPECT_EQ(j["exit_code"], 0);
  EXPECT_EQ(j.get<ProcessState>(), s);
}

}  // namespace
}  // namespace oru::foundation::standard
