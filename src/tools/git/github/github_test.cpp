/*
 * Runs the GitHub tool end to end against a fake client that records its calls and returns preset
 * data. Fixture joins a restricted network profile, a redactor for one known secret and the fake,
 * and its Run sends raw JSON through Execute. The tests compare whole output texts, so a change of
 * wording or spacing in the tool shows up here. They also read the recorded calls, to prove which
 * arguments reached the client or that a refusal came before any request.
 */
#include "tools/git/github/github.h"

#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

namespace oru::tools::git::github {
namespace {

// Each request is recorded before the error is considered, so a failing call still appears in
// calls. Host is not recorded, which lets tests expect an empty list after a network refusal.
class FakeClient : public Client {
 public:
  std::string Host() const override { return host; }
  base::Result<FileAtCommit> ReadFile(const base::Context&, std::string_view repo,
                                      std::string_view ref, std::string_view path) override {
    record(fmt::format("blob {} {} {}", repo, ref, path));
    if (!error.empty()) return base::Error::New(error);
    return FileAtCommit{file, "c0ffee"};
  }
  base::Result<GitHubRepository> Repository(const base::Context&, std::string_view repo) override {
    record(fmt::format("repo {}", repo));
    if (!error.empty()) return base::Error::New(error);
    return repository;
  }
  base::Result<std::vector<GitHubSearchResult>> Search(const base::Context&,
                                                       std::string_view query,
                                                       int64_t limit) override {
    record(fmt::format("search {} {}", query, limit));
    if (!error.empty()) return base::Error::New(error);
    return results;
  }
  base::Result<TreeAtCommit> Tree(const base::Context&, std::string_view repo, std::string_view ref,
                                  std::string_view path) override {
    record(fmt::format("tree {} {} {}", repo, ref, path));
    if (!error.empty()) return base::Error::New(error);
    return TreeAtCommit{entries, "c0ffee"};
  }
  // The lock covers only the append; tests read calls directly once Run has returned.
  void record(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  std::mutex mu;
  // Must match the fixture's allow list, or requests are refused before they reach the fake.
  std::string host = "api.github.com";
  std::vector<std::string> calls;
  // When not empty, every data request fails with this text.
  std::string error;
  std::string file;
  GitHubRepository repository;
  std::vector<GitHubSearchResult> results;
  std::vector<GitHubTreeEntry> entries;
};

class Redact : public ToolSecretRedactor {
 public:
  std::string RedactString(std::string_view text) const override {
    std::string s(text);
    // The search restarts from the beginning after each replacement. It ends because the inserted
    // text does not contain the word; 7 is the length of "hunter2".
    for (size_t p = s.find("hunter2"); p != std::string::npos; p = s.find("hunter2")) {
      s.replace(p, 7, "[REDACTED]");
    }
    return s;
  }
};

// Run builds a new tool from the current tctx each time, so a test can change the policy or the
// client's data between calls.
struct Fixture {
  Fixture() {
    auto& profile = tctx.execution_policy.permission_profile;
    profile.id = sd::kPermissionProfileWorkspace;
    profile.network.access = sd::kNetworkAccessRestricted;
    profile.network.allow_hosts = {"api.github.com"};
    tctx.redactor = std::make_shared<Redact>();
  }
  sd::ToolResult Run(const std::string& args) {
    sd::ToolRequest r;
    r.name = "GitHub";
    // The text is taken unchecked, so tests can also send arguments of the wrong shape, such as an
    // array.
    r.arguments = base::RawJson::Unchecked(args);
    // Refusals come back as a ToolResult with is_error set, not as a failed base::Result, which is
    // why the result can be dereferenced directly.
    return *New(tctx, client)->Execute(base::Context::Background(), r);
  }
  ToolContext tctx;
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
};

std::string Text(const sd::ToolResult& r) { return r.content.at(0).text->text; }

TEST(GitHubTool, NetworkRefusalComesBeforeAnyOperation) {
  Fixture f;
  // The fake's host is no longer on the list, so the profile denies it.
  f.tctx.execution_policy.permission_profile.network.allow_hosts = {"example.org"};
  f.tctx.execution_policy.temporary_grant.network = true;  // the call's grant is not consulted
  // Apart from the search, these arguments would be refused on their own account: no owner, a
  // misspelt operation, an empty one. Getting the network text for them shows that the access
  // check runs first.
  for (const char* args : {R"({"operation":"search","query":"x"})", R"({"operation":"repo"})",
                           R"({"operation":"serch"})", R"({"operation":""})"}) {
    auto r = f.Run(args);
    EXPECT_TRUE(r.is_error) << args;
    EXPECT_TRUE(Text(r).starts_with("Tool error: resource forbidden: GitHub network access "
                                    "forbidden: [permanent] security.permission_denied: permission "
                                    "profile denied network access to api.github.com"))
        << Text(r);
  }
  EXPECT_TRUE(f.client->calls.empty());
}

TEST(GitHubTool, RefusalsUseTheirTexts) {
  // The table goes from decoding errors to operation, name, path and search checks. Names of only
  // spaces and slashes count as missing, and 51 and -1 lie just outside or below the accepted
  // limits of 1 to 50.
  struct Case {
    std::string args, want;
  } cases[] = {
      {"[]", "Tool error: invalid arguments JSON: json: arguments are not an object"},
      {R"({"operation":"repo","uri":"x"})", "Tool error: uri is not an argument of this tool"},
      {R"({"operation":"repo","limit":"3"})", "Tool error: invalid arguments JSON: "},
      {R"({"operation":""})",
       "Tool error: invalid read arguments: operation must be search, repo, blob, or tree"},
      {R"({"operation":"fetch","owner":"o","repo":"r"})",
       "Tool error: invalid read arguments: operation must be search, repo, blob, or tree"},
      {R"({"operation":"repo","owner":" / ","repo":"r"})",
       "Tool error: invalid read arguments: owner and repo are required"},
      {R"({"operation":"tree","owner":"o","repo":"r","ref":"main","path":"/"})",
       "Tool error: invalid read arguments: ref and path are required"},
      {R"({"operation":"blob","owner":"o","repo":"r","path":"a.md"})",
       "Tool error: invalid read arguments: ref and path are required"},
      {R"({"operation":"search","query":"  "})",
       "Tool error: invalid read arguments: query is required for a GitHub search"},
      {R"({"operation":"search","query":"x","limit":51})",
       "Tool error: invalid read arguments: limit must be between 1 and 50"},
      {R"({"operation":"search","query":"x","limit":-1})",
       "Tool error: invalid read arguments: limit must be between 1 and 50"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps the call list separate, so the emptiness check below
    // speaks for that case alone.
    Fixture f;
    auto r = f.Run(c.args);
    EXPECT_TRUE(r.is_error) << c.args;
    // Only the start is compared, because the decoder may add its own detail, as in the case where
    // limit is a string.
    EXPECT_TRUE(Text(r).starts_with(c.want)) << c.args << " -> " << Text(r);
    EXPECT_TRUE(f.client->calls.empty()) << c.args;
  }
  Fixture none;
  // The request also lacks owner and repo, so the expected text shows that the missing client is
  // noticed before the arguments are checked, and before Host would be called on a null pointer.
  auto bare = New(none.tctx, nullptr);
  sd::ToolRequest req;
  req.arguments = base::RawJson::Unchecked(R"({"operation":"repo"})");
  EXPECT_EQ(Text(*bare->Execute(base::Context::Background(), req)),
            "Tool error: GitHub resource client is not configured");
  Fixture failing;
  // A client error reaches the output with just the usual "Tool error: " in front.
  failing.client->error = "GitHub file exceeds 2 MiB limit";
  EXPECT_EQ(Text(failing.Run(R"({"operation":"blob","owner":"o","repo":"r","ref":"m","path":"p"})")),
            "Tool error: GitHub file exceeds 2 MiB limit");
}

TEST(GitHubTool, RepoTrimsNamesAndPrintsMetadata) {
  Fixture f;
  // Values follow the struct's field order, where updated_at comes before stars; the printed text
  // has them the other way round.
  f.client->repository = {"o/r", "A thing", "main", "2026-01-02T03:04:05Z", 42,
                          "https://github.com/o/r"};
  // The operation is trimmed and lowercased, and the names lose their slashes and spaces, so the
  // client is asked for o/r.
  auto r = f.Run(R"({"operation":" REPO ","owner":"/o/","repo":"  r  "})");
  ASSERT_FALSE(r.is_error) << Text(r);
  EXPECT_EQ(f.client->calls, std::vector<std::string>{"repo o/r"});
  EXPECT_EQ(Text(r),
            "repository: o/r\ndescription: A thing\ndefault_branch: main\nstars: 42\n"
            "updated_at: 2026-01-02T03:04:05Z\nurl: https://github.com/o/r");
  EXPECT_EQ(r.metadata.at("source"), "o/r");
}

TEST(GitHubTool, BlobIsRedactedAndPinnedTreeIsNot) {
  Fixture f;
  // Holds a secret and a byte that is not valid UTF-8, to exercise redaction and replacement in
  // one read.
  f.client->file = "token=hunter2\nbad \xff\n";
  auto blob = f.Run(R"({"operation":"blob","owner":"o","repo":"r","ref":" main ","path":"/a.md"})");
  ASSERT_FALSE(blob.is_error) << Text(blob);
  // The closing newline survives, because file contents are not trimmed the way listings and
  // search results are.
  EXPECT_EQ(Text(blob), "token=[REDACTED]\nbad \xEF\xBF\xBD\n");
  // The source shows the requested ref after trimming, while the commit is reported separately.
  EXPECT_EQ(blob.metadata.at("source"), "o/r@main/a.md");
  EXPECT_EQ(blob.metadata.at("commit"), "c0ffee");
  EXPECT_TRUE(blob.metadata.contains("latency"));

  // The secret word is used as a folder name to show that listing text is printed without
  // redaction.
  f.client->entries = {{"a.md", "docs/a.md", "file", 12}, {"hunter2", "docs/hunter2", "dir", 0}};
  auto tree = f.Run(R"({"operation":"tree","owner":"o","repo":"r","ref":"v1","path":"docs/"})");
  ASSERT_FALSE(tree.is_error) << Text(tree);
  EXPECT_EQ(Text(tree),
            "GitHub tree o/r@c0ffee/docs (2 entries)\n"
            "- docs/a.md\ttype=file\tsize=12\n"
            "- docs/hunter2\ttype=dir\tsize=0\n\n"
            "Read one with GitHub({operation: \"blob\", owner: \"o\", repo: \"r\", ref: "
            "\"c0ffee\", path: \"<path>\"}).");
  // The source keeps v1 while the text above names the commit, so both the request and its
  // resolution stay visible.
  EXPECT_EQ(tree.metadata.at("source"), "o/r@v1/docs");
  EXPECT_EQ(f.client->calls.back(), "tree o/r v1 docs");

  f.client->entries.clear();
  // With no entries the hint is left out, and trimming removes the header's newline.
  EXPECT_EQ(Text(f.Run(R"({"operation":"tree","owner":"o","repo":"r","ref":"v1","path":"x"})")),
            "GitHub tree o/r@c0ffee/x (0 entries)");
}

TEST(GitHubTool, SearchTextLimitsAndFollowUp) {
  Fixture f;
  GitHubSearchResult hit;
  hit.repository = {"acme/tools", "Tools", "main", "2026-02-01T00:00:00Z", 7, ""};
  hit.path = "skills/pdf/SKILL.md";
  hit.ref = "main";
  hit.commit = "abc123";
  // The outer spaces must vanish from the printed snippet.
  hit.matched_snippet = "  name: pdf  ";
  hit.detected_skill = "true";
  hit.skill_name = "pdf";
  // Places the secret in text supplied by a repository, so the expected output proves that search
  // results are redacted.
  hit.skill_description = "Reads PDFs with hunter2";
  GitHubSearchResult plain;
  // Without a slash there is no owner to split off, so this hit must be printed without a
  // read_with line. Its other fields stay empty, which also shows that blank values keep their
  // labels.
  plain.repository.full_name = "noslash";
  plain.detected_skill = "false";
  f.client->results = {hit, plain};
  auto r = f.Run(R"({"operation":"search","query":"  pdf skill "})");
  ASSERT_FALSE(r.is_error) << Text(r);
  EXPECT_EQ(Text(r),
            "GitHub search: \"pdf skill\" (2 results)\n\n"
            "1. repository: acme/tools\n   path: skills/pdf/SKILL.md\n   ref: main\n"
            "   commit: abc123\n   description: Tools\n   updated_at: 2026-02-01T00:00:00Z\n"
            "   stars: 7\n   matched_snippet: name: pdf\n   detected_skill: true\n"
            "   skill_name: pdf\n   skill_description: Reads PDFs with [REDACTED]\n"
            "   read_with: GitHub({operation: \"blob\", owner: \"acme\", repo: \"tools\", ref: "
            "\"abc123\", path: \"skills/pdf/SKILL.md\"})\n\n"
            "2. repository: noslash\n   path: \n   ref: \n   commit: \n   description: \n"
            "   updated_at: \n   stars: 0\n   matched_snippet: \n   detected_skill: false");
  EXPECT_EQ(r.metadata.at("source"), "github:pdf skill");
  // The request had no limit, so the default of 8 is sent along with the trimmed query.
  EXPECT_EQ(f.client->calls.back(), "search pdf skill 8");

  f.client->results.clear();
  // The upper bound itself is accepted and passed on unchanged.
  f.Run(R"({"operation":"search","query":"x","limit":50})");
  EXPECT_EQ(f.client->calls.back(), "search x 50");
  // Covers quotes, capitals and skill.md at once: three of the four words are dropped and only pdf
  // is left for the suggested query. The heading still shows the full query, with its double
  // quotes escaped.
  auto empty = f.Run(R"({"operation":"search","query":"\"Agent\" pdf SKILL.md 'skill'"})");
  EXPECT_EQ(Text(empty),
            "GitHub search: \"\\\"Agent\\\" pdf SKILL.md 'skill'\" (0 results)\n\n"
            "No matching GitHub results were found.\n"
            "A broader skill search may find skills published outside tessary.dev or GitHub.\n"
            "You can continue with:\nSkillSearch({query: \"pdf\"})");
}

TEST(GitHubTool, DiscoverySubject) {
  // Nothing is left after filtering, so the query returns whole, with its double space and tab.
  EXPECT_EQ(discoverySubject("agent  skill\tskill.md"), "agent  skill\tskill.md");
  EXPECT_EQ(discoverySubject("  agent skill "), "agent skill");
  // A no-break space separates words too, and the words that remain are joined by one plain space.
  EXPECT_EQ(discoverySubject("pdf\u00a0agent tables"), "pdf tables");
}

TEST(GitHubTool, Definition) {
  ToolContext tctx;
  // A null client is enough here, since building the definition does not use it.
  auto tool = New(tctx, nullptr);
  auto d = tool->Definition();
  EXPECT_EQ(d.name, "GitHub");
  EXPECT_TRUE(d.defer);
  // Two bits are set, 8 + 1, for the read and network effects joined in Definition.
  EXPECT_EQ(d.effects.bits, 9u);
  auto schema = nlohmann::json::parse(d.parameters.Bytes());
  // The other six arguments are marked optional in Args, so the schema requires operation alone.
  EXPECT_EQ(schema["required"], nlohmann::json::array({"operation"}));
  EXPECT_EQ(schema["properties"]["operation"]["enum"],
            nlohmann::json::array({"search", "repo", "blob", "tree"}));
  EXPECT_EQ(schema["properties"].size(), 7u);
  EXPECT_EQ(tool->DefinitionForModel(sd::Model{}), d);
}

}  // namespace
}  // namespace oru::tools::git::github
