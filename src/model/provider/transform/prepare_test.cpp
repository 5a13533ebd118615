#include "model/provider/transform/prepare.h"

#include <gtest/gtest.h>

namespace oru::model::provider::transform {
namespace {

using standard::Content;
using standard::Message;

Message Msg(const standard::Role& role, std::vector<Content> content) {
  Message m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

standard::Model ModelOf(std::string provider, bool reasoning = false) {
  standard::Model m;
  m.ref.provider_id = standard::ProviderID(std::move(provider));
  m.ref.model_id = standard::ModelID("m");
  m.protocol_id = standard::ProtocolID("openai-chat-completions");
  m.capabilities.reasoning = reasoning;
  return m;
}

Content Reasoning(std::string summary, std::string state) {
  return standard::NewReasoningContent(std::move(summary),
                                       base::RawJson::Unchecked(std::move(state)));
}

std::string TextOf(const Content& c) { return c.text ? c.text->text : "<not text>"; }

TEST(PrepareMessagesTest, EmptyMessageGetsOneEmptyText) {
  auto out = PrepareMessages({Msg(standard::kRoleAssistant, {})}, ModelOf("openai"));
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].content.size(), 1u);
  EXPECT_EQ(out[0].content[0].type, standard::kContentText);
  EXPECT_EQ(TextOf(out[0].content[0]), "");
}

TEST(PrepareMessagesTest, ControlTokensLeaveOnlyAssistantMessages) {
  auto out = PrepareMessages(
      {Msg(standard::kRoleAssistant, {standard::NewTextContent("Hi<|im_end|>"),
                                      Reasoning("think<|im_end|>", R"({"provider":"openai"})")}),
       Msg(standard::kRoleUser, {standard::NewTextContent("u<|im_end|>")})},
      ModelOf("openai", /*reasoning=*/true));
  EXPECT_EQ(TextOf(out[0].content[0]), "Hi");
  ASSERT_TRUE(out[0].content[1].reasoning);
  EXPECT_EQ(out[0].content[1].reasoning->summary, "think");
  EXPECT_EQ(out[0].content[1].reasoning->opaque_state.Bytes(), R"({"provider":"openai"})");
  EXPECT_EQ(TextOf(out[1].content[0]), "u<|im_end|>");
}

TEST(PrepareMessagesTest, UnsupportedModalitiesBecomePlaceholdersInPlace) {
  const std::string audio = "[Audio attached (input not supported by current model)]";
  const std::string video = "[Video attached (input not supported by current model)]";
  const std::string pdf = "[PDF attached (input not supported by current model)]";
  const std::string file = "[File attached (input not supported by current model)]";
  struct Case {
    const char* name;
    Content content;
    standard::ModelCapabilities caps;
    std::string want;  // empty: unchanged
  };
  standard::ModelCapabilities none;
  standard::ModelCapabilities images;
  images.image_input = true;
  standard::ModelCapabilities pdf_only;
  pdf_only.pdf_input = true;
  standard::ModelCapabilities all = pdf_only;
  all.audio_input = all.video_input = all.file_input = true;
  Content bare_file;
  bare_file.type = standard::kContentFile;
  std::vector<Case> cases = {
      {"image without image input", standard::NewImageContent("image/png", "x", {}), none,
       std::string(kImagePlaceholder)},
      {"image with image input", standard::NewImageContent("image/png", "x", {}), images, ""},
      {"audio", standard::NewAudioContent("audio/wav", "x", {}), none, audio},
      {"video", standard::NewVideoContent("video/mp4", "x", {}), none, video},
      {"pdf without pdf input", standard::NewFileContent("a.pdf", "application/pdf", "x", {}), none,
       pdf},
      {"pdf with pdf input only", standard::NewFileContent("a.pdf", "application/pdf", "x", {}),
       pdf_only, ""},
      {"text file with pdf input only", standard::NewFileContent("a.txt", "text/plain", "x", {}),
       pdf_only, file},
      {"file without payload", bare_file, pdf_only, file},
      {"everything supported", standard::NewAudioContent("audio/wav", "x", {}), all, ""},
  };
  for (const auto& c : cases) {
    standard::Model model = ModelOf("openai");
    model.capabilities = c.caps;
    auto out = PrepareMessages(
        {Msg(standard::kRoleUser,
             {standard::NewTextContent("before"), c.content, standard::NewTextContent("after")})},
        model);
    ASSERT_EQ(out[0].content.size(), 3u) << c.name;
    EXPECT_EQ(TextOf(out[0].content[0]), "before") << c.name;
    EXPECT_EQ(TextOf(out[0].content[2]), "after") << c.name;
    if (c.want.empty()) {
      EXPECT_EQ(out[0].content[1], c.content) << c.name;
    } else {
      EXPECT_EQ(out[0].content[1].type, standard::kContentText) << c.name;
      EXPECT_EQ(TextOf(out[0].content[1]), c.want) << c.name;
    }
  }
}

TEST(PrepareMessagesTest, ToolResultMediaAreDowngradedInside) {
  Content result = standard::NewToolResultContent(
      "call_1", "screenshot",
      {standard::NewTextContent("shot"), standard::NewImageContent("image/png", "x", {})},
      /*is_error=*/true, std::nullopt, 2);
  auto out = PrepareMessages({Msg(standard::kRoleTool, {result})}, ModelOf("openai"));
  const auto& got = *out[0].content[0].tool_result;
  EXPECT_EQ(got.tool_call_id, "call_1");
  EXPECT_EQ(got.name, "screenshot");
  EXPECT_TRUE(got.is_error);
  EXPECT_EQ(got.call_index, 2);
  ASSERT_EQ(got.content.size(), 2u);
  EXPECT_EQ(TextOf(got.content[0]), "shot");
  EXPECT_EQ(TextOf(got.content[1]), kImagePlaceholder);
}

TEST(PrepareMessagesTest, HistoricalReasoning) {
  const std::string converted = std::string(kHistoricalReasoningPrefix) + "Thinking";
  struct Case {
    const char* name;
    Content content;
    standard::Model model;
    std::string want;  // "" keeps the content, "-" drops it, else the converted text
  };
  std::vector<Case> cases = {
      {"foreign state, reasoning model", Reasoning("Thinking", R"({"provider":"openai"})"),
       ModelOf("anthropic", true), converted},
      {"own state, reasoning model", Reasoning("Thinking", R"({"provider":"openai"})"),
       ModelOf("openai", true), ""},
      {"provider differs in case", Reasoning("Thinking", R"({"provider":"OpenAI"})"),
       ModelOf("openai", true), converted},
      {"no provider member", Reasoning("Thinking", R"({"id":"r1"})"), ModelOf("openai", true),
       converted},
      {"empty state, reasoning model", Reasoning("Thinking", ""), ModelOf("openai", true), ""},
      {"state not an object", Reasoning("Thinking", "[1]"), ModelOf("openai", true), ""},
      {"state with a repeated member", Reasoning("Thinking", R"({"provider":"x","provider":"x"})"),
       ModelOf("x", true), ""},
      {"own state, model without reasoning", Reasoning("Thinking", R"({"provider":"openai"})"),
       ModelOf("openai", false), converted},
      {"empty summary, model without reasoning", Reasoning("", ""), ModelOf("openai", false), "-"},
      {"empty summary, foreign state", Reasoning("", R"({"provider":"a"})"),
       ModelOf("openai", true), "-"},
  };
  for (const auto& c : cases) {
    auto out = PrepareMessages({Msg(standard::kRoleAssistant, {c.content})}, c.model);
    ASSERT_EQ(out.size(), 1u) << c.name;
    if (c.want == "-") {
      EXPECT_TRUE(out[0].content.empty()) << c.name;
    } else if (c.want.empty()) {
      ASSERT_EQ(out[0].content.size(), 1u) << c.name;
      EXPECT_EQ(out[0].content[0], c.content) << c.name;
    } else {
      ASSERT_EQ(out[0].content.size(), 1u) << c.name;
      EXPECT_EQ(TextOf(out[0].content[0]), c.want) << c.name;
    }
  }
}

TEST(SanitizeAnthropicToolIDTest, Rewrites) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"toolu_01", "toolu_01"},
      {"call.1:x\xC3\xA9", "call_1_x_"},  // one "_" per character, é included
      {"a\xFF"
       "b",
       "a_b"},  // an invalid byte counts as one character
      {std::string(80, 'a'), std::string(64, 'a')},
      {"", "call_default"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeAnthropicToolID(c.in), c.want) << c.in;
}

