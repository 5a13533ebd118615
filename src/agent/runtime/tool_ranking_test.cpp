/*
 * Checks rankTools against a scripted ranker that records what it was asked. Tools numbers the
 * definitions it builds and Order prints that number beside the name, so the expected lists can
 * tell two tools of the same name apart. The remaining tests cover the calls that must not reach
 * the ranker, the text it is given and the fallback when it fails.
 */
#include "agent/runtime/tool_ranking.h"

#include <gtest/gtest.h>

#include "agent/runtime/cycle_test_util.h"
#include "foundation/log/handler.h"

namespace oru::agent::runtime {
namespace {

using testing::ToolDef;

// Gives back answer, or an error while fail is set. Calls are counted before that choice, so a
// failed one counts too.
class ScriptedRanker : public st::ToolRanker {
 public:
  base::Result<st::RankedPlaces> RankTools(const base::Context&, std::string_view request,
                                           const st::RankedItems& tools) override {
    calls++;
    seenRequest = std::string(request);
    seenItems = tools;
    if (fail) return base::Error::New("ranker down");
    return answer;
  }
  st::RankedPlaces answer;
  bool fail = false;
  int calls = 0;
  std::string seenRequest;
  st::RankedItems seenItems;
};

class CountingHandler : public foundation::log::Handler {
 public:
  bool Enabled(const base::Context&, foundation::log::Level) const override { return true; }
  base::Result<void> Handle(const base::Context&, foundation::log::Record r) override {
    messages.push_back(r.message);
    return base::Ok();
  }
  // shared_from_this needs an owning shared_ptr, so the test must create the handler with
  // make_shared.
  std::shared_ptr<Handler> WithAttrs(std::vector<foundation::log::Attr>) override {
    return shared_from_this();
  }
  std::shared_ptr<Handler> WithGroup(std::string_view) override { return shared_from_this(); }
  std::vector<std::string> messages;
};

std::vector<st::ToolDefinition> Tools(std::vector<std::string> names) {
  std::vector<st::ToolDefinition> out;
  for (size_t i = 0; i < names.size(); i++) {
    auto d = ToolDef(names[i]);
    // The position goes into the description because names may repeat: x, y, x become copy 0, copy
    // 1 and copy 2.
    d.description = "copy " + std::to_string(i);
    out.push_back(d);
  }
  return out;
}

// Names with the index of the definition each came from.
std::vector<std::string> Order(const std::vector<st::ToolDefinition>& tools) {
  std::vector<std::string> out;
  // Skips the five characters of "copy ", so x with "copy 2" prints as x#2.
  for (const auto& t : tools) out.push_back(t.name + "#" + t.description.substr(5));
  return out;
}

st::RankedPlaces Places(std::vector<std::string> ids, bool keep = true) {
  st::RankedPlaces out;
  for (auto& id : ids) out.push_back({std::move(id), keep});
  return out;
}

TEST(RankToolsTest, OrderCases) {
  struct Case {
    std::string label;
    std::vector<std::string> tools;
    st::RankedPlaces answer;
    std::vector<std::string> want;
  } cases[] = {
      {"ranked first", {"a", "b", "c", "d"}, Places({"c", "a"}), {"c#2", "a#0", "b#1", "d#3"}},
      {"unknown and repeated ids",
       {"a", "b", "c", "d"},
       Places({"c", "x", "c"}),
       {"c#2", "a#0", "b#1", "d#3"}},
      {"empty answer", {"a", "b", "c", "d"}, {}, {"a#0", "b#1", "c#2", "d#3"}},
      {"keep is not consulted",
       {"a", "b", "c", "d"},
       Places({"d", "b"}, false),
       {"d#3", "b#1", "a#0", "c#2"}},
      {"a ranked duplicate name keeps the later definition only",
       {"x", "y", "x", "z"},
       Places({"x"}),
       {"x#2", "y#1", "z#3"}},
      {"unranked duplicates all stay",
       {"x", "y", "x", "z"},
       Places({"y"}),
       {"y#1", "x#0", "x#2", "z#3"}},
      {"other letter case is passed over",
       {"a", "b", "c", "d"},
       Places({"C", "d"}),
       {"d#3", "a#0", "b#1", "c#2"}},
  };
  for (const auto& c : cases) {
    // A fresh ranker for each case keeps seenRequest from carrying over.
    ScriptedRanker r;
    r.answer = c.answer;
    EXPECT_EQ(Order(rankTools(base::Context::Background(), &r, " the request ", Tools(c.tools))),
              c.want)
        << c.label;
    // The spaces around the query matter: the blank check trims, but the ranker must get the
    // untrimmed text.
    EXPECT_EQ(r.seenRequest, " the request ") << "the query goes as given";
  }
}

TEST(RankToolsTest, RankerIsNotAskedForFewToolsOrABlankQuery) {
  ScriptedRanker r;
  r.answer = Places({"c"});
  // Three tools are one short of the minimum of four, so the answer c must have no effect.
  auto three = Tools({"a", "b", "c"});
  EXPECT_EQ(rankTools(base::Context::Background(), &r, "q", three), three);
  auto four = Tools({"a", "b", "c", "d"});
  EXPECT_EQ(rankTools(base::Context::Background(), &r, " \t\n", four), four);
  EXPECT_EQ(rankTools(base::Context::Background(), nullptr, "q", four), four);
  EXPECT_EQ(r.calls, 0);

  // The same ranker is asked once neither limit applies, which shows that the zero count above
  // came from the limits and not from the setup.
  rankTools(base::Context::Background(), &r, "q", four);
  ASSERT_EQ(r.seenItems.size(), 4u);
  // A ranker sees the name, an empty line and then the description.
  EXPECT_EQ(r.seenItems[1], (st::RankedItem{"b", "b\n\ncopy 1"}));
}

TEST(RankToolsTest, FailingRankerKeepsTheOrderAndLogsOnce) {
  ScriptedRanker r;
  r.fail = true;
  auto handler = std::make_shared<CountingHandler>();
  auto four = Tools({"a", "b", "c", "d"});
  EXPECT_EQ(
      rankTools(base::Context::Background(), &r, "q", four, foundation::log::BaseLogger(handler)),
      four);
  EXPECT_EQ(handler->messages, std::vector<std::string>{"tool ranking unavailable"});
}

}  // namespace
}  // namespace oru::agent::runtime
