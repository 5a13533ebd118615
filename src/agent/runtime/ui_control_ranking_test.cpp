#include "agent/runtime/ui_control_ranking.h"

#include <gtest/gtest.h>

#include "agent/runtime/cycle_test_util.h"
#include "agent/runtime/test_util.h"
#include "agent/runtime/toolrunner.h"

namespace oru::agent::runtime {
namespace {

using namespace testing;  // NOLINT

st::ToolCallContent Call(std::string name, std::string args) {
  return {"c", std::move(name), base::RawJson::Unchecked(std::move(args)), 0};
}

// Reverses what it is given, or answers a fixed list; remembers every call.
class FakeRanker : public st::UIControlRanker, public st::VisualUIControlRanker {
 public:
  base::Result<st::RankedPlaces> RankUIControls(const base::Context&, std::string_view request,
                                                std::string_view surface,
                                                const st::RankedItems& controls) override {
    std::lock_guard lk(mu);
    plain++;
    lastSurface = std::string(surface);
    lastRequest = std::string(request);
    return answer(controls);
  }
  base::Result<st::RankedPlaces> RankUIControlsVisual(const base::Context&,
                                                      std::string_view request,
                                                      std::string_view surface,
                                                      const st::RankedItems& controls,
                                                      const st::VisualAsset& shot) override {
    std::lock_guard lk(mu);
    visual++;
    lastSurface = std::string(surface);
    lastRequest = std::string(request);
    shots.push_back(shot);
    if (visualFails) return base::Error::New("vision down");
    return answer(controls);
  }
  st::RankedPlaces answer(const st::RankedItems& controls) {
    st::RankedPlaces out;
    for (auto it = controls.rbegin(); it != controls.rend(); ++it) out.push_back({it->id, true});
    return out;
  }
  std::mutex mu;
  int plain = 0, visual = 0;
  bool visualFails = false;
  std::string lastSurface, lastRequest;
  std::vector<st::VisualAsset> shots;
};

class PlainRanker : public st::UIControlRanker {
 public:
  base::Result<st::RankedPlaces> RankUIControls(const base::Context&, std::string_view,
                                                std::string_view, const st::RankedItems&) override {
    calls++;
    return st::RankedPlaces{{"line-3", true}};
  }
  int calls = 0;
};

class MemoryArtifacts : public SessionArtifactResolver, public st::ArtifactStore {
 public:
  base::Result<std::shared_ptr<st::ArtifactStore>> ArtifactsForSession(
      const base::Context&, const st::SessionID&) override {
    return std::shared_ptr<st::ArtifactStore>(this, [](st::ArtifactStore*) {});
  }
  base::Result<st::ArtifactRef> PutArtifact(const base::Context&, std::string_view,
                                            std::string_view, std::string_view) override {
    return base::Error::New("read only");
  }
  base::Result<std::string> ReadArtifact(const base::Context&, const st::ArtifactID& id,
                                         int64_t offset, int64_t limit) override {
    auto it = blobs.find(id.String());
    if (it == blobs.end()) return base::Error::New("no such artifact");
    return it->second.substr(static_cast<size_t>(offset), static_cast<size_t>(limit));
  }
  std::map<std::string, std::string> blobs;
};

std::string Listing(int controls, std::string head = "Page controls:") {
  std::string out = head;
  for (int i = 0; i < controls; i++) out += fmt::format("\n  [e{}] button {}", i, i);
  return out;
}

TEST(UIControlKeysTest, ActionTargetSurfaceAndLines) {
  struct K {
    std::string name, args, action, target;
    std::optional<std::string> surface;
  } keys[] = {
      {"browser", R"({"action":" Snapshot ","tab":" 7 ","window":"w"})", "snapshot", "tab:7",
       "browser"},
      {"browser", R"({"action":"tabs","window_id":"3","window":"w"})", "tabs", "window:3",
       "browser"},
      {"computer", R"({"action":"observe","window":"Editor"})", "observe", "window:Editor",
       "computer"},
      {"computer", R"({"action":"windows"})", "windows", "", "computer"},
      {"computer", R"({"action":"snapshot"})", "snapshot", "", std::nullopt},
      {"browser", R"({"action":5,"tab":"1"})", "", "tab:1", std::nullopt},
      {"browser", R"({"action":"tabs","tab":1})", "tabs", "", "browser"},
      {"browser", "[1]", "", "", std::nullopt},
      {"browser", "", "", "", std::nullopt},
      {"read_file", R"({"action":"tabs"})", "tabs", "", std::nullopt},
  };
  for (const auto& k : keys) {
    auto c = Call(k.name, k.args);
    EXPECT_EQ(uiAction(c), k.action) << k.args;
    EXPECT_EQ(uiTargetKey(c), k.target) << k.args;
    EXPECT_EQ(rankableUISurface(c), k.surface) << k.name << k.args;
  }
  struct L {
    std::string line;
    bool control;
  } lines[] = {{"[e1] button", true},   {"  [1]x  ", true}, {"[] button", false},
               {"[e1]", false},         {"[e1]  ", false},  {"text [e1] x", false},
               {"[e1 no close", false}, {"", false}};
  for (const auto& l : lines) EXPECT_EQ(isUIControlLine(l.line), l.control) << l.line;
}

TEST(UIControlTextTest, ReordersTheFirstTwentyControlsInPlace) {
  int calls = 0;
  st::RankedItems seen;
  st::RankedPlaces answer;
  uiRankFunc rank = [&](const base::Context&, const st::RankedItems& items) {
    calls++;
    seen = items;
    return base::Result<st::RankedPlaces>(answer);
  };
  auto ctx = base::Context::Background();

  auto [three, changed3] = rankUIControlTextWith(ctx, Listing(3), rank);
  EXPECT_FALSE(changed3);
  EXPECT_EQ(three, Listing(3));
  EXPECT_EQ(calls, 0);

  // Only some ids named, one unknown and one repeated: those first, the rest in their old order.
  answer = {{"line-3", false}, {"zzz", true}, {"line-1", true}, {"line-3", true}};
  auto [four, changed4] =
      rankUIControlTextWith(ctx, "head\n  [a] 1\nplain\n[b] 2\n[c] 3\n[d] 4", rank);
  EXPECT_TRUE(changed4);
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], (st::RankedItem{"line-1", "[a] 1"}));
  EXPECT_EQ(four, "head\n[b] 2\nplain\n[a] 1\n[c] 3\n[d] 4");

