// The management commands that build the application, run as the built program in an
// isolated home against the fake OpenAI-compatible model server.
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "oru_process.h"
#include "testkit/fake_openai_chat.h"

namespace oru::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testkit::ChatReply;

// Each test gets its own home, whose config names four providers with distinct outcomes. "fake"
// answers with a small model, "long" shares its server but has a 24-byte model id, "down" points
// at a closed port, and "empty" reaches a server that lists no models. The config also holds two
// inline secrets for the redaction test.
class ManageCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = testkit::FakeOpenAIChat::Start();
    ASSERT_TRUE(fake) << fake.error().Message();
    fake_ = std::move(*fake);
    // The server demands a key, so a passing probe also shows that the credential named in the
    // config reached the request.
    fake_->RequireKey("test-key");
    auto empty = testkit::FakeOpenAIChat::Start();
    ASSERT_TRUE(empty) << empty.error().Message();
    empty_ = std::move(*empty);
    // The config lists no models for this provider either, so nothing is left to probe and its row
    // in the table becomes a SKIP.
    empty_->SetModels({});
    // The credential-free local providers point at a closed port, so that whatever runs on
    // this machine does not show up in the tables.
    std::ofstream(home_.Data() / "config.yaml")
        << "default_model: {provider_id: fake, model_id: fake-chat}\n"
           "search: {keys: {tavily: tv-inline-secret}}\n"
           "providers:\n"
           "  fake:\n"
           "    protocol: openai-chat-completions\n"
           "    base_url: "
        << fake_->BaseURL()
        << "\n"
           "    credential: {source: env, key: ORU_FAKE_KEY}\n"
           "    headers: {X-Team-Token: hdr-inline-secret}\n"
           "    models:\n"
           "      fake-chat:\n"
           "        context_window: 1999\n"
           "        max_output: 999\n"
           "  long:\n"
           "    protocol: openai-chat-completions\n"
           "    base_url: "
        << fake_->BaseURL()
        << "\n"
           "    credential: {source: env, key: ORU_FAKE_KEY}\n"
           "    models:\n"
           "      abcdefghijklmnopqrstuvwx: {context_window: 8000, max_output: 100}\n"
           "  down:\n"
           "    protocol: openai-chat-completions\n"
           "    base_url: http://127.0.0.1:1/v1\n"
           "    credential: {source: env, key: ORU_FAKE_KEY}\n"
           "    models:\n"
           "      down-chat: {context_window: 8000, max_output: 100}\n"
           "  empty:\n"
           "    protocol: openai-chat-completions\n"
           "    base_url: "
        << empty_->BaseURL()
        << "\n"
           "    credential: {source: env, key: ORU_FAKE_KEY}\n"
           "  llama-cpp: {base_url: http://127.0.0.1:1/v1}\n"
           "  lmstudio: {base_url: http://127.0.0.1:1/v1}\n"
           "  ollama: {base_url: http://127.0.0.1:1}\n"
           "  vllm: {base_url: http://127.0.0.1:1/v1}\n";
  }

  // A run that could not be started is recorded as a failure, and a default result is returned so
  // that callers never dereference an empty one.
  base::ProcessResult Run(const std::vector<std::string>& args) {
    auto r = home_.Run(args);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : base::ProcessResult{};
  }

  OruHome home_;
  std::unique_ptr<testkit::FakeOpenAIChat> fake_, empty_;
};

// Builds one line of the probe table as the command is expected to print it. The columns are 18,
// 24, 8, 8, 10, 8 and 10 wide with a single space between them, so a fully padded row takes 86 + 6
// = 92 columns.
std::string Row(const std::string& provider, const std::string& model, const std::string& status,
                const std::string& ttft, const std::string& speed, const std::string& thinking,
                const std::string& cost) {
  // Pads by bytes and never cuts: text at or over the width comes back unchanged and would push
  // the later columns to the right.
  auto pad = [](std::string s, size_t n) {
    return s.size() < n ? s + std::string(n - s.size(), ' ') : s;
  };
  return pad(provider, 18) + " " + pad(model, 24) + " " + pad(status, 8) + " " + pad(ttft, 8) +
         " " + pad(speed, 10) + " " + pad(thinking, 8) + " " + pad(cost, 10) + "\n";
}

