/*
 * Checks request conversion first as JSON values and then as bytes. Most tests start from Request,
 * whose model has no compat record, change the setting in question, and read the body that Convert
 * returns. Tables run many variants through the same steps and label failures with the case name.
 * Smaller tests call openAIInputPart and openAIFilePart directly, where no request is needed. The
 * last test compares WriteRequestBody with the dump of ConvertRequest's value, which ties the two
 * entry points together.
 */
#include "model/provider/openai/convert.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"

namespace oru::model::provider::openai {
namespace {

using Json = nlohmann::json;
using standard::Content;
using standard::Message;

// Leaves compat unset, so compatInForce supplies its fixed record unless a test sets one.
// Reasoning and temperature are on because those members are dropped without the capability; media
// and caching flags are left for the tests that need them.
standard::Model BaseModel() {
  standard::Model m;
  m.ref.provider_id = standard::ProviderID("openai");
  m.ref.model_id = standard::ModelID("gpt-test");
  m.protocol_id = standard::ProtocolID("openai-chat-completions");
  m.capabilities.reasoning = true;
  m.capabilities.temperature = true;
  return m;
}

Message Msg(const standard::Role& role, std::vector<Content> content) {
  Message m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

standard::ModelRequest Request(std::vector<Message> messages = {}) {
  standard::ModelRequest r;
  r.model = BaseModel();
  r.messages = std::move(messages);
  return r;
}

// Reports a failed conversion without ending the test and returns a null value, so the caller's
// own checks fail as well. The error text is read only on failure, since gtest evaluates the
// streamed part only then.
Json Convert(const standard::ModelRequest& r) {
  auto body = ConvertRequest(r);
  EXPECT_TRUE(body.has_value()) << body.error().Message();
  return body ? *body : Json();
}

// The three bytes "PNG" encode to "UE5H", which the expected data URLs contain.
Content Image() { return standard::NewImageContent("image/png", "PNG", {}); }
Content Call(std::string id) {
  return standard::NewToolCallContent(std::move(id), "shot", base::RawJson::Unchecked("{}"), 0);
}
Content Result(std::string id, std::vector<Content> inner, bool is_error = false) {
  return standard::NewToolResultContent(std::move(id), "shot", std::move(inner), is_error,
                                        std::nullopt, 0);
}

TEST(ConvertRequestTest, ModelWithoutCompatUsesTheDefaultRecord) {
  standard::ModelRequest r = Request({Msg(standard::kRoleUser, {standard::NewTextContent("hi")})});
  // The empty second section must leave no trace: a single system message is expected below.
  r.system = {standard::NewTextContent("be brief"), standard::NewTextContent("")};
  r.max_tokens = 0;
  r.reasoning_effort = standard::kReasoningEffortHigh;
  Json body = Convert(r);
  EXPECT_EQ(body["model"], "gpt-test");
  // Json equality ignores the order of members, so the expected literals may start with the role
  // although the writer puts content first.
  EXPECT_EQ(body["messages"], Json::parse(R"([{"role":"system","content":"be brief"},
                                               {"role":"user","content":"hi"}])"));
  EXPECT_EQ(body["max_tokens"], 0);  // sent whatever its value
  EXPECT_EQ(body["stream_options"], Json::parse(R"({"include_usage":true})"));
  EXPECT_EQ(body["reasoning_effort"], "high");
  // The fixed record turns store support off, which removes the member. Compare the first case of
  // the next test, where an unset field sends false.
  EXPECT_FALSE(body.contains("store"));
  EXPECT_FALSE(body.contains("stream"));
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_FALSE(body.contains("prompt_cache_key"));
}

// Starts from an empty ModelCompat, not from the fixed record, so the cases also pin down what
// unset fields mean.
TEST(ConvertRequestTest, CompatSettingsShapeTheBody) {
  struct Case {
    const char* name;
    std::function<void(standard::ModelCompat&)> set;
    std::function<void(const Json&)> check;
  };
  std::vector<Case> cases = {
      {"store unset sends store false", [](standard::ModelCompat&) {},
       [](const Json& b) { EXPECT_EQ(b["store"], false); }},
      {"store false sends none", [](standard::ModelCompat& c) { c.supports_store = false; },
       [](const Json& b) { EXPECT_FALSE(b.contains("store")); }},
      {"empty max tokens field", [](standard::ModelCompat&) {},
       [](const Json& b) {
         // With no field name configured the limit goes out as max_completion_tokens; the record
         // for models without compat names max_tokens instead.
         EXPECT_EQ(b["max_completion_tokens"], 100);
         EXPECT_FALSE(b.contains("max_tokens"));
       }},
      {"developer role", [](standard::ModelCompat& c) { c.supports_developer_role = true; },
       [](const Json& b) { EXPECT_EQ(b["messages"][0]["role"], "developer"); }},
      {"usage in streaming off",
       [](standard::ModelCompat& c) { c.supports_usage_in_streaming = false; },
       [](const Json& b) {
         EXPECT_EQ(b["stream_options"], Json::parse(R"({"include_usage":false})"));
       }},
  };
  for (const auto& c : cases) {
    standard::ModelRequest r = Request();
    r.system = {standard::NewTextContent("sys")};
    r.max_tokens = 100;
    // Must come before the case's setter, which works on the record inside the optional.
    r.model.compat = standard::ModelCompat{};
    c.set(*r.model.compat);
    // The check functions do not know their case, so the trace adds its name to failures inside
    // them.
    SCOPED_TRACE(c.name);
    c.check(Convert(r));
  }
}

TEST(ConvertRequestTest, ReasoningEffort) {
  struct Case {
    const char* name;
    std::string effort;
    // Maps an effort to the name to send, or to null to send none. An effort missing from the map
    // goes out under its own name, as the "low" case shows.
    std::map<std::string, std::optional<std::string>> levels;
    std::string format;
    bool reasoning_model;
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {"off", "off", {}, "openai", true, std::nullopt},
      {"mapped to null", "high", {{"high", std::nullopt}}, "openai", true, std::nullopt},
      {"mapped to max", "high", {{"high", "max"}}, "openai", true, "max"},
      {"map without the effort", "low", {{"high", "max"}}, "openai", true, "low"},
      {"other dialect", "high", {}, "anthropic", true, std::nullopt},
      {"model cannot reason", "high", {}, "openai", false, std::nullopt},
  };
  for (const auto& c : cases) {
    standard::ModelRequest r = Request();
    r.reasoning_effort = standard::ReasoningEffort(c.effort);
    r.model.capabilities.reasoning = c.reasoning_model;
    // A model without compat yields the fixed record, which allows reasoning effort. The map and
    // the format are then the only compat fields that vary between cases.
    r.model.compat = compatInForce(standard::Model{});
    r.model.compat->thinking_level_map = c.levels;
    r.model.compat->thinking_format = c.format;
    Json body = Convert(r);
    if (c.want) {
      EXPECT_EQ(body["reasoning_effort"], *c.want) << c.name;
    } else {
      EXPECT_FALSE(body.contains("reasoning_effort")) << c.name;
    }
  }
}

// Both values are set with the temperature capability off. Only temperature depends on it, so
// top_p still has to appear.
TEST(ConvertRequestTest, SamplingFollowsTheTemperatureCapability) {
  standard::ModelRequest r = Request();
  r.temperature = 0.2;
  r.top_p = 0.9;
  r.model.capabilities.temperature = false;
  Json body = Convert(r);
  EXPECT_FALSE(body.contains("temperature"));
  EXPECT_EQ(body["top_p"], 0.9);
}

// Two tool messages in a row must not be split by their media. The result is the assistant, tool
// c1, tool c2, one user message with both images, and then the user's own text.
TEST(ConvertRequestTest, ToolResultMediaFollowTheResults) {
  standard::ModelRequest r = Request({
      Msg(standard::kRoleAssistant, {Call("c1"), Call("c2")}),
      Msg(standard::kRoleTool, {Result("c1", {Image()})}),
      Msg(standard::kRoleTool, {Result("c2", {Image()})}),
      Msg(standard::kRoleUser, {standard::NewTextContent("next")}),
  });
  r.model.capabilities.image_input = true;
  Json msgs = Convert(r)["messages"];
  // Stops the test on a wrong count, because the checks below index up to the fifth message.
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(msgs[0]["role"], "assistant");
  // The assistant message has calls and no text, the one combination that omits content.
  EXPECT_FALSE(msgs[0].contains("content"));
  EXPECT_EQ(msgs[0]["tool_calls"][1]["id"], "c2");
  EXPECT_EQ(msgs[1], Json::parse(R"({"role":"tool","content":"","tool_call_id":"c1"})"));
  EXPECT_EQ(msgs[2]["tool_call_id"], "c2");
  EXPECT_EQ(msgs[3]["role"], "user");
  // The label and the two images, gathered from separate tool messages.
  ASSERT_EQ(msgs[3]["content"].size(), 3u);
  EXPECT_EQ(msgs[3]["content"][0]["text"], "Attached image(s) from tool result:");
  EXPECT_EQ(msgs[3]["content"][1]["type"], "image_url");
  // The user's message stays separate from the media message before it, and keeps its plain string
  // form.
  EXPECT_EQ(msgs[4], Json::parse(R"({"role":"user","content":"next"})"));
}

// No message follows the tool result, so only the flush in Close can send the media. Without it
// the array would hold one message, not two.
TEST(ConvertRequestTest, MixedMediaFlushedAtTheEnd) {
  standard::ModelRequest r = Request(
      {Msg(standard::kRoleTool,
           {Result("c1",
                   {Image(), standard::NewFileContent("r.pdf", "application/pdf", "%PDF", {})})})});
  r.model.capabilities.image_input = r.model.capabilities.pdf_input = true;
  Json msgs = Convert(r)["messages"];
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs.back()["role"], "user");
  // The PDF beside the image makes the batch mixed, so the label says media instead of images.
  EXPECT_EQ(msgs.back()["content"][0]["text"], "Attached media from tool result:");
  EXPECT_EQ(msgs.back()["content"][2]["type"], "file");
}

// Each case puts one message in and expects exactly one out. The system case shows that an empty
// text inside the history still produces a message while the image beside it is dropped.
TEST(ConvertRequestTest, MessageShapes) {
  struct Case {
    const char* name;
    Message message;
    Json want;
  };
  Content reasoning_a =
      standard::NewReasoningContent("a", base::RawJson::Unchecked(R"({"provider":"openai"})"));
  Content reasoning_b =
      standard::NewReasoningContent("b", base::RawJson::Unchecked(R"({"provider":"openai"})"));
  std::vector<Case> cases = {
      {"tool error without text", Msg(standard::kRoleTool, {Result("c", {}, true)}),
       Json::parse(R"({"role":"tool","content":"[Tool execution error]","tool_call_id":"c"})")},
      {"tool error with text",
       Msg(standard::kRoleTool, {Result("c", {standard::NewTextContent("boom")}, true)}),
       Json::parse(R"({"role":"tool","content":"boom","tool_call_id":"c"})")},
      {"user text only",
       Msg(standard::kRoleUser, {standard::NewTextContent("a"), standard::NewTextContent("b")}),
       Json::parse(R"({"role":"user","content":"ab"})")},
      {"user text and image", Msg(standard::kRoleUser, {standard::NewTextContent("see"), Image()}),
       Json::parse(R"({"role":"user","content":[{"type":"text","text":"see"},
          {"type":"image_url","image_url":{"url":"data:image/png;base64,UE5H"}}]})")},
      {"user without contents", Msg(standard::kRoleUser, {}),
       Json::parse(R"({"role":"user","content":""})")},
      {"assistant with nothing", Msg(standard::kRoleAssistant, {}),
       Json::parse(R"({"role":"assistant","content":""})")},
      {"assistant reasoning",
       Msg(standard::kRoleAssistant, {reasoning_a, standard::NewTextContent("x"), reasoning_b}),
       Json::parse(R"({"role":"assistant","content":"x","reasoning_content":"a\nb"})")},
      {"history system message",
       Msg(standard::kRoleSystem, {standard::NewTextContent(""), Image()}),
       Json::parse(R"({"role":"system","content":""})")},
  };
  for (const auto& c : cases) {
    standard::ModelRequest r = Request({c.message});
    r.model.capabilities.image_input = true;
    Json msgs = Convert(r)["messages"];
    // An assertion rather than an expectation, since reading the first message of an empty array
    // is not allowed. It also ends the loop, so later cases do not run.
    ASSERT_EQ(msgs.size(), 1u) << c.name;
    EXPECT_EQ(msgs[0], c.want) << c.name;
  }
}

TEST(OpenAIInputPartTest, Media) {
  struct Case {
    const char* name;
    Content content;
    // Empty means the call succeeds and yields no part, which differs from an error.
    std::optional<Json> want;
  };
  Content url_image;
  url_image.type = standard::kContentImage;
  // Filled by field so that it has an address and no data. An image may be sent that way; the
  // audio below, also known only by its address, yields nothing.
  url_image.image = standard::ImageContent{.url = "https://x/y.png"};
  Content url_audio;
  url_audio.type = standard::kContentAudio;
  url_audio.audio = standard::AudioContent{.media_type = "audio/wav", .url = "https://x/a.wav"};
  std::vector<Case> cases = {
      {"image by address", url_image,
       Json::parse(R"({"type":"image_url","image_url":{"url":"https://x/y.png"}})")},
      {"upper-case mpeg", standard::NewAudioContent("AUDIO/MPEG", "ID3", {}),
       Json::parse(R"({"type":"input_audio","input_audio":{"data":"SUQz","format":"mp3"}})")},
      {"wave", standard::NewAudioContent("audio/x-wav", "RIFF", {}),
       Json::parse(R"({"type":"input_audio","input_audio":{"data":"UklGRg==","format":"wav"}})")},
      {"audio by address only", url_audio, std::nullopt},
      {"webm video", standard::NewVideoContent("video/webm", "V", {}),
       Json::parse(
           R"({"type":"file","file":{"file_data":"data:video/webm;base64,Vg==","filename":"input-video.webm"}})")},
      {"text", standard::NewTextContent("t"), std::nullopt},
  };
  for (const auto& c : cases) {
    // Two layers: the result tells success from error, and the optional inside it tells a part
    // from none.
    auto got = openAIInputPart(c.content);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(OpenAIInputPartTest, UnsupportedAudioFailsTheConversion) {
  auto got = openAIInputPart(standard::NewAudioContent("Audio/Ogg", "OggS", {}));
  ASSERT_FALSE(got.has_value());
  // The type is compared in lower case, but the message quotes it as the caller wrote it.
  EXPECT_EQ(got.error().Message(),
            "OpenAI Chat Completions audio input supports wav or mp3, got \"Audio/Ogg\"");

  // The same failure from inside a tool result has to travel through the writer and WriteMessages
  // to the caller. ConvertRequest is called directly, because Convert would record the expected
  // error as a test failure.
  standard::ModelRequest r = Request({Msg(
      standard::kRoleTool, {Result("c", {standard::NewAudioContent("audio/ogg", "OggS", {})})})});
  r.model.capabilities.audio_input = true;
  EXPECT_FALSE(ConvertRequest(r).has_value());
}

// Covers the naming rules: a dot in the name prevents an added extension, a name of spaces becomes
// "input-file", types match in any letter case, and a type without a known extension adds nothing.
TEST(OpenAIFilePartTest, Names) {
  struct Case {
    std::string name, type, want;
  } cases[] = {
      {"report", "application/pdf", "report.pdf"}, {"report.txt", "application/pdf", "report.txt"},
      {"  ", "text/plain", "input-file"},          {" ", "APPLICATION/PDF", "input-file.pdf"},
      {"clip", "video/mp4", "clip.mp4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(openAIFilePart(c.name, c.type, "x")["file"]["filename"], c.want) << c.name;
  }
}

TEST(ConvertRequestTest, ToolsAndResponseFormat) {
  standard::ModelRequest r = Request();
  // Has neither description nor parameters. The comparison of the whole tool below shows that the
  // description member is absent, not empty, and that the default schema is filled in.
  standard::ToolDefinition empty{.name = "ping"};
  standard::ToolDefinition full{.name = "read",
                                .description = "Reads",
                                .parameters = base::RawJson::Unchecked(
                                    R"({"type":"object","properties":{"p":{"type":"string"}}})")};
  // The parameters are cut-off JSON. The tool is still sent, with the same default schema as one
  // that has none.
  standard::ToolDefinition broken{.name = "bad", .parameters = base::RawJson::Unchecked("[1,")};
  r.tools = {empty, full, broken};
  r.response_format = standard::ResponseFormat{standard::kResponseFormatJSONSchema,
                                               base::RawJson::Unchecked(R"({"type":"object"})")};
  Json body = Convert(r);
  const Json empty_params = Json::parse(R"({"type":"object","properties":{}})");
  EXPECT_EQ(
      body["tools"][0],
      Json::parse(
          R"({"type":"function","function":{"name":"ping","parameters":{"type":"object","properties":{}}}})"));
  EXPECT_EQ(body["tools"][1]["function"]["description"], "Reads");
  EXPECT_EQ(body["tools"][1]["function"]["parameters"]["properties"]["p"]["type"], "string");
  EXPECT_EQ(body["tools"][2]["function"]["parameters"], empty_params);
  EXPECT_EQ(body["response_format"], Json::parse(R"({"type":"json_schema","json_schema":
      {"name":"oru_response","schema":{"type":"object"}}})"));

  // An unknown format type drops the member, and the conversion still succeeds.
  r.response_format = standard::ResponseFormat{standard::ResponseFormatType("yaml"), {}};
  EXPECT_FALSE(Convert(r).contains("response_format"));
}

TEST(ConvertRequestTest, PromptCacheKeyHashesStableSections) {
  standard::ModelRequest r = Request();
  Content a = standard::NewTextContent("A");
  a.cache_hint = standard::CacheHint("stable");
  Content b = standard::NewTextContent("B");
  b.cache_hint = standard::CacheHint("stable");
  Content dynamic = standard::NewTextContent("now");
  dynamic.cache_hint = standard::kCacheHintDynamic;
  // The dynamic section stands between the stable ones to show that it is skipped without
  // disturbing their order.
  r.system = {a, dynamic, b};
  r.model.capabilities.prompt_caching = true;
  EXPECT_EQ(Convert(r)["prompt_cache_key"],
            "oru-" + base::Sha256Hex(std::string("A\0B\0", 4)).substr(0, 32));

  // The stable hints are still there, so the capability alone switches the key off.
  r.model.capabilities.prompt_caching = false;
  EXPECT_FALSE(Convert(r).contains("prompt_cache_key"));
}

TEST(ConvertRequestTest, DefaultModeBodyIsMerged) {
  standard::ModelRequest r = Request();
  standard::ModelMode fast{.id = "fast",
                           .body = {{"service_tier", base::RawJson::Unchecked(R"("flex")")}}};
  standard::ModelMode slow{.id = "slow", .body = {{"other", base::RawJson::Unchecked("1")}}};
  // The default mode is listed second, so choosing by position instead of by id would fail both
  // checks below.
  r.model.modes = {slow, fast};
  r.model.default_mode = "fast";
  Json body = Convert(r);
  EXPECT_EQ(body["service_tier"], "flex");
  EXPECT_FALSE(body.contains("other"));
}

// The history is written as text; the bytes must be those the dump of the converted value
// gives, whatever the strings hold and wherever an edit puts members.
TEST(WriteRequestBodyTest, BytesAreThoseOfTheDumpedBody) {
  const std::string tricky =
      std::string("q\"b\\s/ \b\f\n\r\t \x01\x1f\x7f é ✓ \xF0\x9F\x98\x80 \u2028 ") + '\0' + "end";
  // Different kinds of invalid UTF-8: a byte that cannot occur, an overlong form, a surrogate, a
  // sequence cut short, and a value above U+10FFFF.
  const std::vector<std::string> invalid = {"\xff", "a\xc0\xaf", "\xed\xa0\x80", "\xe2\x82",
                                            "\xf4\x90\x80\x80"};
  // Puts the text in user, assistant, tool and system messages, and also in reasoning, call ids
  // and a tool name, so each place that escapes a string meets it. The image in the first tool
  // result also exercises the delayed media message.
  auto history = [&](const std::string& text) {
    Content reasoning = standard::NewReasoningContent(text, {});
    return std::vector<Message>{
        Msg(standard::kRoleUser, {standard::NewTextContent(text)}),
        Msg(standard::kRoleAssistant,
            {reasoning, standard::NewTextContent(text),
             standard::NewToolCallContent(text, text, base::RawJson::Unchecked(R"({"a":"\n"})"),
                                          0)}),
        Msg(standard::kRoleTool, {Result(text, {standard::NewTextContent(text), Image()})}),
        Msg(standard::kRoleTool, {Result("c2", {}, true)}),
        Msg(standard::kRoleUser, {standard::NewTextContent(text), Image()}),
        Msg(standard::kRoleAssistant, {Call("c3")}),
        Msg(standard::kRoleSystem, {standard::NewTextContent(text)}),
    };
  };
  struct Case {
    std::string name;
    std::string text;
    std::function<void(Json&)> edit;
  };
  std::vector<Case> cases = {
      {"no edit", tricky, nullptr},
      {"members before and after the history", tricky,
       [](Json& b) {
         // The keys fall on both sides of "messages": "stream" sorts after it,
         // "max_completion_tokens" and "a" before it.
         b["stream"] = true;
         b["max_completion_tokens"] = 5;
         b["a"]["b"] = "c";
       }},
      {"only members before the history", tricky,
       [](Json& b) {
         // All three sort after "messages". With them gone the splice loop finds no greater key,
         // and the history has to be added after the loop.
         for (const char* key : {"model", "stream_options", "tools"}) b.erase(key);
       }},
      {"an edit that replaces the history", tricky, [](Json& b) { b["messages"] = "gone"; }},
      {"an empty history", "", nullptr},
  };
  // The letters around the bad bytes show how much text a replacement consumes, and make the
  // cut-short sequence run into an ordinary character.
  for (const auto& bad : invalid) cases.push_back({"invalid UTF-8", "x" + bad + "y", nullptr});
  for (const auto& c : cases) {
    // That case also has an empty system text, which is skipped, so its messages array is "[]".
    standard::ModelRequest r = Request(c.name == "an empty history" ? std::vector<Message>{}
                                                                     : history(c.text));
    r.model.capabilities.image_input = true;
    r.system = {standard::NewTextContent(c.text)};
    // The name carries the text as well, so the members dumped by nlohmann are tested with it
    // beside the hand-written history.
    r.tools = {standard::ToolDefinition{.name = "t" + c.text}};
    auto written = WriteRequestBody(r, c.edit);
    ASSERT_TRUE(written.has_value()) << c.name;
    Json want = Convert(r);
    // The edit runs once on each side, here with the history already in the value and in
    // WriteRequestBody without it.
    if (c.edit) c.edit(want);
    // Compares strings, not values, so differences in member order, escapes or replacement
    // characters count as failures.
    EXPECT_EQ(*written, want.dump(-1, ' ', false, Json::error_handler_t::replace)) << c.name;
  }
}

}  // namespace
}  // namespace oru::model::provider::openai