  // The same order still comes back trimmed.
  answer = {};
  auto [same, changedSame] = rankUIControlTextWith(ctx, "  [a] 1\n  [b] 2\n  [c] 3\n  [d] 4", rank);
  EXPECT_TRUE(changedSame);
  EXPECT_EQ(same, "[a] 1\n[b] 2\n[c] 3\n[d] 4");

  // Twenty-five controls: the first twenty are reversed among themselves, the last five stay.
  answer.clear();
  for (int i = 20; i >= 1; i--) answer.push_back({fmt::format("line-{}", i), true});
  auto [many, changedMany] = rankUIControlTextWith(ctx, Listing(25, "h"), rank);
  EXPECT_TRUE(changedMany);
  EXPECT_EQ(seen.size(), 20u);
  auto lines = base::ascii::Split(many, '\n');
  EXPECT_EQ(lines[1], "[e19] button 19");
  EXPECT_EQ(lines[20], "[e0] button 0");
  EXPECT_EQ(lines[21], "  [e20] button 20");
  EXPECT_EQ(lines[25], "  [e24] button 24");

  uiRankFunc failing = [](const base::Context&, const st::RankedItems&) {
    return base::Result<st::RankedPlaces>(base::Error::New("down"));
  };
  auto [kept, changedKept] = rankUIControlTextWith(ctx, Listing(5), failing);
  EXPECT_FALSE(changedKept);
  EXPECT_EQ(kept, Listing(5));
}

