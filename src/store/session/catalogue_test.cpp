#include "store/session/catalogue.h"

#include <gtest/gtest.h>

#include "store/session/test_util.h"

namespace oru::store::session {
namespace {

namespace standard = foundation::standard;
using testing::Event;

standard::EventEnvelope Durable(uint64_t seq, std::string_view type = "turn_started",
                                std::string_view payload = "") {
  auto e = Event(type, base::RawJson::Unchecked(std::string(payload)), "durable", seq);
  e.id = standard::EventID("evt_" + std::to_string(seq));
  return e;
}

standard::EventEnvelope Transient(uint64_t seq, std::string_view type = "model_text_delta") {
  return Event(type, {}, "transient", seq);
}

struct LogCase {
  std::string name;
  std::vector<standard::EventEnvelope> log;
  std::string error;  // empty: passes
};

TEST(ReplayValidationTest, SequenceRules) {
  const std::vector<LogCase> cases = {
      {"empty log", {}, ""},
      {"transient only, any numbers and types",
       {Transient(7), Transient(0, "not_in_catalogue"), Transient(3)},
       ""},
      {"transient between durable", {Durable(1), Transient(0), Durable(2)}, ""},
      {"capital Durable is transient", {Event("nonsense", {}, "Durable", 9)}, ""},
      {"first without number",
       {Durable(0)},
       "replay validation: durable event evt_0 (turn_started) has no sequence number"},
      {"first is 2", {Durable(2)}, "replay validation: first durable event has sequence 2, want 1"},
      {"duplicate",
       {Durable(1), Durable(2), Durable(2)},
       "replay validation: duplicate sequence 2 on event evt_2 (turn_started)"},
      {"step back",
       {Durable(1), Durable(2), Durable(3), Durable(2)},
       "replay validation: out-of-order sequence 2 after 3 on event evt_2 (turn_started)"},
      {"gap",
       {Durable(1), Durable(2), Durable(4)},
       "replay validation: sequence gap 2 -> 4 on event evt_4 (turn_started)"},
      {"unknown type after its number passed",
       {Durable(1), Durable(2, "weird\"type")},
       "replay validation: unknown event type \"weird\\\"type\" on event evt_2 (log produced by an "
       "incompatible writer?)"},
      {"stops at the second event",
       {Durable(1), Durable(3), Durable(3, "bogus")},
       "replay validation: sequence gap 1 -> 3 on event evt_3 (turn_started)"},
  };
  for (const auto& c : cases) {
    auto result = ValidateReplaySequence(c.log);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().Message();
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().Message(), c.error) << c.name;
    }
  }
}

TEST(ReplayValidationTest, ObjectPayloads) {
  struct PayloadCase {
    std::string type;
    std::string payload;
    bool ok;
  };
  const std::vector<PayloadCase> cases = {
      {"node_created", "", true},
      {"node_created", "{}", true},
      {"node_created", " \n {\"id\":\"n1\"}\t ", true},
      {"node_created", "   ", false},
      {"node_created", "null", false},
      {"node_created", "[]", false},
      {"node_created", "\"x\"", false},
      {"node_created", R"({"id":"a","id":"b"})", false},
      {"node_created", R"({"a":{"b":1,"b":2}})", false},
      {"node_created", "{\"id\":\"\xff\"}", false},
      {"node_created", R"({"id":"\ud800"})", false},
      {"node_created", "{", false},
      {"turn_paused", "not json at all", true},
      {"model_switched", "[1]", false},
  };
  for (const auto& c : cases) {
    auto result = ValidateReplaySequence({Durable(1, c.type, c.payload)});
    EXPECT_EQ(result.has_value(), c.ok) << c.type << " " << c.payload;
    if (!c.ok && !result) {
      EXPECT_EQ(result.error().Message(),
                "replay validation: malformed payload on event evt_1 (" + c.type + ")");
    }
  }
}

}  // namespace
}  // namespace oru::store::session
