/*
 * Pins the exact text that wire records encode to, since readers depend on key order and on which
 * keys are left out, written as null or given empty. A table of records goes through Line, which
 * calls Encode, and the result is compared byte for byte with a literal or searched for a
 * fragment. Further tests send records through LineWriter into an in-memory or failing Output,
 * check that the streaming path of Encode agrees with to_json followed by EncodeJson, and read a
 * stored bash record back. The tests share helpers but no mutable state, so they can run in any
 * order.
 */
#include "wire/piwire/wire.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace oru::wire::piwire {
namespace {

// Stands in for a real stream, so that a test can compare the complete byte sequence of several
// writes, newlines included.
class StringOutput : public Output {
 public:
  // Appends rather than replaces, so successive records stay in write order; it reports success
  // for any input, an empty one included.
  base::Result<void> WriteAll(std::string_view bytes) override {
    text.append(bytes);
    return base::Ok();
  }
  // Grows over the life of the object and is not reset between writes, so a test reads it once at
  // the end.
  std::string text;
};

// Encodes a record to its JSON text without the trailing newline, which LineWriter would add. A
// failed encode marks the test as failed and yields an empty string, so the remaining table cases
// still run.
template <typename T>
std::string Line(const T& record) {
  // For an Event, overload resolution prefers the non-template Encode, so event cases go through
  // the streaming-aware path; other record types use the template.
  auto text = Encode(record);
  // A fatal ASSERT needs a function returning void, so this check is non-fatal and the next line
  // must handle the failure itself.
  EXPECT_TRUE(text.has_value());
  return text ? *text : std::string();
}

// Builds a small assistant message with usage deliberately unset. The cases that look for the
// all-zero usage object depend on that, so setting usage here would break them.
AgentMessage Assistant() {
  AgentMessage m;
  m.role = std::string(kRoleAssistant);
  m.content = std::vector<ContentBlock>{TextContent{"hi"}};
  m.stop_reason = "stop";
  m.timestamp = 1700000000000;
  return m;
}

// Leaves content in its monostate and usage unset. For this role missing content is expected as an
// empty list, whereas a user message without content is expected as null.
AgentMessage ToolResultMsg() {
  AgentMessage m;
  m.role = std::string(kRoleToolResult);
  m.tool_call_id = "c1";
  m.tool_name = "Read";
  m.timestamp = 5;
  return m;
}

// One table row. The record is built and encoded by a callable rather than up front, so a failure
// inside Line is reported under the row's name.
struct Golden {
  const char* name;
  std::function<std::string()> encode;
  // The complete expected text, or nullptr when the row should only be searched for the zero usage
  // object.
  const char* want;
};

TEST(WireTest, GoldenLines) {
  // The usage object expected when an assistant message carries none. It also fixes that an absent
  // reasoning count and an empty cost source leave no key behind.
  const std::string zero_usage =
      R"({"input":0,"output":0,"cacheRead":0,"cacheWrite":0,"totalTokens":0,)"
      R"("cost":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0,"total":0}})";
  // The expected strings are compared as text, not as parsed JSON, so moving a key fails a row
  // even if the values agree. Designated initializers follow the declaration order of the struct,
  // which differs from the order on the wire: AgentMessage declares content before role, yet role
  // is written first.
  const Golden cases[] = {
      {"content blocks",
       [] {
         // Covers thinking, tool call and image blocks in one list. The second call has null
         // arguments and must still be written with an empty object, so a reader finds an object
         // under "arguments" in both calls.
         return Line(Event{MessageStartEvent{AgentMessage{
             .content = std::vector<ContentBlock>{ThinkingContent{"t"},
                                                  ToolCall{"c1", "Read", {{"path", "a"}}},
                                                  ToolCall{"c2", "Ls", nullptr},
                                                  Image{"AAA=", "image/png"}},
             .role = "user",
             .timestamp = 1}}});
       },
       R"({"type":"message_start","message":{"role":"user","content":[{"type":"thinking","thinking":"t"},)"
       R"({"type":"toolCall","id":"c1","name":"Read","arguments":{"path":"a"}},)"
       R"({"type":"toolCall","id":"c2","name":"Ls","arguments":{}},)"
       R"({"type":"image","data":"AAA=","mimeType":"image/png"}],"timestamp":1}})"},
      {"assistant without usage gets zeros", [] { return Line(Assistant()); }, nullptr},
      {"assistant with usage and error",
       [] {
         // Starts from the shared message and fills the optional parts, which shows where they
         // land: reasoning between cacheWrite and totalTokens, source last in cost, errorMessage
         // before timestamp.
         auto m = Assistant();
         m.api = "anthropic-messages";
         m.provider = "anthropic";
         m.model = "m";
         m.stop_reason = "error";
         m.error_message = "boom";
         // Cost values are doubles, but whole ones are expected without a fraction: the unset
         // output gives 0, not 0.0, while 0.5 and 1.25 keep theirs.
         m.usage = Usage{.input = 1,
                         .output = 2,
                         .cache_read = 3,
                         .cache_write = 4,
                         .reasoning = 7,
                         .total_tokens = 10,
                         .cost = {.input = 0.5, .total = 1.25, .source = "rates"}};
         return Line(m);
       },
       R"({"role":"assistant","content":[{"type":"text","text":"hi"}],"api":"anthropic-messages",)"
       R"("provider":"anthropic","model":"m","usage":{"input":1,"output":2,"cacheRead":3,)"
       R"("cacheWrite":4,"reasoning":7,"totalTokens":10,"cost":{"input":0.5,"output":0,)"
       R"("cacheRead":0,"cacheWrite":0,"total":1.25,"source":"rates"}},"stopReason":"error",)"
       R"("errorMessage":"boom","timestamp":1700000000000})"},
      {"tool result without usage or list", [] { return Line(ToolResultMsg()); },
       R"({"role":"toolResult","toolCallId":"c1","toolName":"Read","content":[],"isError":false,"timestamp":5})"},
      {"bash execution without exit code",
       [] {
         // A missing exit code is written as null instead of being dropped, so it can't be
         // mistaken for exit code 0. The empty full output path and the false exclude flag do
         // leave their keys out.
         return Line(
             AgentMessage{.role = "bashExecution", .command = "ls", .output = "x", .timestamp = 9});
       },
       R"({"role":"bashExecution","command":"ls","output":"x","exitCode":null,"cancelled":false,"truncated":false,"timestamp":9})"},
      {"bash execution full",
       [] {
         // The counterpart with the optional keys present. Output is left empty here and is still
         // written as "", unlike the empty path in the row above.
         return Line(AgentMessage{.exit_code = 2,
                                  .role = "bashExecution",
                                  .command = "ls",
                                  .full_output_path = "/tmp/f",
                                  .timestamp = 9,
                                  .cancelled = true,
                                  .truncated = true,
                                  .exclude_from_context = true});
       },
       R"({"role":"bashExecution","command":"ls","output":"","exitCode":2,"cancelled":true,"truncated":true,"fullOutputPath":"/tmp/f","excludeFromContext":true,"timestamp":9})"},
      {"user plain text, markup unescaped",
       [] { return Line(AgentMessage{.content = std::string("<a & b>"), .role = "user"}); },
       R"({"role":"user","content":"<a & b>","timestamp":0})"},
      {"user without content", [] { return Line(AgentMessage{.role = "user"}); },
       R"({"role":"user","content":null,"timestamp":0})"},
      {"bare events",
       [] {
         // The three texts are joined with nothing between them, which shows that encoding alone
         // adds no line break.
         return Line(Event{AgentStartEvent{}}) + Line(Event{AgentSettledEvent{}}) +
                Line(Event{TurnStartEvent{}});
       },
       R"({"type":"agent_start"}{"type":"agent_settled"}{"type":"turn_start"})"},
      {"agent_end without messages", [] { return Line(Event{AgentEndEvent{}}); },
       R"({"type":"agent_end","messages":[],"willRetry":false})"},
      {"turn_end",
       [] {
         // The first event has a null message and contributes no usage; the zero usage object is
         // found in the second, whose assistant message has none of its own. The layout of the
         // event itself is checked in a separate test below.
         return Line(Event{TurnEndEvent{}}) +
                Line(
                    Event{TurnEndEvent{.message = Assistant(), .tool_results = {ToolResultMsg()}}});
       },
       nullptr},
      {"message_update",
       [] {
         // Usage is left unset and must appear as null, not as zeros: only a message of the
         // assistant role gets the zero object in these rows.
         return Line(Event{MessageUpdateEvent{.assistant_message_event = TextDelta{0, "he"}}});
       },
       R"({"type":"message_update","usage":null,"assistantMessageEvent":{"type":"text_delta","contentIndex":0,"delta":"he"}})"},
      {"message_end null", [] { return Line(Event{MessageEndEvent{}}); },
       R"({"type":"message_end","message":null})"},
      {"deltas",
       [] {
         std::string out;
         // Encodes bare deltas, without the event around them. Plain TextDelta is missing from the
         // list because the message_update row above covers it. The tool call delta holds a
         // fragment of JSON, {"a, which must be escaped as ordinary text and not parsed. An end
         // delta without a call writes null.
         const StreamDelta deltas[] = {TextStartDelta{1},
                                       TextEndDelta{1, "all"},
                                       ThinkingStartDelta{0},
                                       ThinkingDelta{0, "r"},
                                       ThinkingEndDelta{0, "rr"},
                                       ToolcallStartDelta{2, "c", "Read"},
                                       ToolcallDelta{2, "{\"a"},
                                       ToolcallEndDelta{2, std::nullopt},
                                       ToolcallEndDelta{2, ToolCall{"c", "Read", {}}}};
         // Every delta gets a newline, the last one too, which is why the raw string below closes
         // on a line of its own.
         for (const auto& d : deltas) out += Line(d) + "\n";
         return out;
       },
       R"({"type":"text_start","contentIndex":1}
{"type":"text_end","contentIndex":1,"content":"all"}
{"type":"thinking_start","contentIndex":0}
{"type":"thinking_delta","contentIndex":0,"delta":"r"}
{"type":"thinking_end","contentIndex":0,"content":"rr"}
{"type":"toolcall_start","contentIndex":2,"id":"c","toolName":"Read"}
{"type":"toolcall_delta","contentIndex":2,"delta":"{\"a"}
{"type":"toolcall_end","contentIndex":2,"toolCall":null}
{"type":"toolcall_end","contentIndex":2,"toolCall":{"type":"toolCall","id":"c","name":"Read","arguments":{}}}
)"},
      {"tool execution",
       [] {
         // Assigning the empty struct converts it through its to_json into an object with two null
         // keys. That object is not empty, so "details" is written, whereas the finished result
         // below leaves details null and loses the key.
         ToolResult partial{.details = ToolPartialDetails{}};
         // Metadata is given as b before a to prove that pairs keep their order and are not
         // sorted. The transition's key is process_id, in snake case, unlike the camel case keys
         // around it.
         ToolResult done{.content = {TextContent{"ok"}},
                         .metadata = {{"b", "1"}, {"a", "2"}},
                         .process_transition = ProcessTransition{"p1", "running", "exited"}};
         return Line(Event{ToolExecutionStartEvent{"c1", "Bash", {{"cmd", "ls"}}}}) + "\n" +
                Line(Event{ToolExecutionUpdateEvent{"c1", "Bash", nullptr, partial}}) + "\n" +
                Line(Event{ToolExecutionEndEvent{"c1", "Bash", done, true}});
       },
       R"({"type":"tool_execution_start","toolCallId":"c1","toolName":"Bash","args":{"cmd":"ls"}}
{"type":"tool_execution_update","toolCallId":"c1","toolName":"Bash","args":{},"partialResult":{"content":[],"details":{"truncation":null,"fullOutputPath":null}}}
{"type":"tool_execution_end","toolCallId":"c1","toolName":"Bash","result":{"content":[{"type":"text","text":"ok"}],"metadata":{"b":"1","a":"2"},"processTransition":{"process_id":"p1","before":"running","after":"exited"}},"isError":true})"},
      {"queue_update empty", [] { return Line(Event{QueueUpdateEvent{}}); },
       R"({"type":"queue_update","steering":[],"followUp":[]})"},
      {"compaction",
       [] {
         // An end event without a result omits the "result" key rather than writing null, and an
         // empty error message is omitted as well. The two flags are written even when false.
         return Line(Event{CompactionStartEvent{"threshold"}}) + "\n" +
                Line(Event{CompactionEndEvent{
                    .reason = "manual", .aborted = true, .error_message = "x"}}) +
                "\n" +
                Line(Event{
                    CompactionEndEvent{.reason = "overflow",
                                       .result = CompactionResult{.summary = "s",
                                                                  .first_kept_entry_id = "n1",
                                                                  .tokens_before = 100,
                                                                  .estimated_tokens_after = 10,
                                                                  .skipped = true,
                                                                  .skip_reason = "small"},
                                       .will_retry = true}});
       },
       R"({"type":"compaction_start","reason":"threshold"}
{"type":"compaction_end","reason":"manual","aborted":true,"willRetry":false,"errorMessage":"x"}
{"type":"compaction_end","reason":"overflow","result":{"summary":"s","firstKeptEntryId":"n1","tokensBefore":100,"estimatedTokensAfter":10,"skipped":true,"skipReason":"small"},"aborted":false,"willRetry":true})"},
      {"retry",
       [] {
         // A success with an empty final error drops the "finalError" key; the failed attempt
         // keeps it.
         return Line(Event{AutoRetryStartEvent{1, 3, 2000, "429"}}) + "\n" +
                Line(Event{AutoRetryEndEvent{true, 1, ""}}) + "\n" +
                Line(Event{AutoRetryEndEvent{false, 3, "gave up"}});
       },
       R"({"type":"auto_retry_start","attempt":1,"maxAttempts":3,"delayMs":2000,"errorMessage":"429"}
{"type":"auto_retry_end","success":true,"attempt":1}
{"type":"auto_retry_end","success":false,"attempt":3,"finalError":"gave up"})"},
      {"session events",
       [] {
         // An unset session name is written as null, but an empty bash id is omitted. In the
         // appended entry the missing parent becomes null, while the unset summary, token count
         // and other fields leave no trace.
         return Line(Event{SessionInfoChangedEvent{}}) + "\n" +
                Line(Event{SessionInfoChangedEvent{"n"}}) + "\n" +
                Line(Event{EntryAppendedEvent{SessionEntry{.type = "model_change",
                                                           .id = "e1",
                                                           .timestamp = "2026-01-31T08:05:09.042Z",
                                                           .provider = "p",
                                                           .model_id = "m"}}}) +
                "\n" + Line(Event{ThinkingLevelChangedEvent{"high"}}) + "\n" +
                Line(Event{BashExecutionUpdateEvent{"", "out"}}) + "\n" +
                Line(Event{BashExecutionUpdateEvent{"b1", "out"}});
       },
       R"({"type":"session_info_changed","name":null}
{"type":"session_info_changed","name":"n"}
{"type":"entry_appended","entry":{"type":"model_change","id":"e1","parentId":null,"timestamp":"2026-01-31T08:05:09.042Z","provider":"p","modelId":"m"}}
{"type":"thinking_level_changed","level":"high"}
{"type":"bash_execution_update","delta":"out"}
{"type":"bash_execution_update","id":"b1","delta":"out"})"},
      {"dialogs",
       [] {
         // A request has many fields that apply to some methods only; those left empty or zero,
         // timeout included, are omitted, so each dialog shows just its own keys.
         return Line(Event{ExtensionUIRequest{
                    .id = "u", .method = "confirm", .title = "T", .message = "M"}}) +
                "\n" +
                Line(Event{ExtensionUIRequest{
                    .id = "u", .method = "select", .title = "T", .options = {"a", "b"}}});
       },
       R"({"type":"extension_ui_request","id":"u","method":"confirm","title":"T","message":"M"}
{"type":"extension_ui_request","id":"u","method":"select","title":"T","options":["a","b"]})"},
      {"responses",
       [] {
         // An id that is present but empty is treated like an absent one and gets no key. Null
         // data passed to the success helper still yields "data":null, whereas an error response
         // has no data key at all.
         return Line(SuccessResponseData(std::string(""), "get_state", nullptr)) + "\n" +
                Line(SuccessResponseData(std::string("7"), "abort", {{"ok", true}})) + "\n" +
                Line(ErrorResponse(std::nullopt, "prompt", "bad"));
       },
       R"({"type":"response","command":"get_state","success":true,"data":null}
{"id":"7","type":"response","command":"abort","success":true,"data":{"ok":true}}
{"type":"response","command":"prompt","success":false,"error":"bad"})"},
      {"session header and entries",
       [] {
         // The nested message has its own timestamp, a number that defaults to 0, beside the
         // entry's timestamp, which is a string.
         SessionEntry msg{.type = "message",
                          .id = "n2",
                          .parent_id = "n1",
                          .timestamp = "t",
                          .message = AgentMessage{.content = std::string("q"), .role = "user"}};
         // from_hook is set to false on purpose: the optional holds a value, so "fromHook":false
         // is written, while the message entry above leaves it unset and has no such key.
         SessionEntry compaction{.type = "compaction",
                                 .id = "c",
                                 .timestamp = "t",
                                 .summary = "s",
                                 .first_kept_entry_id = "n1",
                                 .tokens_before = 5,
                                 .from_hook = false};
         // A header version of 0 is omitted, but an empty timestamp and cwd are kept. The tree is
         // encoded recursively, and a leaf still writes "children" as an empty list.
         return Line(SessionHeader{.version = 3, .id = "s1", .timestamp = "t", .cwd = "/w"}) +
                "\n" + Line(SessionHeader{.id = "s", .parent_session = "p"}) + "\n" +
                Line(SessionTreeNode{msg, {SessionTreeNode{compaction, {}}}}) + "\n" +
                Line(ForkMessage{"n2", "q"});
       },
       R"({"type":"session","version":3,"id":"s1","timestamp":"t","cwd":"/w"}
{"type":"session","id":"s","timestamp":"","cwd":"","parentSession":"p"}
{"entry":{"type":"message","id":"n2","parentId":"n1","timestamp":"t","message":{"role":"user","content":"q","timestamp":0}},"children":[{"entry":{"type":"compaction","id":"c","parentId":null,"timestamp":"t","summary":"s","firstKeptEntryId":"n1","tokensBefore":5,"fromHook":false},"children":[]}]}
{"entryId":"n2","text":"q"})"},
      {"models",
       [] {
         // The compat record is present but has nothing set, and then the whole "compat" key is
         // expected to be absent rather than an empty object. An empty tier list drops "tiers" in
         // the same way.
         Model bare{.id = "m", .name = "m", .input = {"text"}, .compat = ModelCompat{}};
         // The tier is filled by position: input 6, output 22.5, cache read 0.6, cache write 7.5,
         // above 200000 input tokens. Reordering the fields of ModelCostTier would silently shift
         // these. The store flag is false but set, so it is written; the three unset flags are
         // not.
         Model full{.id = "m",
                    .name = "M",
                    .api = "a",
                    .provider = "p",
                    .base_url = "u",
                    .reasoning = true,
                    .input = {"text", "image"},
                    .cost = {.input = 3, .output = 15.5, .tiers = {{6, 22.5, 0.6, 7.5, 200000}}},
                    .context_window = 200000,
                    .max_tokens = 8192,
                    .compat = ModelCompat{.supports_store = false, .max_tokens_field = "mt"}};
         return Line(bare) + "\n" + Line(full);
       },
       R"({"id":"m","name":"m","api":"","provider":"","baseUrl":"","reasoning":false,"input":["text"],"cost":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0},"contextWindow":0,"maxTokens":0}
{"id":"m","name":"M","api":"a","provider":"p","baseUrl":"u","reasoning":true,"input":["text","image"],"cost":{"input":3,"output":15.5,"cacheRead":0,"cacheWrite":0,"tiers":[{"input":6,"output":22.5,"cacheRead":0.6,"cacheWrite":7.5,"inputTokensAbove":200000}]},"contextWindow":200000,"maxTokens":8192,"compat":{"supportsStore":false,"maxTokensField":"mt"}})"},
      {"session state and stats",
       [] {
         // The two records treat absent optionals differently: the state drops model, session file
         // and session name, while the context usage writes its unknown tokens and percent as
         // null. The token counts are positional, and the total of 10 is supplied by the test, not
         // computed.
         return Line(SessionState{.thinking_level = "off",
                                  .steering_mode = "all",
                                  .follow_up_mode = "one-at-a-time",
                                  .session_id = "s"}) +
                "\n" +
                Line(SessionStats{.session_file = "db",
                                  .session_id = "s",
                                  .user_messages = 1,
                                  .tokens = {1, 2, 3, 4, 10},
                                  .cost = 0.25,
                                  .context_usage = ContextUsage{std::nullopt, 1000, std::nullopt}});
       },
       R"({"thinkingLevel":"off","steeringMode":"all","followUpMode":"one-at-a-time","sessionId":"s","messageCount":0,"pendingMessageCount":0,"isStreaming":false,"isCompacting":false,"autoCompactionEnabled":false}
{"sessionFile":"db","sessionId":"s","userMessages":1,"assistantMessages":0,"toolCalls":0,"toolResults":0,"totalMessages":0,"tokens":{"input":1,"output":2,"cacheRead":3,"cacheWrite":4,"total":10},"cost":0.25,"contextUsage":{"tokens":null,"contextWindow":1000,"percent":null}})"},
      {"bash records and commands",
       [] {
         // An unset exit code is null in a BashResult but has no key in a BashExecutionMeta. An
         // exit code of 0 is a real value and is written. The slash command omits its empty
         // description and base directory.
         return Line(BashResult{.output = "o"}) + "\n" +
                Line(BashResult{
                    .output = "o", .exit_code = 0, .truncated = true, .full_output_path = "/f"}) +
                "\n" + Line(BashExecutionMeta{.command = "ls"}) + "\n" +
                Line(BashExecutionMeta{.exit_code = 1,
                                       .command = "ls",
                                       .full_output_path = "/f",
                                       .exclude_from_context = true}) +
                "\n" +
                Line(SlashCommand{.name = "x",
                                  .source = "skill",
                                  .source_info = {"/p", "skill", "user", "local", ""}});
       },
       R"({"output":"o","exitCode":null,"cancelled":false,"truncated":false}
{"output":"o","exitCode":0,"cancelled":false,"truncated":true,"fullOutputPath":"/f"}
{"command":"ls","cancelled":false,"truncated":false}
{"exitCode":1,"command":"ls","fullOutputPath":"/f","cancelled":false,"truncated":false,"excludeFromContext":true}
{"name":"x","source":"skill","sourceInfo":{"path":"/p","source":"skill","scope":"user","origin":"local"}})"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to any failure reported in this iteration, including one raised inside
    // Line, so it has to come before the encode call.
    SCOPED_TRACE(c.name);
    std::string got = c.encode();
    if (c.want != nullptr) {
      EXPECT_EQ(got, c.want);
    } else {
      // A substring match is enough for these rows, and streaming the text into the failure
      // message shows what was encoded instead.
      EXPECT_NE(got.find(zero_usage), std::string::npos) << got;
    }
  }
}

// A turn end without a message keeps both keys, as null and an empty list, so a reader can tell
// the absence from a missing field. The second check matches just the start of the list, which
// shows that results are nested as full message records with the role first.
TEST(WireTest, TurnEndListsNullMessageAndResults) {
  EXPECT_EQ(Line(Event{TurnEndEvent{}}), R"({"type":"turn_end","message":null,"toolResults":[]})");
  auto line = Line(Event{TurnEndEvent{.message = Assistant(), .tool_results = {ToolResultMsg()}}});
  EXPECT_NE(line.find(R"("toolResults":[{"role":"toolResult")"), std::string::npos) << line;
}

TEST(WireTest, InvalidUtf8IsRepairedNotDropped) {
  StringOutput out;
  // The writer keeps a reference to the output, so the output must be declared first and outlive
  // it.
  LineWriter writer(out);
  // Bad bytes in a value, a free-form key and a data payload all reach the line as U+FFFD.
  ASSERT_TRUE(writer.Write(Event{BashExecutionUpdateEvent{"b", "ok\xff\xfe!"}}).has_value());
  // The key ends in a lone lead byte of a two-byte sequence, so repair has to reach object keys as
  // well as values.
  ASSERT_TRUE(writer.Write(Event{ToolExecutionStartEvent{"c", "T", {{"k\xc3", "v"}}}}).has_value());
  // The value holds two of the three bytes of a character. Being cut short, they form one bad run
  // and become a single U+FFFD.
  auto response = SuccessResponseData(std::string("1"), "bash", {{"output", "\xe2\x82"}});
  // Bad bytes must not turn the response into a failure, which is what data that can't be encoded
  // would do.
  EXPECT_TRUE(response.success);
  ASSERT_TRUE(writer.Write(response).has_value());
  // The two bytes FF FE give one replacement character, EF BF BD, not two, and the text on either
  // side survives. The three records follow in write order, each ended by one newline.
  EXPECT_EQ(out.text,
            "{\"type\":\"bash_execution_update\",\"id\":\"b\",\"delta\":\"ok\xef\xbf\xbd!\"}\n"
            "{\"type\":\"tool_execution_start\",\"toolCallId\":\"c\",\"toolName\":\"T\","
            "\"args\":{\"k\xef\xbf\xbd\":\"v\"}}\n"
            "{\"id\":\"1\",\"type\":\"response\",\"command\":\"bash\",\"success\":true,"
            "\"data\":{\"output\":\"\xef\xbf\xbd\"}}\n");
}

// Streamed pieces are written without a document; the text must be the document's, byte for
// byte, whatever the piece holds and whichever usage comes with it.
TEST(WireTest, StreamedPiecesEncodeAsTheirDocument) {
  const Usage zero;
  // The total is the double nearest to what 0.1 + 0.2 gives, which takes 17 significant digits to
  // print. Both paths must format it identically, so a rounding shortcut in the streaming path
  // would show up here.
  const Usage used{
      .input = 12,
      .output = 5,
      .reasoning = 2,
      .total_tokens = 17,
      .cost = {.input = 0.1, .output = 0.2, .total = 0.30000000000000004, .source = "catalog"}};
  // Each text aims at a branch of string escaping: nothing to escape, an empty piece, quotes and
  // backslashes, control characters with and without a short escape, characters of two, three and
  // four bytes, and bad runs in the middle and at the end.
  const std::string texts[] = {"plain",
                               "",
                               "quote \" back \\ slash / <a&b>",
                               "\b\f\n\r\t \x01\x1f\x7f",
                               "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80",
                               "bad \xff\xfe tail \xe2\x82"};
  std::vector<MessageUpdateEvent> cases;
  // Pairs each text with the three delta kinds that carry a piece, and each kind with a different
  // usage: zero, filled or absent. Six texts give 18 cases, and the two added below make 20.
  for (const auto& text : texts) {
    cases.push_back({zero, TextDelta{1, text}});
    cases.push_back({used, ThinkingDelta{0, text}});
    cases.push_back({std::nullopt, ToolcallDelta{2, text}});
  }
  // Start and end deltas carry no streamed piece; they check that the Event overload agrees with
  // the document for these updates too.
  cases.push_back({zero, TextStartDelta{0}});
  cases.push_back({used, TextEndDelta{0, "done"}});
  for (const auto& update : cases) {
    const Event event{update};
    // Builds the reference text by hand through the document, because calling Encode on an Event
    // would take the very path under test.
    Object j;
    to_json(j, event);
    auto want = EncodeJson(j);
    auto got = Encode(event);
    // Must be fatal, since the next line dereferences both results.
    ASSERT_TRUE(want.has_value() && got.has_value());
    EXPECT_EQ(*got, *want);
  }
}

// An error from the output has to come back from Write unchanged, because the caller has no other
// sign that the record was lost.
TEST(WireTest, WriterReportsOutputFailure) {
  // Refuses every write with a known message, so the test can tell this error from one raised by
  // encoding.
  struct Failing : Output {
    base::Result<void> WriteAll(std::string_view) override { return base::Error::New("closed"); }
  } out;
  LineWriter writer(out);
  auto r = writer.Write(Event{AgentStartEvent{}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "closed");
}

// Encodes a record and parses it back, since this text is stored in sessions and must remain
// readable.
TEST(WireTest, BashMetaRoundTrip) {
  BashExecutionMeta meta{.exit_code = 3,
                         .command = "make",
                         .full_output_path = "/f",
                         .cancelled = true,
                         .exclude_from_context = true};
  auto text = Encode(meta);
  ASSERT_TRUE(text.has_value());
  auto back = ParseBashExecutionMeta(*text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->exit_code, 3);
  EXPECT_EQ(back->command, "make");
  EXPECT_EQ(back->full_output_path, "/f");
  EXPECT_TRUE(back->cancelled);
  EXPECT_TRUE(back->exclude_from_context);
  // Valid JSON that is not an object is rejected rather than read as a record with default fields.
  EXPECT_FALSE(ParseBashExecutionMeta("[1]").has_value());
  // A key of the wrong type rejects the whole record; it is not treated as an absent exit code.
  EXPECT_FALSE(ParseBashExecutionMeta(R"({"exitCode":"x"})").has_value());
}

}  // namespace
}  // namespace oru::wire::piwire
