/*
 * Takes snapshots of a work tree's changed files, compares two of them and produces the patch of a
 * single file. Detect joins git's status list with the line counts of a diff against HEAD and adds
 * a content digest per file. Diff works on two such snapshots without calling git, and relies on
 * status and digest to tell whether a file changed in between. Patch asks git afresh and falls
 * back to showing the whole file as new when there is nothing in HEAD to compare with.
 */
#include "platform/gitworktree/snapshot.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/crypto.h"
#include "platform/gitworktree/git.h"

namespace oru::platform::gitworktree {

namespace fs = std::filesystem;

namespace {

// In bytes: larger files are neither hashed nor counted, which bounds the work per file.
constexpr int64_t kDigestLimit = 2 * 1024 * 1024;

std::vector<std::string_view> SplitNul(std::string_view out) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The loop runs one step past the end to add the last piece, so output that ends in a NUL yields
  // a final empty field, which the parsers skip.
  for (size_t i = 0; i <= out.size(); ++i) {
    if (i == out.size() || out[i] == '\0') {
      parts.push_back(out.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Applied to the paths of both the status and the numstat output, so that Detect finds the counts
// under the same key.
std::string Slashes(std::string_view p) {
  std::string s(p);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// The order of the tests decides mixed codes: "AA" is a conflict, "RM" is renamed, "AM" is added
// and "AD" is added too. What matches no test, such as "MM" or a copy, counts as modified.
Status Classify(char x, char y) {
  if (x == '?' && y == '?') return "untracked";
  if (x == 'U' || y == 'U') return "conflict";
  if ((x == 'A' && y == 'A') || (x == 'D' && y == 'D')) return "conflict";
  if (x == 'R' || y == 'R') return "renamed";
  if (x == 'A' || y == 'A') return "added";
  if (x == 'D' || y == 'D') return "deleted";
  return "modified";
}

// Stands in for a hash: 3145728 bytes changed at 5 s and 7 ns give "stat:3145728:5000000007". A
// new modification time therefore counts as a change even if the content is the same.
std::string StatForm(const struct stat& st) {
  int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return "stat:" + std::to_string(st.st_size) + ":" + std::to_string(mtime);
}

// The result is only compared for equality. It is "absent", a stat form or a SHA-256 in hex, and a
// file that cannot be read falls back to the stat form.
std::string digestOf(const std::string& path, const Status& status) {
  if (status == "deleted") return "absent";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return "absent";
  if (st.st_size > kDigestLimit) return StatForm(st);
  std::ifstream in(path, std::ios::binary);
  if (!in) return StatForm(st);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return StatForm(st);
  return base::Sha256Hex(data);
}

int64_t countFileLines(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || st.st_size > kDigestLimit) {
    return 0;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return 0;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.empty()) return 0;
  int64_t n = std::count(data.begin(), data.end(), '\n');
  // A last line without a line end counts too: "a\nb" has one newline and two lines.
  if (data.back() != '\n') ++n;
  return n;
}

base::Result<std::string> TopLevel(const base::Context& ctx, const internal::Reader& git,
                                   std::string_view folder) {
  auto out = ORU_TRY(git.Run(ctx, folder, {"rev-parse", "--show-toplevel"}));
  std::string root(base::ascii::TrimSpace(out));
  if (root.empty()) return ErrNotWorkTree();
  return root;
}

base::Result<std::string> relativePath(std::string_view root, std::string_view path) {
  fs::path p(path);
  if (!p.is_absolute()) p = fs::path(root) / p;
  p = p.lexically_normal();
  fs::path r(root);
  std::error_code ec1, ec2;
  fs::path rr = fs::canonical(r, ec1);
  // weakly_canonical accepts a path whose last parts do not exist, as for a deleted file.
  fs::path pr = fs::weakly_canonical(p, ec2);
  // Resolved forms are used only as a pair; mixing one with an unresolved path could make a file
  // behind a symbolic link look outside.
  if (!ec1 && !ec2) {
    r = rr;
    p = pr;
  }
  fs::path rel = p.lexically_relative(r);
  std::string s = rel.generic_string();
  // The slash in "../" matters: a file named "..notes" lies inside the root and is accepted.
  if (rel.empty() || s == ".." || s.starts_with("../")) {
    return base::Error::New(fmt::format("path {} is outside the repository {}", path, r.string()));
  }
  return s;
}

}  // namespace

namespace internal {

std::vector<statusEntry> parseStatus(std::string_view out) {
  std::vector<statusEntry> entries;
  auto fields = SplitNul(out);
  for (size_t i = 0; i < fields.size(); ++i) {
    std::string_view f = fields[i];
    // An entry is two status letters, a space and at least one byte of path; this also drops the
    // empty last field.
    if (f.size() < 4) continue;
    char x = f[0], y = f[1];
    entries.push_back({Slashes(f.substr(3)), std::string(1, x), std::string(1, y), Classify(x, y)});
    // With -z the source follows as its own field. Unskipped, it would be parsed as an entry, its
    // first letters taken for a status.
    if (x == 'R' || x == 'C') ++i;  // the source path of a rename or copy
  }
  return entries;
}

int64_t parseCount(std::string_view s) {
  // git prints "-" in place of the counts for a binary file.
  if (s.empty() || s == "-") return 0;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::map<std::string, std::pair<int64_t, int64_t>> lineCounts(std::string_view out) {
  std::map<std::string, std::pair<int64_t, int64_t>> counts;
  auto fields = SplitNul(out);
  for (size_t i = 0; i < fields.size(); ++i) {
    std::string_view f = fields[i];
    if (f.empty()) continue;
    std::vector<std::string_view> parts;
    size_t start = 0;
    // Only the first two tabs separate fields; a later one belongs to the path.
    while (parts.size() < 2) {
      size_t tab = f.find('\t', start);
      if (tab == std::string_view::npos) break;
      parts.push_back(f.substr(start, tab - start));
      start = tab + 1;
    }
    parts.push_back(f.substr(start));
    if (parts.size() < 2) continue;
    std::string_view path = parts.size() >= 3 ? parts[2] : std::string_view();
    if (path.empty()) {
      // A rename: source and destination follow as their own fields.
      if (i + 2 >= fields.size()) continue;
      path = fields[i + 2];
      i += 2;
    }
    counts[Slashes(path)] = {parseCount(parts[0]), parseCount(parts[1])};
  }
  return counts;
}

std::string bound(std::string text, int64_t limit) {
  // The limit is in bytes and does not include the notice: 25 bytes with a limit of 10 give 10
  // bytes plus the notice. Zero or less means no limit.
  if (limit > 0 && static_cast<int64_t>(text.size()) > limit) {
    text.resize(static_cast<size_t>(limit));
    text += "\n… patch truncated\n";
  }
  return text;
}

}  // namespace internal

base::Result<Snapshot> Detect(const base::Context& ctx, std::string_view folder) {
  if (base::ascii::TrimSpace(folder).empty()) return ErrNotWorkTree();
  Snapshot snap;
  // Four reads in one repository: its driver settings are read once.
  internal::Reader git(ctx, folder);
  snap.root = ORU_TRY(TopLevel(ctx, git, folder));
  // symbolic-ref fails on a detached HEAD; that is no error here, and the branch becomes "HEAD".
  auto branch = git.Run(ctx, snap.root, {"symbolic-ref", "--quiet", "--short", "HEAD"});
  snap.branch = branch ? std::string(base::ascii::TrimSpace(*branch)) : "";
  if (snap.branch.empty()) snap.branch = "HEAD";
  auto status = ORU_TRY(
      git.Run(ctx, snap.root, {"status", "--porcelain=v1", "-z", "--untracked-files=all"}));
  auto entries = internal::parseStatus(status);
  std::map<std::string, std::pair<int64_t, int64_t>> counts;
  auto numstat = git.Run(ctx, snap.root, {"diff", "--numstat", "-z", "HEAD", "--"});
  if (numstat) {
    // Without a first commit there is no HEAD and the diff fails. The counts then stay empty and
    // the snapshot is still made.
    counts = internal::lineCounts(*numstat);
  } else if (numstat.error().Is(ErrNotWorkTree())) {
    return numstat.error();
  }
  for (auto& e : entries) {
    File f;
    f.path = e.path;
    f.status = e.status;
    f.index_status = e.x;
    f.worktree_status = e.y;
    if (auto it = counts.find(e.path); it != counts.end()) {
      f.added = it->second.first;
      f.deleted = it->second.second;
    }
    std::string full = (fs::path(snap.root) / e.path).string();
    f.digest = digestOf(full, f.status);
    // The diff against HEAD leaves untracked files out, so every line of such a file counts as
    // added.
    if (f.status == "untracked") f.added = countFileLines(full);
    // f.path is copied from e.path above and serves as the key, so the files of a snapshot are
    // unique by path.
    snap.files[f.path] = std::move(f);
  }
  return snap;
}

Changes Diff(const Snapshot& before, const Snapshot& after) {
  Changes c;
  c.root = after.root;
  c.branch = after.branch;
  for (const auto& [path, f] : after.files) {
    // The index and work tree letters are not compared: staging a modified file turns " M" into "M
    // ", but its status and digest stay the same and it is left out.
    auto it = before.files.find(path);
    if (it != before.files.end() && it->second.status == f.status &&
        it->second.digest == f.digest) {
      continue;
    }
    c.files.push_back(f);
  }
  for (const auto& [path, f] : before.files) {
    // A file listed before and not any more matches HEAD again or was committed; its old counts no
    // longer apply and are cleared.
    if (after.files.contains(path)) continue;
    File gone = f;
    gone.status = "reverted";
    gone.added = 0;
    gone.deleted = 0;
    gone.digest.clear();
    c.files.push_back(std::move(gone));
  }
  std::sort(c.files.begin(), c.files.end(),
            [](const File& a, const File& b) { return a.path < b.path; });
  for (const auto& f : c.files) {
    // These are the counts against HEAD from the later snapshot: a file with 5 added lines before
    // and 7 after contributes 7, not 2.
    c.added += f.added;
    c.deleted += f.deleted;
  }
  return c;
}

base::Result<std::string> Patch(const base::Context& ctx, std::string_view folder,
                                std::string_view path, int64_t limit) {
  internal::Reader git(ctx, folder);
  std::string root = ORU_TRY(TopLevel(ctx, git, folder));
  std::string rel = ORU_TRY(relativePath(root, path));
  auto tracked = git.Run(ctx, root, {"diff", "--no-color", "-U3", "HEAD", "--", rel});
  if (tracked && !base::ascii::TrimSpace(*tracked).empty()) {
    return internal::bound(std::move(*tracked), limit);
  }
  if (tracked) {
    // An empty diff means an unchanged file or an untracked one. Only the latter is listed here,
    // ignored files included, as no exclude option is given.
    auto untracked = git.Run(ctx, root, {"ls-files", "--others", "--", rel});
    if (untracked && base::ascii::TrimSpace(*untracked).empty()) return std::string();
  }
  // The diff fails this way when the repository has no commit yet; the file is then shown as new.
  bool unknown_revision =
      !tracked && (tracked.error().Message().find("bad revision") != std::string::npos ||
                   tracked.error().Message().find("unknown revision") != std::string::npos);
  if (tracked || unknown_revision) {
    // Comparing with /dev/null exits with 1 because the files differ, so that exit code has to be
    // accepted.
    auto fresh = ORU_TRY(internal::runGit(
        ctx, root, true, {"diff", "--no-color", "--no-index", "-U3", "--", "/dev/null", rel}));
    if (!base::ascii::TrimSpace(fresh).empty() || tracked) {
      return internal::bound(std::move(fresh), limit);
    }
  }
  // Only reached when the first diff failed: with tracked set, each path above has already
  // returned.
  return tracked.error();
}

void to_json(nlohmann::json& j, const File& v) {
  // The digest is left out; it serves only the comparison in Diff.
  j = nlohmann::json{{"path", v.path},
                     {"status", v.status},
                     {"index_status", v.index_status},
                     {"worktree_status", v.worktree_status},
                     {"added", v.added},
                     {"deleted", v.deleted}};
}

void to_json(nlohmann::json& j, const Snapshot& v) {
  // files starts as an empty object, so a snapshot without changes gives {} and not null.
  j = nlohmann::json{{"root", v.root}, {"branch", v.branch}, {"files", nlohmann::json::object()}};
  for (const auto& [path, f] : v.files) j["files"][path] = f;
}

void to_json(nlohmann::json& j, const Changes& v) {
  // Here files becomes an array in the path order set by Diff, not an object keyed by path as in a
  // snapshot.
  j = nlohmann::json{{"root", v.root},
                     {"branch", v.branch},
                     {"files", v.files},
                     {"added", v.added},
                     {"deleted", v.deleted}};
}

}  // namespace oru::platform::gitworktree
