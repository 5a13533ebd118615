// The built-in walker: depth-first in name order, skipped folder names, .gitignore and .ignore
// frames, a file budget.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "foundation/orupath/path.h"
#include "tools/fssearch/internal/engine.h"
#include "tools/fssearch/internal/pool.h"

namespace oru::tools::fssearch::internal {

namespace orupath = foundation::orupath;

namespace {

constexpr size_t kMaxIgnoreLine = 1 << 20;

// Built once from the list that also feeds ripgrep's globs, so both engines skip the same folder
// names.
const std::set<std::string, std::less<>>& SkippedSet() {
  static const std::set<std::string, std::less<>> kSet(skippedDirectoryNames().begin(),
                                                       skippedDirectoryNames().end());
  return kSet;
}

std::string JoinName(const std::string& dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  // The root "/" already ends in a slash: "/" and "etc" give /etc, not //etc.
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// The part of path below dir, which holds it.
std::string_view Below(std::string_view dir, std::string_view path) {
  if (path.size() <= dir.size()) return {};
  size_t cut = dir.size();
  // Steps over the separator unless dir ends with it: /r and /r/a cut at 3, "/" and /a cut at 1,
  // and both leave "a".
  if (!dir.empty() && dir.back() != '/') ++cut;
  return path.substr(cut);
}

bool ReadWhole(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal may interrupt the read before any data arrives; that is retried and not taken as
      // a failure.
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

void ParseIgnore(std::string_view text, const std::string& base_dir, std::vector<IgnoreRule>& out) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxIgnoreLine) return;  // a longer line ends the file
    if (auto rule = compileIgnoreRule(line, base_dir)) out.push_back(std::move(*rule));
  }
}

}  // namespace

// The longest run of plain characters of an ignore glob: a path it matches holds that text.
std::string RequiredLiteral(std::string_view glob) {
  std::string best, run;
  for (size_t i = 0; i < glob.size(); ++i) {
    char c = glob[i];
    // A '[' without a closing bracket is plain text here, just as ignoreGlobExpression escapes it.
    size_t close = c == '[' ? glob.find(']', i + 1) : std::string_view::npos;
    if (c == '*' || c == '?' || close != std::string_view::npos) {
      if (run.size() > best.size()) best = run;
      run.clear();
      if (close != std::string_view::npos) i = close;
      // "**/" may stand for nothing at all, its slash included.
      if (glob.substr(i).starts_with("**/")) i += 2;
      continue;
    }
    run += c;
  }
  return run.size() > best.size() ? run : best;
}

const std::vector<std::string>& skippedDirectoryNames() {
  static const std::vector<std::string> kNames = {
      ".bzr",    ".cache",        ".git",        ".gradle", ".hg",  ".idea",        ".mypy_cache",
      ".next",   ".pytest_cache", ".ruff_cache", ".svn",    ".tox", ".turbo",       ".venv",
      ".vscode", "__pycache__",   "bin",         "build",   "dist", "node_modules", "obj",
      "out",     "target",        "vendor",      "venv"};
  return kNames;
}

std::string ignoreGlobExpression(std::string_view glob) {
  std::string out;
  for (size_t i = 0; i < glob.size();) {
    char c = glob[i];
    if (c == '*') {
      if (i + 1 < glob.size() && glob[i + 1] == '*') {
        if (i + 2 < glob.size() && glob[i + 2] == '/') {
          out += "(?:.*/)?";
          i += 3;
        } else {
          out += ".*";
          i += 2;
        }
        continue;
      }
      out += "[^/]*";
      ++i;
      continue;
    }
    if (c == '?') {
      out += "[^/]";
      ++i;
      continue;
    }
    if (c == '[') {
      size_t close = glob.find(']', i + 1);
      if (close != std::string_view::npos) {
        std::string_view cls = glob.substr(i, close - i + 1);
        // gitignore negates a class with "!", the expression syntax with "^".
        if (cls.size() > 2 && cls[1] == '!') {
          out += "[^";
          out += cls.substr(2);
        } else {
          out += cls;
        }
        i = close + 1;
        continue;
      }
      out += "\\[";
      ++i;
      continue;
    }
    out += RE2::QuoteMeta(std::string_view(&glob[i], 1));
    ++i;
  }
  return out;
}

