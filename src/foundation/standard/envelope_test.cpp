/*
 * Pins down which events are accepted and how events, commands and acknowledgements turn into JSON
 * and back. The refusal tables start from the passing event of ValidEvent, change it per row and
 * compare the full error text, so rewording a message in the checked code breaks a row here.
 * Catalogue tests tie event names to kinds and show that durable events face rules that transient
 * ones skip. The JSON tests compare exact bytes where key order, number spelling or replaced
 * characters matter, and parse the text again to show what survives the trip.
 */
#include "foundation/standard/envelope.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"

namespace oru::foundation::standard {
namespace {

using nlohmann::json;

// The baseline for the tables: it passes ValidateEventEnvelope with no seq and no payload, which
// works only because it is transient. A test that makes it durable must also set seq, unless the
// missing seq is what it wants to see refused.
EventEnvelope ValidEvent() {
  EventEnvelope e;
  e.version = kEventEnvelopeVersion;
  e.id = EventID("evt_1");
  e.session_id = SessionID("ses_1");
  e.type = EventType("turn_started");
  e.durability = kEventDurabilityTransient;
  return e;
}

// An empty message: the check passes; otherwise it refuses with that contract error.
void ExpectOutcome(const base::Result<void>& r, const char* message, const char* name) {
  // Looks at the first character, so the message must point to a string and never be null.
  if (*message == '\0') {
    EXPECT_TRUE(r) << name << ": " << r.error().Message();
    return;
  }
  // A fatal assertion in a void helper leaves only this helper. The error is therefore not read
  // from a result that passed, while the caller's loop goes on with its next row.
  ASSERT_FALSE(r) << name;
  EXPECT_EQ(r.error().Message(), message) << name;
  EXPECT_TRUE(r.error().Is(ErrInvalidContract())) << name;
}

// Covers the envelope check one field at a time. The lambdas capture nothing, which lets them
// convert to the plain function pointer in Case.
TEST(ValidateEventEnvelopeTest, Refusals) {
  struct Case {
    const char* name;
    void (*mutate)(EventEnvelope&);
    const char* message;  // empty: passes
  } cases[] = {
      {"valid transient", [](EventEnvelope&) {}, ""},
      {"version first",
       [](EventEnvelope& e) {
         // Breaks the version and the id together. The row expects the version message, so it
         // fixes the order of the checks as well as their presence.
         e.version = 0;
         e.id = EventID();
       },
       "standard.invalid_contract: EventEnvelope Version must be > 0"},
      {"negative version", [](EventEnvelope& e) { e.version = -1; },
       "standard.invalid_contract: EventEnvelope Version must be > 0"},
      {"no id", [](EventEnvelope& e) { e.id = EventID(); },
       "standard.invalid_contract: EventEnvelope ID cannot be empty"},
      {"no session", [](EventEnvelope& e) { e.session_id = SessionID(); },
       "standard.invalid_contract: EventEnvelope SessionID cannot be empty"},
      {"no type", [](EventEnvelope& e) { e.type = EventType(); },
       "standard.invalid_contract: EventEnvelope Type cannot be empty"},
      {"durable without seq", [](EventEnvelope& e) { e.durability = kEventDurabilityDurable; },
       "standard.invalid_contract: Durable Event Seq must be > 0"},
      {"durable with seq",
       [](EventEnvelope& e) {
         // A durable event needs a seq above 0, and 1 is the smallest that passes. The row before
         // leaves seq unset and is refused for it.
         e.durability = kEventDurabilityDurable;
         e.seq = 1;
       },
       ""},
      {"other durability is not checked",
       [](EventEnvelope& e) { e.durability = EventDurability("Durable"); }, ""},
      {"object payload",
       [](EventEnvelope& e) { e.payload = base::RawJson::Unchecked(R"({"a":1})"); }, ""},
      {"repeated member",
       [](EventEnvelope& e) { e.payload = base::RawJson::Unchecked(R"({"a":1,"a":2})"); },
       "standard.invalid_contract: EventEnvelope Payload is not valid JSON"},
      {"truncated object",
       [](EventEnvelope& e) { e.payload = base::RawJson::Unchecked(R"({"a":)"); },
       "standard.invalid_contract: EventEnvelope Payload is not valid JSON"},
      {"lone surrogate",
       [](EventEnvelope& e) { e.payload = base::RawJson::Unchecked(R"("\ud800")"); },
       "standard.invalid_contract: EventEnvelope Payload is not valid JSON"},
      {"invalid utf-8", [](EventEnvelope& e) { e.payload = base::RawJson::Unchecked("\"\xff\""); },
       "standard.invalid_contract: EventEnvelope Payload is not valid JSON"},
  };
  // Each row gets a fresh event, so a change made by one row cannot leak into the next.
  for (const auto& c : cases) {
    EventEnvelope e = ValidEvent();
    c.mutate(e);
    ExpectOutcome(ValidateEventEnvelope(e), c.message, c.name);
  }
}

// Walks the catalogue in both directions: name to kind by ParseEventType, kind to name by
// EventTypeName. Two rows sharing a name but not a kind could not both pass.
TEST(EventCatalogueTest, NamesAndKindsMatchOneToOne) {
  auto catalogue = EventCatalogue();
  // The totals are fixed by hand: 68 events here and 23 with an object payload below. Adding or
  // removing an event, or changing whether its payload must be an object, means updating them.
  ASSERT_EQ(catalogue.size(), 68u);
  size_t objects = 0;
  for (const auto& info : catalogue) {
    EXPECT_EQ(ParseEventType(info.name), info.kind) << info.name;
    EXPECT_EQ(EventTypeName(info.kind), info.name);
    if (info.object_payload) ++objects;
  }
  EXPECT_EQ(objects, 23u);
  EXPECT_EQ(ToEventType(EventKind::kTurnPaused).String(), "turn_paused");
  EXPECT_FALSE(EventInfo(EventKind::kModelTextDelta).durable);
  EXPECT_EQ(EventInfo(EventKind::kNodeCreated).payload, "Node");
  // Names match by exact case: "turn_paused" is known, as shown above, but "Turn_Paused" yields no
  // kind.
  EXPECT_EQ(ParseEventType("Turn_Paused"), std::nullopt);
  EXPECT_EQ(ParseEventType(""), std::nullopt);
}

// The rows vary type, durability and payload together, since the verdict depends on all three. An
// unknown type or a null payload is a fault on a durable event and passes on a transient one. For
// object types an absent payload passes, white space around an object is tolerated, and a payload
// of white space alone is malformed.
TEST(EventCatalogueTest, RefusesWhatAReplayWouldRefuse) {
  struct Case {
    const char* name;
    const char* type;
    const char* durability;
    const char* payload;
    CatalogueFault fault;
  } cases[] = {
      {"known type", "turn_started", "durable", "", CatalogueFault::kNone},
      {"unknown type", "turn_exploded", "durable", "", CatalogueFault::kUnknownType},
      {"unknown type, transient", "turn_exploded", "transient", "", CatalogueFault::kNone},
      {"object type without payload", "node_created", "durable", "", CatalogueFault::kNone},
      {"object with white space", "node_created", "durable", " {} \n", CatalogueFault::kNone},
      {"null payload", "node_created", "durable", "null", CatalogueFault::kMalformedPayload},
      {"array payload", "task_state_updated", "durable", "[]", CatalogueFault::kMalformedPayload},
      {"string payload", "steering_queued", "durable", "\"x\"", CatalogueFault::kMalformedPayload},
      {"white space only", "branch_created", "durable", "  ", CatalogueFault::kMalformedPayload},
      {"repeated member", "model_switched", "durable", R"({"a":1,"a":2})",
       CatalogueFault::kMalformedPayload},
      {"null on a type of any payload", "turn_paused", "durable", "null", CatalogueFault::kNone},
      {"null, transient", "node_created", "transient", "null", CatalogueFault::kNone},
  };
  for (const auto& c : cases) {
    EventEnvelope e = ValidEvent();
    e.type = EventType(c.type);
    e.durability = EventDurability(c.durability);
    e.seq = 1;
    e.payload = base::RawJson::Unchecked(c.payload);
    EXPECT_EQ(CheckEventCatalogue(e), c.fault) << c.name;
    // The two entry points must agree: ValidateEventCatalogue succeeds exactly when
    // CheckEventCatalogue reports kNone.
    auto valid = ValidateEventCatalogue(e);
    EXPECT_EQ(valid.has_value(), c.fault == CatalogueFault::kNone) << c.name;
    if (!valid) {
      EXPECT_TRUE(valid.error().Is(ErrInvalidContract())) << c.name;
    }
  }
  // Leaves seq unset although the event is durable. The expected message still speaks of the type,
  // so the catalogue check does not stand in for the envelope check.
  EventEnvelope unknown = ValidEvent();
  unknown.type = EventType("turn_exploded");
  unknown.durability = kEventDurabilityDurable;
  EXPECT_EQ(ValidateEventCatalogue(unknown).error().Message(),
            "standard.invalid_contract: unknown event type \"turn_exploded\" on event evt_1");
}

// Payloads we wrote or checked skip the JSON scan; any other payload is still scanned, and the
// catalogue's rules hold for both.
TEST(EventCatalogueTest, ValidateToStoreScansPayloadsFromOutside) {
  // Holds the payload as RawJson instead of text, because the way it was made (FromJson, FromText
  // or Unchecked) is what this table varies.
  struct Case {
    const char* name;
    const char* type;
    base::RawJson payload;
    const char* message;  // empty: passes
  } cases[] = {
      {"made by us", "node_created", base::RawJson::FromJson(json{{"id", "n"}}), ""},
      {"checked by us", "turn_started", *base::RawJson::FromText(R"(["x"])"), ""},
      {"from outside, valid", "node_created", base::RawJson::Unchecked(R"({"id":"n"})"), ""},
      {"from outside, truncated", "turn_started", base::RawJson::Unchecked(R"({"a":)"),
       "standard.invalid_contract: EventEnvelope Payload is not valid JSON"},
      {"from outside, repeated member", "turn_started",
       base::RawJson::Unchecked(R"({"a":1,"a":2})"),
       "standard.invalid_contract: EventEnvelope Payload is not valid JSON"},
      {"made by us, not an object", "node_created", base::RawJson::FromJson(json::array()),
       "standard.invalid_contract: payload of event evt_1 (node_created) must be a JSON object"},
  };
  for (const auto& c : cases) {
    EventEnvelope e = ValidEvent();
    e.type = EventType(c.type);
    // Durable, since the catalogue rules pass over transient events and the last row would then
    // not be refused.
    e.durability = kEventDurabilityDurable;
    e.seq = 1;
    e.payload = c.payload;
    ExpectOutcome(ValidateEventToStore(e), c.message, c.name);
  }
}

// A node id lives on the event in memory but is not written, so it comes back empty. Unset turn,
// cycle, request and seq are left out as well.
TEST(EventEnvelopeJsonTest, KeysAndOmissions) {
  EventEnvelope e = ValidEvent();
  e.node_id = NodeID("node-1");
  json j = e;
  EXPECT_FALSE(j.contains("node_id"));
  for (const char* key : {"turn_id", "cycle_id", "request_id", "seq"}) {
    EXPECT_FALSE(j.contains(key)) << key;
  }
  EXPECT_TRUE(j["payload"].is_null());
  EXPECT_EQ(j["v"], 1);

  std::string text = MarshalEventEnvelope(e);
  // Searches for the bare word, which catches the key and the value "node-1" alike; nothing else
  // in this event contains it.
  EXPECT_EQ(text.find("node"), std::string::npos);
  auto back = UnmarshalEventEnvelope(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(back->node_id.Empty());
}

TEST(EventEnvelopeJsonTest, PayloadBytesSurviveExactly) {
  EventEnvelope e = ValidEvent();
  e.durability = kEventDurabilityDurable;
  e.seq = 7;
  e.turn_id = TurnID("turn-1");
  e.timestamp = base::TimePoint(std::chrono::nanoseconds(1700000000123456789));
  const std::string payload = R"({ "z": 1.50, "a": [1, 2],"s":"\u00e9" })";
  e.payload = base::RawJson::Unchecked(payload);

  const std::string text = MarshalEventEnvelope(e);
  EXPECT_EQ(text,
            R"({"v":1,"id":"evt_1","session_id":"ses_1","turn_id":"turn-1","seq":7,)"
            R"("type":"turn_started","durability":"durable","ts":"2023-11-14T22:13:20.123456789Z",)"
            R"("payload":)" +
                payload + "}");
  auto back = UnmarshalEventEnvelope(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->payload.Bytes(), payload);
  EXPECT_EQ(*back, e);

  // With a repeated "payload" key the last one wins, and its bytes come without the space around
  // them. The text has no id or type, so reading an envelope does not validate it.
  auto spaced = UnmarshalEventEnvelope(R"({"payload" : [ 1 ,2 ] , "v":1, "payload":{"k":"v"} })");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->payload.Bytes(), R"({"k":"v"})");

  EXPECT_FALSE(UnmarshalEventEnvelope(R"({"v":"one"})"));
  EXPECT_FALSE(UnmarshalEventEnvelope("{"));
}

// By default nlohmann's dump throws on invalid UTF-8. Here \xff can never occur in UTF-8 and \xc3
// is a lead byte with nothing after it; each becomes U+FFFD, the bytes EF BF BD.
TEST(EventEnvelopeJsonTest, InvalidUtf8InIdsIsReplacedNotThrown) {
  EventEnvelope e = ValidEvent();
  e.id = EventID("evt_\xff");
  e.turn_id = TurnID("turn\xc3");
  std::string text;
  ASSERT_NO_THROW(text = MarshalEventEnvelope(e));
  EXPECT_NE(text.find("\"id\":\"evt_\xEF\xBF\xBD\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"turn_id\":\"turn\xEF\xBF\xBD\""), std::string::npos) << text;
  EXPECT_TRUE(base::ValidateJsonStrict(text));
  CommandEnvelope c;
  c.id = CommandID("cmd\xff");
  ASSERT_NO_THROW(text = MarshalCommandEnvelope(c));
  EXPECT_TRUE(base::ValidateJsonStrict(text));
}

// An unset turn and payload leave no key behind, both in the marshalled text and in the json
// conversion.
TEST(CommandEnvelopeJsonTest, OmitsEmptyTurnAndPayload) {
  CommandEnvelope c{CommandID("cmd-1"), SessionID("ses_1"), TurnID(), CommandType("pause"), {}};
  EXPECT_EQ(MarshalCommandEnvelope(c), R"({"id":"cmd-1","session_id":"ses_1","type":"pause"})");
  json j = c;
  EXPECT_FALSE(j.contains("payload"));
  EXPECT_FALSE(j.contains("turn_id"));

  c.payload = base::RawJson::Unchecked(R"({"text": "hi"})");
  auto back = UnmarshalCommandEnvelope(MarshalCommandEnvelope(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

// Sets neither accepted nor recovery: accepted is false by default, and NewStructuredError
// supplies "refresh_retry" itself.
TEST(CommandAckJsonTest, RefusedAckCarriesError) {
  CommandAck ack;
  ack.command_id = CommandID("cmd-2");
  ack.error = NewStructuredError(kErrorClassConflict, "command.conflict", "a turn is running");
  json j = ack;
  EXPECT_EQ(j["accepted"], false);
  EXPECT_EQ(j["error"]["class"], "conflict");
  EXPECT_EQ(j["error"]["code"], "command.conflict");
  EXPECT_EQ(j["error"]["message"], "a turn is running");
  EXPECT_EQ(j["error"]["recovery"], "refresh_retry");
  for (const char* key : {"turn_id", "applied_at", "session_id", "branch_id"}) {
    EXPECT_FALSE(j.contains(key)) << key;
  }
  EXPECT_EQ(j.get<CommandAck>(), ack);
}

}  // namespace
}  // namespace oru::foundation::standard
