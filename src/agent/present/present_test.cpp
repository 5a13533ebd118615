/*
 * Checks the card helpers one at a time through the internal header, then Build and Attach from
 * end to end. Most tests run small tables of inputs and expected values and print the input when a
 * row fails. A few local helpers make results with text, image or nested content, and a small tool
 * class that can give or decline its own card drives both paths of Attach. The expected numbers
 * follow from the limits in the internal header, so changing a limit means changing them as well.
 */
#include "agent/present/present.h"

#include <gtest/gtest.h>

#include "agent/present/internal/cards.h"

namespace oru::agent::present {
namespace {

// Empty strings become content items too, which lets tests check that they are skipped.
st::ToolResult TextResult(std::vector<std::string> texts) {
  st::ToolResult r;
  r.name = "tool";
  for (auto& t : texts) r.content.push_back(st::NewTextContent(std::move(t)));
  return r;
}

// An empty artifact name means no reference at all, not a reference with an empty id.
st::Content Image(std::string type = "image/png", std::string artifact = "") {
  std::optional<st::ArtifactRef> ref;
  if (!artifact.empty()) ref = st::ArtifactRef{.id = st::ArtifactID(artifact)};
  return st::NewImageContent(std::move(type), "x", ref);
}

// Each wrapping adds one level of depth for the code that walks nested results.
st::Content Nested(std::vector<st::Content> content) {
  return st::NewToolResultContent("c", "n", std::move(content), false, std::nullopt, 0);
}

TEST(FamilyTest, NamesMapToTheirFamilies) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {" Read_File ", "read"},
      {"READFILE", "read"},
      {"view_file", "read"},
      {"str_replace_based_edit_tool", "edit"},
      {"MCP__github__create_issue", "mcp"},
      {"docker_mcp_fetch", "mcp"},
      {"mcp", "generic"},
      {"todo", "generic"},
      {"files", "generic"},
      {"bash", "shell"},
      {"run_command", "shell"},
      {"Web_Search", "search"},
      {"session_search", "search"},
      {"bash_output", "process"},
      {"todo_write", "todo"},
      {"AskUserQuestion", "ask"},
      {"subagent", "task"},
      {"present_files", "files"},
      {"browser_read", "browser"},
      {"computer", "computer"},
      {"install_skill", "write"},
      {"replace_file_content", "edit"},
      {"frobnicate", "generic"},
  };
  for (const auto& c : cases) EXPECT_EQ(family(c.name), c.want) << c.name;
}

TEST(ArgsTest, OnlyOneStrictObjectDecodes) {
  // Valid JSON that is not an object is refused just like broken text, and so is an object that
  // repeats a member.
  for (std::string_view bad : {"", "null", "[1,2]", R"({"a":1,"a":2})", "{", "\"s\""})
    EXPECT_FALSE(decodeArgs(bad).Has()) << bad;
  EXPECT_TRUE(decodeArgs(R"({"a":1})").Has());
  // Lookups on an undecoded map give the same empty values as a missing member.
  EXPECT_EQ(decodeArgs("").str({"a"}), "");
  EXPECT_EQ(decodeArgs("[1]").num({"a"}), 0);
  EXPECT_EQ(decodeArgs("null").json(), "");
}