// Builds one rule, or none for a blank line or a comment. "/build/" becomes a folder rule that
// matches build directly below base_dir; "*.o" has no slash and matches at any depth.
std::optional<IgnoreRule> compileIgnoreRule(std::string_view line, std::string_view base_dir) {
  IgnoreRule rule;
  rule.original = std::string(line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  if (line.empty() || line.front() == '#') return std::nullopt;
  if (line.front() == '!') {
    rule.negated = true;
    line.remove_prefix(1);
  }
  // Comes after the tests for '#' and '!', so "\#a" and "\!a" name files that begin with those
  // characters.
  if (!line.empty() && line.front() == '\\') line.remove_prefix(1);
  if (line.empty()) return std::nullopt;
  // The trailing slash goes before the search for an inner slash below, so "build/" still matches
  // at any depth while "a/b" is tied to base_dir.
  if (line.back() == '/') {
    rule.dir_only = true;
    line.remove_suffix(1);
  }
  bool anchored = false;
  if (!line.empty() && line.front() == '/') {
    anchored = true;
    line.remove_prefix(1);
  }
  std::string expr = ignoreGlobExpression(line);
  rule.literal = RequiredLiteral(line);
  if (!anchored && line.find('/') == std::string_view::npos) expr = "(^|.*/)" + expr;
  RE2::Options options;
  options.set_log_errors(false);
  // The tail lets a rule that matches a folder match the paths below it as well.
  auto re = std::make_shared<const RE2>("^" + expr + "($|/.*)", options);
  // A glob that gives an invalid expression loses just its own rule; the other lines of the file
  // still apply.
  if (!re->ok()) return std::nullopt;
  rule.pattern = std::move(re);
  rule.base_dir = std::string(base_dir);
  return rule;
}

IgnoreMatcher::IgnoreMatcher(std::string root) : root_(std::move(root)) {}

// Undoes the latest enterWith by cutting the rules back to the recorded count: with 5 rules before
// and 2 added, the mark is 5 and the 7 shrink to 5. Calls must pair up, or a folder's rules would
// stay active for its siblings.
void IgnoreMatcher::leave() {
  if (frames_.empty()) return;
  rules_.resize(frames_.back().mark);
  frames_.pop_back();
}

void IgnoreMatcher::enterWith(const std::string& dir, std::vector<IgnoreRule> rules) {
  frames_.push_back({dir, rules_.size()});
  for (auto& r : rules) rules_.push_back(std::move(r));
}

// Rules are tried in the order they were entered and the last match decides: "*.log" followed by
// "!keep.log" keeps keep.log. Deeper folders are entered later, so their rules override those
// above. A path outside the root is not ignored.
bool IgnoreMatcher::ignored(std::string_view path, bool is_dir) const {
  if (rules_.empty()) return false;
  std::string_view rel;
  if (path.starts_with(root_) && (path.size() > root_.size()) &&
      (root_.back() == '/' || path[root_.size()] == '/')) {
    rel = Below(root_, path);
  } else {
    return false;
  }
  bool verdict = false;
  for (const auto& rule : rules_) {
    if (rule.dir_only && !is_dir) continue;
    std::string_view subject = rel;
    if (rule.base_dir != root_) {
      const std::string& b = rule.base_dir;
      // A rule applies strictly below its own folder and sees the path relative to it, so an
      // ignore file cannot hide the folder that holds it.
      if (!(path.size() > b.size() && path.starts_with(b) && path[b.size()] == '/')) continue;
      subject = Below(b, path);
    }
    // A cheap text search that spares the expression for paths that cannot match.
    if (!rule.literal.empty() && subject.find(rule.literal) == std::string_view::npos) continue;
    if (RE2::PartialMatch(subject, *rule.pattern)) verdict = !rule.negated;
  }
  return verdict;
}

namespace {

struct Entry {
  std::string name;
  unsigned char type;  // DT_DIR, DT_REG or DT_UNKNOWN for anything else
};

struct Listing {
  bool ok = false;
  std::vector<Entry> entries;  // ascending byte order
  std::vector<IgnoreRule> rules;
};

// A folder's entries and the rules of its ignore files; not ok when it cannot be opened.
Listing ListFolder(const std::string& dir, bool follow) {
  Listing l;
  // Without follow, a folder replaced by a symbolic link since it was listed fails to open, so the
  // walk does not leave the tree through it.
  int fd = ::open(dir.c_str(),
                  O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return l;
  // The order matters: rules from .ignore come after those from .gitignore and so win where both
  // match.
  for (const char* name : {".gitignore", ".ignore"}) {
    int f = ::openat(fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (f < 0) continue;
    std::string text;
    bool read = ReadWhole(f, text);
    ::close(f);
    // A file that failed partway gives no rules at all, not those of its first part.
    if (read) ParseIgnore(text, dir, l.rules);
  }
  DIR* d = ::fdopendir(fd);
  // On success the stream owns the descriptor and closedir releases it; here it still has to be
  // closed by hand.
  if (d == nullptr) {
    ::close(fd);
    return l;
  }
  l.ok = true;
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    unsigned char type = e->d_type;
    // Some file systems do not report a type, so it is looked up without following links. Links,
    // like sockets and devices, end up as DT_UNKNOWN, which both walks pass over.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d), n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type != DT_DIR && type != DT_REG) type = DT_UNKNOWN;
    l.entries.push_back({n, type});
  }
  ::closedir(d);
  // readdir gives no useful order; sorting here is what makes both walks go in name order.
  std::sort(l.entries.begin(), l.entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return l;
}

// The walk without helpers: one folder after the other on the caller's thread.
struct Walker {
  IgnoreMatcher matcher;
  int64_t budget;
  const std::function<bool(const std::string&)>& visit;
  int64_t visited = 0;
  bool stopped = false;

  // Returns false when the walk ends.
  bool Dir(const std::string& dir, Listing& listing) {
    for (const Entry& e : listing.entries) {
      if (e.type == DT_DIR) {
        if (SkippedSet().contains(e.name)) continue;
        std::string path = JoinName(dir, e.name);
        Listing child = ListFolder(path, false);
        if (!child.ok) continue;
        matcher.enterWith(path, std::move(child.rules));
        // The folder's rules are entered before this test, yet they cannot match the folder
        // itself, so just the rules from above decide.
        bool go_on = matcher.ignored(path, true) || Dir(path, child);
        // Done before the early return too, so the frames stay balanced.
        matcher.leave();
        if (!go_on) return false;
        continue;
      }
      if (e.type != DT_REG) continue;
      // Tested before the ignore rules: with budget 3 and 3 files offered, a fourth regular file
      // sets stopped even if it is ignored, while a tree that ends there leaves it false.
      if (budget > 0 && visited >= budget) {
        stopped = true;
        return false;
      }
      std::string path = JoinName(dir, e.name);
      if (matcher.ignored(path, false)) continue;
      ++visited;
      if (!visit(path)) {
        stopped = true;
        return false;
      }
    }
    return true;
  }
};

// The walk with helpers: folders are walked by tasks on the pool while it has idle threads; each
// task publishes what it meets in order, with holes for the folders it handed on, and the
// caller's thread offers the files in walk order.
struct Subtree;
struct Item {
  std::string path;               // a file to offer; empty without a hole: an ignored file
  std::shared_ptr<Subtree> hole;  // a folder another task walks
};
// The mutex guards items and done. The walking task appends in walk order and sets done together
// with its last items.
struct Subtree {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Item> items;
  bool done = false;
};
struct Shared {
  WorkPool* pool = nullptr;
  int64_t ceiling = 0;  // 0: none
  // Counts regular files met by the tasks together, ignored ones included.
  std::atomic<int64_t> met{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> overflow{false};
};

// Handing items over in batches avoids taking the lock and waking the caller for each file.
constexpr size_t kPublishBatch = 256;

class Producer {
 public:
  // The matcher is taken by value: each task works on its own copy of the rules and needs no lock
  // for them.
  Producer(std::shared_ptr<Shared> shared, IgnoreMatcher matcher, std::shared_ptr<Subtree> out)
      : shared_(std::move(shared)), matcher_(std::move(matcher)), out_(std::move(out)) {}

  // Lists dir, applies its rules and walks it unless ignored; then closes the output.
  void Folder(const std::string& dir, bool follow, bool test) {
    Listing l = ListFolder(dir, follow);
    if (l.ok) {
      matcher_.enterWith(dir, std::move(l.rules));
      if (!test || !matcher_.ignored(dir, true)) Dir(dir, l);
      matcher_.leave();
    }
    // Runs even when the folder could not be opened or the walk was stopped; without it the
    // consumer would wait on this output for ever.
    Close();
  }

 private:
  bool Dir(const std::string& dir, Listing& listing) {
    for (const Entry& e : listing.entries) {
      // Relaxed order is enough, since the flag just ends work early and the items themselves pass
      // under the Subtree mutex.
      if (shared_->stop.load(std::memory_order_relaxed)) return false;
      if (e.type == DT_DIR) {
        if (SkippedSet().contains(e.name)) continue;
        std::string path = JoinName(dir, e.name);
        if (shared_->pool->HasIdle()) {
          auto sub = std::make_shared<Subtree>();
          // The hole takes the folder's place in the sequence before the task starts, so order
          // holds whichever task finishes first. If another task takes the idle thread meanwhile,
          // the folder simply waits in the queue.
          pending_.push_back({std::string(), sub});
          shared_->pool->Submit(
              [shared = shared_, m = matcher_, sub, path]() mutable {
                Producer(std::move(shared), std::move(m), std::move(sub)).Folder(path, false, true);
              },
              true);
          continue;
        }
        Listing child = ListFolder(path, false);
        if (!child.ok) continue;
        matcher_.enterWith(path, std::move(child.rules));
        bool go_on = matcher_.ignored(path, true) || Dir(path, child);
        matcher_.leave();
        if (!go_on) return false;
        continue;
      }
      if (e.type != DT_REG) continue;
      // fetch_add returns the count before this file: a ceiling of 6 lets 6 through, and the
      // seventh stops all tasks.
      if (shared_->ceiling > 0 && shared_->met.fetch_add(1) >= shared_->ceiling) {
        shared_->overflow = true;
        shared_->stop = true;
        return false;
      }
      std::string path = JoinName(dir, e.name);
      // An ignored file still leaves an empty item, so the consumer tests the budget at the same
      // point as the walk without helpers.
      if (matcher_.ignored(path, false)) path.clear();
      pending_.push_back({std::move(path), nullptr});
      if (pending_.size() >= kPublishBatch) Publish(false);
    }
    return true;
  }

  void Publish(bool done) {
    {
      std::lock_guard lock(out_->mu);
      // When the consumer has emptied the list, a swap hands over the batch without moving single
      // items.
      if (out_->items.empty()) {
        out_->items.swap(pending_);
      } else {
        for (auto& i : pending_) out_->items.push_back(std::move(i));
      }
      out_->done = done;
    }
    pending_.clear();
    out_->cv.notify_all();
  }
  void Close() { Publish(true); }

  std::shared_ptr<Shared> shared_;
  IgnoreMatcher matcher_;
  std::shared_ptr<Subtree> out_;
  std::vector<Item> pending_;
};

struct Consumer {
  int64_t budget;
  const std::function<bool(const std::string&)>& visit;
  int64_t visited = 0;
  bool stopped = false;

  // Returns false when the walk ends.
  bool Take(Subtree& st) {
    std::vector<Item> batch;
    for (;;) {
      bool done;
      {
        std::unique_lock lock(st.mu);
        st.cv.wait(lock, [&] { return !st.items.empty() || st.done; });
        batch.clear();
        batch.swap(st.items);
        // Read under the same lock that took the items, so a true value means this batch was the
        // last; read later, it could hide items added in between.
        done = st.done;
      }
      for (auto& item : batch) {
        if (item.hole) {
          // Finishes the folder's whole subtree before the next item, which keeps depth-first
          // order. The waiting happens on the caller's thread; pool tasks do not wait for each
          // other.
          if (!Take(*item.hole)) return false;
          continue;
        }
        if (budget > 0 && visited >= budget) {
          stopped = true;
          return false;
        }
        if (item.path.empty()) continue;  // ignored
        ++visited;
        if (!visit(item.path)) {
          stopped = true;
          return false;
        }
      }
      if (done) return true;
    }
  }
};

}  // namespace

base::Result<WalkResult> walkFiles(const std::string& root_in, int64_t budget,
                                   const std::function<bool(const std::string&)>& visit,
                                   WorkPool* pool) {
  std::string root = orupath::Clean(root_in);
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) return WalkResult{};  // a linked root is followed
  // A root that is a file is offered directly, without regard to ignore rules or budget.
  if (S_ISREG(st.st_mode)) {
    WalkResult r;
    r.visited = 1;
    r.stopped = !visit(root);
    return r;
  }
  if (!S_ISDIR(st.st_mode)) return WalkResult{};
  // ListFolder reports a failure without its cause, so the root is opened here first to give the
  // caller an error with the reason.
  int probe = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
  if (probe < 0) return base::Errorf("open {}: {}", root, std::strerror(errno));
  ::close(probe);
  if (pool == nullptr) {
    Listing top = ListFolder(root, true);
    Walker w{IgnoreMatcher(root), budget, visit};
    w.matcher.enterWith(root, std::move(top.rules));
    w.Dir(root, top);
    return WalkResult{w.visited, w.stopped};
  }
  auto shared = std::make_shared<Shared>();
  // With budget 100 the tasks stop after meeting 200 regular files.
  shared->pool = pool;
  // Helpers may run ahead of the caller; this bounds how far on a huge tree.
  shared->ceiling = budget > 0 ? 2 * budget : 0;
  auto top = std::make_shared<Subtree>();
  pool->Submit(
      [shared, top, root] { Producer(shared, IgnoreMatcher(root), top).Folder(root, true, false); },
      true);
  Consumer c{budget, visit};
  c.Take(*top);
  // Tasks may still be running when the caller stops early. They share ownership of this state and
  // do not touch visit, so returning now leaves them nothing dangling from this call.
  shared->stop = true;
  // An overflow cut the tree short, so the walk counts as stopped even if the consumer stayed
  // within its budget.
  return WalkResult{c.visited, c.stopped || shared->overflow.load()};
}

}  // namespace oru::tools::fssearch::internal
