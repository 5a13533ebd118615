#include "agent/context/pruners.h"

#include <gtest/gtest.h>

#include "agent/context/test_util.h"

namespace oru::agent::context {
namespace {

using namespace testing;

// One batch per (call, result) pair.
std::vector<sd::Node> History(const std::vector<std::pair<sd::Content, sd::Content>>& pairs) {
  std::vector<sd::Node> nodes;
  int i = 0;
  for (const auto& [call, result] : pairs) {
    nodes.push_back(Calls("c" + std::to_string(i), {call}));
    nodes.push_back(MakeNode("r" + std::to_string(i), sd::kRoleTool, {result}));
    ++i;
  }
  return nodes;
}

std::string ResultOf(const std::vector<SemanticUnit>& units, size_t unit) {
  return ResultText(*units[unit].messages[1]->content[0].tool_result);
}

PruneOutput PruneWith(const ContextPruner& p, const std::vector<sd::Node>& nodes,
                      PruneContext pc = {}) {
  auto out = p.Prune(base::Context::Background(), GroupIntoSemanticUnits(nodes), pc);
  EXPECT_TRUE(out);
  return std::move(*out);
}

std::string ReadText(std::string tag) { return tag + "\n" + std::string(400, 'x'); }

TEST(TextRoutinesTest, Table) {
  EXPECT_EQ(ExtractReadPath(R"({"path":"a","file_path":"b"})"), "b");
  EXPECT_EQ(ExtractReadPath(R"({"path":"a","file_path":""})"), "a");
  EXPECT_EQ(ExtractReadPath(R"({"path":3})"), "");
  EXPECT_EQ(ExtractReadPath("not json"), "");
  EXPECT_EQ(ExtractCommandFromArgs(R"({"command":"  git status ","cmd":"x"})"), "git status");
  EXPECT_EQ(ExtractCommandFromArgs(R"({"command":"   ","cmd":"x"})"), "");
  EXPECT_EQ(ExtractCommandFromArgs(R"({"cmd":" ls "})"), "ls");
  EXPECT_EQ(ExtractSnapshotRevision("a\n  snapshot=abc  \nrevision=z"), "abc");
  EXPECT_EQ(ExtractSnapshotRevision("snapshot: abcdef\nsnapshot="), "");
  EXPECT_TRUE(IsUneventfulOutput("No Output"));
  EXPECT_TRUE(IsUneventfulOutput("nothing to commit, working tree clean"));
  EXPECT_FALSE(IsUneventfulOutput("no output here"));
}

TEST(SupersededReadTest, KeepsTheLatestReadOfEachPath) {
  auto read = [](std::string id, std::string path) {
    return Call(id, "read_file", R"({"path":")" + path + R"("})");
  };
  auto nodes = History({{read("a", "x.go"), Result("a", "read", ReadText("snapshot=s1"))},
                        {read("b", "x.go"), Result("b", "read", ReadText("snapshot: s2"))},
                        {read("c", "./x.go"), Result("c", "read", ReadText("c"))},
                        {read("d", "x.go"), Result("d", "read", ReadText("d"))},
                        {read("e", "small"), Result("e", "read", "tiny")},
                        {read("f", "small"), Result("f", "read", "tiny")}});
  auto out = PruneWith(SupersededReadPruner(), nodes);
  EXPECT_EQ(ResultOf(out.units, 0), "[Superseded read elided]\nx.go\nsnapshot=s1");
  EXPECT_EQ(ResultOf(out.units, 1), "[Superseded read elided]\nx.go");
  EXPECT_EQ(ResultOf(out.units, 2), ReadText("c"));
  EXPECT_EQ(ResultOf(out.units, 3), ReadText("d"));
  EXPECT_EQ(ResultOf(out.units, 4), "tiny");
  ASSERT_EQ(out.changes.size(), 2u);
  EXPECT_EQ(out.changes[0].recoverable_ref, "x.go");
  EXPECT_EQ(out.changes[0].reason, "superseded read elided to reference");

  for (std::string goal : {"Please COMPARE them", "\xe6\xaf\x94\xe8\xbe\x83 files"}) {
    sd::TaskState task;
    task.goal = goal;
    PruneContext pc;
    pc.task = &task;
    EXPECT_TRUE(PruneWith(SupersededReadPruner(), nodes, pc).changes.empty()) << goal;
  }
}

TEST(GitStateTest, CommandsTable) {
  struct Case {
    std::string command;
    bool counts;
  } cases[] = {
      {"git status", true},
      {"git --no-pager status -s", true},
      {"git status && git diff", true},
      {"GIT Status", true},
      {"git -C repo status", false},
      {"git statusx", false},
      {"echo git status", false},
  };
  for (const auto& c : cases) {
    std::string args = R"({"command":")" + c.command + R"("})";
    auto nodes = History({{Call("a", "bash", args), Result("a", "bash", "M x")},
                          {Call("b", "bash", args), Result("b", "bash", "M y")}});
    auto out = PruneWith(GitStatePruner(), nodes);
    EXPECT_EQ(out.changes.size(), c.counts ? 1u : 0u) << c.command;
  }
  std::string args = R"({"command":"git status"})";
  auto one = History({{Call("a", "bash", args), Result("a", "bash", "M x")}});
  EXPECT_TRUE(PruneWith(GitStatePruner(), one).changes.empty());
  auto three = History({{Call("a", "bash", args), Result("a", "bash", "1")},
                        {Call("b", "bash", args), Result("b", "bash", "2", true)},
                        {Call("c", "bash", args), Result("c", "bash", "3")}});
  auto out = PruneWith(GitStatePruner(), three);
  EXPECT_EQ(ResultOf(out.units, 0), "[Superseded git status elided]");
  EXPECT_EQ(ResultOf(out.units, 1), "[Superseded git status elided]");
  EXPECT_EQ(ResultOf(out.units, 2), "3");
}

TEST(UselessResultTest, OnlySuccessfulUneventfulResults) {
  auto nodes = History({{Call("a", "bash"), Result("a", "bash", "  No Output \n")},
                        {Call("b", "bash"), Result("b", "bash", "no output", true)},
                        {Call("c", "bash"), Result("c", "bash", "some output")}});
  auto out = PruneWith(UselessResultPruner(), nodes);
  ASSERT_EQ(out.changes.size(), 1u);
  EXPECT_EQ(ResultOf(out.units, 0), "[Uneventful result elided]");
  EXPECT_EQ(ResultOf(out.units, 1), "no output");
}

TEST(RepeatedErrorTest, FoldsTheMiddleOccurrences) {
  std::vector<std::pair<sd::Content, sd::Content>> pairs;
  for (int i = 0; i < 5; ++i) {
    std::string id = "e" + std::to_string(i);
    pairs.push_back({Call(id, "bash"), Result(id, "bash", "permission denied", true)});
  }
  pairs.push_back({Call("o1", "bash"), Result("o1", "bash", "other failure", true)});
  pairs.push_back({Call("o2", "bash"), Result("o2", "bash", "other failure", true)});
  auto nodes = History(pairs);
  auto out = PruneWith(RepeatedErrorPruner(), nodes);
  ASSERT_EQ(out.changes.size(), 3u);
  EXPECT_EQ(ResultOf(out.units, 0), "permission denied");
  EXPECT_TRUE(ResultOf(out.units, 1).starts_with("[Repeated error \u00d75 elided]\nfingerprint="));
  EXPECT_EQ(ResultOf(out.units, 4), "permission denied");
  EXPECT_EQ(ResultOf(out.units, 6), "other failure");
  EXPECT_EQ(out.changes[0].reason, "repeated error occurrence folded (total 5)");
}

TEST(ArtifactPayloadTest, ElidesStoredPayloadsFromThreshold) {
  sd::ArtifactRef ref;
  ref.id = sd::ArtifactID("art_9");
  auto big = Result("a", "bash", std::string(900, 'x'));  // 257 tokens
  big.tool_result->artifact = ref;
  auto small = Result("b", "bash", std::string(800, 'x'));
  small.tool_result->artifact = ref;
  auto nodes = History({{Call("a", "bash"), big}, {Call("b", "bash"), small}});
  auto out = PruneWith(ArtifactPayloadPruner(), nodes);
  ASSERT_EQ(out.changes.size(), 1u);
  EXPECT_EQ(ResultOf(out.units, 0), "[Large output elided]\nartifact_id=art_9\noriginal_size=900");
  EXPECT_EQ(out.units[0].messages[1]->content[0].tool_result->artifact->id.String(), "art_9");
}

std::string Lines(int n, int width) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += '\n';
    out += std::to_string(i) + std::string(width, 'x');
  }
  return out;
}