TEST(ArgsTest, StrAndNumReadMembersInOrder) {
  // Holds one member for each kind of value the two lookups treat differently.
  auto a = decodeArgs(
      R"({"three":3.0,"no":false,"blank":"   ","next":" v ","frac":0.0001,"half":1.5,)"
      R"("f":2.9,"neg":-2.9,"seven":" 7 ","sevenhalf":"7.5","list":[1],"obj":{},"nil":null,)"
      R"("plus":"+4","plusminus":"+-4"})");
  EXPECT_EQ(a.str({"three"}), "3");
  EXPECT_EQ(a.str({"no"}), "false");
  EXPECT_EQ(a.str({"blank", "next"}), "v");
  // The first four names are a list, an object, a null and a missing member. All are passed over,
  // and the fraction is written without an exponent.
  EXPECT_EQ(a.str({"list", "obj", "nil", "missing", "frac"}), "0.0001");
  EXPECT_EQ(a.str({"half"}), "1.5");
  EXPECT_EQ(a.num({"f"}), 2);
  EXPECT_EQ(a.num({"neg"}), -2);
  EXPECT_EQ(a.num({"seven"}), 7);
  // "7.5" is not a whole integer, so the lookup moves on to "f" and cuts 2.9 to 2.
  EXPECT_EQ(a.num({"sevenhalf", "f"}), 2);
  EXPECT_EQ(a.num({"sevenhalf"}), 0);
  EXPECT_EQ(a.num({"plus"}), 4);
  EXPECT_EQ(a.num({"plusminus"}), 0);
  EXPECT_EQ(plainNumber(1e21), "1000000000000000000000");
  EXPECT_EQ(plainNumber(-0.5), "-0.5");
}

TEST(ArgsTest, SalientPrefersNamedMembersThenByteOrder) {
  // "path" wins although "query" is written earlier, and only its trimmed first line is kept.
  EXPECT_EQ(decodeArgs(R"({"zeta":"z","query":"q","path":" p\nrest"})").salient(), "p");
  // Neither name is a preferred one, so the member that sorts first is taken, not the one written
  // first.
  EXPECT_EQ(decodeArgs(R"({"b":"text","a":5})").salient(), "5");
  EXPECT_EQ(decodeArgs(R"({"b":[1],"a":{}})").salient(), "");
  EXPECT_EQ(decodeArgs(R"({"a":1})").json(), "{\n  \"a\": 1\n}");
}

TEST(ResultTextTest, JoinsNonEmptyTextsAndNestedResults) {
  auto r = TextResult({"first", "", "last"});
  // The empty text in the middle must leave no blank line behind.
  EXPECT_EQ(resultText(r), "first\nlast");
  // Placed between the two texts to show that nested text keeps its position; the image adds
  // nothing.
  r.content.insert(r.content.begin() + 1,
                   Nested({st::NewTextContent("inner"), Image(), st::NewTextContent("")}));
  EXPECT_EQ(resultText(r), "first\ninner\nlast");
  EXPECT_EQ(resultText(TextResult({"  \n padded \n"})), "padded");
}

TEST(ChainHintTest, NextToolsHintAndNeedsUser) {
  auto r = TextResult({"x"});
  // Splits into four pieces: a tool, the same tool in another case, a second tool, and an empty
  // piece after the last comma. Two entries should remain.
  r.metadata["next_tool"] = "read_file, Read_File ,grep,";
  r.metadata["next_reason"] = "  look closer ";
  r.metadata["hint"] = " try grep ";
  st::Presentation p;
  p.status = st::kPresentationStatusOK;
  appendChainHint(&p, r);
  ASSERT_EQ(p.next.size(), 2u);
  EXPECT_EQ(p.next[0], (st::PresentationNext{"read_file", "look closer"}));
  EXPECT_EQ(p.next[1], (st::PresentationNext{"grep", "look closer"}));
  EXPECT_EQ(p.footer, std::vector<std::string>{"try grep"});
  appendChainHint(&p, r);
  EXPECT_EQ(p.footer.size(), 1u) << "a hint already shown is not repeated";

  st::Presentation existing;
  // The tool is already on the card in upper case, so the lower-case hint must not add it again.
  existing.next.push_back({"READ_FILE", ""});
  r.metadata["next_tool"] = "read_file";
  appendChainHint(&existing, r);
  EXPECT_EQ(existing.next.size(), 1u);

  struct Case {
    std::string value;
    st::PresentationStatus from, want;
  } cases[] = {
      {"true", st::kPresentationStatusOK, st::kPresentationStatusWarning},
      {"true", st::kPresentationStatusError, st::kPresentationStatusError},
      {"TRUE", st::kPresentationStatusOK, st::kPresentationStatusOK},
      {"yes", st::kPresentationStatusOK, st::kPresentationStatusOK},
  };
  for (const auto& c : cases) {
    st::ToolResult m;
    m.metadata["needs_user"] = c.value;
    st::Presentation q;
    q.status = c.from;
    appendChainHint(&q, m);
    EXPECT_EQ(q.status, c.want) << c.value;
  }
  // A null card is ignored; the test passes by not crashing.
  appendChainHint(nullptr, r);
}