TEST(ScreenshotMemoryTest, HoldsAtMostSixtyFourSessions) {
  screenshotMemory m;
  for (int i = 0; i < 70; i++) m.remember(st::SessionID(fmt::format("s{:02}", i)), {});
  EXPECT_EQ(m.size(), 64u);
  EXPECT_TRUE(m.get(st::SessionID("s69")));
  m.remember(st::SessionID("s69"), {.target = "tab:1"});
  EXPECT_EQ(m.size(), 64u) << "replacing an entry removes none";
  EXPECT_EQ(m.get(st::SessionID("s69"))->target, "tab:1");
  m.forget(st::SessionID("s69"));
  EXPECT_FALSE(m.get(st::SessionID("s69")));
}

class UIControlRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::string name : {"browser", "computer"}) {
      tools_.Add(std::make_shared<FuncTool>(
          ToolDef(name), [this](const base::Context&, const st::ToolRequest& r) {
            std::string action = uiAction({r.call_id, r.name, r.arguments, 0});
            if (action == "screenshot") {
              st::ToolResult res = TextResult("shot");
              res.artifact = st::ArtifactRef{
                  .id = st::ArtifactID("png-" + r.call_id), .media_type = shotType, .size = 4};
              return base::Result<st::ToolResult>(res);
            }
            if (action == "act" && failActs)
              return base::Result<st::ToolResult>(base::Error::New("boom"));
            st::ToolResult res = TextResult(Listing(4));
            res.is_error = errorListings;
            return base::Result<st::ToolResult>(res);
          }));
      cycle_.tools.push_back(ToolDef(name));
    }
    turn_.session_id = st::SessionID("s1");
    turn_.turn_id = st::TurnID("t1");
    turn_.original_request = "press the save button";
    cycle_.cycle_id = st::CycleID("cyc-1");
    cycle_.execution_policy.approval_policy = st::kApprovalPolicyOnRequest;
    for (auto id : {"png-c1", "png-c2"}) artifacts_.blobs[id] = "\x89PNG";
  }

  std::shared_ptr<ToolRunnerImpl> Runner(std::shared_ptr<st::UIControlRanker> ranker) {
    ToolRunnerOptions o;
    if (ranker) o.uiControlRanker = [ranker] { return ranker; };
    o.artifacts = &artifacts_;
    return std::make_shared<ToolRunnerImpl>(&tools_, &sessions_, std::chrono::seconds(60),
                                            std::move(o));
  }

  std::string Run(ToolRunnerImpl& r, const std::string& id, const std::string& name,
                  const std::string& args) {
    auto out = r.ExecuteBatch(base::Context::Background(), st::RequestID("req"),
                              {{id, name, base::RawJson::Unchecked(args), 0}}, turn_, cycle_);
    EXPECT_TRUE(out.has_value());
    const auto& res = out->results.at(0);
    return res.content.empty() || !res.content[0].text ? "" : res.content[0].text->text;
  }

  MapResolver tools_;
  FakeSessions sessions_;
  MemoryArtifacts artifacts_;
  st::TurnSnapshot turn_;
  st::CycleSnapshot cycle_;
  std::string shotType = "image/PNG";
  bool failActs = false;
  bool errorListings = false;
};

const std::string kReversed =
    "Page controls:\n[e3] button 3\n[e2] button 2\n[e1] button 1\n[e0] button 0";

TEST_F(UIControlRunnerTest, ListingsComeBackRankedWithTheTurnsScreenshotOfTheSameTarget) {
  auto ranker = std::make_shared<FakeRanker>();
  auto r = Runner(ranker);
  Run(*r, "c1", "browser", R"({"action":"screenshot","tab":"7"})");
  EXPECT_EQ(Run(*r, "c3", "browser", R"({"action":"snapshot","tab":"7"})"), kReversed);
  EXPECT_EQ(ranker->lastSurface, "browser");
  EXPECT_EQ(ranker->lastRequest, "press the save button");
  ASSERT_EQ(ranker->shots.size(), 1u);
  EXPECT_EQ(ranker->shots[0], (st::VisualAsset{"png-c1", "png", "\x89PNG"}));

  // Another tab: no picture.
  Run(*r, "c4", "browser", R"({"action":"snapshot","tab":"8"})");
  EXPECT_EQ(ranker->visual, 1);
  EXPECT_EQ(ranker->plain, 1);

  // A later turn: no picture.
  turn_.turn_id = st::TurnID("t2");
  Run(*r, "c5", "browser", R"({"action":"snapshot","tab":"7"})");
  EXPECT_EQ(ranker->visual, 1);
  EXPECT_EQ(ranker->plain, 2);
}

