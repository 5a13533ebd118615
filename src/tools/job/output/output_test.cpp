#include "tools/job/output/output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace oru::tools::job::output {
namespace {

using testing::ElementsAre;

const sd::SessionID kSession{"ses_1"};

// One job whose state the test sets; records the settlement calls.
class FakeJobs final : public ProcessService {
 public:
  base::Result<sd::ProcessState> Start(const base::Context&, StartRequest) override {
    return base::Error::New("not here");
  }
  bool Wait(const base::Context&, const sd::SessionID&, std::string_view) override {
    calls.push_back("wait");
    if (finish_on_wait) state.status = sd::kProcessStatusExited;
    return !sd::Live(state.status);
  }
  base::Result<Output> Read(const sd::SessionID& s, std::string_view id, int64_t,
                            int64_t) override {
    if (s != kSession || id != state.id) return base::Errorf("unknown process \"{}\"", id);
    return Output{bytes, state};
  }
  base::Result<void> Handoff(const sd::SessionID&, std::string_view) override { return {}; }
  base::Result<void> ArmSettlement(const sd::SessionID&, std::string_view) override {
    calls.push_back("arm");
    return {};
  }
  base::Result<void> DisarmSettlement(const sd::SessionID&, std::string_view) override {
    calls.push_back("disarm");
    return {};
  }
  base::Result<Change> Terminate(const base::Context&, const sd::SessionID&,
                                 std::string_view) override {
    return base::Error::New("not here");
  }

  sd::ProcessState state;
  std::string bytes;
  bool finish_on_wait = false;
  std::vector<std::string> calls;
};

struct OutputTest : testing::Test {
  std::shared_ptr<FakeJobs> jobs = std::make_shared<FakeJobs>();
  ToolContext tctx;
  OutputTest() {
    tctx.processes = jobs;
    jobs->state.id = "p7";
    jobs->state.pid = 42;
    jobs->state.command = "make all\nmake check";
    jobs->state.status = sd::kProcessStatusRunning;
  }
  sd::ToolResult Call(std::string args, const sd::SessionID& session = kSession) {
    sd::ToolRequest req;
    req.session_id = session;
    req.arguments = base::RawJson::Unchecked(std::move(args));
    return *NewTool(tctx)->Execute(base::Context::Background(), req);
  }
  static std::string Text(const sd::ToolResult& r) { return r.content.at(0).text->text; }
};

TEST_F(OutputTest, StatesAndSettlement) {
  auto running = Call(R"({"job_id":"p7"})");
  EXPECT_EQ(
      Text(running),
      "job p7 · status=running · pid=42 · make all\n[no output yet]\n\nNext: oru delivers the "
      "result into a turn that is still running; if the turn ends first, read it here. To "
      "block now, call BashOutput({job_id: \"p7\", wait: true}). To stop it, call "
      "KillBash({job_id: \"p7\"}).");
  EXPECT_EQ(running.metadata["next_tool"], "BashOutput,KillBash");
  EXPECT_EQ(running.metadata["command"], "make all\nmake check");
  EXPECT_TRUE(jobs->calls.empty());

  jobs->state.status = sd::kProcessStatusQueued;
  jobs->state.pid = 0;
  EXPECT_THAT(Text(Call(R"({"job_id":"p7"})")),
              testing::StartsWith("job p7 · status=queued · make all\n[queued; it starts when a "
                                  "job slot frees]\n\nNext:"));

  jobs->state.status = sd::kProcessStatusRunning;
  Call(R"({"job_id":"p7","wait":true})");
  EXPECT_THAT(jobs->calls, ElementsAre("disarm", "wait", "arm"));

  jobs->calls.clear();
  jobs->finish_on_wait = true;
  jobs->state.exit_code = 0;
  jobs->state.pid = 42;
  jobs->state.command = "true";
  auto done = Call(R"({"job_id":"p7","wait":true})");
  EXPECT_EQ(Text(done), "job p7 · status=exited · exit=0 · pid=42 · true");
  EXPECT_EQ(done.metadata.count("next_tool"), 0u);
  EXPECT_EQ(done.metadata["exit_code"], "0");
  EXPECT_THAT(jobs->calls, ElementsAre("disarm", "wait", "disarm"));
}

TEST_F(OutputTest, Refusals) {
  EXPECT_EQ(Text(Call(R"({"job_id":"p7","uri":"x"})")),
            "Tool error: uri is not an argument of this tool");
  EXPECT_EQ(Text(Call(R"({"job_id":"  "})")), "Tool error: job_id is required");
  EXPECT_THAT(Text(Call(R"({"job_id":5})")),
              testing::StartsWith("Tool error: invalid arguments JSON: "));
  EXPECT_EQ(Text(Call(R"({"job_id":"p8"})")),
            "Tool error: resource not found: unknown process \"p8\"");
  EXPECT_EQ(Text(Call(R"({"job_id":"p7"})", sd::SessionID())),
            "Tool error: resource forbidden: background jobs are not available in this session");
  auto def = NewTool(tctx)->Definition();
  EXPECT_EQ(def.name, "BashOutput");
  EXPECT_EQ(def.timeout_ms, 300000);
  EXPECT_EQ(def.effects.bits, 1u);
}

}  // namespace
}  // namespace oru::tools::job::output
