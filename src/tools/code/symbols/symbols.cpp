/*
 * Finds declarations by name by walking a folder and outlining each supported source file it may
 * read. Tool::Execute decodes the arguments and calls Core::Search, which resolves the folder,
 * clamps the limit, runs a Walk and formats the text. Walk goes down recursively and keeps its
 * matches, counters and stop flag in one object, so the limits hold across the whole tree.
 * Cancellation and reached limits end the walk early without an error, and the result then shows
 * what was found so far.
 */
#include "tools/code/symbols/symbols.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/utf8.h"
#include "tools/arguments.h"
#include "tools/code/code.h"
#include "tools/file/read/fileio.h"
#include "tools/fssearch/toolbind.h"
#include "tools/read_errors.h"

namespace oru::tools::code::symbols {

namespace syn = platform::syntax;

namespace {

bool SkippedFolder(std::string_view name) {
  static const std::set<std::string_view> kNames = {"__pycache__", "build", "dist",  "node_modules",
                                                    "obj",         "out",   "target", "vendor",
                                                    "venv"};
  // The length test lets "." itself through, while ".git" and other hidden folders are skipped.
  return (name.size() > 1 && name.front() == '.') || kNames.contains(name);
}

struct Match {
  std::string path;
  syn::Symbol symbol;
};

// Keeps references to the context and engine, a view of the query and a plain pointer to the
// filter, so these must outlive the walk. A null filter means no check per file.
class Walk {
 public:
  Walk(const base::Context& ctx, syn::Engine& engine, std::string_view query, int64_t limit,
       const fssearch::ReadFilter* readable)
      : ctx_(ctx), engine_(engine), query_(query), limit_(limit), readable_(readable) {}

  // abs is empty for the root folder, so that children become "/etc" and not "//etc". rel is the
  // path below the search folder and is what matches show. A folder that cannot be opened is
  // passed over silently.
  void Folder(const std::string& abs, const std::string& rel) {
    DIR* d = opendir(abs.empty() ? "/" : abs.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    // Closed before going deeper, so nested folders do not each hold a descriptor open. The sort
    // makes the visiting order, and thus which matches fit under the limit, independent of the
    // order readdir gives.
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      if (stopped_) return;
      std::string child_abs = abs + "/" + n;
      std::string child_rel = rel.empty() ? n : rel + "/" + n;
      struct stat lst {};
      // lstat does not follow links, so a link to a folder is never entered and a cycle of links
      // cannot trap the walk. A link to a file still reaches File, where stat follows it.
      if (lstat(child_abs.c_str(), &lst) != 0) continue;
      if (S_ISDIR(lst.st_mode)) {
        if (!SkippedFolder(n)) Folder(child_abs, child_rel);
        continue;
      }
      File(child_abs, child_rel);
    }
  }

  std::vector<Match> matches;
  int64_t scanned = 0;
  int64_t too_large = 0;

 private:
  void File(const std::string& abs, const std::string& rel) {
    if (static_cast<int64_t>(matches.size()) >= limit_ || scanned >= kMaxFilesParsed ||
        ctx_.Done()) {
      // Each Folder level still on the stack checks this flag before its next entry, so the whole
      // recursion unwinds.
      stopped_ = true;
      return;
    }
    if (!syn::Supports(abs)) return;
    // The session's read denials cover the files a search opens, not only its folder.
    if (readable_ && !readable_->MayRead(abs)) return;
    struct stat st {};
    if (stat(abs.c_str(), &st) != 0) return;
    // Files of exactly the maximum size are still parsed. This comes after the read check, so a
    // refused file does not show up in the too_large count.
    if (st.st_size > kMaxFileBytes) {
      ++too_large;
      return;
    }
    auto data = file::read::ReadRegularFile(abs, kMaxFileBytes);
    if (!data) return;
    // Counts files that were read, even when no outline comes back, so the cap on parsed files
    // also bounds failed parses.
    ++scanned;
    std::string reason;
    auto outline = engine_.Outline(ctx_, {abs, data->bytes, false}, &reason);
    if (outline) Visit(outline->symbols, rel);
  }

  void Visit(const std::vector<syn::Symbol>& symbols, const std::string& rel) {
    for (const syn::Symbol& s : symbols) {
      if (matchesName(s.name, query_) && static_cast<int64_t>(matches.size()) < limit_) {
        matches.push_back({rel, s});
      }
      // Children are visited whether or not the parent matched, which is how a method inside a
      // class is found. A parent comes before its children.
      Visit(s.children, rel);
    }
  }