TEST_F(ManageCommands, ProvidersTextAndJSON) {
  auto text = Run({"providers"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_THAT(text.out, ::testing::MatchesRegex(
                            "Implemented & Registered Providers \\([0-9]+\\):\n\n(.|\n)*"));
  EXPECT_THAT(text.out, HasSubstr("● [fake] fake\n"));
  EXPECT_THAT(text.out, HasSubstr("\nPre-configured Model Catalog ("));
  // Padded to 35 columns; 1999 tokens count as 1k.
  EXPECT_THAT(text.out, ::testing::ContainsRegex(
                            "\n- fake/fake-chat {21} [^\n]*\\(Context: 1k, MaxOutput: 999\\)\n"));

  auto json = Run({"providers", "--format", "json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  // The ordered variant keeps the keys as they were printed. Plain nlohmann::json sorts them by
  // name, which would make the checks on the first and last key meaningless.
  auto j = nlohmann::ordered_json::parse(json.out);
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j.begin().key(), "providers");
  const auto& providers = j["providers"];
  ASSERT_TRUE(providers.is_array());
  std::vector<std::string> ids;
  for (const auto& p : providers) ids.push_back(p["id"]);
  // The config lists fake, long, down and empty in that order, so a sorted result is the command's
  // doing. The superset check leaves room for built-in providers.
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_THAT(ids, ::testing::IsSupersetOf({"down", "empty", "fake", "long"}));
  // Without this flag the test would pass even if the model were absent, since the checks in the
  // loop would never run.
  bool found = false;
  for (const auto& m : j["models"]) {
    if (m["ref"] != "fake/fake-chat") continue;
    found = true;
    EXPECT_EQ(m["context_window"], 1999);
    EXPECT_EQ(m["max_output"], 999);
    std::vector<std::string> keys;
    for (const auto& [k, v] : m.items()) keys.push_back(k);
    EXPECT_EQ(keys.front(), "ref");
    EXPECT_EQ(keys.back(), "max_output");
  }
  EXPECT_TRUE(found) << json.out;
}

TEST_F(ManageCommands, ModelConfigSkillAndMCP) {
  auto model = Run({"model"});
  ASSERT_EQ(model.exit_code, 0) << model.err;
  auto m = nlohmann::json::parse(model.out);
  EXPECT_EQ(m["ref"]["provider_id"], "fake");
  EXPECT_EQ(m["ref"]["model_id"], "fake-chat");
  EXPECT_EQ(m["context_window"], 1999);
  // --config replaces the home's file: without a default model the record is empty.
  std::ofstream(home_.Root() / "bare.yaml") << "logging: {level: warn}\n";
  // Having no default model is not an error for this command: it still exits with 0 and prints a
  // record whose model id is empty.
  auto bare = Run({"model", "--config", (home_.Root() / "bare.yaml").string()});
  ASSERT_EQ(bare.exit_code, 0) << bare.err;
  EXPECT_EQ(nlohmann::json::parse(bare.out)["ref"]["model_id"], "");

  auto redacted = Run({"config"});
  ASSERT_EQ(redacted.exit_code, 0) << redacted.err;
  // Both inline secrets, the search key and the header value, end in this text, so one search over
  // the whole output covers them wherever they might appear.
  EXPECT_THAT(redacted.out, Not(HasSubstr("inline-secret")));
  auto c = nlohmann::json::parse(redacted.out);
  // Redaction replaces the value and keeps the key, so a reader can still see which headers and
  // search keys are set.
  EXPECT_EQ(c["providers"]["fake"]["headers"]["X-Team-Token"], "***");
  EXPECT_EQ(c["search"]["keys"]["tavily"], "***");
  EXPECT_EQ(c["default_model"]["model_id"], "fake-chat");
  auto shown = Run({"config", "--show-secrets"});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_EQ(nlohmann::json::parse(shown.out)["providers"]["fake"]["headers"]["X-Team-Token"],
            "hdr-inline-secret");

  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // This home has no skills and no MCP tools, and the output is compared whole: an empty list
  // still gets its heading in text and an empty array in JSON, with exit code 0.
  const Case cases[] = {
      {{"skill"}, "Discovered 0 skills:\n"},
      {{"skill", "list", "--format", "json"}, "{\n  \"skills\": []\n}\n"},
      {{"mcp"}, "MCP registered tools (0):\n"},
      {{"mcp", "--format", "json"}, "{\n  \"tools\": []\n}\n"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
  }
}

// The bracket in the config is never closed, so the YAML cannot be parsed. Every listed command
// must stop there with its message on standard error, leaving standard output empty for scripts
// that parse it.
TEST_F(ManageCommands, BootstrapFailureWritesNothingToOutput) {
  std::ofstream(home_.Root() / "bad.yaml") << "providers: [this is not a map\n";
  for (const char* cmd : {"providers", "model", "config", "skill", "mcp", "probe"}) {
    auto r = Run({cmd, "--config", (home_.Root() / "bad.yaml").string()});
    EXPECT_EQ(r.exit_code, 1) << cmd;
    EXPECT_EQ(r.out, "") << cmd;
    EXPECT_THAT(r.err, HasSubstr("Bootstrap failed: ")) << cmd;
  }
}

TEST_F(ManageCommands, ProbeTable) {
  fake_->Reply(ChatReply()
                   .Text("OK")
                   .Usage(R"({"prompt_tokens":10,"completion_tokens":1,"total_tokens":11,)"
                          R"("cost":0.000012})")
                   .Finish("stop")
                   .Done());
  // No target is named, so one run covers all the providers and shows passing, failing and skipped
  // rows together.
  auto r = Run({"probe", "--timeout", "5", "--verbose"});
  // Two providers pass, but "down" cannot be reached, and a failed probe is enough to make the
  // exit code 1.
  EXPECT_EQ(r.exit_code, 1) << r.err;
  // The two rules are 88 characters wide, a little narrower than a fully padded row.
  const std::string eq(88, '='), dash(88, '-');
  EXPECT_THAT(r.out, ::testing::StartsWith(
                         "\n🚀 ORU Real Platform Smoke Probe\n" + eq + "\n" +
                         Row("PROVIDER", "MODEL", "STATUS", "TTFT", "SPEED", "THINKING", "COST") +
                         dash + "\n"));
  // The gaps are padding plus the separator: "down" is 4 wide in a column of 18, so 14 blanks and
  // one more follow. The error text after FAIL is cut to 37 characters and "...", 40 in all.
  EXPECT_THAT(r.out,
              ::testing::ContainsRegex("\ndown {14} down-chat {15} FAIL {5}[^\n]{37}\\.\\.\\.\n"));
  EXPECT_THAT(r.out, HasSubstr("empty              -                        SKIP     "
                               "(no models found for provider empty)\n"));
  // A 24-byte model id is cut to 20 bytes and "..."; a reported cost shows five decimals.
  EXPECT_THAT(r.out, ::testing::ContainsRegex("\nfake {14} fake-chat {15} PASS {5}[0-9]+ms *"
                                              "[^ ]+( t/s)? +NO {7}\\$0\\.00001 *\n"
                                              "  \\[Reply\\]: OK\n"));
  // The shortened id is 20 + 3 = 23 bytes in a column of 24, which leaves one blank of padding and
  // one separator before PASS.
  EXPECT_THAT(r.out,
              ::testing::ContainsRegex("\nlong {14} abcdefghijklmnopqrst\\.\\.\\. {2}PASS "));
  // The built-in catalogue decides how many local providers have a model to probe.
  EXPECT_THAT(r.out, ::testing::ContainsRegex("\n" + eq +
                                              "\nSummary: [0-9]+ probed, 2 passed, [1-9][0-9]* "
                                              "failed, [0-9]+ skipped without credentials\n\n$"));
  // With --verbose the details of a failure go to standard error, apart from the table on standard
  // output.
  EXPECT_THAT(r.err, HasSubstr("  Error detail: "));
}

TEST_F(ManageCommands, ProbeTargetsAndRefusals) {
  fake_->Reply(ChatReply().Text("OK").Finish("stop").Done());
  // The target is matched without regard to case. Naming it limits the run to that provider, so
  // the summary counts one probe and no skips from the others.
  auto one = Run({"probe", "FAKE"});
  EXPECT_EQ(one.exit_code, 0) << one.err;
  EXPECT_THAT(one.out, HasSubstr("\nfake "));
  EXPECT_THAT(one.out, Not(HasSubstr("\nlong ")));
  EXPECT_THAT(one.out, HasSubstr("Summary: 1 probed, 1 passed, 0 failed, 0 skipped"));

  // A target without credentials: one SKIP row with the credential's source.
  auto skip = Run({"probe", "openai"});
  // A skipped provider is not a failed one, so the exit code stays 0 although nothing was probed.
  EXPECT_EQ(skip.exit_code, 0) << skip.err;
  EXPECT_THAT(skip.out, HasSubstr("\nopenai             -                        SKIP     ("));
  EXPECT_THAT(skip.out, HasSubstr("Summary: 0 probed, 0 passed, 0 failed, 1 skipped"));

  auto unknown = Run({"probe", "nosuch"});
  // An unknown name is a usage error with code 2, distinct from the 1 of a probe that ran and
  // failed, and it is refused before the table's heading is printed.
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_THAT(unknown.err, HasSubstr("error: unknown provider \"nosuch\"\n"));

  // A bad timeout is refused before anything is built: the fresh data folder stays empty.
  OruHome fresh;
  // The fixture's own home already holds a config.yaml in its data folder, so a new home is needed
  // for the emptiness check below to mean anything.
  auto zero = fresh.Run({"probe", "--timeout", "0"});
  ASSERT_TRUE(zero) << zero.error().Message();
  EXPECT_EQ(zero->exit_code, 2);
  EXPECT_EQ(zero->err, "error: --timeout must be greater than 0\n");
  EXPECT_EQ(zero->out, "");
  EXPECT_TRUE(fs::is_empty(fresh.Data()));
}


// Every way of asking for the version prints the same text and touches nothing; one combined
// with another flag is still refused.
TEST(Version, FormsAgreeAndCombinationsAreRefused) {
  OruHome home;
  // The output of this run is the reference for the other forms, which keeps the version number
  // itself out of the test.
  auto plain = home.Run({"--version"});
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(plain->exit_code, 0) << plain->err;
  EXPECT_THAT(plain->out, ::testing::StartsWith("Oru Agent Harness v"));
  EXPECT_THAT(plain->out, HasSubstr("\nEvent schema version: 1\n"));
  // The accepted forms must match the reference exactly. The refused ones exit with 2, print
  // nothing to standard output, and name the kind of flag that clashed: --json is a mode flag,
  // --model an agent flag.
  const struct {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"-V"}, 0, plain->out, ""},
      {{"version"}, 0, plain->out, ""},
      {{"--version", "--json"}, 2, "", "error: cannot combine --version with mode flags\n"},
      {{"-V", "--model", "x/y"}, 2, "", "error: cannot combine --version with agent flags\n"},
  };
  for (const auto& c : cases) {
    auto r = home.Run(c.args);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->exit_code, c.code) << c.args[0];
    EXPECT_EQ(r->out, c.out) << c.args[0];
    EXPECT_EQ(r->err, c.err) << c.args[0];
  }
  // Checked last so that it covers all five runs, the refused ones included.
  EXPECT_TRUE(fs::is_empty(home.Data()));
}

}  // namespace
}  // namespace oru::e2e
