/*
 * Serves one read-only tool whose operation argument selects a GitHub search, a repository's
 * metadata, one file or one folder listing. Execute decodes the arguments, builds a Core for the
 * call and hands its result to readkit, which also turns errors into failed tool results.
 * Core::Read checks the client and network access before it looks at the operation, then validates
 * arguments before the client is called for data. The context belongs to each tool instance, while
 * the client is shared between rebound copies. Texts from search and blob pass through the
 * context's redaction before they become results.
 */
#include "tools/git/github/github.h"

#include <chrono>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/utf8.h"
#include "foundation/config/config.h"
#include "platform/security/access.h"
#include "tools/arguments.h"
#include "tools/read_errors.h"

namespace oru::tools::git::github {

namespace {

// The domain of the configured default skills directory.
std::string_view skillsDirectoryName() {
  // Cuts the scheme and then everything from the first slash on; a URL with neither is returned
  // whole, because substr accepts npos as a length.
  std::string_view url = foundation::config::kDefaultSkillsHubURL;
  if (auto p = url.find("://"); p != std::string_view::npos) url.remove_prefix(p + 3);
  return url.substr(0, url.find('/'));
}

// White space first, then slashes: " /o/ " names o.
std::string nameArg(std::string_view s) {
  // Only the ends are trimmed, so a path such as "/docs/a.md" keeps its inner slash and becomes
  // "docs/a.md".
  return std::string(base::ascii::TrimChars(base::utf8::TrimSpace(s), "/"));
}

// The cast drops the fraction of a millisecond, so 1.9 ms is formatted as 1 ms.
std::string latencySince(std::chrono::steady_clock::time_point start) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  return base::FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed));
}

// Puts the shared prefix before the detail, so argument refusals raised here read "invalid read
// arguments: ...".
base::Error invalid(std::string_view detail) {
  return base::Errorf("{}: {}", ErrInvalidReadArguments(), detail);
}

}  // namespace

std::shared_ptr<Tool> New(ToolContext tctx, std::shared_ptr<Client> client) {
  return std::make_shared<Tool>(std::move(tctx), std::move(client));
}

// The new tool takes the given context but shares this one's client.
std::shared_ptr<sd::Tool> Tool::Rebind(const ToolContext& tctx) const {
  return std::make_shared<Tool>(tctx, client_);
}

sd::ToolDefinition Tool::Definition() const {
  auto d = readkit::ReadOnlyDefinition(
      "GitHub",
      "Reads GitHub search results or repository metadata, files, and trees. Use operation=search "
      "with query, operation=repo with owner/repo, or blob/tree with ref and path.",
      GenerateSchemaJSON<Args>(), tctx_);
  d.defer = true;
  // Replaces the effects from the read-only definition, because these reads also go over the
  // network.
  d.effects = sd::ToolEffectRead | sd::ToolEffectNetwork;
  return d;
}

readkit::Result textResult(std::string source, std::string_view text, std::string kind) {
  readkit::Result r;
  r.source = std::move(source);
  r.kind = std::move(kind);
  r.mime_type = "text/plain";
  r.content.push_back(sd::NewTextContent(base::ToValidUtf8(text)));
  // Counts the bytes given, before invalid UTF-8 is replaced: a lone 0xFF counts as one byte here
  // but is shown as a three-byte replacement character.
  r.metadata.size = static_cast<int64_t>(text.size());
  r.eof = true;
  return r;
}

std::string discoverySubject(std::string_view query) {
  std::string out;
  for (std::string_view word : base::utf8::Fields(query)) {
    // Quotes are stripped only for the comparison. A kept word goes into the result as written, so
    // "pdf" in quotes keeps them, while a quoted "Agent" is still dropped.
    std::string_view bare = word;
    while (!bare.empty() && (bare.front() == '"' || bare.front() == '\'')) bare.remove_prefix(1);
    while (!bare.empty() && (bare.back() == '"' || bare.back() == '\'')) bare.remove_suffix(1);
    std::string lower = base::utf8::Lower(bare);
    if (lower == "agent" || lower == "skill" || lower == "skill.md") continue;
    if (!out.empty()) out += ' ';
    out += word;
  }
  // When every word was dropped, the trimmed query comes back with its inner spacing unchanged.
  return out.empty() ? std::string(base::utf8::TrimSpace(query)) : out;
}

base::Result<readkit::Result> Core::search(const base::Context& ctx, std::string_view raw_query,
                                           int64_t limit) const {
  std::string query(base::utf8::TrimSpace(raw_query));
  if (query.empty()) return invalid("query is required for a GitHub search");
  // An omitted limit arrives as 0, so the default must be set before the range check, which would
  // refuse 0.
  if (limit == 0) limit = kDefaultSearchLimit;
  if (limit < 1 || limit > kMaxSearchLimit) return invalid("limit must be between 1 and 50");
  auto start = std::chrono::steady_clock::now();
  auto results = ORU_TRY(client_->Search(ctx, query, limit));
  std::string text = fmt::format("GitHub search: {} ({} results)\n", base::Quote(query),
                                 results.size());
  for (size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    text += fmt::format(
        "\n{}. repository: {}\n   path: {}\n   ref: {}\n   commit: {}\n   description: {}\n"
        "   updated_at: {}\n   stars: {}\n   matched_snippet: {}\n   detected_skill: {}\n",
        i + 1, r.repository.full_name, r.path, r.ref, r.commit, r.repository.description,
        r.repository.updated_at, r.repository.stars, base::utf8::TrimSpace(r.matched_snippet),
        r.detected_skill);
    // An "unknown" detection is treated like "false" here: the skill lines are left out.
    if (r.detected_skill == "true") {
      text += fmt::format("   skill_name: {}\n   skill_description: {}\n", r.skill_name,
                          r.skill_description);
    }
    // The follow-up call needs owner and repo apart, so a name without a slash gets no hint. It
    // quotes the commit instead of the ref, so the later read sees the revision that matched even
    // if the branch has moved.
    if (auto slash = r.repository.full_name.find('/'); slash != std::string::npos) {
      text += fmt::format(
          "   read_with: GitHub({{operation: \"blob\", owner: {}, repo: {}, ref: {}, path: {}}})\n",
          base::Quote(r.repository.full_name.substr(0, slash)),
          base::Quote(r.repository.full_name.substr(slash + 1)), base::Quote(r.commit),
          base::Quote(r.path));
    }
  }
  if (results.empty()) {
    text += "\nNo matching GitHub results were found.\n";
    text += fmt::format("A broader skill search may find skills published outside {} or GitHub.\n",
                        skillsDirectoryName());
    text += "You can continue with:\n";
    text += fmt::format("SkillSearch({{query: {}}})\n", base::Quote(discoverySubject(query)));
  }
  // Redaction runs over the assembled text, which covers descriptions and snippets that came from
  // repositories.
  std::string shown = tctx_.RedactString(base::utf8::TrimSpace(text));
  auto out = textResult("github:" + query, shown, "collection");
  out.metadata.attributes["latency"] = latencySince(start);
  return out;
}

