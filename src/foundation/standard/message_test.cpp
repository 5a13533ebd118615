#include "foundation/standard/message.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"

namespace oru::foundation::standard {
namespace {

using nlohmann::json;

const std::string kPNG = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
// base64 of kPNG
const std::string kPNG64 = "iVBORw0KGgoAAAANSUhEUg==";

TEST(ImageContentDecodeTest, Shapes) {
  struct Case {
    const char* name;
    std::string json_text;
    std::string media_type;
    std::string url;
    std::string data;
  } cases[] = {
      {"source base64",
       R"({"source":{"type":"base64","media_type":"image/png","data":")" + kPNG64 + R"("}})",
       "image/png", "", kPNG},
      {"image_url data URL", R"({"image_url":{"url":"data:image/jpeg;base64,aGk="}})", "image/jpeg",
       "", "hi"},
      {"url data URL kept", R"({"url":"data:image/gif;base64,aGk="})", "image/gif",
       "data:image/gif;base64,aGk=", "hi"},
      {"data as data URL, sniffed", R"({"data":"data:whatever;base64,)" + kPNG64 + R"("})",
       "image/png", "", kPNG},
      {"invalid base64 leaves data empty", R"({"media_type":"image/png","data":"!!!"})",
       "image/png", "", ""},
      {"mimeType key", R"({"mimeType":"image/webp","data":"aGk="})", "image/webp", "", "hi"},
      {"mime_type key", R"({"mime_type":"image/bmp"})", "image/bmp", "", ""},
      {"plain image_url", R"({"image_url":{"url":"https://x/y.png"}})", "", "https://x/y.png", ""},
      {"data URL without comma",
       R"({"media_type":"image/png","image_url":{"url":"data:image/jpeg;base64"}})", "image/png",
       "", ""},
      {"header only base64 keeps media type",
       R"({"media_type":"image/png","image_url":{"url":"data:;base64,aGk="}})", "image/png", "",
       "hi"},
      {"not base64 payload taken as is", R"({"image_url":{"url":"data:text/plain,a%20b"}})",
       "text/plain", "", "a%20b"},
  };
  for (const auto& c : cases) {
    ImageContent img = json::parse(c.json_text).get<ImageContent>();
    EXPECT_EQ(img.media_type, c.media_type) << c.name;
    EXPECT_EQ(img.url, c.url) << c.name;
    EXPECT_EQ(img.data, c.data) << c.name;
  }
  EXPECT_THROW(json::parse(R"({"data":7})").get<ImageContent>(), json::exception);
}

TEST(ImageContentDecodeTest, RoundTripKeepsBytes) {
  ImageContent img{.media_type = "image/png", .data = kPNG};
  json j = img;
  EXPECT_EQ(j["data"], kPNG64);
  EXPECT_FALSE(j.contains("url"));
  EXPECT_EQ(j.get<ImageContent>(), img);
}

TEST(SniffMediaTypeTest, Signatures) {
  struct Case {
    std::string data;
    const char* type;
  } cases[] = {
      {kPNG, "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"GIF89a...", "image/gif"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"%PDF-1.7", "application/pdf"},
      {"  <html><body>", "text/html; charset=utf-8"},
      {"plain words", "text/plain; charset=utf-8"},
      {std::string("\x01\x02\x03", 3), "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(SniffMediaType(c.data), c.type) << c.type;
}

TEST(ContentTest, ConstructorsSetOneKind) {
  Content v = NewVideoContent("video/mp4", "abcd", std::nullopt);
  EXPECT_EQ(v.type, kContentVideo);
  EXPECT_EQ(v.video->size, 4);
  EXPECT_FALSE(v.image || v.text || v.file);
  Content f = NewFileContent("a.txt", "text/plain", "xyz", ArtifactRef{ArtifactID("art_1")});
  EXPECT_EQ(f.file->size, 3);
  EXPECT_EQ(f.file->artifact->id.String(), "art_1");
  Content r =
      NewToolResultContent("call_1", "read", {NewTextContent("ok")}, false, std::nullopt, 2);
  EXPECT_EQ(r.type, kContentToolResult);
  EXPECT_EQ(r.tool_result->content.size(), 1u);
  EXPECT_EQ(r.tool_result->call_index, 2);
}

TEST(ContentTest, CloneIsIndependent) {
  Message m;
  m.id = MessageID("msg-1");
  m.role = kRoleAssistant;
  m.content = {NewToolCallContent("c1", "read", base::RawJson::Unchecked(R"({"p":1})"), 0),
               NewImageContent("image/png", kPNG, std::nullopt),
               NewToolResultContent("c1", "read", {NewTextContent("a")}, false, std::nullopt, 0)};
  m.content[2].tool_result->presentation = Presentation{.title = "t"};
  Message c = m.Clone();
  c.content[0].tool_call->arguments = base::RawJson::Unchecked("{}");
  c.content[1].image->data[0] = 'X';
  c.content[2].tool_result->content[0].text->text = "changed";
  c.content[2].tool_result->presentation->title = "other";
  EXPECT_EQ(m.content[0].tool_call->arguments.Bytes(), R"({"p":1})");
  EXPECT_EQ(m.content[1].image->data, kPNG);
  EXPECT_EQ(m.content[2].tool_result->content[0].text->text, "a");
  EXPECT_EQ(m.content[2].tool_result->presentation->title, "t");
}

TEST(MessageJsonTest, RoundTrip) {
  AssistantMessage a;
  a.id = MessageID("msg_req_1");
  a.role = kRoleAssistant;
  a.content = {NewTextContent("hi"),
               NewReasoningContent("thought", base::RawJson::Unchecked(R"({"sig":"x"})"))};
  a.stop_reason = kStopReasonEndTurn;
  a.usage = Usage{.input_tokens = 3, .output_tokens = 4};
  a.provider_metadata = {{"p", base::RawJson::Unchecked(R"([1])")}};
  json j = a;
  EXPECT_EQ(j["stop_reason"], "end_turn");
  EXPECT_EQ(j["content"][0].dump(), R"({"text":{"text":"hi"},"type":"text"})");
  EXPECT_FALSE(j.contains("transient"));
  EXPECT_EQ(j.get<AssistantMessage>(), a);

  Content call = NewToolCallContent("c", "n", {}, 0);
  EXPECT_TRUE(json(call)["tool_call"]["arguments"].is_null());
}

Message ToolCallMessage(std::string arguments) {
  Message m;
  m.id = MessageID("msg_1");
  m.role = kRoleAssistant;
  m.content = {NewToolCallContent("c1", "read", base::RawJson::Unchecked(std::move(arguments)), 0)};
  return m;
}

TEST(MessageJsonTest, RawMembersAreWrittenAsKept) {
  struct Case {
    std::string arguments;
    std::string written;
  };
  const Case cases[] = {
      // Member order, number digits and escapes stay; only the white space between tokens goes.
      {R"({"b": 1, "a": [1.50, 123456789012345678901234567890], "s": "\u00e9 x"})",
       R"({"b":1,"a":[1.50,123456789012345678901234567890],"s":"\u00e9 x"})"},
      {"{\n  \"path\": \"a b\",\n  \"n\": 18446744073709551616\n}",
       R"({"path":"a b","n":18446744073709551616})"},
      {R"({"a":1,"b":[true,null]})", R"({"a":1,"b":[true,null]})"},
      // Not JSON (a reply cut at the output limit), or not strict JSON: kept as text.
      {R"({"path": "src/ma)", R"("{\"path\": \"src/ma")"},
      {R"({"a":1,"a":2})", R"("{\"a\":1,\"a\":2}")"},
  };
  for (const auto& c : cases) {
    const Message m = ToolCallMessage(c.arguments);
    const std::string text = base::RawJson::FromJson(json(m)).Bytes();
    EXPECT_NE(text.find("\"arguments\":" + c.written + ","), std::string::npos) << text;
    auto parsed = base::ParseJsonStrict(text);
    ASSERT_TRUE(parsed) << text;
    // In memory the bytes come back as written.
    EXPECT_EQ(json(m).get<Message>().content[0].tool_call->arguments.Bytes(), c.written);
  }
}

TEST(MessageJsonTest, StoredMessagesReadBackTheSame) {
  // As the earlier writer stored them: compact, members sorted.
  const std::string stored[] = {
      R"({"content":[{"tool_call":{"arguments":{"a":1,"b":[2.5,"x"]},"id":"c1","index":0,"name":"read"},"type":"tool_call"}],"created_at":"0001-01-01T00:00:00Z","id":"msg_1","role":"assistant"})",
      R"({"content":[{"reasoning":{"opaque_state":{"provider":"p","signature":"s"},"summary":"t"},"type":"reasoning"}],"created_at":"0001-01-01T00:00:00Z","id":"msg_2","provider_metadata":{"k":[1,{"z":null}]},"role":"assistant"})",
  };
  for (const std::string& text : stored) {
    auto m = base::ParseJson(text)->get<Message>();
    EXPECT_EQ(base::RawJson::FromJson(json(m)).Bytes(), text);
  }
}

}  // namespace
}  // namespace oru::foundation::standard