TEST(TruncateTextTest, CutsByCodePoints) {
  std::string exact;
  // Two bytes for each character make the text 8192 bytes long, so a limit counted in bytes would
  // cut it.
  for (int i = 0; i < 4096; i++) exact += "\xc3\xa9";  // é
  auto [same, cut0] = truncateText(exact, 4096);
  EXPECT_FALSE(cut0);
  EXPECT_EQ(same, exact);

  // 4096 characters plus 904 more, so the notice must report exactly 904.
  std::string long_text = exact + std::string(904, 'a');
  auto [text, cut] = truncateText(long_text, 4096);
  EXPECT_TRUE(cut);
  EXPECT_EQ(text, exact + "\n[...904 characters not shown in the card...]");

  // The literal is split because "b" and "c" are hex digits and would otherwise be read as part of
  // the \xff escape.
  auto [bad, cut2] = truncateText(
      "a\xff"
      "bc",
      2);
  EXPECT_TRUE(cut2);
  // The stray byte counts as one of the four characters and is replaced by U+FFFD; the other two
  // are reported as not shown.
  EXPECT_EQ(bad, "a\xef\xbf\xbd\n[...2 characters not shown in the card...]");
}

TEST(CapTest, BoundsBlocksItemsAndSize) {
  EXPECT_EQ(Cap(nullptr), nullptr);

  st::Presentation p;
  p.title = "t";
  st::PresentationBlock items;
  // The items are tiny, so only the item limit applies: the card is marked truncated but gets no
  // footer.
  items.items.resize(250, st::PresentationItem{"i"});
  p.blocks.push_back(items);
  Cap(&p);
  EXPECT_EQ(p.blocks[0].items.size(), 200u);
  EXPECT_TRUE(p.truncated);
  EXPECT_TRUE(p.footer.empty());

  // Ten blocks of 4000 bytes: the card keeps the blocks that fit, the first always.
  st::Presentation big;
  for (int i = 0; i < 10; i++) {
    st::PresentationBlock b;
    b.text = std::string(4000, 'x');
    big.blocks.push_back(b);
  }
  Cap(&big);
  EXPECT_TRUE(big.truncated);
  // Eight texts take 32000 bytes and leave room for the rest of the card; a ninth would pass
  // 32768.
  EXPECT_EQ(big.blocks.size(), 8u);
  EXPECT_LE(big.Size(), kCardSizeLimit);
  EXPECT_EQ(big.footer, std::vector<std::string>{std::string(kAbbreviatedFooter)});
  Cap(&big);
  EXPECT_EQ(big.footer.size(), 1u) << "capping twice adds the footer once";

  // One block over the limit on its own stays, with the footer.
  st::Presentation one;
  // The title alone is over the limit and is never shortened, so the loop has to stop at the last
  // block.
  one.title = std::string(40000, 't');
  one.blocks.push_back({});
  Cap(&one);
  EXPECT_EQ(one.blocks.size(), 1u);
  EXPECT_EQ(one.footer.size(), 1u);
}