base::Result<readkit::Result> Core::Read(const base::Context& ctx, const readkit::Call& call,
                                         const Args& args) const {
  if (!client_) return base::Error::New("GitHub resource client is not configured");
  // An empty temporary grant is passed, so the permission profile alone decides. The check
  // precedes operation parsing, so a denied host gives the same refusal whatever the arguments
  // are.
  if (auto allowed = platform::security::CanAccessNetworkWithGrant(
          client_->Host(), call.policy.permission_profile, sd::TemporaryPermissionGrant{});
      !allowed) {
    return base::Errorf("{}: GitHub network access forbidden: {}", ErrResourceForbidden(),
                        allowed.error());
  }
  std::string operation = base::utf8::Lower(base::utf8::TrimSpace(args.operation));
  // Search leaves before the owner and repo checks, since it needs neither.
  if (operation == "search") return search(ctx, args.query, args.limit);
  if (operation != "repo" && operation != "blob" && operation != "tree") {
    return invalid("operation must be search, repo, blob, or tree");
  }
  std::string owner = nameArg(args.owner), repo = nameArg(args.repo);
  if (owner.empty() || repo.empty()) return invalid("owner and repo are required");
  std::string name = owner + "/" + repo;
  if (operation == "repo") {
    auto r = ORU_TRY(client_->Repository(ctx, name));
    std::string text = fmt::format(
        "repository: {}\ndescription: {}\ndefault_branch: {}\nstars: {}\nupdated_at: {}\nurl: {}",
        r.full_name, r.description, r.default_branch, r.stars, r.updated_at, r.html_url);
    return textResult(name, text, "text");
  }
  // A value of only spaces and slashes ends up empty and is refused, so a path of "/" does not
  // list the root.
  std::string ref = nameArg(args.ref), path = nameArg(args.path);
  if (ref.empty() || path.empty()) return invalid("ref and path are required");
  // The label keeps the ref as requested, such as o/r@main/a.md; the commit it resolved to goes
  // into the attributes.
  std::string label = name + "@" + ref + "/" + path;
  auto start = std::chrono::steady_clock::now();
  if (operation == "blob") {
    auto file = ORU_TRY(client_->ReadFile(ctx, name, ref, path));
    // Redaction comes first, so the recorded size is that of the redacted text.
    auto out = textResult(label, tctx_.RedactString(file.bytes), "text");
    out.metadata.attributes = {{"commit", file.commit}, {"latency", latencySince(start)}};
    return out;
  }
  auto tree = ORU_TRY(client_->Tree(ctx, name, ref, path));
  std::string text = fmt::format("GitHub tree {}@{}/{} ({} entries)\n", name, tree.commit, path,
                                 tree.entries.size());
  for (const auto& e : tree.entries) {
    text += fmt::format("- {}\ttype={}\tsize={}\n", e.path, e.type, e.size);
  }
  // The hint names the resolved commit, so a file read next comes from the same revision as this
  // listing. An empty folder has nothing to read and gets no hint.
  if (!tree.entries.empty()) {
    text += fmt::format(
        "\nRead one with GitHub({{operation: \"blob\", owner: {}, repo: {}, ref: {}, path: "
        "\"<path>\"}}).\n",
        base::Quote(owner), base::Quote(repo), base::Quote(tree.commit));
  }
  auto out = textResult(label, base::utf8::TrimSpace(text), "directory");
  // Overrides the size set by textResult with the length before trimming, which includes the
  // closing newline.
  out.metadata.size = static_cast<int64_t>(text.size());
  out.metadata.attributes = {{"commit", tree.commit}, {"latency", latencySince(start)}};
  return out;
}

base::Result<sd::ToolResult> Tool::Execute(const base::Context& ctx,
                                           const sd::ToolRequest& request) {
  auto start = readkit::Clock::now();
  // Passing "uri" makes the decoder refuse that key with a message of its own.
  auto args = DecodeReadArguments<Args>(request.arguments.Bytes(), {"uri"});
  if (!args) return readkit::Failure(start, args.error(), request);
  auto call = readkit::CallFor(ctx, tctx_, request);
  auto result = Core(tctx_, client_).Read(ctx, call, *args);
  if (!result) return readkit::Failure(start, result.error(), request);
  return readkit::Complete(ctx, tctx_, request, start, *result, false, "");
}

}  // namespace oru::tools::git::github
