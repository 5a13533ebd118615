/*
 * Drives slash commands through the composer and checks where each one ends up: as an envelope
 * sent to the runtime, as a request to the slash service, or as text in the timeline. Submit types
 * a line, presses enter and applies the service's answer, so a test can look at the model right
 * after it. FakeFacade plays both the settings and the slash service, and the temporary folder
 * holds the prompt template files.
 */
#include "ui/tui/slash_commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "foundation/standard/slash_menu.h"
#include "testkit/temp_dir.h"
#include "ui/tui/internal/test_util.h"

namespace oru::ui::tui {
namespace {

using testing::ModelFixture;

class FakeFacade final : public SettingsService, public SlashCommandService {
 public:
  base::Result<SettingsSnapshot> Snapshot(const base::Context&) override {
    return SettingsSnapshot{};
  }
  base::Result<SlashResult> ExecuteSlash(const base::Context&, const SlashRequest& r) override {
    // Recorded before the failure is returned, so a test can count refused requests too.
    requests.push_back(r);
    if (!fail.empty()) return base::Error::New(fail);
    return SlashResult{.message = "did " + r.action};
  }
  std::vector<SlashRequest> requests;
  std::string fail;
};

// Submits the text and applies the facade's answer.
void Submit(ModelFixture& f, std::string text) {
  f.m->composer.SetText(std::move(text));
  for (const auto& msg : f.Key("enter")) {
    // Just slash results are fed back; other messages are dropped. The pointer form of any_cast
    // gives null for another type instead of throwing.
    if (std::any_cast<SlashResultMsg>(&msg)) f.Feed(msg);
  }
}

std::string LastBlock(ModelFixture& f) {
  return f.m->timeline.blocks.empty() ? "" : f.m->timeline.blocks.back().content;
}

TEST(SlashCommandsTest, EveryHandlerIsARowOfTheSharedTable) {
  std::set<std::string> actions;
  for (const auto& row : st::SlashMenu()) actions.insert(row.action);
  // A handler whose action has no row could not be reached from typed text.
  for (const auto& [action, _] : SlashHandlers()) EXPECT_TRUE(actions.contains(action)) << action;
}

TEST(SlashCommandsTest, RuntimeCommandsAndAliases) {
  const struct {
    std::string text, type;
  } cases[] = {{"/pause", "pause"},    {"/continue", "resume"},
               {"/unpause", "resume"}, {"/abort", "abort"},
               {"/stop now", "abort"}, {"/compact keep the plan", "compact_context"}};
  for (const auto& c : cases) {
    // A new model for each case keeps the count of sent commands at exactly one.
    ModelFixture f;
    f.m->composer.SetText(c.text);
    f.Key("enter");
    ASSERT_EQ(f.commands.sent.size(), 1u) << c.text;
    EXPECT_EQ(f.commands.sent[0].type.String(), c.type) << c.text;
    EXPECT_EQ(f.m->composer.input, "");
  }
  ModelFixture f;
  f.m->composer.SetText("/compact keep the plan");
  f.Key("enter");
  EXPECT_EQ(nlohmann::json::parse(f.commands.sent[0].payload.Bytes())["instructions"],
            "keep the plan");
  Submit(f, "/rewind node-7");
  // The second envelope of this fixture, after the "/compact" above.
  EXPECT_EQ(nlohmann::json::parse(f.commands.sent[1].payload.Bytes())["target_node"], "node-7");
}

TEST(SlashCommandsTest, BackendActionsGoToTheFacade) {
  FakeFacade facade;
  ModelFixture f;
  f.m->settings = &facade;
  Submit(f, R"(/export "my file.html")");
  ASSERT_EQ(facade.requests.size(), 1u);
  EXPECT_EQ(facade.requests[0].action, "export");
  EXPECT_EQ(facade.requests[0].argument, "my file.html");
  EXPECT_EQ(facade.requests[0].session_id, st::SessionID("ses_a"));
  EXPECT_EQ(LastBlock(f), "did export");

  Submit(f, "/import");
  // The count is still that of the export: a missing argument is refused before the service is
  // asked.
  EXPECT_EQ(facade.requests.size(), 1u);
  ASSERT_TRUE(f.m->last_error.has_value());
  EXPECT_EQ(f.m->last_error->Message(), "usage: /import <path>");

  Submit(f, "/fork n-3");
  EXPECT_EQ(facade.requests.back().action, "fork");
  EXPECT_EQ(facade.requests.back().node_id, "n-3");
  EXPECT_EQ(facade.requests.back().argument, "");

  // The fake now refuses requests, so the reply takes the error path of HandleSlashResult and ends
  // as an error block.
  facade.fail = "no gist token";
  Submit(f, "/share");
  ASSERT_FALSE(f.m->timeline.blocks.empty());
  EXPECT_EQ(f.m->timeline.blocks.back().type, "error");

  // This fixture is given no slash service, and the error arrives as the command's result.
  ModelFixture bare;
  Submit(bare, "/name x");
  EXPECT_EQ(LastBlock(bare), "slash command service is unavailable");
}

TEST(SlashCommandsTest, QuotedArgumentsAndUnknownWords) {
  EXPECT_EQ(TrimQuotedArgument("  'a b'  "), "a b");
  EXPECT_EQ(TrimQuotedArgument("\"a'"), "\"a'");
  // One quote alone has no partner and stays.
  EXPECT_EQ(TrimQuotedArgument("\""), "\"");
  ModelFixture f;
  testing::Run(f.m->HandleSlashCommand("/nope"));
  EXPECT_EQ(LastBlock(f), "unknown command \"/nope\"; use /hotkeys");
}

TEST(SlashCommandsTest, PromptTemplatesSubmitTheirExpansion) {
  testkit::TempDir dir;
  auto write = [&](const std::string& name, const std::string& text) {
    const std::string path = (dir.Path() / name).string();
    std::ofstream(path) << text;
    return path;
  };
  ModelFixture f;
  // One template for each outcome: a body with two placeholders, a body that is blank after its
  // front matter, a path with no file, and a name that a built-in command already has.
  f.m->config.prompt_templates = {
      {.name = "review", .path = write("review.md", "---\ndescription: d\n---\nReview $1 ($2)\n")},
      {.name = "blank", .path = write("blank.md", "---\nname: blank\n---\n  \n")},
      {.name = "gone", .path = (dir.Path() / "missing.md").string()},
      {.name = "model", .path = write("model.md", "never sent")},
  };
  auto input = [&](size_t i) {
    return nlohmann::json::parse(f.commands.sent.at(i).payload.Bytes())["input"];
  };

  Submit(f, R"(/review "the parser" now)");
  ASSERT_EQ(f.commands.Types(), std::vector<std::string>{"submit_turn"});
  // The quoted words count as one argument, so $1 is "the parser" and $2 is "now".
  EXPECT_EQ(input(0), "Review the parser (now)");
  EXPECT_EQ(f.commands.sent[0].session_id, st::SessionID("ses_a"));
  EXPECT_EQ(f.m->composer.input, "");

  f.SetRunning();
  Submit(f, "/review x");
  ASSERT_EQ(f.commands.Types(), (std::vector<std::string>{"submit_turn", "steer"}));
  // A placeholder without an argument stays in the text as written.
  EXPECT_EQ(input(1), "Review x ($2)");

  Submit(f, "/blank");
  EXPECT_EQ(LastBlock(f), "prompt template \"blank\" is empty");
  Submit(f, "/gone");
  EXPECT_NE(LastBlock(f).find("missing.md"), std::string::npos);
  // Neither the blank nor the missing template sent anything; the two envelopes are the submit and
  // the steer from before.
  EXPECT_EQ(f.commands.sent.size(), 2u);

  // A built-in command of the same name wins.
  Submit(f, "/model");
  for (const auto& env : f.commands.sent) {
    EXPECT_EQ(std::string(env.payload.Bytes()).find("never sent"), std::string::npos);
  }
}

}  // namespace
}  // namespace oru::ui::tui
