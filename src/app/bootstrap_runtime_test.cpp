// The runtime's settings mapped from the configuration, and the credential failure a turn
// reports for a provider whose configured key cannot be read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "app/internal/assembly.h"
#include "foundation/standard/structured_error.h"
#include "testkit/env_guard.h"

namespace oru::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Log handler that keeps each record as one string: the level as a number, the message, then "
// key=value" for every attribute in order. A test can then compare the whole log with a list of
// expected lines.
class lines : public log::Handler {
 public:
  bool Enabled(const base::Context&, log::Level) const override { return true; }
  base::Result<void> Handle(const base::Context&, log::Record r) override {
    std::string line = fmt::format("{} {}", static_cast<int>(r.level), r.message);
    for (const auto& a : r.attrs) line += " " + a.key + "=" + log::ValueText(a.value);
    lines_.push_back(line);
    return base::Ok();
  }
  // Both derivations hand back this same handler, so records from a derived logger land in the
  // same lines_, without the attributes or group given here. shared_from_this needs the handler to
  // be owned by a shared_ptr, hence make_shared in the test.
  std::shared_ptr<Handler> WithAttrs(std::vector<log::Attr>) override { return shared_from_this(); }
  std::shared_ptr<Handler> WithGroup(std::string_view) override { return shared_from_this(); }
  std::vector<std::string> lines_;
};

// Calls the compiler's two observers directly, with no context being compiled, and checks the
// exact text that reaches the logger.
TEST(ContextCompiler, ObserversWriteTheirRecords) {
  auto handler = std::make_shared<lines>();
  auto compiler =
      newContextCompiler(agent::context::BudgetCalculator(0, 0, 0, 0), log::BaseLogger(handler));
  auto observers = agent::context::ObserversOf(compiler.get());
  ASSERT_TRUE(observers.truncation && observers.skill_candidate_drop);
  observers.truncation(3, 1200);
  // A drop of no candidates must write nothing; the comparison below would fail on a third line.
  observers.skill_candidate_drop({}, 0);
  st::SkillCandidate a, b;
  a.skill.name = "pdf";
  b.skill.name = "deploy";
  observers.skill_candidate_drop({a, b}, 900);
  EXPECT_EQ(handler->lines_,
            (std::vector<std::string>{
                fmt::format("{} history_truncated_without_compaction dropped_units=3 "
                            "dropped_tokens=1200",
                            static_cast<int>(log::Level::kWarn)),
                fmt::format("{} skill candidates dropped for budget component=context dropped=2 "
                            "dropped_tokens=900 skills=pdf,deploy",
                            static_cast<int>(log::Level::kInfo))}));
}

TEST(RuntimeSettings, MappedFromTheConfiguration) {
  auto cfg = config::DefaultAppConfig();
  auto r = runtimeSettings(cfg, "/w", "7");
  EXPECT_EQ(r.working_directory, "/w");
  EXPECT_EQ(r.project_id.String(), "7");
  // The long-task limit governs; max_cycles_per_turn does not reach the runtime.
  EXPECT_EQ(r.max_cycles_per_turn, cfg.runtime.long_task.max_cycles);
  // r was built before this change, so equality with a freshly mapped value shows that the setting
  // has no influence.
  cfg.runtime.max_cycles_per_turn = 3;
  EXPECT_EQ(runtimeSettings(cfg, "/w", "7").max_cycles_per_turn, r.max_cycles_per_turn);

  // With the process tool off, the configured five seconds are used; with it on, the same
  // configuration gives eleven minutes.
  cfg.tools.process.enabled = false;
  cfg.tools.bash_timeout = std::chrono::seconds(5);
  EXPECT_EQ(runtimeSettings(cfg, "/w", "7").bash_tool_timeout, std::chrono::seconds(5));
  cfg.tools.process.enabled = true;
  EXPECT_EQ(runtimeSettings(cfg, "/w", "7").bash_tool_timeout, std::chrono::minutes(11));

  // Memory counts as enabled here only once use_memories is on as well; enabled alone is not
  // enough.
  cfg.memory.enabled = true;
  cfg.memory.use_memories = false;
  EXPECT_FALSE(runtimeSettings(cfg, "/w", "7").memory_enabled);
  cfg.memory.use_memories = true;
  EXPECT_TRUE(runtimeSettings(cfg, "/w", "7").memory_enabled);

  cfg.security.approval.auto_approve.timeout_seconds = 30;
  EXPECT_EQ(runtimeSettings(cfg, "/w", "7").auto_approve.timeout, std::chrono::seconds(30));
  // Kept at the runtime's own defaults.
  EXPECT_EQ(r.artifact_inline_limit, 32768);
  EXPECT_EQ(r.max_consecutive_model_errors, 8);
  EXPECT_TRUE(r.auto_resume_after_crash);
}

// Bootstraps a whole App whose provider names a key file that does not exist. Start-up still
// succeeds, and the failure shows only when that provider is asked about.
TEST(CredentialFailure, ConfiguredKeyThatCannotBeReadIsAStructuredError) {
  testkit::EnvGuard env;
  fs::create_directories(env.Home() / "project");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before Bootstrap runs.
  std::ofstream(env.OruHome() / "config.yaml")
      << "logging: {level: error}\nproviders:\n  broken:\n    base_url: http://127.0.0.1:9/v1\n"
         "    credential: {source: file, path: /nonexistent/oru-key}\n";
  BootstrapOptions o;
  o.Workspace = (env.Home() / "project").string();
  auto app = Bootstrap(base::Context::Background(), o);
  ASSERT_TRUE(app.has_value()) << app.error().Message();
  // A result with a value means there is nothing to report; the error side carries the failure.
  auto failure = (*app)->ProviderCredentialFailure("broken");
  ASSERT_FALSE(failure.has_value());
  const auto* se = st::AsStructured(failure.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->code, "provider.credential_unavailable");
  EXPECT_EQ(se->error_class, st::kErrorClassPermanent);
  EXPECT_THAT(se->message, HasSubstr("provider broken has no usable credential: file:"));
  // Neither a provider missing from this configuration file nor an unknown name counts as a
  // credential failure.
  EXPECT_TRUE((*app)->ProviderCredentialFailure("ollama").has_value());
  EXPECT_TRUE((*app)->ProviderCredentialFailure("unknown").has_value());
  (void)(*app)->Close();
}

}  // namespace
}  // namespace oru::app