std::string GoRead(int funcs) {
  std::string out = "main.go\nsnapshot: abc123456\n";
  for (int i = 1; i <= funcs * 10; ++i) {
    std::string line = i % 10 == 1 ? "func F" + std::to_string(i) + "()" : std::string(80, 'y');
    out += std::to_string(i) + "#0000ABCD | " + line + "\n";
  }
  return out;
}

TEST(LargeOutputTest, FormsTable) {
  FakeArtifactStore store;
  FakeSyntax syntax;
  PruneContext with_store;
  with_store.artifact_store = &store;
  with_store.syntax = &syntax;
  PruneContext syntax_only;
  syntax_only.syntax = &syntax;
  FakeArtifactStore failing;
  failing.fail = true;
  PruneContext failing_store;
  failing_store.artifact_store = &failing;
  failing_store.syntax = &syntax;
  struct Case {
    std::string name;
    std::string text;
    PruneContext* pc;
    std::string want_prefix;
    std::string want_reason;
  } cases[] = {
      {"50 long lines stay", Lines(50, 120), nullptr, "", ""},
      {"61 lines keep 25 + 25", Lines(61, 100), nullptr, "0x", "large output head/tail truncated"},
      {"stored with a store", GoRead(10), &with_store, "[Large output elided]\nartifact_id=art_",
       "large output offloaded to artifact"},
      {"outline without store", GoRead(10), &syntax_only,
       "[large read reduced to its structure: main.go, 10 declaration(s)]\n    1  function  F1()\n",
       "large source output reduced to its declaration outline"},
      {"outline when storing fails", GoRead(10), &failing_store, "[large read reduced",
       "large source output reduced to its declaration outline"},
      {"already windowed", Lines(100, 100) + "[...3 characters pruned...]", nullptr, "", ""},
      {"small output", Lines(100, 10), nullptr, "", ""},
  };
  for (auto& c : cases) {
    auto nodes = History({{Call("a", "read"), Result("a", "read", c.text)}});
    auto out = PruneWith(LargeToolOutputPruner(), nodes, c.pc ? *c.pc : PruneContext{});
    if (c.want_reason.empty()) {
      EXPECT_TRUE(out.changes.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(out.changes.size(), 1u) << c.name;
    EXPECT_EQ(out.changes[0].reason, c.want_reason) << c.name;
    EXPECT_TRUE(ResultOf(out.units, 0).starts_with(c.want_prefix))
        << c.name << ResultOf(out.units, 0);
  }
  EXPECT_EQ(syntax.calls, 2);  // never asked when the store took the output

  auto nodes = History({{Call("a", "read"), Result("a", "read", Lines(61, 100))}});
  std::string text = ResultOf(PruneWith(LargeToolOutputPruner(), nodes).units, 0);
  EXPECT_NE(text.find("\n24" + std::string(100, 'x') + "\n\n[...output truncated - "),
            std::string::npos);
  EXPECT_NE(text.find("elided...]\n\n36" + std::string(100, 'x') + "\n37"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n60" + std::string(100, 'x')));
}

TEST(ReadScaffoldTest, Recognition) {
  auto s = SplitReadScaffold("a.go\nsnapshot: 123456789\n1#0000ABCD | package a\n\n2#FF |x");
  EXPECT_EQ(s.path, "a.go");
  EXPECT_EQ(s.body, "package a\n\nx");
  EXPECT_EQ(SplitReadScaffold("a.go\nsnapshot: 123456789\nplain line").path, "");
  EXPECT_EQ(SplitReadScaffold("a b.go\nsnapshot: 123456789\n1#00 | x").path, "");
  EXPECT_EQ(SplitReadScaffold("a.go\nsnap: 123456789\n1#00 | x").path, "");
}

}  // namespace
}  // namespace oru::agent::context