TEST(NormalizeToolCallIDsTest, OnlyAnthropicModelsAreRewritten) {
  std::vector<Message> history = {
      Msg(standard::kRoleAssistant,
          {standard::NewToolCallContent("fc.1", "read", base::RawJson::Unchecked("{}"), 0)}),
      Msg(standard::kRoleTool,
          {standard::NewToolResultContent("fc.1", "read", {}, false, std::nullopt, 0)}),
  };
  struct Case {
    std::string provider, protocol, want;
  } cases[] = {
      {"anthropic", "anthropic-messages", "fc_1"},
      {"my-proxy", "vertex-anthropic", "fc_1"},
      {"openai", "openai-chat-completions", "fc.1"},
  };
  for (const auto& c : cases) {
    standard::Model model = ModelOf(c.provider);
    model.protocol_id = standard::ProtocolID(c.protocol);
    for (const auto& out :
         {NormalizeToolCallIDs(history, model), PrepareMessages(history, model)}) {
      EXPECT_EQ(out[0].content[0].tool_call->id, c.want) << c.provider;
      EXPECT_EQ(out[1].content[0].tool_result->tool_call_id, c.want) << c.provider;
    }
  }
}

TEST(PrepareMessagesTest, StoredHistoryIsNeverChanged) {
  std::vector<Message> history = {
      Msg(standard::kRoleUser, {}),
      Msg(standard::kRoleUser, {standard::NewImageContent("image/png", "x", {})}),
      Msg(standard::kRoleAssistant,
          {standard::NewTextContent("a<|im_end|>"), Reasoning("r", R"({"provider":"x"})"),
           standard::NewToolCallContent("id.1", "t", base::RawJson::Unchecked("{}"), 0)}),
      Msg(standard::kRoleTool, {standard::NewToolResultContent(
                                   "id.1", "t", {standard::NewAudioContent("audio/wav", "x", {})},
                                   false, std::nullopt, 0)}),
  };
  const std::vector<Message> before = history;
  standard::Model model = ModelOf("anthropic", true);
  auto out = PrepareMessages(history, model);
  EXPECT_EQ(history, before);
  EXPECT_NE(out, before);
}

