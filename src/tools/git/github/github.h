// GitHub: read-only search, repository metadata, one file at a ref and one folder's listing,
// each checked against the session's network permissions first. File and folder reads are
// pinned to the commit the ref resolved to.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "foundation/standard/tool.h"
#include "tools/context.h"
#include "tools/readkit/readkit.h"

namespace oru::tools::git::github {

namespace sd = foundation::standard;

inline constexpr int64_t kDefaultSearchLimit = 8;
inline constexpr int64_t kMaxSearchLimit = 50;

struct GitHubRepository {
  std::string full_name;
  std::string description;
  std::string default_branch;
  std::string updated_at;
  int64_t stars = 0;
  std::string html_url;
};

struct GitHubSearchResult {
  GitHubRepository repository;
  std::string path;
  std::string ref;
  std::string commit;
  std::string matched_snippet;
  std::string detected_skill;  // "true", "false" or "unknown"
  std::string skill_name;
  std::string skill_description;
};

struct GitHubTreeEntry {
  std::string name;
  std::string path;
  std::string type;
  int64_t size = 0;
};

struct FileAtCommit {
  std::string bytes;
  std::string commit;
};

struct TreeAtCommit {
  std::vector<GitHubTreeEntry> entries;
  std::string commit;
};

// The application's GitHub access, shared by every session; calls may run concurrently.
class Client {
 public:
  virtual ~Client() = default;
  // The API address's host; "" when it does not parse.
  virtual std::string Host() const = 0;
  virtual base::Result<FileAtCommit> ReadFile(const base::Context& ctx, std::string_view repo,
                                              std::string_view ref, std::string_view path) = 0;
  virtual base::Result<GitHubRepository> Repository(const base::Context& ctx,
                                                    std::string_view repo) = 0;
  virtual base::Result<std::vector<GitHubSearchResult>> Search(const base::Context& ctx,
                                                               std::string_view query,
                                                               int64_t limit) = 0;
  virtual base::Result<TreeAtCommit> Tree(const base::Context& ctx, std::string_view repo,
                                          std::string_view ref, std::string_view path) = 0;
};

struct Args {
  std::string operation;
  std::string query;
  std::string owner;
  std::string repo;
  std::string ref;
  std::string path;
  int64_t limit = 0;
  template <typename V>
  static void Fields(V& v, Args& a) {
    v("operation", a.operation,
      {.description = "search, repo, blob, or tree", .values = "search,repo,blob,tree"});
    v("query", a.query, {.description = "Search expression (operation=search)", .optional = true});
    v("owner", a.owner, {.description = "Repository owner", .optional = true});
    v("repo", a.repo, {.description = "Repository name", .optional = true});
    v("ref", a.ref, {.description = "Branch, tag, or commit (blob/tree)", .optional = true});
    v("path", a.path,
      {.description = "File or directory path inside the repository", .optional = true});
    v("limit", a.limit, {.description = "Maximum search results (default 8)", .optional = true});
  }
};

// One call's reading.
class Core {
 public:
  Core(ToolContext tctx, std::shared_ptr<Client> client)
      : tctx_(std::move(tctx)), client_(std::move(client)) {}
  base::Result<readkit::Result> Read(const base::Context& ctx, const readkit::Call& call,
                                     const Args& args) const;

 private:
  base::Result<readkit::Result> search(const base::Context& ctx, std::string_view query,
                                       int64_t limit) const;
  ToolContext tctx_;
  std::shared_ptr<Client> client_;
};

class Tool : public sd::Tool, public sd::ModelAwareTool, public Rebindable {
 public:
  Tool(ToolContext tctx, std::shared_ptr<Client> client)
      : tctx_(std::move(tctx)), client_(std::move(client)) {}
  sd::ToolDefinition Definition() const override;
  sd::ToolDefinition DefinitionForModel(const sd::Model&) const override { return Definition(); }
  base::Result<sd::ToolResult> Execute(const base::Context& ctx,
                                       const sd::ToolRequest& request) override;
  std::shared_ptr<sd::Tool> Rebind(const ToolContext& tctx) const override;

 private:
  ToolContext tctx_;
  std::shared_ptr<Client> client_;
};

std::shared_ptr<Tool> New(ToolContext tctx, std::shared_ptr<Client> client);

// The follow-up skill query of an empty search: the query without the words agent, skill and
// skill.md, or the whole query when nothing else is left.
std::string discoverySubject(std::string_view query);
readkit::Result textResult(std::string source, std::string_view text, std::string kind);

}  // namespace oru::tools::git::github
