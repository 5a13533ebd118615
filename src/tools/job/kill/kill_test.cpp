#include "tools/job/kill/kill.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace oru::tools::job::kill {
namespace {

const sd::SessionID kSession{"ses_1"};

class FakeJobs final : public ProcessService {
 public:
  base::Result<sd::ProcessState> Start(const base::Context&, StartRequest) override {
    return base::Error::New("not here");
  }
  bool Wait(const base::Context&, const sd::SessionID&, std::string_view) override { return true; }
  base::Result<Output> Read(const sd::SessionID&, std::string_view, int64_t, int64_t) override {
    return base::Error::New("not here");
  }
  base::Result<void> Handoff(const sd::SessionID&, std::string_view) override { return {}; }
  base::Result<void> ArmSettlement(const sd::SessionID&, std::string_view) override { return {}; }
  base::Result<void> DisarmSettlement(const sd::SessionID&, std::string_view) override {
    return {};
  }
  base::Result<Change> Terminate(const base::Context&, const sd::SessionID& s,
                                 std::string_view id) override {
    if (s != kSession || id != "p3") return base::Errorf("unknown process \"{}\"", id);
    Change c;
    c.state.id = "p3";
    c.transition = {"p3", status, sd::kProcessStatusTerminated};
    if (status == sd::kProcessStatusTerminated) c.transition.after = status;
    c.state.status = sd::kProcessStatusTerminated;
    status = sd::kProcessStatusTerminated;
    return c;
  }
  sd::ProcessStatus status = sd::kProcessStatusQueued;
};

sd::ToolResult Call(const ToolContext& tctx, std::string args,
                    const sd::SessionID& session = kSession) {
  sd::ToolRequest req;
  req.session_id = session;
  req.arguments = base::RawJson::Unchecked(std::move(args));
  return *NewTool(tctx)->Execute(base::Context::Background(), req);
}

std::string Text(const sd::ToolResult& r) { return r.content.at(0).text->text; }

TEST(KillBash, StopsOnceAndRefusesBadInput) {
  ToolContext tctx;
  tctx.processes = std::make_shared<FakeJobs>();
  auto first = Call(tctx, R"({"job_id":" p3 "})");
  EXPECT_EQ(Text(first), "Background job p3 terminated.");
  ASSERT_TRUE(first.process_transition);
  EXPECT_EQ(first.process_transition->before, sd::kProcessStatusQueued);
  auto again = Call(tctx, R"({"job_id":"p3"})");
  EXPECT_EQ(Text(again), "job p3 was already terminated; nothing to terminate");

  EXPECT_EQ(Text(Call(tctx, R"({"job_id":"p4"})")), "Tool error: unknown process \"p4\"");
  EXPECT_EQ(Text(Call(tctx, R"({"job_id":""})")), "Tool error: job_id is required");
  EXPECT_EQ(Text(Call(tctx, R"({"job_id":"p3","path":"x"})")),
            "Tool error: path is not an argument of this tool");
  EXPECT_EQ(Text(Call(tctx, R"({"job_id":"p3"})", sd::SessionID())),
            "Tool error: background jobs are not available in this session");
  EXPECT_EQ(Text(Call(ToolContext{}, R"({"job_id":"p3"})")),
            "Tool error: background jobs are not available in this session");
  auto def = NewTool(tctx)->Definition();
  EXPECT_EQ(def.name, "KillBash");
  EXPECT_EQ(def.concurrency, sd::kConcurrencyResourceLocked);
}

}  // namespace
}  // namespace oru::tools::job::kill
