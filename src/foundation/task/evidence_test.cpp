#include "foundation/task/evidence.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/utf8.h"

namespace oru::foundation::task {
namespace {

using standard::ErrorFingerprint;
using standard::TaskEffect;
using standard::TaskEvidenceUpdate;
using standard::TaskState;
using standard::ToolCallContent;
using standard::ToolDefinition;
using standard::ToolResult;

TEST(FingerprintTest, SameErrorWithOtherDetailsMatches) {
  struct Case {
    const char* name;
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"temporary path", "open /tmp/go-build123/x.o failed", "open /tmp/other/y.o failed", true},
      {"mac temporary folder", "cannot read /var/folders/ab/T/f", "cannot read /var/folders/z",
       true},
      {"hex address", "panic at 0xdeadbeef", "panic at 0x1A2B", true},
      {"numbers of two digits or more", "took 120 ms, 33 retries", "took 7500 ms, 10 retries",
       true},
      {"drive-letter paths and line numbers", "Error at C:\\work\\a.txt:12",
       "error at D:\\tmp\\b.txt:99", true},
      {"white space runs", "a  b\n\tc", " A B C ", true},
      {"single digits differ", "exit status 1", "exit status 2", false},
      {"other words differ", "file not found", "permission denied", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Fingerprint("bash", "tool", c.a, "", "");
    auto b = Fingerprint("bash", "tool", c.b, "", "");
    EXPECT_EQ(a.value == b.value, c.same) << a.summary << " | " << b.summary;
  }
}

TEST(FingerprintTest, RecordAndValue) {
  auto fp = Fingerprint(" BASH ", " Tool ", "  Error   at\n/var/folders/x/y: code 0xFF line 42 ",
                        " src/a.go ", " go test ");
  EXPECT_EQ(fp.summary, "error at <path>: code <hex> line <n>");
  EXPECT_EQ(fp.tool, " BASH ");
  EXPECT_EQ(fp.error_class, " Tool ");
  EXPECT_EQ(fp.resource, " src/a.go ");
  EXPECT_EQ(fp.operation, " go test ");
  EXPECT_EQ(fp.count, 1);
  EXPECT_TRUE(base::IsZeroTime(fp.last_seen_at));
  const std::string joined("bash\0tool\0error at <path>: code <hex> line <n>\0src/a.go\0go test",
                           63);
  EXPECT_EQ(fp.value, base::Sha256Hex(joined).substr(0, 32));
  EXPECT_EQ(Fingerprint("bash", "tool", "x", "", "").value,
            Fingerprint("BASH", "TOOL", "x", "", "").value);
}

ToolCallContent Call(std::string args) {
  return ToolCallContent{
      .id = "c", .name = "x", .arguments = base::RawJson::Unchecked(std::move(args))};
}

ToolResult Result(std::string name, std::string text, bool is_error = false) {
  ToolResult r;
  r.name = std::move(name);
  r.is_error = is_error;
  r.content = {standard::NewTextContent(std::move(text))};
  return r;
}

ToolResult Shell(std::string text, std::optional<std::string> exit_code, bool is_error = false) {
  ToolResult r = Result("bash", std::move(text), is_error);
  if (exit_code) r.metadata["exit_code"] = *exit_code;
  return r;
}

TEST(AnalyzeToolResultsTest, EffectsValidationsAndFingerprints) {
  const std::map<std::string, ToolDefinition> defs = {
      {"Read", ToolDefinition{.name = "Read", .effect = standard::kToolEffectReadOnly}},
      {"write", ToolDefinition{.name = "write", .effect = standard::kToolEffectIdempotentWrite}},
      {"bash", ToolDefinition{.name = "bash", .effect = standard::kToolEffectUnknown}},
  };
  ToolResult job = Result("bash", "job started");
  job.process_transition =
      standard::ProcessStateTransition{.process_id = "job-1",
                                       .before = standard::kProcessStatusStarting,
                                       .after = standard::kProcessStatusRunning};
  ToolResult starting = Result("bash", "job queued");
  starting.process_transition =
      standard::ProcessStateTransition{.process_id = "job-2",
                                       .before = standard::kProcessStatusQueued,
                                       .after = standard::kProcessStatusStarting};

  const std::vector<ToolCallContent> calls = {
      Call(R"({"path":"a.txt"})"),
      Call(R"({"file_path":"b.txt","content":"x"})"),
      Call(R"({"path":""})"),
      Call(R"({"command":"npm test"})"),
      Call(R"({"command":"npm test","run_in_background":true})"),
      Call(R"({"command":"pytest -x"})"),
      Call(R"({"command":"go test ./..."})"),
      Call(R"({"command":"ls"})"),
      Call(R"({"command":"go build"})"),
      Call("{}"),
      Call("{}"),
  };
  const std::vector<ToolResult> results = {
      Result("Read", "contents"),                      // read-only: nothing
      Result("write", "  wrote b.txt \n"),             // effect on b.txt
      Result("mystery", "done"),                       // no definition: effect, empty class
      Shell("ok  all 12 passed", std::string(" 0 ")),  // passed run
      Shell("started job-9", std::nullopt),            // no exit status: proves nothing
      Shell("2 failed", std::string("1")),             // non-zero exit reported as output
      Shell("FAIL pkg 0x1f", std::nullopt, true),      // failure: fingerprint only
      Shell("file.txt", std::string("0")),             // not a validation command
      job,                                             // meaningful process transition
      starting,                                        // move to starting: not meaningful
      Result("write", "no call at this position"),     // analysed with an empty call
      Result("write", "second extra result"),
  };
  auto got = AnalyzeToolResults(7, calls, results, defs);

  ASSERT_EQ(got.effects.size(), 5u);
  EXPECT_EQ(got.effects[0].tool, "write");
  EXPECT_EQ(got.effects[0].effect, standard::kToolEffectIdempotentWrite);
  EXPECT_EQ(got.effects[0].resource, "b.txt");
  EXPECT_EQ(got.effects[0].summary, "wrote b.txt");
  EXPECT_FALSE(base::IsZeroTime(got.effects[0].occurred_at));
  EXPECT_EQ(got.effects[1].tool, "mystery");
  EXPECT_TRUE(got.effects[1].effect.Empty());
  EXPECT_TRUE(got.effects[1].resource.empty());
  EXPECT_EQ(got.effects[2].effect, standard::kToolEffectProcessTransition);
  EXPECT_EQ(got.effects[2].resource, "job-1");
  EXPECT_EQ(got.effects[2].summary, "process job-1: starting -> running");
  ASSERT_TRUE(got.effects[2].process.has_value());
  EXPECT_EQ(got.effects[3].summary, "no call at this position");
  EXPECT_TRUE(got.effects[3].resource.empty());

  ASSERT_EQ(got.validations.size(), 1u);
  EXPECT_EQ(got.validations[0].command, R"({"command":"npm test"})");
  EXPECT_EQ(got.validations[0].status, standard::kValidationPassed);
  EXPECT_EQ(got.validations[0].summary, "ok  all 12 passed");
  EXPECT_EQ(got.validations[0].cycle_no, 7u);

  ASSERT_EQ(got.fingerprints.size(), 1u);
  EXPECT_EQ(got.fingerprints[0].tool, "bash");
  EXPECT_EQ(got.fingerprints[0].error_class, "tool");
  EXPECT_EQ(got.fingerprints[0].summary, "fail pkg <hex>");
  EXPECT_EQ(got.fingerprints[0].operation, R"({"command":"go test ./..."})");
  EXPECT_FALSE(base::IsZeroTime(got.fingerprints[0].last_seen_at));
}

TEST(AnalyzeToolResultsTest, CutsTextsOnCharacterBoundaries) {
  const std::string accents = [] {
    std::string s = "a";
    for (int i = 0; i < 300; ++i) s += "\xC3\xA9";
    return s;
  }();
  const std::map<std::string, ToolDefinition> defs = {
      {"bash", ToolDefinition{.name = "bash", .effect = standard::kToolEffectNonIdempotentWrite}}};
  auto got = AnalyzeToolResults(
      1, {Call("\"go test " + accents + "\""), Call("\"x" + accents + "\"")},
      {Shell(accents, std::string("0")), Shell(accents, std::nullopt, true)}, defs);
  ASSERT_EQ(got.effects.size(), 1u);
  EXPECT_EQ(got.effects[0].summary.size(), 239u);
  EXPECT_TRUE(base::ValidUtf8(got.effects[0].summary));
  ASSERT_EQ(got.validations.size(), 1u);
  EXPECT_LE(got.validations[0].command.size(), 512u);
  EXPECT_TRUE(base::ValidUtf8(got.validations[0].command));
  ASSERT_EQ(got.fingerprints.size(), 1u);
  EXPECT_EQ(got.fingerprints[0].operation.size(), 511u);
}

TEST(MergeEvidenceUpdateTest, KeepsNewestRecordsWithinLimits) {
  TaskState state;
  TaskEvidenceUpdate update;
  for (int i = 0; i < 70; ++i) {
    update.effects.push_back(TaskEffect{.tool = std::to_string(i)});
    update.validations.push_back(standard::ValidationEvidence{.command = std::to_string(i)});
  }
  MergeEvidenceUpdate(&state, update);
  ASSERT_EQ(state.evidence.successful_effects.size(), 64u);
  EXPECT_EQ(state.evidence.successful_effects.front().tool, "6");
  EXPECT_EQ(state.evidence.successful_effects.back().tool, "69");
  ASSERT_EQ(state.evidence.validation_results.size(), 32u);
  EXPECT_EQ(state.evidence.validation_results.front().command, "38");
  EXPECT_TRUE(state.evidence.changed_files.empty());
  EXPECT_TRUE(base::IsZeroTime(state.evidence.last_tool_activity));
}

TEST(MergeEvidenceUpdateTest, RepeatedFingerprintCountsInPlace) {
  TaskState state;
  for (int i = 0; i < 3; ++i) {
    state.evidence.error_fingerprints.push_back(
        ErrorFingerprint{.value = "v" + std::to_string(i), .count = i == 1 ? 3 : 1});
  }
  MergeEvidenceUpdate(&state, {.error_fingerprints = {
                                   ErrorFingerprint{.value = "v1", .summary = "newest", .count = 1},
                                   ErrorFingerprint{.value = "v9", .count = 1}}});
  auto& fps = state.evidence.error_fingerprints;
  ASSERT_EQ(fps.size(), 4u);
  EXPECT_EQ(fps[1].value, "v1");
  EXPECT_EQ(fps[1].count, 4);
  EXPECT_EQ(fps[1].summary, "newest");
  EXPECT_EQ(fps[3].value, "v9");

  TaskEvidenceUpdate many;
  for (int i = 10; i < 50; ++i) {
    many.error_fingerprints.push_back(ErrorFingerprint{.value = "v" + std::to_string(i)});
  }
  MergeEvidenceUpdate(&state, many);
  ASSERT_EQ(fps.size(), 32u);
  EXPECT_EQ(fps.front().value, "v18");
  EXPECT_EQ(fps.back().value, "v49");
}

TEST(MergeEvidenceUpdateTest, ProgressMarksAndChangedFiles) {
  TaskState state;
  state.evidence.last_progress_revision = 5;
  TaskEvidenceUpdate update{
      .effects = {TaskEffect{.tool = "write", .resource = "src//a/../b.txt"},
                  TaskEffect{.tool = "edit", .resource = "src/b.txt"},
                  TaskEffect{.tool = "bash",
                             .resource = "job-1",
                             .process = standard::ProcessStateTransition{.process_id = "job-1"}}},
      .cycle_no = 4,
      .progress_revision = 3,
      .meaningful_progress = true,
      .had_tool_activity = true,
      .changed_files = {"", "./raw//path", "src/b.txt"},
  };
  MergeEvidenceUpdate(&state, update);
  MergeEvidenceUpdate(&state, update);
  EXPECT_EQ(state.evidence.changed_files, (std::vector<std::string>{"src/b.txt", "./raw//path"}));
  EXPECT_EQ(state.evidence.last_meaningful_cycle, 4u);
  EXPECT_EQ(state.evidence.last_progress_revision, 5u);
  EXPECT_FALSE(base::IsZeroTime(state.evidence.last_tool_activity));

  MergeEvidenceUpdate(&state, {.cycle_no = 9, .progress_revision = 8});
  EXPECT_EQ(state.evidence.last_meaningful_cycle, 4u);
  EXPECT_EQ(state.evidence.last_progress_revision, 8u);

  MergeEvidenceUpdate(nullptr, update);
}

TEST(TaskStateContractTest, CheckedThroughTheRegistry) {
  invariant::Registry registry;
  ASSERT_TRUE(RegisterInvariants(&registry).has_value());
  EXPECT_EQ(registry.Checks(), std::vector<std::string>{"agent.task/task_state_contract"});
  EXPECT_FALSE(RegisterInvariants(&registry).has_value());
  EXPECT_FALSE(RegisterInvariants(nullptr).has_value());

  struct Case {
    const char* type;
    const char* payload;
    const char* want;  // empty: passes
  };
  const Case cases[] = {
      {"task_state_updated", R"({"goal":"ship","status":"running","revision":1})", ""},
      {"task_state_updated", R"({"goal":"ship","status":"resource_limit"})", ""},
      {"message_added", "not json at all", ""},
      {"task_state_updated", R"({"goal":"  ","status":"running"})", "task state has no goal"},
      {"task_state_updated", R"({"goal":"ship","status":"done"})",
       "task state has unknown status \"done\""},
      {"task_state_updated", R"({"goal":"ship","status":"Running"})",
       "task state has unknown status \"Running\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    standard::EventEnvelope event;
    event.type = standard::EventType(c.type);
    event.payload = base::RawJson::Unchecked(c.payload);
    auto got = registry.Observe(base::Context::Background(), event);
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(),
              std::string("invariant violated by \"agent.task\": task_state_contract: ") + c.want);
  }

  for (const char* payload : {"{", "[1,2]", R"({"goal":5})", ""}) {
    SCOPED_TRACE(payload);
    standard::EventEnvelope event;
    event.type = standard::EventType("task_state_updated");
    event.payload = base::RawJson::Unchecked(payload);
    auto got = registry.Observe(base::Context::Background(), event);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().Message().find("task_state_updated payload is not a task state: "),
              std::string::npos);
  }
}

}  // namespace
}  // namespace oru::foundation::task
