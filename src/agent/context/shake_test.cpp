#include "agent/context/shake.h"

#include <gtest/gtest.h>

#include "agent/context/estimator.h"
#include "agent/context/result_window.h"
#include "agent/context/test_util.h"

namespace oru::agent::context {
namespace {

using namespace testing;

sd::ShakeConfig Enabled() {
  sd::ShakeConfig c;
  c.enabled = true;
  return c;
}

TEST(ResultWindowTest, WindowTable) {
  std::string cjk;
  for (int i = 0; i < 9000; ++i) cjk += "\xe4\xb8\xad";
  struct Case {
    std::string text;
    int64_t threshold, head, tail;
    std::string ref;
    bool applied;
    int64_t elided;
  } cases[] = {
      {std::string(8192, 'a'), 8192, 4096, 1024, "", false, 0},
      {std::string(8193, 'a'), 8192, 4096, 1024, "", true, 3073},
      {cjk, 8192, 4096, 1024, "", true, 3880},
      {std::string(5120, 'a'), 4000, 4096, 1024, "", false, 0},
      {std::string(8193, 'a'), 8192, 4096, 1024, "artifact_id=art_1", true, 3073},
      {std::string(40, 'a'), 10, 10, 10, "", false, 0},  // the marker is not shorter
  };
  for (const auto& c : cases) {
    auto w = PruneResultWindow(c.text, c.threshold, c.head, c.tail, c.ref);
    EXPECT_EQ(w.applied, c.applied) << c.text.size();
    EXPECT_EQ(w.elided, c.elided);
    if (!w.applied) continue;
    EXPECT_EQ(std::string(FirstChars(w.text, c.head)), std::string(FirstChars(c.text, c.head)));
    std::string marker = c.ref.empty()
                             ? "\n\n[..." + std::to_string(c.elided) + " characters pruned...]\n\n"
                             : "\n\n[..." + std::to_string(c.elided) +
                                   " characters pruned; full output stored at " + c.ref +
                                   " \u2014 read it to restore the elided detail...]\n\n";
    EXPECT_EQ(CharCount(w.text), c.head + c.tail + CharCount(marker));
    EXPECT_NE(w.text.find(marker), std::string::npos);
  }
}

TEST(ResultWindowTest, PrunerStoresOrReusesArtifactsAndSkipsReadbacks) {
  auto image = sd::NewImageContent("image/png", "x", std::nullopt);
  sd::ArtifactRef existing;
  existing.id = sd::ArtifactID("art_existing");
  auto with_ref = Result("b", "bash", std::string(9000, 'y'));
  with_ref.tool_result->artifact = existing;
  auto with_image = Result("a", "bash", std::string(9000, 'x'));
  with_image.tool_result->content.push_back(image);
  std::vector<sd::Node> nodes = {
      Calls("1", {Call("a", "bash"), Call("b", "bash"), Call("c", "ReadArtifact")}),
      MakeNode("2", sd::kRoleTool, {with_image, with_ref}),
      Tool("3", "c", " Read_Artifact ", std::string(9000, 'z'))};
  auto units = GroupIntoSemanticUnits(nodes);
  FakeArtifactStore store;
  PruneContext pc;
  pc.config = Enabled();
  pc.config.result_window_head_chars = 6000;  // with a tail of 3000: falls back to 4096/1024
  pc.config.result_window_tail_chars = 3000;
  pc.artifact_store = &store;
  auto out = ToolResultWindowPruner().Prune(base::Context::Background(), units, pc);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->changes.size(), 2u);
  EXPECT_EQ(store.puts, 1);
  EXPECT_EQ(store.names[0], "pruned_output_a.log");
  const auto& msg = *out->units[0].messages[1];
  const auto& first = *msg.content[0].tool_result;
  ASSERT_EQ(first.content.size(), 1u);  // the image went with the window
  EXPECT_EQ(CharCount(first.content[0].text->text),
            4096 + 1024 +
                CharCount("\n\n[...3880 characters pruned; full output stored at " +
                          out->changes[0].recoverable_ref.substr(0) +
                          " \u2014 read it to restore the elided detail...]\n\n"));
  EXPECT_TRUE(first.artifact.has_value());
  EXPECT_EQ(out->changes[1].recoverable_ref, "artifact_id=art_existing");
  EXPECT_EQ(out->changes[0].reason, "tool result middle pruned (3880 characters elided)");
  EXPECT_EQ(out->changes[0].node_id.String(), "1");
  // The readback is untouched, and the history itself never changes.
  EXPECT_EQ(out->units[0].messages[2].get(), units[0].messages[2].get());
  EXPECT_EQ(nodes[1].message->content[0].tool_result->content.size(), 2u);
  EXPECT_EQ(out->units[0].tokens, EstimateUnitTokens(out->units[0].messages));
}

// Sets the tokens of chosen units and records a change for each.
class FakePruner : public ContextPruner {
 public:
  FakePruner(std::map<int, int64_t> set) : set_(std::move(set)) {}
  std::string_view Name() const override { return "fake"; }
  base::Result<PruneOutput> Prune(const base::Context&, std::vector<SemanticUnit> units,
                                  const PruneContext&) const override {
    PruneOutput out;
    for (auto [i, tokens] : set_) {
      if (i >= static_cast<int>(units.size())) continue;
      units[i].tokens = tokens;
      out.changes.push_back(PruneChange{{}, i, "fake", "", 0, 0, ""});
    }
    out.units = std::move(units);
    return out;
  }