// Whatever each step would change, the visited messages are those PrepareMessages makes.
TEST(VisitPreparedMessagesTest, GivesWhatPrepareMessagesMakes) {
  auto text = [](std::string t) { return standard::NewTextContent(std::move(t)); };
  auto result = [](std::string id, std::vector<Content> inner) {
    return standard::NewToolResultContent(std::move(id), "t", std::move(inner), false,
                                          std::nullopt, 0);
  };
  std::vector<Message> history = {
      Msg(standard::kRoleUser, {text("plain")}),
      Msg(standard::kRoleUser, {}),
      Msg(standard::kRoleUser, {text("u<|im_end|>")}),
      Msg(standard::kRoleAssistant, {text("a<|im_end|>")}),
      Msg(standard::kRoleAssistant, {text("a"), Reasoning("r", R"({"provider":"openai"})")}),
      Msg(standard::kRoleAssistant, {Reasoning("r", R"({"provider":"other"})")}),
      Msg(standard::kRoleAssistant,
          {text("calls"), standard::NewToolCallContent("id.1", "t", base::RawJson::Unchecked("{}"),
                                                       0)}),
      Msg(standard::kRoleTool, {result("id.1", {text("out")})}),
      Msg(standard::kRoleTool, {result("ok", {standard::NewAudioContent("audio/wav", "x", {})})}),
      Msg(standard::kRoleUser, {text("see"), standard::NewImageContent("image/png", "x", {})}),
      Msg(standard::kRoleUser, {standard::NewFileContent("r.pdf", "application/pdf", "%", {})}),
  };
  standard::Model images = ModelOf("openai");
  images.capabilities.image_input = true;
  for (const standard::Model& model :
       {ModelOf("openai"), ModelOf("openai", true), ModelOf("anthropic", true), images}) {
    for (size_t i = 0; i <= history.size(); i++) {
      // Each message alone, then the whole history.
      std::vector<Message> in = i < history.size() ? std::vector<Message>{history[i]} : history;
      std::vector<Message> visited;
      auto r = VisitPreparedMessages(in, model, [&](const Message& m) -> base::Result<void> {
        visited.push_back(m);
        return base::Ok();
      });
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(visited, PrepareMessages(in, model))
          << model.ref.provider_id.String() << " message " << i;
    }
  }
  int calls = 0;
  auto stopped = VisitPreparedMessages(history, ModelOf("openai"),
                                       [&](const Message&) -> base::Result<void> {
                                         ++calls;
                                         return base::Error::New("stop");
                                       });
  EXPECT_FALSE(stopped.has_value());
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace oru::model::provider::transform
