/*
 * Answers one code graph operation by running SQL over the files, symbols, refs and imports tables
 * and formatting the rows as plain text. Reader::Query cleans up the operation name, returns a
 * status report or an error early, gives pending sync a chance to run, and then builds a Session
 * and hands it to the function for that operation. The Session lives for one call and carries the
 * context, database handle, repository root and row limit those functions share. References are
 * looked up by name, not by resolved symbol, so callers, impact and path follow names and may mix
 * declarations that share one. A target without a match is reported in the text, while database
 * failures travel up through ORU_TRY.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "platform/codegraph/codegraph.h"

namespace oru::platform::codegraph {

namespace fs = std::filesystem;

namespace {

constexpr int kImpactDepth = 3;
// Depth 0 expands the starting declarations, so a chain holds at most eight calls, that is nine
// declarations.
constexpr int kPathDepth = 8;
// Size of the node map above which a level stops expanding. The check comes after a called name's
// targets, at most 20, were added, so the map can end slightly larger.
constexpr size_t kPathNodes = 5000;
// Bytes of source text in one explore answer; the header lines are not counted against it.
constexpr size_t kExploreBudget = 12000;
constexpr int64_t kExploreLines = 60;

// One symbols row joined with the path of its file. The field order matters, because declOf and
// callersOf fill it by position.
struct Decl {
  int64_t id = 0;
  int64_t file_id = 0;
  std::string path;
  std::string name;
  std::string kind;
  std::string signature;
  // Compared with a target's qualifier and with type names; it links a member to its type even
  // when the member has no parent row.
  std::string owner;
  // Both bounds are 1-based and inclusive: explore counts lines from 1 and still prints line end.
  int64_t start = 0;
  int64_t end = 0;
};

// The column order must match the indexes in declOf. The aliases s and f are what the WHERE
// fragments passed to decls rely on, and the trailing space separates them from this text.
constexpr std::string_view kDeclColumns =
    "SELECT s.id, s.file_id, f.path, s.name, s.kind, s.signature, s.owner, s.start_line, "
    "s.end_line FROM symbols s JOIN files f ON f.id = s.file_id ";

Decl declOf(const db::Row& r) {
  return {r.Int(0), r.Int(1), r.Text(2), r.Text(3), r.Text(4),
          r.Text(5), r.Text(6), r.Int(7), r.Int(8)};
}

// Falls back to the bare name when no signature was stored, so the line is never left without
// something to identify the declaration.
std::string describe(const Decl& d) {
  return fmt::format("{}:{}  {} {}", d.path, d.start, d.kind,
                     d.signature.empty() ? d.name : d.signature);
}

// "a.b.Run", "A::run", "A#run": the qualifier and the name.
std::pair<std::string, std::string> splitTarget(std::string_view target) {
  size_t cut = std::string_view::npos;
  size_t skip = 0;
  // The rightmost separator of any kind wins. In "a.b::Run" the "::" at 3 beats the "." at 1,
  // giving "a.b" and "Run". A separator at the very end does not count, so "Run." stays whole as
  // the name.
  for (std::string_view sep : {"::", ".", "#"}) {
    size_t at = target.rfind(sep);
    if (at != std::string_view::npos && at + sep.size() < target.size() &&
        (cut == std::string_view::npos || at > cut)) {
      cut = at;
      skip = sep.size();
    }
  }
  if (cut == std::string_view::npos) return {"", std::string(target)};
  std::string qualifier(target.substr(0, cut));
  // Keeps just the last part of the qualifier, since owners are compared as single names: "a.b"
  // becomes "b".
  if (size_t inner = qualifier.find_last_of(".:#"); inner != std::string::npos) {
    qualifier = qualifier.substr(inner + 1);
  }
  return {qualifier, std::string(target.substr(cut + skip))};
}

// Makes a name match literally inside a LIKE pattern: "my_fn" becomes "my\_fn", so the underscore
// no longer stands for any character. The query must declare the backslash with ESCAPE, or the
// added characters would not be read as escapes.
std::string likeEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Holds references to the context and the handle, so it must not outlive the call that created it.
// The members are public because the operation functions also run their own SQL through h_ and
// ctx_.
class Session {
 public:
  Session(const base::Context& ctx, db::Handle& h, std::string repo, int64_t limit)
      : ctx_(ctx), h_(h), repo_(std::move(repo)), limit_(limit) {}

  // The where text is pasted into the statement, so it must be a literal fragment, as it is at the
  // calls here; values belong in args, in the order of the question marks. The limit is appended
  // last because LIMIT is the final placeholder. Rows come back by path and then start line, which
  // callers use when they take the first one.
  base::Result<std::vector<Decl>> decls(std::string_view where, db::Args args, int64_t limit) {
    std::vector<Decl> out;
    args.push_back(limit);
    ORU_TRY(h_.Query(ctx_, fmt::format("{}{} ORDER BY f.path, s.start_line LIMIT ?", kDeclColumns,
                                       where),
                     args, [&](const db::Row& r) -> base::Result<void> {
                       out.push_back(declOf(r));
                       return base::Ok();
                     }));
    return out;
  }

  // The declarations a target names: by exact name, narrowed by its qualifier when that
  // leaves any.
  base::Result<std::vector<Decl>> find(std::string_view target, int64_t limit) {
    auto [qualifier, name] = splitTarget(target);
    // The limit applies before the qualifier does, so narrowing chooses among the first rows in
    // path order.
    auto all = ORU_TRY(decls("WHERE s.name = ?", {name}, limit));
    if (qualifier.empty()) return all;
    std::vector<Decl> narrowed;
    for (const auto& d : all) {
      // A qualifier may name the owner or be any part of the path: "server.Run" keeps a Run owned
      // by server and also one in src/server/run.cc.
      if (d.owner == qualifier || d.path.find(qualifier) != std::string::npos) {
        narrowed.push_back(d);
      }
    }
    return narrowed.empty() ? all : narrowed;
  }

  // Expects the path as normalise returns it. An empty optional means the file is not indexed,
  // which is kept apart from a database error.
  base::Result<std::optional<int64_t>> fileID(std::string_view path) {
    auto row = ORU_TRY(h_.QueryRow(ctx_, "SELECT id FROM files WHERE path = ?", {path}));
    if (!row) return std::optional<int64_t>();
    return std::optional<int64_t>(row->Int(0));
  }

  // Where a name is declared: "path:line", "ambiguous (N declarations)" or "".
  base::Result<std::string> whereDeclared(const std::string& name) {
    // Counted first: a common name would otherwise sort all its declarations.
    auto row = ORU_TRY(h_.QueryRow(ctx_, "SELECT COUNT(*) FROM symbols WHERE name = ?", {name}));
    const int64_t n = row ? row->Int(0) : 0;
    if (n == 0) return std::string();
    if (n > 1) return fmt::format("ambiguous ({} declarations)", n);
    // Reached when exactly one declaration exists, so a limit of 1 loses nothing.
    auto found = ORU_TRY(decls("WHERE s.name = ?", {name}, 1));
    return found.empty() ? std::string() : fmt::format("{}:{}", found[0].path, found[0].start);
  }

  // The names a declaration calls, in order of first call.
  base::Result<std::vector<std::pair<std::string, int64_t>>> calls(const Decl& d, int64_t limit) {
    std::vector<std::pair<std::string, int64_t>> out;
    ORU_TRY(h_.Query(ctx_,
                     "SELECT name, MIN(line) AS first FROM refs WHERE file_id = ? AND call = 1 "
                     "AND line BETWEEN ? AND ? GROUP BY name ORDER BY first, name LIMIT ?",
                     {d.file_id, d.start, d.end, limit},
                     [&](const db::Row& r) -> base::Result<void> {
                       out.emplace_back(r.Text(0), r.Int(1));
                       return base::Ok();
                     }));
    return out;
  }

  base::Result<void> writeCalls(std::string& out, const Decl& d) {
    auto called = ORU_TRY(calls(d, limit_));
    if (called.empty()) {
      out += "  (no calls)\n";
      return base::Ok();
    }
    for (const auto& [name, line] : called) {
      // One or two further queries run for each called name, which the limit given to calls keeps
      // bounded. The printed path and line are those of the call; the place of the declaration
      // follows the arrow.
      std::string at = ORU_TRY(whereDeclared(name));
      out += fmt::format("  {}:{}  {}{}\n", d.path, line, name,
                         at.empty() ? "  (not in the index)" : "  -> " + at);
    }
    return base::Ok();
  }

  struct Caller {
    std::string path;
    int64_t line = 0;
    // False for a mention without an argument list, which the callers report prints as "use".
    bool call = false;
    // The declaration the reference sits in; empty when no symbol row is joined, which callers
    // prints as "(top level)".
    std::optional<Decl> in;
    int64_t file_id = 0;
  };

  base::Result<std::vector<Caller>> callersOf(const std::string& name, int64_t limit) {
    std::vector<Caller> out;
    // The LEFT JOIN keeps references that have no enclosing declaration; an inner join would drop
    // uses at file level. Calls and plain uses are both returned, since the filter is on the name
    // alone.
    ORU_TRY(h_.Query(
        ctx_,
        "SELECT f.path, r.line, r.call, r.file_id, s.id, s.file_id, s.name, s.kind, s.signature, "
        "s.owner, s.start_line, s.end_line FROM refs r JOIN files f ON f.id = r.file_id "
        "LEFT JOIN symbols s ON s.id = r.caller_id WHERE r.name = ? ORDER BY f.path, r.line "
        "LIMIT ?",
        {name, limit}, [&](const db::Row& r) -> base::Result<void> {
          Caller c{r.Text(0), r.Int(1), r.Bool(2), std::nullopt, r.Int(3)};
          if (!r.IsNull(4)) {
            // The query selects a single path, that of the reference, and it is reused for the
            // enclosing declaration. This relies on both being in the same file.
            c.in = Decl{r.Int(4), r.Int(5), c.path, r.Text(6), r.Text(7), r.Text(8), r.Text(9),
                        r.Int(10), r.Int(11)};
          }
          out.push_back(std::move(c));
          return base::Ok();
        }));
    return out;
  }

  // Turns an absolute path under the repository root, or one starting with "./", into the relative
  // form stored in files. With the root "/r", "/r/./a.cc" becomes "./a.cc" and then "a.cc". The
  // work is purely textual, so ".." parts stay as they are.
  std::string normalise(std::string_view path) const {
    std::string p(path);
    if (p.starts_with(repo_ + "/")) p = p.substr(repo_.size() + 1);
    while (p.starts_with("./")) p = p.substr(2);
    return p;
  }

  const base::Context& ctx_;
  db::Handle& h_;
  std::string repo_;
  int64_t limit_;
};

base::Result<std::string> search(Session& s, const std::string& target) {
  std::string out = fmt::format("CodeGraph search: {}\n", target);
  auto found = ORU_TRY(s.find(target, s.limit_));
  if (!found.empty()) {
    out += fmt::format("{} declaration(s):\n", found.size());
  } else {
    auto [qualifier, name] = splitTarget(target);
    // The fallback looks for the name part anywhere within a declared name and ignores the
    // qualifier. The answer says that there was no exact match, so the reader can tell the two
    // cases apart.
    found = ORU_TRY(s.decls("WHERE s.name LIKE ? ESCAPE '\\'",
                            {"%" + likeEscape(name) + "%"}, s.limit_));
    if (found.empty()) return out + fmt::format("No declarations match {}.\n", base::Quote(target));
    out += fmt::format("No exact match; {} declaration(s) with names containing {}:\n",
                       found.size(), base::Quote(name));
  }
  for (const auto& d : found) out += "  " + describe(d) + "\n";
  return out;
}

base::Result<std::string> explore(Session& s, const std::string& target) {
  std::string out = fmt::format("CodeGraph explore: {}\n", target);
  auto found = ORU_TRY(s.find(target, s.limit_));
  if (found.empty()) {
    auto name = splitTarget(target).second;
    // Same fallback as in search: with no exact match, declarations whose names contain the
    // target's name part are explored instead.
    found = ORU_TRY(s.decls("WHERE s.name LIKE ? ESCAPE '\\'",
                            {"%" + likeEscape(name) + "%"}, s.limit_));
  }
  if (found.empty()) return out + fmt::format("No declarations match {}.\n", base::Quote(target));
  size_t budget = kExploreBudget;
  size_t shown = 0;
  for (const auto& d : found) {
    out += fmt::format("\n--- {}:{}-{}  {} {}\n", d.path, d.start, d.end, d.kind, d.name);
    // The excerpt is read from the working tree, not from the index, so it shows the file's
    // present text at the line numbers recorded when it was indexed.
    const std::string file = s.repo_ + "/" + d.path;
    std::error_code ec;
    // symlink_status does not follow a link in the last path component, so a link now standing in
    // the file's place is skipped. The header is already written by then, and the declaration is
    // counted among those not shown.
    if (!fs::is_regular_file(fs::symlink_status(file, ec))) continue;  // replaced since indexed
    std::ifstream in(file);
    std::string line;
    int64_t n = 0;
    std::string excerpt;
    while (std::getline(in, line)) {
      ++n;
      if (n < d.start) continue;
      if (n > d.end || n >= d.start + kExploreLines) break;
      excerpt += line + "\n";
    }
    // An excerpt is printed whole or not at all. With 9000 of the 12000 bytes spent, one of 4000
    // is replaced by the notice, and setting the budget to 0 ends the loop below. The comparison
    // also keeps the unsigned subtraction in the other branch from wrapping.
    if (excerpt.size() > budget) {
      out += "[excerpt left out: byte budget reached]\n";
      budget = 0;
    } else {
      out += excerpt;
      budget -= excerpt.size();
    }
    ++shown;
    if (budget == 0) break;
  }
  if (shown < found.size()) {
    out += fmt::format("\n[{} more declaration(s) not shown]\n", found.size() - shown);
  }
  return out;
}

base::Result<std::string> callers(Session& s, const std::string& target) {
  std::string out = fmt::format("CodeGraph callers: {}\n", target);
  // Up to 50 declarations are fetched so that the ambiguity note can give a count, though no more
  // than five are printed.
  auto decls = ORU_TRY(s.find(target, 50));
  auto name = splitTarget(target).second;
  for (size_t i = 0; i < decls.size() && i < 5; ++i) out += "Declared: " + describe(decls[i]) + "\n";
  if (decls.empty()) out += "Not declared in the index.\n";
  // References carry just a name, so the search uses the bare name even when the target had a
  // qualifier.
  auto found = ORU_TRY(s.callersOf(name, s.limit_));
  if (found.empty()) return out + "No references found.\n";
  // The query never returns more rows than the limit, so a full result is taken as a sign that
  // there may be more.
  out += fmt::format("{} reference(s){}:\n", found.size(),
                     static_cast<int64_t>(found.size()) >= s.limit_ ? " (limit reached)" : "");
  for (const auto& c : found) {
    out += fmt::format("  {}:{}  {} ({})\n", c.path, c.line,
                       c.in ? c.in->name : std::string("(top level)"), c.call ? "call" : "use");
  }
  if (decls.size() > 1) {
    out += fmt::format(
        "Ambiguous: {} is declared {} times; a reference may belong to any of them.\n",
        base::Quote(name), decls.size());
  } else if (decls.empty()) {
    out += "Ambiguous: the name is not declared in the index; these may refer to another "
           "declaration of the same name.\n";
  }
  return out;
}

base::Result<std::string> callees(Session& s, const std::string& target) {
  std::string out = fmt::format("CodeGraph callees: {}\n", target);
  // At most five declarations are expanded, and the row limit applies to the calls of each one
  // separately.
  auto decls = ORU_TRY(s.find(target, 5));
  if (decls.empty()) return out + fmt::format("No declarations match {}.\n", base::Quote(target));
  for (const auto& d : decls) {
    out += describe(d) + "\n";
    ORU_TRY(s.writeCalls(out, d));
  }
  return out;
}

base::Result<std::string> impact(Session& s, const std::string& target) {
  std::string out = fmt::format("CodeGraph impact: {}\n", target);
  auto decls = ORU_TRY(s.find(target, 50));
  // Names already queued. A name enters the frontier once, which ends the walk on recursive or
  // mutually recursive code.
  std::set<std::string> seen_names = {splitTarget(target).second};
  // Declarations already handled, so a caller with several matching references is listed once, at
  // the level where it was first met.
  std::set<int64_t> seen_decls;
  std::set<std::string> files;
  std::set<std::string> ambiguous;
  std::vector<std::string> frontier = {splitTarget(target).second};
  int64_t listed = 0;
  if (decls.size() > 1) ambiguous.insert(frontier[0]);
  // Breadth-first walk over names. For parse, level 1 lists the declarations that mention parse,
  // say run; level 2 lists those that mention run, marked "via run".
  for (int level = 1; level <= kImpactDepth && !frontier.empty(); ++level) {
    std::vector<std::string> next;
    std::string lines;
    for (const auto& name : frontier) {
      // Several references can collapse into one caller, so more rows are fetched than may be
      // listed.
      auto found = ORU_TRY(s.callersOf(name, s.limit_ * 4));
      for (const auto& c : found) {
        // Counted before the checks below, so files with top-level uses are included in the total
        // although they add no line to the list.
        files.insert(c.path);
        if (!c.in) continue;
        if (!seen_decls.insert(c.in->id).second) continue;
        // The limit caps the listed lines; file paths and names for the next level are still
        // collected after it is reached.
        if (listed < s.limit_) {
          lines += fmt::format("  {}:{}  {} (via {})\n", c.path, c.in->start, c.in->name, name);
          ++listed;
        }
        if (seen_names.insert(c.in->name).second) next.push_back(c.in->name);
      }
    }
    // A level that added no line ends the walk, either because it brought no new caller or because
    // the limit was already used up.
    if (lines.empty()) break;
    out += fmt::format("Level {}{}:\n{}", level, level == 1 ? " (direct callers)" : "", lines);
    frontier = std::move(next);
  }
  if (files.empty()) return out + "No callers found.\n";
  // The walk cannot tell declarations of one name apart, so every name it reached is checked for a
  // second declaration and reported if it has one.
  for (const auto& name : seen_names) {
    auto row = ORU_TRY(s.h_.QueryRow(s.ctx_, "SELECT COUNT(*) FROM symbols WHERE name = ?", {name}));
    if (row && row->Int(0) > 1) ambiguous.insert(name);
  }
  out += fmt::format("{} file(s) affected.\n", files.size());
  if (!ambiguous.empty()) {
    out += fmt::format("Also possibly affected: names declared more than once ({}); callers of "
                       "their other declarations are counted too.\n",
                       fmt::join(ambiguous, ", "));
  }
  return out;
}

base::Result<std::string> fileReport(Session& s, const std::string& raw) {
  const std::string path = s.normalise(raw);
  std::string out = fmt::format("CodeGraph file: {}\n", path);
  auto row = ORU_TRY(s.h_.QueryRow(s.ctx_, "SELECT id, language, is_test FROM files WHERE path = ?",
                                   {path}));
  if (!row) return out + "Not in the index.\n";
  const int64_t id = row->Int(0);
  // The large limit makes the header count cover the file's declarations and not just those
  // printed; limit_ is applied in the loop below.
  auto decls = ORU_TRY(s.decls("WHERE s.file_id = ?", {id}, 100000));
  std::map<int64_t, int> depth;
  // Maps a child's id to its parent's id. Top-level declarations have no entry, which is what ends
  // the climb below.
  std::map<int64_t, int64_t> parent;
  ORU_TRY(s.h_.Query(s.ctx_, "SELECT id, parent_id FROM symbols WHERE file_id = ?", {id},
                     [&](const db::Row& r) -> base::Result<void> {
                       if (!r.IsNull(1)) parent[r.Int(0)] = r.Int(1);
                       return base::Ok();
                     }));
  out += fmt::format("Language: {}; {} declaration(s){}\n", row->Text(1), decls.size(),
                     row->Bool(2) ? "; test file" : "");
  int64_t shown = 0;
  for (const auto& d : decls) {
    int level = 0;
    // The indent is the number of steps up to the top level. A method in a class in a namespace
    // takes two steps and gets 2 + 2 * 2 = 6 spaces. The cap of 16 guarantees an end even if
    // parent ids formed a cycle.
    for (auto it = parent.find(d.id); it != parent.end() && level < 16; it = parent.find(it->second)) {
      ++level;
    }
    // With a limit of 3 and five declarations, three are printed and the fourth pass writes "[2
    // more declaration(s)]" and stops.
    if (shown++ >= s.limit_) {
      out += fmt::format("  [{} more declaration(s)]\n", decls.size() - s.limit_);
      break;
    }
    out += fmt::format("{}{}  {} {}\n", std::string(2 + 2 * level, ' '), d.start, d.kind,
                       d.signature.empty() ? d.name : d.signature);
  }
  std::vector<std::pair<std::string, int64_t>> outgoing;
  ORU_TRY(s.h_.Query(s.ctx_,
                     "SELECT name, COUNT(*) AS n FROM refs WHERE file_id = ? AND call = 1 GROUP BY "
                     "name ORDER BY n DESC, name LIMIT ?",
                     {id, s.limit_}, [&](const db::Row& r) -> base::Result<void> {
                       outgoing.emplace_back(r.Text(0), r.Int(1));
                       return base::Ok();
                     }));
  if (!outgoing.empty()) out += "Outgoing calls:\n";
  for (const auto& [name, n] : outgoing) {
    std::string at = ORU_TRY(s.whereDeclared(name));
    out += fmt::format("  {} ({}){}\n", name, n, at.empty() ? "" : "  -> " + at);
  }
  return out;
}

base::Result<std::string> at(Session& s, const std::string& raw, int64_t line) {
  const std::string path = s.normalise(raw);
  std::string out = fmt::format("CodeGraph at: {}:{}\n", path, line);
  auto id = ORU_TRY(s.fileID(path));
  if (!id) return out + "Not in the index.\n";
  auto found = ORU_TRY(s.decls("WHERE s.file_id = ? AND s.start_line <= ? AND s.end_line >= ? "
                               "AND s.id = (SELECT id FROM symbols WHERE file_id = ? AND "
                               "start_line <= ? AND end_line >= ? ORDER BY end_line - start_line, "
                               "start_line DESC LIMIT 1)",
                               {*id, line, line, *id, line, line}, 1));
  if (found.empty()) return out + fmt::format("No declaration contains line {}.\n", line);
  out += describe(found[0]) + "\nCalls:\n";
  ORU_TRY(s.writeCalls(out, found[0]));
  return out;
}

base::Result<std::string> children(Session& s, const std::string& target) {
  std::string out = fmt::format("CodeGraph children: {}\n", target);
  std::vector<Decl> kids;
  // The target is tried as a file path first, and a file's children are its declarations without a
  // parent. Otherwise it is taken as the name of a declaration.
  if (auto file = ORU_TRY(s.fileID(s.normalise(target)))) {
    kids = ORU_TRY(s.decls("WHERE s.file_id = ? AND s.parent_id IS NULL", {*file}, s.limit_));
  } else {
    auto decls = ORU_TRY(s.find(target, 20));
    if (decls.empty()) return out + fmt::format("No declarations match {}.\n", base::Quote(target));
    std::set<int64_t> ids;
    for (const auto& d : decls) {
      auto nested = ORU_TRY(s.decls("WHERE s.parent_id = ?", {d.id}, s.limit_));
      // Finds members written outside the type's body, such as Go methods, which are tied to it by
      // owner name alone. The match is by name, so types that share a name share these members.
      auto owned = ORU_TRY(s.decls("WHERE s.owner = ? AND s.parent_id IS NULL", {d.name}, s.limit_));
      for (auto* list : {&nested, &owned}) {
        for (auto& k : *list) {
          // Same-named types produce the same owned list, so ids keep a member from being added
          // twice.
          if (ids.insert(k.id).second) kids.push_back(std::move(k));
        }
      }
    }
  }
  if (kids.empty()) return out + "No nested declarations.\n";
  out += fmt::format("{} declaration(s):\n", kids.size());
  // The limit is applied again here because kids may combine two lists from each of up to 20
  // declarations; the header above gives the number gathered.
  for (size_t i = 0; i < kids.size() && static_cast<int64_t>(i) < s.limit_; ++i) {
    out += "  " + describe(kids[i]) + "\n";
  }
  return out;
}

base::Result<std::string> tests(Session& s, const std::string& target) {
  const std::string name = splitTarget(target).second;
  std::string out = fmt::format("CodeGraph tests: {}\n", target);
  std::map<std::string, std::pair<int64_t, int64_t>> files;  // path -> first line, count
  ORU_TRY(s.h_.Query(s.ctx_,
                     "SELECT f.path, MIN(r.line), COUNT(*) FROM refs r JOIN files f ON f.id = "
                     "r.file_id WHERE r.name = ? AND f.is_test = 1 GROUP BY f.path LIMIT ?",
                     {name, s.limit_}, [&](const db::Row& r) -> base::Result<void> {
                       files[r.Text(0)] = {r.Int(1), r.Int(2)};
                       return base::Ok();
                     }));
  // Tests named after the declaration (TestRun, test_run) count even without a reference.
  auto named = ORU_TRY(s.decls("WHERE f.is_test = 1 AND s.name LIKE ? ESCAPE '\\'",
                               {"%" + likeEscape(name) + "%"}, s.limit_));
  for (const auto& d : named) {
    // A count of 0 marks a file found by name only and selects the other wording below. Files with
    // real references keep their entry. As decls sorts by path and line, the first matching
    // declaration in a file supplies the line.
    if (!files.contains(d.path)) files[d.path] = {d.start, 0};
  }
  if (files.empty()) return out + "No test files reference it.\n";
  out += fmt::format("{} test file(s):\n", files.size());
  for (const auto& [path, v] : files) {
    out += v.second > 0 ? fmt::format("  {}:{}  ({} reference(s))\n", path, v.first, v.second)
                        : fmt::format("  {}:{}  (named after it)\n", path, v.first);
  }
  return out;
}

// Collects names from two sources: declarations nested in the type, whatever their kind, and
// methods or functions whose owner has its name. The result is a set, so overloads count as one
// name and signatures play no part in matching.
base::Result<std::set<std::string>> methodsOf(Session& s, const Decl& d) {
  std::set<std::string> names;
  auto nested = ORU_TRY(s.decls("WHERE s.parent_id = ?", {d.id}, 1000));
  for (const auto& k : nested) names.insert(k.name);
  auto owned = ORU_TRY(
      s.decls("WHERE s.owner = ? AND s.kind IN ('method', 'function')", {d.name}, 1000));
  for (const auto& k : owned) names.insert(k.name);
  return names;
}

// Judges by words in the signature. The LIKE patterns in implements look for the same three words
// and must change together with these.
bool isInterface(const Decl& d) {
  return d.kind == "type" && (d.signature.find("interface") != std::string::npos ||
                              d.signature.find("trait") != std::string::npos ||
                              d.signature.find("protocol") != std::string::npos);
}

base::Result<std::string> implements(Session& s, const std::string& target) {
  std::string out = fmt::format("CodeGraph implements: {}\n", target);
  auto decls = ORU_TRY(s.find(target, 20));
  std::erase_if(decls, [](const Decl& d) { return d.kind != "type"; });
  if (decls.empty()) return out + fmt::format("No type named {}.\n", base::Quote(target));
  for (const auto& d : decls) {
    auto methods = ORU_TRY(methodsOf(s, d));
    if (isInterface(d)) {
      out += fmt::format("Interface {} ({}) with {} method(s): {}\n", d.name,
                         fmt::format("{}:{}", d.path, d.start), methods.size(),
                         fmt::join(methods, ", "));
      // Without method names there is nothing to intersect, so no implementers can be derived.
      if (methods.empty()) continue;
      // Left unset until the first method is handled, which keeps "nothing gathered yet" apart
      // from "no owner is left".
      std::optional<std::set<std::string>> owners;
      // Intersects the owners of each method. If read is owned by File, Pipe and Socket, and close
      // by File and Socket, the result is File and Socket.
      for (const auto& m : methods) {
        std::set<std::string> have;
        ORU_TRY(s.h_.Query(s.ctx_, "SELECT DISTINCT owner FROM symbols WHERE name = ? AND owner != ''",
                           {m}, [&](const db::Row& r) -> base::Result<void> {
                             have.insert(r.Text(0));
                             return base::Ok();
                           }));
        // The interface may be recorded as the owner of its own methods and must not be listed as
        // implementing itself.
        have.erase(d.name);
        if (!owners) {
          owners = std::move(have);
        } else {
          std::erase_if(*owners, [&](const std::string& o) { return !have.contains(o); });
        }
        // An intersection that is empty can't grow again, so the remaining queries are skipped.
        if (owners->empty()) break;
      }
      if (!owners || owners->empty()) {
        out += "  no type in the index has all of these methods\n";
        continue;
      }
      out += "  implemented by (matched by method names):\n";
      int64_t n = 0;
      for (const auto& o : *owners) {
        if (n++ >= s.limit_) break;
        // Owners are plain names. The location is that of the first type so named, and the name is
        // printed alone if the index has no such type.
        auto where = ORU_TRY(s.decls("WHERE s.name = ? AND s.kind = 'type'", {o}, 1));
        out += fmt::format("    {}{}\n", o,
                           where.empty() ? "" : fmt::format("  {}:{}", where[0].path, where[0].start));
      }
    } else {
      out += fmt::format("Type {} ({}:{}) with {} method(s)\n", d.name, d.path, d.start,
                         methods.size());
      if (methods.empty()) continue;
      // The reverse direction: every candidate interface has its methods loaded and must find all
      // of them in this type's set. That costs two queries per candidate.
      auto interfaces = ORU_TRY(s.decls(
          "WHERE s.kind = 'type' AND (s.signature LIKE '%interface%' OR s.signature LIKE "
          "'%trait%' OR s.signature LIKE '%protocol%')",
          {}, 2000));
      int64_t n = 0;
      for (const auto& i : interfaces) {
        if (i.id == d.id) continue;
        auto wanted = ORU_TRY(methodsOf(s, i));
        // all_of is true for an empty range, so an interface without methods would otherwise match
        // every type.
        if (wanted.empty()) continue;
        bool all = std::all_of(wanted.begin(), wanted.end(),
                               [&](const std::string& m) { return methods.contains(m); });
        if (!all) continue;
        if (n == 0) out += "  implements (matched by method names):\n";
        // n is also the sign that something matched, for both the heading above and the message
        // after the loop, so it is raised just for real matches.
        if (n++ >= s.limit_) break;
        out += fmt::format("    {}  {}:{}\n", i.name, i.path, i.start);
      }
      if (n == 0) out += "  no interface in the index is matched by its methods\n";
    }
  }
  return out;
}

base::Result<std::string> hubs(Session& s) {
  std::string out = "CodeGraph hubs\n";
  std::vector<std::pair<std::string, int64_t>> top;
  // The subquery keeps names declared somewhere in the index, so calls to outside libraries do not
  // crowd the list unless a declaration shares their name. Calls and other uses are counted alike.
  ORU_TRY(s.h_.Query(s.ctx_,
                     "SELECT r.name, COUNT(*) AS n FROM refs r WHERE r.name IN (SELECT name FROM "
                     "symbols) GROUP BY r.name ORDER BY n DESC, r.name LIMIT ?",
                     {s.limit_}, [&](const db::Row& r) -> base::Result<void> {
                       top.emplace_back(r.Text(0), r.Int(1));
                       return base::Ok();
                     }));
  if (top.empty()) return out + "No references in the index.\n";
  for (const auto& [name, n] : top) {
    std::string where = ORU_TRY(s.whereDeclared(name));
    out += fmt::format("  {}  {} reference(s)  {}\n", name, n, where);
  }
  return out;
}

base::Result<std::string> packages(Session& s) {
  std::string out = "CodeGraph packages\n";
  int64_t n = 0;
  // Counting distinct files means that a file importing the same path twice counts once. Rows are
  // written as they arrive, and n merely records whether there were any.
  ORU_TRY(s.h_.Query(s.ctx_,
                     "SELECT path, COUNT(DISTINCT file_id) AS n FROM imports GROUP BY path ORDER "
                     "BY n DESC, path LIMIT ?",
                     {s.limit_}, [&](const db::Row& r) -> base::Result<void> {
                       out += fmt::format("  {}  imported by {} file(s)\n", r.Text(0), r.Int(1));
                       ++n;
                       return base::Ok();
                     }));
  if (n == 0) out += "No imports in the index.\n";
  return out;
}

base::Result<std::string> callPath(Session& s, const std::string& from, const std::string& to) {
  std::string out = fmt::format("CodeGraph path: {}/{}\n", from, to);
  auto starts = ORU_TRY(s.find(from, 20));
  if (starts.empty()) return out + fmt::format("No declarations match {}.\n", base::Quote(from));
  const std::string goal = splitTarget(to).second;
  std::map<int64_t, Decl> nodes;
  // Maps each reached declaration to the one that led to it and doubles as the visited set. The
  // value 0 marks a start, which relies on 0 not being the id of a real symbol.
  std::map<int64_t, int64_t> came_from;
  std::vector<int64_t> frontier;
  for (auto& d : starts) {
    came_from[d.id] = 0;
    frontier.push_back(d.id);
    nodes[d.id] = d;
  }
  std::optional<int64_t> found;
  // If a starting declaration already has the goal's name, the search is skipped and the answer is
  // that single entry.
  for (const auto& d : starts) {
    if (d.name == goal) found = d.id;
  }
  // Goes level by level, so the first hit uses the fewest calls among the edges examined. The goal
  // is compared by name, without its qualifier.
  for (int depth = 0; depth < kPathDepth && !found && !frontier.empty(); ++depth) {
    std::vector<int64_t> next;
    for (int64_t id : frontier) {
      auto called = ORU_TRY(s.calls(nodes[id], 500));
      for (const auto& [name, line] : called) {
        // A call records just a name, so it leads to up to 20 declarations of that name. A
        // reported chain is therefore a possible path by name, not a resolved one.
        auto targets = ORU_TRY(s.decls("WHERE s.name = ?", {name}, 20));
        for (auto& t : targets) {
          if (came_from.contains(t.id)) continue;
          // Set together with nodes before the id is queued, since the next level reads nodes[id]
          // and the final walk follows came_from.
          came_from[t.id] = id;
          nodes[t.id] = t;
          if (t.name == goal) {
            found = t.id;
            break;
          }
          next.push_back(t.id);
        }
        if (found || nodes.size() > kPathNodes) break;
      }
      if (found || nodes.size() > kPathNodes) break;
    }
    frontier = std::move(next);
  }
  if (!found) {
    return out + fmt::format("No call path from {} to {} within {} calls.\n", base::Quote(from),
                             base::Quote(to), kPathDepth);
  }
  std::vector<int64_t> chain;
  // Follows the links back from the goal: with main 1, run 4 and parse 9 this collects 9, 4, 1 and
  // stops at 0. Reversing gives the order of the calls.
  for (int64_t id = *found; id != 0; id = came_from[id]) chain.push_back(id);
  std::reverse(chain.begin(), chain.end());
  for (size_t i = 0; i < chain.size(); ++i) {
    const Decl& d = nodes[chain[i]];
    out += fmt::format("{}{} ({}:{})\n", i == 0 ? "" : "  -> ", d.name, d.path, d.start);
  }
  return out;
}

std::string statusReport(const codegraph::Status& st, const std::string& repo) {
  std::string out;
  // A disabled index yields one line with the reason; the counts and progress are left out.
  if (!st.enabled) {
    return fmt::format("CodeGraph status: disabled ({})\n",
                       st.reason.empty() ? "no index" : st.reason);
  }
  // A running scan takes precedence over an existing index, so a rebuild shows as "indexing" and
  // not "ready".
  out = fmt::format("CodeGraph status: {}\n", st.scanning ? "indexing" : st.indexed ? "ready" : "not indexed yet");
  out += fmt::format("Repository: {}\n", repo);
  out += fmt::format("Files: {}; declarations: {}; references: {}\n", st.files, st.symbols,
                     st.references);
  if (st.scanning) {
    out += fmt::format("Progress: {} {}/{}\n", st.progress_phase, st.progress_done,
                       st.progress_total);
  }
  if (!st.commit.empty()) out += fmt::format("Commit: {}\n", st.commit);
  if (!st.syntax_problems.empty()) {
    out += fmt::format("Files with syntax problems: {}\n", st.syntax_problems.size());
  }
  if (!st.last_error.empty()) out += fmt::format("Last error: {}\n", st.last_error);
  return out;
}

}  // namespace

// A null store is accepted: Query then answers any operation with a disabled status, and
// ImpactFileCount returns {0, false}. The status function may be empty too, in which case a
// default Status is used.
Reader::Reader(std::shared_ptr<db::Handle> store, std::string repo, StatusFunc status,
               ReaderOptions options)
    : store_(std::move(store)),
      repo_(std::move(repo)),
      status_(std::move(status)),
      options_(std::move(options)) {}

std::shared_ptr<Reader> NewReader(std::shared_ptr<db::Handle> store, std::string repo,
                                  StatusFunc status, ReaderOptions options) {
  return std::make_shared<Reader>(std::move(store), std::move(repo), std::move(status),
                                  std::move(options));
}

base::Result<std::string> Reader::Query(const base::Context& ctx, const codegraph::Query& q) {
  std::string op = base::ascii::Lower(base::ascii::TrimSpace(q.operation));
  if (op.empty()) op = "status";
  codegraph::Status st = status_ ? status_() : codegraph::Status{};
  if (!store_) {
    // A reason given by the status function is kept; the general one fills in when there is none.
    if (st.reason.empty()) st.reason = "no index store";
    st.enabled = false;
    return statusReport(st, repo_);
  }
  // Answered before the sync hook, so asking for the status does not wait for it.
  if (op == "status") return statusReport(st, repo_);
  // Must agree with the dispatch below and with the error text. "path" has no test of its own and
  // is what remains at the end, so a name added here without a branch would run as a path query.
  static const std::set<std::string_view> kOps = {
      "search",   "explore", "callers", "callees", "impact", "file", "at",
      "children", "tests",   "implements", "hubs", "packages", "path"};
  if (!kOps.contains(op)) {
    return base::Errorf(
        "invalid read arguments: {} is not a code graph operation (search, explore, callers, "
        "callees, impact, file, at, children, tests, implements, hubs, packages, path, status)",
        base::Quote(op));
  }
  // Placed after validation and before the first read: a rejected operation does not trigger it,
  // and the queries below run after it has returned.
  if (options_.pending_sync) options_.pending_sync(ctx, kQuerySyncBudget);
  // A limit of zero or less, including the default of an unset field, becomes kDefaultQueryLimit.
  Session s(ctx, *store_, repo_, q.limit < 1 ? kDefaultQueryLimit : q.limit);
  const std::string target(base::ascii::TrimSpace(q.target));
  if (op == "search") return search(s, target);
  if (op == "explore") return explore(s, target);
  if (op == "callers") return callers(s, target);
  if (op == "callees") return callees(s, target);
  if (op == "impact") return impact(s, target);
  // file and at read the path field, and path reads from and to; these are passed on without the
  // trimming done for target.
  if (op == "file") return fileReport(s, q.path);
  if (op == "at") return at(s, q.path, q.line);
  if (op == "children") return children(s, target);
  if (op == "tests") return tests(s, target);
  if (op == "implements") return implements(s, target);
  if (op == "hubs") return hubs(s);
  if (op == "packages") return packages(s);
  return callPath(s, q.from, q.to);
}

// Counts the other files that mention, directly or through further callers, a name declared in
// this file. The flag is false when there is no store, the file is not indexed or it declares
// nothing; {0, true} means it was examined and no other file refers to it.
base::Result<std::pair<int64_t, bool>> Reader::ImpactFileCount(const base::Context& ctx,
                                                               std::string_view path, int depth) {
  if (!store_) return std::pair<int64_t, bool>{0, false};
  // Values below 1 select two levels, and larger ones are capped at 5 because each level queries
  // every newly found name.
  if (depth < 1) depth = 2;
  depth = std::min(depth, 5);
  Session s(ctx, *store_, repo_, kDefaultQueryLimit);
  const std::string rel = s.normalise(path);
  auto id = ORU_TRY(s.fileID(rel));
  if (!id) return std::pair<int64_t, bool>{0, false};
  // Starts as the names the file declares and then serves as the visited set, so a name is
  // followed once.
  std::set<std::string> names;
  ORU_TRY(store_->Query(ctx, "SELECT DISTINCT name FROM symbols WHERE file_id = ?", {*id},
                        [&](const db::Row& r) -> base::Result<void> {
                          names.insert(r.Text(0));
                          return base::Ok();
                        }));
  if (names.empty()) return std::pair<int64_t, bool>{0, false};
  std::set<int64_t> files;
  std::vector<std::string> frontier(names.begin(), names.end());
  for (int level = 0; level < depth && !frontier.empty(); ++level) {
    std::vector<std::string> next;
    for (const auto& name : frontier) {
      // References from the file itself are excluded at each level. If run in b.cc uses parse from
      // this file and main in c.cc uses run, level 0 adds b.cc and level 1 adds c.cc, giving {2,
      // true} at depth 2.
      ORU_TRY(store_->Query(ctx,
                            "SELECT r.file_id, s.name FROM refs r LEFT JOIN symbols s ON s.id = "
                            "r.caller_id WHERE r.name = ? AND r.file_id != ?",
                            {name, *id}, [&](const db::Row& r) -> base::Result<void> {
                              files.insert(r.Int(0));
                              // A top-level reference has no enclosing declaration: its file is
                              // counted, but there is no name to follow further.
                              if (!r.IsNull(1) && names.insert(r.Text(1)).second) {
                                next.push_back(r.Text(1));
                              }
                              return base::Ok();
                            }));
    }
    frontier = std::move(next);
  }
  return std::pair<int64_t, bool>{static_cast<int64_t>(files.size()), true};
}

}  // namespace oru::platform::codegraph