TEST(ImagesTest, EightPerLevelThreeLevelsDeep) {
  auto count = [](std::vector<st::Content> content) {
    st::Presentation p;
    appendImages(&p, content, 0);
    return p.blocks.size();
  };
  std::vector<st::Content> ten(10, Image());
  EXPECT_EQ(count(ten), 8u);

  std::vector<st::Content> seven(7, Image());
  // Seven images leave the count below eight, so the nested result is still entered and adds all
  // five of its own.
  seven.push_back(Nested(std::vector<st::Content>(5, Image())));
  EXPECT_EQ(count(seven), 12u);

  // The image sits at depth 2, the deepest level that is read; one more wrapping puts it at depth
  // 3.
  auto twoDeep = Nested({Nested({Image()})});
  EXPECT_EQ(count({twoDeep}), 1u);
  auto threeDeep = Nested({Nested({Nested({Image()})})});
  EXPECT_EQ(count({threeDeep}), 0u);

  // Text gives no media block, so four items make three blocks, in their original order.
  st::Presentation p;
  appendImages(&p,
               {Image("image/png", "art-1"),
                st::NewFileContent("f.pdf", "application/pdf", "x", std::nullopt),
                st::NewTextContent("t"), st::NewAudioContent("audio/wav", "x", std::nullopt)},
               0);
  ASSERT_EQ(p.blocks.size(), 3u);
  EXPECT_EQ(p.blocks[0].kind, st::kPresentationBlockImage);
  EXPECT_EQ(p.blocks[0].label, "image (image/png)");
  EXPECT_EQ(p.blocks[0].ref, "artifact_id=art-1");
  EXPECT_EQ(p.blocks[1].label, "file (application/pdf)");
  // Without an artifact the reference stays empty.
  EXPECT_EQ(p.blocks[1].ref, "");
  EXPECT_EQ(p.blocks[2].label, "audio (audio/wav)");
}

TEST(TextHelpersTest, HumanizeLanguageAndMCPNames) {
  // "JSONPath" stays one word because no capital in it follows a lower-case letter or digit.
  struct H {
    std::string in, want;
  } humans[] = {{"", "tool"},
                {"   ", "tool"},
                {"ReadFile", "read file"},
                {"web_search", "web search"},
                {"getURL2", "get url2"},
                {"JSONPath", "jsonpath"},
                {"list-Dir_x", "list dir x"},
                {"mcp__github__create_issue", "mcp github create issue"}};
  for (const auto& h : humans) EXPECT_EQ(humanize(h.in), h.want) << h.in;

  // Only the part after the last dot counts, so "x.tar.gz" is looked up as ".gz". Backslashes do
  // not separate directories, so the Windows path finds no known extension either.
  struct L {
    std::string path, want;
  } langs[] = {{"src/App.TSX", "typescript"},
               {" a/b.py ", "python"},
               {"x.tar.gz", ""},
               {"dir.v2/Makefile", ""},
               {"c:\\a.b\\file", ""},
               {"noext", ""},
               {"x.H", "c"},
               {"README.md", "markdown"}};
  for (const auto& l : langs) EXPECT_EQ(languageOf(l.path), l.want) << l.path;

  // Double and single separators give the same split here. A name with a single part is all tool,
  // and an upper-case prefix does not match.
  struct M {
    std::string name, server, tool;
    bool ok;
  } names[] = {{"mcp__github__create_issue", "github", "create_issue", true},
               {"mcp_github_create_issue", "github", "create_issue", true},
               {"docker_mcp_fetch", "", "fetch", true},
               {"MCP_github_x", "", "", false},
               {"read_file", "", "", false}};
  for (const auto& m : names) {
    auto got = splitMCPName(m.name);
    EXPECT_EQ(got.server, m.server) << m.name;
    EXPECT_EQ(got.tool, m.tool) << m.name;
    EXPECT_EQ(got.ok, m.ok) << m.name;
  }
  EXPECT_EQ(firstLine("  \n first \n second"), "first");
}

