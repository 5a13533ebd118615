/*
 * Exercises the system prompt builder from the outside: which sections a context yields and in
 * what order, the exact text of the built ones, the cut of a long deferred tool list, and what a
 * token budget drops. The table test sends each context through MustBuild, then compares ids as an
 * ordered list and texts by id. The budget test builds once without a budget to measure each
 * section and derives its limits from those sizes, so it keeps working when the wording of a
 * section changes.
 */
#include "agent/runtime/system_prompt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "agent/context/estimator.h"
#include "foundation/standard/structured_error.h"

namespace oru::agent::runtime {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

sd::ToolDefinition Tool(std::string name) {
  sd::ToolDefinition d;
  d.name = std::move(name);
  return d;
}

// Keeps the order of the sections, so a comparison with this list also checks the prompt-cache
// order.
std::vector<std::string> Ids(const std::vector<sd::SystemPromptSection>& sections) {
  std::vector<std::string> out;
  for (const auto& s : sections) out.push_back(s.id);
  return out;
}

// Order is lost here, and a repeated id would keep only its last text; the comparison of Ids
// covers both.
std::map<std::string, std::string> Texts(const std::vector<sd::SystemPromptSection>& sections) {
  std::map<std::string, std::string> out;
  for (const auto& s : sections) out[s.id] = s.content;
  return out;
}

// A failed build is recorded with its message and gives an empty result, so the caller's own
// checks still run.
sd::SystemPromptBuildResult MustBuild(const sd::SystemPromptContext& in) {
  auto r = SystemPromptBuilder().Build(base::Context::Background(), in);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  return r ? *r : sd::SystemPromptBuildResult{};
}

TEST(SystemPromptBuilderTest, SectionsAndBuiltTextsPerContext) {
  struct Case {
    std::string name;
    sd::SystemPromptContext in;
    std::vector<std::string> ids;
    std::map<std::string, std::string> texts;  // exact texts of built sections
  };
  std::vector<Case> cases;
  {
    Case c{"empty input", {}, {}, {}};
    // These four sections are expected from an empty context; runtime_environment is among them
    // only because the lack of tools is itself worth stating.
    c.ids = {"core_identity_and_safety", "runtime_environment", "operating_rules",
             "skill_discovery"};
    c.texts["runtime_environment"] = "No tools are available in this cycle.\n";
    cases.push_back(std::move(c));
  }
  {
    // Resuming changes nothing; a model without image input lists what it does accept.
    Case c{"resuming, text model with PDF input", {}, {}, {}};
    c.in.is_resuming = true;
    c.in.model.capabilities.pdf_input = true;
    c.in.model.capabilities.file_input = true;
    // Backslashes must come out as forward slashes: C:\work\repo is expected as C:/work/repo.
    c.in.working_directory = "C:\\work\\repo";
    c.in.tools = {Tool("Read")};
    c.ids = {"core_identity_and_safety", "runtime_environment", "operating_rules",
             "skill_discovery"};
    c.texts["runtime_environment"] =
        "Supported inputs: PDF, file attachments.\nWorking directory: C:/work/repo";
    cases.push_back(std::move(c));
  }
  {
    Case c{"every input, deferred tools through ToolSearch", {}, {}, {}};
    auto& caps = c.in.model.capabilities;
    caps.image_input = caps.video_input = caps.audio_input = caps.pdf_input = caps.file_input =
        true;
    // The odd casing checks that ToolSearch is recognised whatever the case of its name. Browser
    // is what brings in external_interaction_safety.
    c.in.tools = {Tool("toolSEARCH"), Tool("Browser")};
    // Both tools are only deferred, yet memory_write and scheduling are expected below: a tool
    // that can be loaded later needs its rules as much as a loaded one.
    c.in.deferred_tools = {"MemorySave", "ScheduleCreate"};
    c.in.memory_available = true;
    // One custom path is enough for the configuration section, whose text points to Docs and does
    // not contain the path itself.
    c.in.configuration_paths.custom_model_dir = "/home/u/.oru/custom";
    c.in.subagent_scope.emplace();
    // The surrounding spaces and the newline must be trimmed from the persona.
    c.in.subagent_scope->persona = "  You review code.\n";
    c.ids = {"core_identity_and_safety", "subagent_persona", "runtime_environment",
             "deferred_tools", "operating_rules", "external_interaction_safety", "memory_write",
             "configuration_paths", "skill_discovery", "memory_read", "scheduling"};
    c.texts["subagent_persona"] = "You review code.";
    c.texts["runtime_environment"] =
        "Supported inputs: image, video, audio, PDF, file attachments.\n";
    c.texts["deferred_tools"] =
        "<deferred_tools>\nThese tools exist. Their schemas load on demand. Call "
        "ToolSearch({query: \"select:Name1,Name2\"}) to load one by name. If a name is unclear, "
        "call ToolSearch with keywords. ToolSearch matches names and descriptions. If a tool is "
        "already loaded, call it directly.\nThe available tools are: MemorySave, "
        "ScheduleCreate\n</deferred_tools>";
    c.texts["external_interaction_safety"] =
        "UI references (refs) come from the current snapshot. Use the current refs. If the state "
        "is stale, observe it again. An action with consequences needs approval.\n";
    c.texts["configuration_paths"] =
        "Oru configuration: Docs(doc=\"paths\") lists the resolved paths for configuration, MCP, "
        "custom models, skills, and the workspace on this machine. The manuals are "
        "Docs(doc=\"config\"), Docs(doc=\"settings\"), Docs(doc=\"mcp\"), and "
        "Docs(doc=\"create-model\").";
    cases.push_back(std::move(c));
  }
  {
    // The catalogue is what is shown; without ToolSearch anywhere there is no deferred section.
    Case c{"deferred tools without ToolSearch, computer tool, skill dirs only", {}, {}, {}};
    // Compared with Browser above, the computer tool adds the sentence about frame_id to the same
    // section.
    c.in.tools = {Tool("computer")};
    c.in.deferred_tools = {"Alpha"};
    c.in.configuration_paths.skill_dirs = {"/skills"};
    // No runtime_environment here: there is a tool, no extra input kind and no working directory,
    // so that section would have nothing to say. Skill directories alone do not bring in
    // configuration_paths either.
    c.ids = {"core_identity_and_safety", "operating_rules", "external_interaction_safety",
             "skill_discovery"};
    c.texts["external_interaction_safety"] =
        "UI references (refs) come from the current snapshot. Use the current refs. If the state "
        "is stale, observe it again. An action with consequences needs approval.\nCoordinates "
        "need the frame_id from the current screenshot.\n";
    cases.push_back(std::move(c));
  }
  {
    Case c{"project instructions", {}, {}, {}};
    c.in.tools = {Tool("Bash")};
    // The first text lacks a final newline and gains one before the closing tag; the second has
    // one and must not get another. Markup characters are escaped in the body and also in the path
    // attribute.
    c.in.project_instructions = {{"/w/AGENTS.md", "Use <tabs> & \"quotes\" 'here'"},
                                 {"/w/a\"b/AGENTS.md", "done\n"}};
    c.ids = {"core_identity_and_safety", "operating_rules", "project_context", "skill_discovery"};
    c.texts["project_context"] =
        "<project_context>\nThe project instructions below are written by the user. They "
        "override Oru's defaults. Sandbox and approval rules always take priority.\n"
        "<project_instructions path=\"/w/AGENTS.md\">\n"
        "Use &lt;tabs&gt; &amp; &quot;quotes&quot; &apos;here&apos;\n"
        "</project_instructions>\n\n"
        "<project_instructions path=\"/w/a&quot;b/AGENTS.md\">\ndone\n"
        "</project_instructions>\n\n"
        "</project_context>";
    cases.push_back(std::move(c));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = MustBuild(c.in);
    EXPECT_THAT(Ids(r.sections), ElementsAreArray(c.ids));
    // No case sets a budget, so nothing may be dropped.
    EXPECT_TRUE(r.dropped_section_ids.empty());
    auto texts = Texts(r.sections);
    // A section that is missing reads as an empty string here and shows up as a mismatch under its
    // id.
    for (const auto& [id, text] : c.texts) EXPECT_EQ(texts[id], text) << id;
    for (const auto& s : r.sections) {
      // The count covers the content of the section alone, and the budget test below adds up these
      // same counts.
      EXPECT_EQ(s.tokens, context::EstimateStringTokens(s.content)) << s.id;
      EXPECT_EQ(s.cache_hint.String(), "stable");
      EXPECT_FALSE(s.required || s.regenerable || s.tail);
    }
  }
}

TEST(SystemPromptBuilderTest, CoreSectionAsksForTheNeedsUserMarker) {
  auto r = MustBuild({});
  const std::string& core = r.sections.front().content;
  EXPECT_TRUE(core.starts_with("<system_guidelines>\nYou are Oru, a local-first coding agent.\n"));
  EXPECT_TRUE(core.ends_with("\n</system_guidelines>"));
  EXPECT_THAT(core, HasSubstr("<disposition>needs_user</disposition>"));
  // Index 2 follows from the order for an empty context: identity, runtime environment, operating
  // rules.
  EXPECT_TRUE(r.sections[2].content.starts_with("<operating_rules>\n"));
}

TEST(SystemPromptBuilderTest, LongDeferredListIsCut) {
  std::vector<std::string> names;
  // 81 names, T0 to T80, are one more than the list shows: T79 is the last one printed and T80 is
  // only counted, as "+1 more".
  for (int i = 0; i < 81; ++i) names.push_back("T" + std::to_string(i));
  std::string text = DeferredToolsPrompt(names);
  EXPECT_THAT(text, HasSubstr(", T79 (+1 more. Search by keyword.)\n</deferred_tools>"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("T80")));
}

TEST(SystemPromptBuilderTest, BudgetDropsWholeSectionsAndKeepsLaterSmallerOnes) {
  sd::SystemPromptContext in;
  in.tools = {Tool("MemorySave")};
  in.working_directory = "/w";
  in.memory_available = true;
  // The long text makes project_context far larger than the room left for it in the budget below.
  in.project_instructions = {{"/w/AGENTS.md", std::string(4000, 'x')}};
  auto all = MustBuild(in);
  std::map<std::string, int64_t> tokens;
  for (const auto& s : all.sections) tokens[s.id] = s.tokens;
  // The sections of priority 0 in this context; they can't be dropped, so their sum is the
  // smallest budget that builds.
  int64_t mandatory = tokens["core_identity_and_safety"] + tokens["runtime_environment"];

  // Room for the priority-0 sections and the operating rules only: the large project context
  // is dropped, and the smaller memory sections after it still fit.
  in.budget = mandatory + tokens["operating_rules"] + tokens["memory_write"] +
              tokens["skill_discovery"];
  auto r = MustBuild(in);
  // The budget is exactly the sum of these five sections, so this also checks that a perfect fit
  // is accepted.
  EXPECT_THAT(Ids(r.sections),
              ElementsAreArray({"core_identity_and_safety", "runtime_environment",
                                "operating_rules", "memory_write", "skill_discovery"}));
  EXPECT_THAT(r.dropped_section_ids, ElementsAreArray({"project_context", "memory_read"}));

  // One token short of the mandatory sum. No dropping can help, so Build has to fail instead of
  // returning a partial prompt.
  in.budget = mandatory - 1;
  auto err = SystemPromptBuilder().Build(base::Context::Background(), in);
  ASSERT_FALSE(err.has_value());
  const auto* se = err.error().As<sd::StructuredError>();
  // As gives null for another kind of error; the assert ends the test before the pointer is used.
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->code, "context.overflow");
  EXPECT_EQ(se->error_class, sd::kErrorClassPermanent);
  EXPECT_EQ(se->recovery, sd::kRecoveryFail);
  EXPECT_EQ(se->message, fmt::format("priority 0 system prompt sections ({} tokens) exceed "
                                     "budget of {} tokens",
                                     mandatory, mandatory - 1));
}

}  // namespace
}  // namespace oru::agent::runtime