 private:
  std::map<int, int64_t> set_;
};

class FailingPruner : public ContextPruner {
 public:
  std::string_view Name() const override { return "failing"; }
  base::Result<PruneOutput> Prune(const base::Context&, std::vector<SemanticUnit>,
                                  const PruneContext&) const override {
    return base::Error::New("boom");
  }
};

std::vector<SemanticUnit> Batches(std::vector<int64_t> tokens) {
  std::vector<SemanticUnit> units;
  for (auto t : tokens) units.push_back(SemanticUnit{kUnitToolCallBatch, {}, t, {}});
  return units;
}

TEST(ShakeTest, ApplyRulesTable) {
  struct Case {
    std::string name;
    std::vector<int64_t> tokens;
    std::map<int, int64_t> whole, older;
    int64_t protect;
    bool skipped;
    int64_t saved;
  } cases[] = {
      {"first unit must cover the whole history", {2500, 1500, 1500}, {{0, 100}}, {}, 0, true, 0},
      {"last unit only covers itself", {500, 500, 5000}, {{2, 100}}, {}, 0, false, 4900},
      {"1999 saved is too little", {2099, 10}, {{0, 100}}, {}, 0, true, 0},
      {"2000 saved applies", {2100, 0}, {{0, 100}}, {}, 0, false, 2000},
      {"older pruners skip the protected boundary",
       {40000, 100, 200},
       {},
       {{0, 10}, {2, 10}},
       100,
       false,
       39990},
      {"nothing older when the tail never fills", {5000, 5000}, {}, {{0, 10}}, 0, true, 0},
  };
  for (const auto& c : cases) {
    FakePruner whole(c.whole), older(c.older);
    MechanicalShakePipeline p({&whole}, {&older});
    PruneContext pc;
    pc.config = Enabled();
    pc.config.protected_recent_tool_tokens = c.protect;
    auto units = Batches(c.tokens);
    auto r = p.Shake(base::Context::Background(), units, pc);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->skipped, c.skipped) << c.name;
    EXPECT_EQ(r->saved_tokens, c.saved) << c.name;
    if (r->skipped) {
      EXPECT_TRUE(r->changes.empty());
      EXPECT_TRUE(r->units.empty());
      EXPECT_EQ(r->tokens_after, r->tokens_before);
    } else {
      EXPECT_EQ(r->tokens_before - r->tokens_after, r->saved_tokens);
    }
  }
}

TEST(ShakeTest, DisabledEmptyAndFailing) {
  auto units = Batches({9000});
  PruneContext pc;
  auto r = NewMechanicalShakePipeline().Shake(base::Context::Background(), units, pc);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->skipped);
  EXPECT_EQ(r->tokens_before, 9000);
  pc.config = Enabled();
  r = NewMechanicalShakePipeline().Shake(base::Context::Background(), {}, pc);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->skipped);
  FailingPruner failing;
  MechanicalShakePipeline p({&failing}, {});
  EXPECT_FALSE(p.Shake(base::Context::Background(), units, pc));
}

}  // namespace
}  // namespace oru::agent::context