  const base::Context& ctx_;
  syn::Engine& engine_;
  std::string_view query_;
  int64_t limit_;
  const fssearch::ReadFilter* readable_;
  bool stopped_ = false;
};

// Trailing slashes are ignored, so "/src/build//" gives "build". For "/" the result is empty,
// which SkippedFolder does not refuse.
std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t sep = path.find_last_of('/');
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

}  // namespace

// Only the query is shortened, never the declared name, so the query "Execute" does not match a
// declaration named "Tool.Execute". Case matters.
bool matchesName(std::string_view declared, std::string_view query) {
  if (declared == query) return true;
  size_t dot = query.rfind('.');
  return dot != std::string_view::npos && declared == query.substr(dot + 1);
}

std::shared_ptr<Tool> New(ToolContext tctx, std::shared_ptr<syn::Engine> engine) {
  return std::make_shared<Tool>(std::move(tctx), std::move(engine));
}

// The new tool shares the engine and differs only in its context.
std::shared_ptr<sd::Tool> Tool::Rebind(const ToolContext& tctx) const {
  return std::make_shared<Tool>(tctx, engine_);
}

sd::ToolDefinition Tool::Definition() const {
  sd::ToolDefinition d = readkit::ReadOnlyDefinition(
      "SearchSymbols",
      "Finds declarations of a symbol name under a directory. This is a syntax search, not a "
      "type-aware reference search. Use CodeGraph for callers and impact.",
      GenerateSchemaJSON<Args>(), tctx_);
  d.defer = true;
  return d;
}

base::Result<sd::ToolResult> Tool::Execute(const base::Context& ctx,
                                           const sd::ToolRequest& request) {
  auto start = readkit::Clock::now();
  // A missing engine is returned as the call's own error, while bad arguments and failed searches
  // go through readkit::Failure.
  if (!engine_) return base::Error::New("symbols: an engine is required");
  auto args = DecodeCall<Args>(tctx_, request.arguments.Bytes(), "name", &Args::name);
  if (!args) return readkit::Failure(start, args.error(), request);
  readkit::Call call = readkit::CallFor(ctx, tctx_, request);
  auto result = Core(tctx_, engine_).Search(ctx, args->name, args->path, args->limit, call);
  if (!result) return readkit::Failure(start, result.error(), request);
  return readkit::Complete(ctx, tctx_, request, start, *result, false, "");
}

base::Result<readkit::Result> Core::Search(const base::Context& ctx, std::string_view name,
                                           std::string_view path, int64_t limit,
                                           const readkit::Call& call) const {
  std::string query(base::utf8::TrimSpace(name));
  if (query.empty()) return base::Errorf("{}: name is required", ErrInvalidReadArguments());
  ToolContext tctx = tctx_;
  // A workspace given by the call replaces the tool's own for this search; tctx_ stays as it was.
  if (!base::utf8::TrimSpace(call.workspace).empty()) tctx = tctx_.InWorkspace(call.workspace);
  std::string shown(base::utf8::TrimSpace(path));
  if (shown.empty()) shown = ".";
  std::string scope = ORU_TRY(tctx.ResolveReadPath(ctx, shown));
  struct stat st {};
  if (stat(scope.c_str(), &st) != 0) {
    return base::Errorf("{}: {}: {}", ErrResourceNotFound(), shown,
                        file::read::PathError("stat", scope, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::Errorf("{}: Symbol search takes a directory, and {} is a file",
                        ErrInvalidReadArguments(), shown);
  }
  // An omitted limit arrives as 0, so it and negative values become 60, while 500 is lowered to
  // 200.
  if (limit < 1) limit = kDefaultLimit;
  if (limit > kMaxLimit) limit = kMaxLimit;

  auto readable = fssearch::ReadFilterFor(ctx, tctx, scope);
  Walk walk(ctx, *engine_, query, limit, readable.get());
  // The search folder's own name is tested too, since Folder tests only the children. Its parent
  // folders are not looked at.
  if (!SkippedFolder(BaseName(scope))) walk.Folder(scope == "/" ? "" : scope, "");
  // Walk order differs from path order: folder "a" is visited before "a.go", yet "a.go" sorts
  // before "a/b.go" because '.' comes before '/'. A stable sort keeps the declarations of one file
  // in the order they were found.
  std::stable_sort(walk.matches.begin(), walk.matches.end(),
                   [](const Match& a, const Match& b) { return a.path < b.path; });

  std::string out = fmt::format("Symbol search: {}\nscope: {}  files scanned: {}\n", query, scope,
                                walk.scanned);
  if (!walk.matches.empty()) {
    out += fmt::format("\n{} declaration(s):\n", walk.matches.size());
    for (const Match& m : walk.matches) {
      out += fmt::format("  {}:{}  {} {}\n", m.path, m.symbol.start_line, m.symbol.kind,
                         m.symbol.signature.empty() ? m.symbol.name : m.symbol.signature);
    }
    if (static_cast<int64_t>(walk.matches.size()) == limit) {
      out += fmt::format(
          "\n[Stopped at the limit of {}. Raise limit or narrow path for more.]\n", limit);
    }
  } else {
    out += fmt::format("\nNo declaration named {} was found in the {} files scanned.\n",
                       base::Quote(query), walk.scanned);
    out += "This searches declarations by name only. A method reached through an interface, a "
           "name built by a macro, or a symbol in a language oru cannot parse will not appear. "
           "Use Grep for a textual search.\n";
  }
  if (walk.too_large > 0) {
    out += fmt::format("\n[{} file(s) were skipped for exceeding the parse size bound.]\n",
                       walk.too_large);
  }
  out += "\nDeclarations are matched by name from syntax alone: this is not a type-aware "
         "reference search.\n";
  return TextResult(query, std::move(out), walk.scanned);
}

}  // namespace oru::tools::code::symbols