TEST(BuildTest, EveryCardHasTitleStatusAndAResultBlock) {
  // Takes one name from each family, plus one that no family claims.
  for (std::string name :
       {"read_file", "write", "edit", "bash", "grep", "bash_output", "todo_write", "ask", "task",
        "present_files", "browser", "computer", "mcp__s__t", "other"}) {
    auto r = TextResult({"out"});
    auto p = Build(name, "", r);
    EXPECT_FALSE(p.title.empty()) << name;
    EXPECT_EQ(p.status, st::kPresentationStatusOK) << name;
    ASSERT_FALSE(p.blocks.empty()) << name;
    // With no media in the result, its text has to be in the last block.
    EXPECT_EQ(p.blocks.back().text, "out") << name;
    EXPECT_EQ(p.blocks.back().kind,
              name == "read_file" ? st::kPresentationBlockCode : st::kPresentationBlockText)
        << name;
  }
  // 5000 characters exceed the block limit, which is enough to mark the card truncated but far
  // from the size limit, so the abbreviation footer is not expected.
  st::ToolResult err = TextResult({std::string(5000, 'e')});
  err.is_error = true;
  err.truncated = true;
  err.artifact = st::ArtifactRef{.id = st::ArtifactID("art-9")};
  err.content.push_back(Image());
  // The arguments do not decode, which must still give a complete card.
  auto p = Build("frob", "not json", err);
  EXPECT_EQ(p.status, st::kPresentationStatusError);
  EXPECT_EQ(p.footer, (std::vector<std::string>{"output truncated",
                                                "full result stored as artifact_id=art-9"}));
  EXPECT_TRUE(p.truncated);
  ASSERT_EQ(p.blocks.size(), 2u) << "no arguments block without arguments; then the image";
  EXPECT_EQ(p.blocks[1].kind, st::kPresentationBlockImage);
}

// Is both a tool and a Presenter, so the cast in Attach succeeds; the flag decides whether it then
// gives a card.
class OwnCard : public st::Tool, public st::Presenter {
 public:
  explicit OwnCard(bool give) : give_(give) {}
  st::ToolDefinition Definition() const override { return {}; }
  // Attach never runs the tool, so an empty result is enough.
  base::Result<st::ToolResult> Execute(const base::Context&, const st::ToolRequest&) override {
    return st::ToolResult{};
  }
  std::optional<st::Presentation> Present(const st::ToolRequest&,
                                          const st::ToolResult&) const override {
    // Declining sends Attach on to the family card.
    if (!give_) return std::nullopt;
    st::Presentation p;
    p.title = "mine";
    st::PresentationBlock b;
    // Longer than the block limit, so a truncated card proves that Cap ran on it.
    b.text = std::string(5000, 'x');
    p.blocks.push_back(b);
    return p;
  }

 private:
  bool give_;
};

TEST(AttachTest, OwnCardIsHintedAndCappedElseTheFamilyCard) {
  st::ToolRequest req;
  req.arguments = base::RawJson::Unchecked(R"({"command":"ls"})");
  auto r = TextResult({"x"});
  r.name = "bash";
  r.metadata["next_tool"] = "grep";
  r.content.push_back(Image());

  OwnCard gives(true);
  // Attach takes the result by value, so r is unchanged and can be used again below.
  auto own = Attach(&gives, req, r);
  ASSERT_TRUE(own.presentation);
  EXPECT_EQ(own.presentation->title, "mine");
  EXPECT_TRUE(own.presentation->truncated);
  EXPECT_EQ(own.presentation->blocks.size(), 1u) << "an own card gets no media blocks";
  EXPECT_TRUE(own.presentation->NextIncludes("grep"));

  OwnCard declines(false);
  // A tool that declines and no tool at all must lead to the same card. The casts give both list
  // elements one type.
  for (const st::Tool* tool :
       {static_cast<const st::Tool*>(&declines), static_cast<const st::Tool*>(nullptr)}) {
    auto fam = Attach(tool, req, r);
    ASSERT_TRUE(fam.presentation);
    EXPECT_EQ(fam.presentation->title, "$ ls");
    // One block for the text and one for the image, which the family card does receive.
    EXPECT_EQ(fam.presentation->blocks.size(), 2u);
    EXPECT_TRUE(fam.presentation->NextIncludes("grep"));
  }
}

}  // namespace
}  // namespace oru::agent::present