TEST_F(UIControlRunnerTest, WindowWithoutTargetMatchesAListingWithoutTarget) {
  auto ranker = std::make_shared<FakeRanker>();
  shotType = "image/jpeg";
  auto r = Runner(ranker);
  Run(*r, "c2", "computer", R"({"action":"screenshot"})");
  EXPECT_EQ(Run(*r, "c3", "computer", R"({"action":"windows"})"), kReversed);
  ASSERT_EQ(ranker->shots.size(), 1u);
  EXPECT_EQ(ranker->shots[0].format, "jpg");
}

TEST_F(UIControlRunnerTest, ActionsThatChangeTheScreenForgetTheScreenshot) {
  auto ranker = std::make_shared<FakeRanker>();
  failActs = true;
  auto r = Runner(ranker);
  Run(*r, "c1", "browser", R"({"action":"screenshot","tab":"7"})");
  // A failed act still forgets.
  Run(*r, "c2", "browser", R"({"action":"act","tab":"7"})");
  EXPECT_EQ(Run(*r, "c3", "browser", R"({"action":"snapshot","tab":"7"})"), kReversed);
  EXPECT_EQ(ranker->visual, 0);
  EXPECT_EQ(ranker->plain, 1);
}

TEST_F(UIControlRunnerTest, FailingVisualRankingFallsBackToPlain) {
  auto ranker = std::make_shared<FakeRanker>();
  ranker->visualFails = true;
  auto r = Runner(ranker);
  Run(*r, "c1", "browser", R"({"action":"screenshot","tab":"7"})");
  EXPECT_EQ(Run(*r, "c3", "browser", R"({"action":"snapshot","tab":"7"})"), kReversed);
  EXPECT_EQ(ranker->visual, 1);
  EXPECT_EQ(ranker->plain, 1);
  // A short artifact read sends no picture at all.
  artifacts_.blobs["png-c1"] = "\x89P";
  Run(*r, "c1", "browser", R"({"action":"screenshot","tab":"7"})");
  Run(*r, "c4", "browser", R"({"action":"snapshot","tab":"7"})");
  EXPECT_EQ(ranker->visual, 1);
  EXPECT_EQ(ranker->plain, 2);
}

TEST_F(UIControlRunnerTest, ResultsLeftAlone) {
  auto plain = std::make_shared<PlainRanker>();
  // No ranker installed at this moment.
  auto none = Runner(nullptr);
  EXPECT_EQ(Run(*none, "c1", "browser", R"({"action":"snapshot"})"), Listing(4));
  ToolRunnerOptions o;
  o.uiControlRanker = [] { return std::shared_ptr<st::UIControlRanker>(); };
  auto uninstalled =
      std::make_shared<ToolRunnerImpl>(&tools_, &sessions_, std::chrono::seconds(60), std::move(o));
  EXPECT_EQ(Run(*uninstalled, "c2", "browser", R"({"action":"snapshot"})"), Listing(4));

  auto r = Runner(plain);
  // Not a listing action.
  EXPECT_EQ(Run(*r, "c3", "browser", R"({"action":"read"})"), Listing(4));
  // A blank request.
  turn_.original_request = " \n ";
  EXPECT_EQ(Run(*r, "c4", "browser", R"({"action":"tabs"})"), Listing(4));
  // An error result.
  turn_.original_request = "save";
  errorListings = true;
  EXPECT_EQ(Run(*r, "c5", "browser", R"({"action":"tabs"})"), Listing(4));
  EXPECT_EQ(plain->calls, 0);
  errorListings = false;
  EXPECT_EQ(Run(*r, "c6", "browser", R"({"action":"tabs"})"),
            "Page controls:\n[e2] button 2\n[e0] button 0\n[e1] button 1\n[e3] button 3");
  EXPECT_EQ(plain->calls, 1);
}

}  // namespace
}  // namespace oru::agent::runtime
