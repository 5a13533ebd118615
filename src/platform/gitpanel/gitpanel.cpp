#include "platform/gitpanel/gitpanel.h"

#include <git2.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/utf8.h"

namespace oru::platform::gitpanel {
namespace {

using base::ascii::TrimSpace;

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)>
using Ptr = std::unique_ptr<T, Deleter<T, Free>>;

using Repo = Ptr<git_repository, git_repository_free>;
using Ref = Ptr<git_reference, git_reference_free>;
using CommitP = Ptr<git_commit, git_commit_free>;
using Tree = Ptr<git_tree, git_tree_free>;
using Config = Ptr<git_config, git_config_free>;
using Object = Ptr<git_object, git_object_free>;
using Diff = Ptr<git_diff, git_diff_free>;
using Patch = Ptr<git_patch, git_patch_free>;
using Index = Ptr<git_index, git_index_free>;
using Signature = Ptr<git_signature, git_signature_free>;
using Remote = Ptr<git_remote, git_remote_free>;
using Walk = Ptr<git_revwalk, git_revwalk_free>;

void Init() {
  static std::once_flag once;
  std::call_once(once, [] { git_libgit2_init(); });
}

base::Error LastError(int code) {
  const git_error* e = git_error_last();
  if (e != nullptr && e->message != nullptr) return base::Error::New(e->message);
  return base::Errorf("git error {}", code);
}

std::string Hex(const git_oid* oid) {
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, oid);
  return buf;
}

base::Result<Repo> Open(const std::string& dir) {
  Init();
  git_repository* r = nullptr;
  int rc = git_repository_open_ext(&r, dir.c_str(), 0, nullptr);
  if (rc == GIT_ENOTFOUND) return ErrNotWorkTree();
  if (rc != 0) return LastError(rc);
  return Repo(r);
}

std::string FirstLine(const std::string& message) {
  std::string m(TrimSpace(message));
  return std::string(TrimSpace(m.substr(0, m.find('\n'))));
}

When AuthorWhen(const git_commit* c) {
  const git_signature* a = git_commit_author(c);
  return {base::TimePoint(std::chrono::seconds(a->when.time)), a->when.offset};
}

Commit Row(const git_commit* c) {
  Commit row;
  row.sha = Hex(git_commit_id(c));
  row.short_ = row.sha.substr(0, 7);
  const char* msg = git_commit_message(c);
  row.message = std::string(TrimSpace(msg ? msg : ""));
  row.subject = FirstLine(row.message);
  const git_signature* a = git_commit_author(c);
  row.author = a->name ? a->name : "";
  row.email = a->email ? a->email : "";
  row.when = AuthorWhen(c);
  for (unsigned i = 0; i < git_commit_parentcount(c); ++i)
    row.parents.push_back(Hex(git_commit_parent_id(c, i)));
  return row;
}

base::Result<CommitP> ResolveRef(git_repository* repo, const std::string& revision) {
  std::string rev(TrimSpace(revision));
  if (rev.empty()) rev = "HEAD";
  git_object* obj = nullptr;
  if (git_revparse_single(&obj, repo, rev.c_str()) != 0)
    return base::Errorf("ref {} not found", base::Quote(rev));
  Object owned(obj);
  git_object* peeled = nullptr;
  if (int rc = git_object_peel(&peeled, obj, GIT_OBJECT_COMMIT); rc != 0) return LastError(rc);
  return CommitP(reinterpret_cast<git_commit*>(peeled));
}

base::Result<CommitP> HeadCommit(git_repository* repo) {
  git_reference* head = nullptr;
  if (int rc = git_repository_head(&head, repo); rc != 0) return LastError(rc);
  Ref owned(head);
  git_object* obj = nullptr;
  if (int rc = git_reference_peel(&obj, head, GIT_OBJECT_COMMIT); rc != 0) return LastError(rc);
  return CommitP(reinterpret_cast<git_commit*>(obj));
}

std::optional<std::string> ConfigString(git_config* cfg, const std::string& key) {
  git_buf buf = GIT_BUF_INIT;
  if (git_config_get_string_buf(&buf, cfg, key.c_str()) != 0) return std::nullopt;
  std::string out(buf.ptr, buf.size);
  git_buf_dispose(&buf);
  return out;
}

// Commits reachable from start without passing through base, at most 2,000.
int countSince(git_repository* repo, const git_oid& start, const git_oid& base) {
  constexpr int kMax = 2000;
  std::vector<git_oid> stack{start};
  std::set<std::string> seen;
  int count = 0;
  while (!stack.empty() && count < kMax) {
    git_oid id = stack.back();
    stack.pop_back();
    if (git_oid_equal(&id, &base) || !seen.insert(Hex(&id)).second) continue;
    ++count;
    git_commit* c = nullptr;
    if (git_commit_lookup(&c, repo, &id) != 0) continue;
    CommitP owned(c);
    for (unsigned i = git_commit_parentcount(c); i > 0; --i)
      stack.push_back(*git_commit_parent_id(c, i - 1));
  }
  return count;
}

std::pair<int, int> trackingDistance(git_repository* repo, git_config* cfg,
                                     const std::string& branch, const git_oid& tip) {
  auto remote = ConfigString(cfg, "branch." + branch + ".remote");
  auto merge = ConfigString(cfg, "branch." + branch + ".merge");
  if (!remote || remote->empty() || !merge || merge->empty()) return {0, 0};
  std::string name = *merge;
  if (name.starts_with("refs/heads/")) name = name.substr(11);
  git_oid upstream;
  if (git_reference_name_to_id(&upstream, repo,
                               fmt::format("refs/remotes/{}/{}", *remote, name).c_str()) != 0) {
    return {0, 0};
  }
  git_oid merge_base;
  if (git_merge_base(&merge_base, repo, &tip, &upstream) != 0) return {0, 0};
  return {countSince(repo, tip, merge_base), countSince(repo, upstream, merge_base)};
}

std::optional<Branch> BranchRow(git_repository* repo, git_reference* ref) {
  git_object* obj = nullptr;
  if (git_reference_peel(&obj, ref, GIT_OBJECT_COMMIT) != 0) return std::nullopt;
  CommitP c(reinterpret_cast<git_commit*>(obj));
  (void)repo;
  Branch b;
  b.name = git_reference_shorthand(ref);
  b.sha = Hex(git_commit_id(c.get()));
  b.subject = FirstLine(git_commit_message(c.get()) ? git_commit_message(c.get()) : "");
  b.when = AuthorWhen(c.get());
  return b;
}

std::string FormatWhen(const When& w) { return base::FormatRFC3339(w.time, w.offset_minutes * 60); }

bool IsWhiteOrControl(char32_t r) {
  if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) return true;
  switch (r) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

const base::Error& ErrNotWorkTree() {
  static const base::Error err = base::Error::Sentinel("not a git work tree");
  return err;
}

void to_json(nlohmann::json& j, const Branch& v) {
  j = {{"name", v.name},       {"sha", v.sha},
       {"subject", v.subject}, {"when", FormatWhen(v.when)},
       {"ahead", v.ahead},     {"behind", v.behind},
       {"current", v.current}, {"default", v.default_}};
}
void to_json(nlohmann::json& j, const BranchSet& v) {
  j = {{"current", v.current}, {"local", v.local}, {"remote", v.remote}, {"tags", v.tags}};
  if (v.local.empty()) j["local"] = nlohmann::json::array();
  if (v.remote.empty()) j["remote"] = nlohmann::json::array();
  if (v.tags.empty()) j["tags"] = nlohmann::json::array();
}
void to_json(nlohmann::json& j, const Commit& v) {
  j = {{"sha", v.sha},
       {"short", v.short_},
       {"subject", v.subject},
       {"message", v.message},
       {"author", v.author},
       {"email", v.email},
       {"when", FormatWhen(v.when)},
       {"parents", v.parents.empty() ? nlohmann::json::array() : nlohmann::json(v.parents)}};
}
void to_json(nlohmann::json& j, const ChangedFile& v) {
  j = {{"path", v.path},
       {"status", v.status},
       {"additions", v.additions},
       {"deletions", v.deletions}};
}
void to_json(nlohmann::json& j, const CommitDetail& v) {
  j = {{"commit", v.commit},
       {"files", v.files.empty() ? nlohmann::json::array() : nlohmann::json(v.files)}};
}

base::Result<BranchSet> BranchesOf(const base::Context& ctx, const std::string& dir) {
  Repo repo = ORU_TRY(Open(dir));
  BranchSet set;
  std::string head_name;
  {
    git_reference* head = nullptr;
    if (git_reference_lookup(&head, repo.get(), "HEAD") == 0) {
      Ref owned(head);
      git_reference* resolved = nullptr;
      if (git_reference_resolve(&resolved, head) == 0) {
        Ref r(resolved);
        head_name = git_reference_name(resolved);
        set.current = git_reference_shorthand(resolved);
      }
    }
  }
  std::string default_branch = "main";
  git_config* all = nullptr;
  if (git_repository_config(&all, repo.get()) != 0) all = nullptr;
  Config merged(all);
  if (merged) {
    git_config* local = nullptr;
    if (git_config_open_level(&local, merged.get(), GIT_CONFIG_LEVEL_LOCAL) == 0) {
      Config own(local);
      if (auto v = ConfigString(local, "init.defaultBranch"); v && !v->empty()) default_branch = *v;
    }
  }

  git_branch_iterator* it = nullptr;
  if (int rc = git_branch_iterator_new(&it, repo.get(), GIT_BRANCH_LOCAL); rc != 0)
    return LastError(rc);
  Ptr<git_branch_iterator, git_branch_iterator_free> bit(it);
  git_reference* ref = nullptr;
  git_branch_t type;
  while (!ctx.Done() && git_branch_next(&ref, &type, it) == 0) {
    Ref owned(ref);
    auto row = BranchRow(repo.get(), ref);
    if (!row) continue;
    row->current = !head_name.empty() && head_name == git_reference_name(ref);
    row->default_ = row->name == default_branch;
    if (merged) {
      git_oid tip;
      git_oid_fromstr(&tip, row->sha.c_str());
      std::tie(row->ahead, row->behind) =
          trackingDistance(repo.get(), merged.get(), row->name, tip);
    }
    set.local.push_back(std::move(*row));
  }

  git_reference_iterator* rit = nullptr;
  if (int rc = git_reference_iterator_new(&rit, repo.get()); rc != 0) return LastError(rc);
  Ptr<git_reference_iterator, git_reference_iterator_free> rowned(rit);
  while (!ctx.Done() && git_reference_next(&ref, rit) == 0) {
    Ref owned(ref);
    const std::string name = git_reference_name(ref);
    const std::string short_name = git_reference_shorthand(ref);
    if (name.starts_with("refs/remotes/")) {
      if (short_name.ends_with("/HEAD")) continue;
      if (auto row = BranchRow(repo.get(), ref)) set.remote.push_back(std::move(*row));
    } else if (name.starts_with("refs/tags/")) {
      set.tags.push_back(short_name);
    }
  }
  std::sort(set.local.begin(), set.local.end(), [](const Branch& a, const Branch& b) {
    if (a.current != b.current) return a.current;
    if (a.default_ != b.default_) return a.default_;
    return a.name < b.name;
  });
  std::sort(set.remote.begin(), set.remote.end(),
            [](const Branch& a, const Branch& b) { return a.name < b.name; });
  std::sort(set.tags.begin(), set.tags.end());
  return set;
}

base::Result<std::vector<Commit>> Log(const base::Context& ctx, const std::string& dir,
                                      const std::string& revision, int limit) {
  Repo repo = ORU_TRY(Open(dir));
  CommitP start = ORU_TRY(ResolveRef(repo.get(), revision));
  if (limit < 1 || limit > 500) limit = 100;
  git_revwalk* w = nullptr;
  if (int rc = git_revwalk_new(&w, repo.get()); rc != 0) return LastError(rc);
  Walk walk(w);
  // Ties of committer time keep parents after their children.
  git_revwalk_sorting(w, GIT_SORT_TIME | GIT_SORT_TOPOLOGICAL);
  git_revwalk_push(w, git_commit_id(start.get()));
  std::vector<Commit> rows;
  git_oid id;
  while (static_cast<int>(rows.size()) < limit && !ctx.Done() && git_revwalk_next(&id, w) == 0) {
    git_commit* c = nullptr;
    if (int rc = git_commit_lookup(&c, repo.get(), &id); rc != 0) return LastError(rc);
    CommitP owned(c);
    rows.push_back(Row(c));
  }
  return rows;
}

base::Result<CommitDetail> CommitDetailOf(const base::Context& ctx, const std::string& dir,
                                          const std::string& revision) {
  (void)ctx;
  Repo repo = ORU_TRY(Open(dir));
  CommitP c = ORU_TRY(ResolveRef(repo.get(), revision));
  CommitDetail detail;
  detail.commit = Row(c.get());
  git_tree* t = nullptr;
  if (int rc = git_commit_tree(&t, c.get()); rc != 0) return LastError(rc);
  Tree tree(t);
  Tree parent_tree;
  if (git_commit_parentcount(c.get()) > 0) {
    git_commit* p = nullptr;
    if (int rc = git_commit_parent(&p, c.get(), 0); rc != 0) return LastError(rc);
    CommitP parent(p);
    git_tree* pt = nullptr;
    if (int rc = git_commit_tree(&pt, p); rc != 0) return LastError(rc);
    parent_tree.reset(pt);
  }
  git_diff* d = nullptr;
  if (int rc = git_diff_tree_to_tree(&d, repo.get(), parent_tree.get(), tree.get(), nullptr);
      rc != 0) {
    return LastError(rc);
  }
  Diff diff(d);
  for (size_t i = 0; i < git_diff_num_deltas(d); ++i) {
    const git_diff_delta* delta = git_diff_get_delta(d, i);
    ChangedFile f;
    switch (delta->status) {
      case GIT_DELTA_ADDED: f = {delta->new_file.path, "A"}; break;
      case GIT_DELTA_DELETED: f = {delta->old_file.path, "D"}; break;
      case GIT_DELTA_MODIFIED:
      case GIT_DELTA_TYPECHANGE: f = {delta->new_file.path, "M"}; break;
      default: continue;
    }
    git_patch* p = nullptr;
    if (git_patch_from_diff(&p, d, i) == 0 && p != nullptr) {
      Patch patch(p);
      size_t adds = 0, dels = 0;
      if (git_patch_line_stats(nullptr, &adds, &dels, p) == 0) {
        f.additions = static_cast<int>(adds);
        f.deletions = static_cast<int>(dels);
      }
    }
    detail.files.push_back(std::move(f));
  }
  std::sort(detail.files.begin(), detail.files.end(),
            [](const ChangedFile& a, const ChangedFile& b) { return a.path < b.path; });
  return detail;
}

namespace internal {

std::string sectionForPath(const std::string& patch, const std::string& path) {
  if (path.empty()) return patch;
  std::string out;
  bool open = false;
  size_t i = 0;
  while (i < patch.size()) {
    size_t end = patch.find('\n', i);
    end = end == std::string::npos ? patch.size() : end + 1;
    std::string_view line(patch.data() + i, end - i);
    if (line.starts_with("diff --git ")) {
      open = line.find("a/" + path + " ") != std::string_view::npos ||
             line.find("b/" + path) != std::string_view::npos ||
             TrimSpace(line).ends_with("a/" + path);
    }
    if (open) out.append(line);
    i = end;
  }
  return out;
}

}  // namespace internal

base::Result<std::string> CommitFilePatch(const base::Context& ctx, const std::string& dir,
                                          const std::string& revision, const std::string& path) {
  (void)ctx;
  Repo repo = ORU_TRY(Open(dir));
  CommitP c = ORU_TRY(ResolveRef(repo.get(), revision));
  git_tree* t = nullptr;
  if (int rc = git_commit_tree(&t, c.get()); rc != 0) return LastError(rc);
  Tree tree(t);
  std::string text;
  if (git_commit_parentcount(c.get()) == 0) {
    struct Walker {
      git_repository* repo;
      std::string* text;
    } walker{repo.get(), &text};
    git_tree_walk(
        t, GIT_TREEWALK_PRE,
        [](const char* root, const git_tree_entry* entry, void* payload) -> int {
          auto* w = static_cast<Walker*>(payload);
          if (git_tree_entry_type(entry) != GIT_OBJECT_BLOB) return 0;
          git_blob* blob = nullptr;
          if (git_blob_lookup(&blob, w->repo, git_tree_entry_id(entry)) != 0) return 0;
          Ptr<git_blob, git_blob_free> owned(blob);
          const std::string name = std::string(root) + git_tree_entry_name(entry);
          std::string content(static_cast<const char*>(git_blob_rawcontent(blob)),
                              static_cast<size_t>(git_blob_rawsize(blob)));
          if (content.ends_with('\n')) content.pop_back();
          std::vector<std::string_view> lines;
          if (!content.empty()) {
            size_t i = 0;
            while (true) {
              size_t lf = content.find('\n', i);
              lines.emplace_back(std::string_view(content).substr(
                  i, lf == std::string::npos ? std::string::npos : lf - i));
              if (lf == std::string::npos) break;
              i = lf + 1;
            }
          }
          *w->text += fmt::format(
              "diff --git a/{0} b/{0}\nnew file mode 100644\n--- /dev/null\n+++ b/{0}\n@@ -0,0 "
              "+1,{1} @@\n",
              name, lines.size());
          for (auto l : lines) *w->text += fmt::format("+{}\n", l);
          return 0;
        },
        &walker);
  } else {
    git_commit* p = nullptr;
    if (int rc = git_commit_parent(&p, c.get(), 0); rc != 0) return LastError(rc);
    CommitP parent(p);
    git_tree* pt = nullptr;
    if (int rc = git_commit_tree(&pt, p); rc != 0) return LastError(rc);
    Tree parent_tree(pt);
    git_diff* d = nullptr;
    if (int rc = git_diff_tree_to_tree(&d, repo.get(), pt, t, nullptr); rc != 0)
      return LastError(rc);
    Diff diff(d);
    git_buf buf = GIT_BUF_INIT;
    if (int rc = git_diff_to_buf(&buf, d, GIT_DIFF_FORMAT_PATCH); rc != 0) return LastError(rc);
    text.assign(buf.ptr, buf.size);
    git_buf_dispose(&buf);
  }
  return internal::sectionForPath(text, path);
}

base::Result<void> Checkout(const base::Context& ctx, const std::string& dir,
                            const std::string& branch) {
  (void)ctx;
  Repo repo = ORU_TRY(Open(dir));
  git_checkout_options opts = GIT_CHECKOUT_OPTIONS_INIT;
  opts.checkout_strategy = GIT_CHECKOUT_SAFE;  // local changes stay
  auto switch_to = [&](const std::string& ref_name, const git_oid& at) -> base::Result<void> {
    git_object* obj = nullptr;
    if (int rc = git_object_lookup(&obj, repo.get(), &at, GIT_OBJECT_COMMIT); rc != 0)
      return LastError(rc);
    Object owned(obj);
    if (int rc = git_checkout_tree(repo.get(), obj, &opts); rc != 0) return LastError(rc);
    if (int rc = git_repository_set_head(repo.get(), ref_name.c_str()); rc != 0)
      return LastError(rc);
    return base::Ok();
  };
  git_oid id;
  const std::string local = "refs/heads/" + branch;
  if (git_reference_name_to_id(&id, repo.get(), local.c_str()) == 0) return switch_to(local, id);
  if (auto slash = branch.find('/'); slash != std::string::npos) {
    const std::string remote_ref =
        fmt::format("refs/remotes/{}/{}", branch.substr(0, slash), branch.substr(slash + 1));
    if (git_reference_name_to_id(&id, repo.get(), remote_ref.c_str()) == 0) {
      const std::string created = "refs/heads/" + branch.substr(slash + 1);
      git_reference* ref = nullptr;
      if (int rc = git_reference_create(&ref, repo.get(), created.c_str(), &id, 0, "checkout");
          rc != 0) {
        return LastError(rc);
      }
      Ref owned(ref);
      return switch_to(created, id);
    }
  }
  return base::Errorf("branch {} not found", base::Quote(branch));
}

base::Result<void> Stage(const base::Context& ctx, const std::string& dir,
                         const std::vector<std::string>& paths) {
  (void)ctx;
  Repo repo = ORU_TRY(Open(dir));
  const char* workdir = git_repository_workdir(repo.get());
  if (workdir == nullptr) return ErrNotWorkTree();
  git_index* i = nullptr;
  if (int rc = git_repository_index(&i, repo.get()); rc != 0) return LastError(rc);
  Index index(i);
  base::Result<void> result = base::Ok();
  for (const auto& raw : paths) {
    std::string p(TrimSpace(raw));
    if (p.empty()) continue;
    std::error_code ec;
    const bool present = std::filesystem::exists(std::filesystem::path(workdir) / p, ec);
    int rc = present ? git_index_add_bypath(i, p.c_str()) : git_index_remove_bypath(i, p.c_str());
    if (rc != 0) {
      result = LastError(rc);
      break;
    }
  }
  if (int rc = git_index_write(i); rc != 0 && result) return LastError(rc);
  return result;
}

base::Result<void> Unstage(const base::Context& ctx, const std::string& dir,
                           const std::vector<std::string>& paths) {
  (void)ctx;
  Repo repo = ORU_TRY(Open(dir));
  CommitP head = ORU_TRY(HeadCommit(repo.get()));
  std::vector<char*> ptrs;
  std::vector<std::string> copies(paths);
  for (auto& p : copies) ptrs.push_back(p.data());
  git_strarray spec{ptrs.data(), ptrs.size()};
  if (int rc = git_reset_default(repo.get(), reinterpret_cast<git_object*>(head.get()), &spec);
      rc != 0) {
    return LastError(rc);
  }
  return base::Ok();
}

base::Result<std::string> CommitChanges(const base::Context& ctx, const std::string& dir,
                                        const std::string& message) {
  (void)ctx;
  const std::string msg(TrimSpace(message));
  if (msg.empty()) return base::Error::New("commit message is required");
  Repo repo = ORU_TRY(Open(dir));
  std::string name, email;
  git_config* cfg = nullptr;
  if (git_repository_config(&cfg, repo.get()) == 0) {
    Config owned(cfg);
    name = ConfigString(cfg, "user.name").value_or("");
    email = ConfigString(cfg, "user.email").value_or("");
  }
  name = std::string(TrimSpace(name));
  email = std::string(TrimSpace(email));
  if (name.empty() || email.empty())
    return base::Error::New("git user.name and user.email must be configured");

  git_index* i = nullptr;
  if (int rc = git_repository_index(&i, repo.get()); rc != 0) return LastError(rc);
  Index index(i);
  git_oid tree_id;
  if (int rc = git_index_write_tree(&tree_id, i); rc != 0) return LastError(rc);
  git_tree* t = nullptr;
  if (int rc = git_tree_lookup(&t, repo.get(), &tree_id); rc != 0) return LastError(rc);
  Tree tree(t);
  auto head = HeadCommit(repo.get());
  std::vector<const git_commit*> parents;
  if (head) {
    parents.push_back(head->get());
    if (git_oid_equal(git_commit_tree_id(head->get()), &tree_id)) {
      return base::Error::New("commit: nothing to commit, the index matches HEAD");
    }
  }
  git_signature* s = nullptr;
  if (int rc = git_signature_now(&s, name.c_str(), email.c_str()); rc != 0) return LastError(rc);
  Signature sig(s);
  git_oid id;
  if (int rc = git_commit_create(&id, repo.get(), "HEAD", s, s, nullptr, (msg + "\n").c_str(), t,
                                 parents.size(), parents.data());
      rc != 0) {
    return LastError(rc);
  }
  return Hex(&id);
}

std::pair<int, std::optional<base::Error>> Fetch(const base::Context& ctx, const std::string& dir) {
  (void)ctx;
  auto repo = Open(dir);
  if (!repo) return {0, repo.error()};
  git_strarray names{};
  if (int rc = git_remote_list(&names, repo->get()); rc != 0) return {0, LastError(rc)};
  std::vector<std::string> remotes(names.strings, names.strings + names.count);
  git_strarray_dispose(&names);
  if (remotes.empty()) return {0, base::Error::New("no remote is configured")};
  int fetched = 0;
  for (const auto& name : remotes) {
    git_remote* r = nullptr;
    int rc = git_remote_lookup(&r, repo->get(), name.c_str());
    Remote remote(r);
    if (rc == 0) {
      git_fetch_options opts = GIT_FETCH_OPTIONS_INIT;
      opts.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_ALL;
      rc = git_remote_fetch(r, nullptr, &opts, nullptr);
    }
    if (rc != 0) return {fetched, base::Errorf("{}: {}", name, LastError(rc))};
    ++fetched;
  }
  return {fetched, std::nullopt};
}

base::Result<void> Push(const base::Context& ctx, const std::string& dir) {
  (void)ctx;
  Repo repo = ORU_TRY(Open(dir));
  git_remote* r = nullptr;
  if (int rc = git_remote_lookup(&r, repo.get(), "origin"); rc != 0) return LastError(rc);
  Remote remote(r);
  std::vector<std::string> specs;
  git_branch_iterator* it = nullptr;
  if (int rc = git_branch_iterator_new(&it, repo.get(), GIT_BRANCH_LOCAL); rc != 0)
    return LastError(rc);
  Ptr<git_branch_iterator, git_branch_iterator_free> owned(it);
  git_reference* ref = nullptr;
  git_branch_t type;
  while (git_branch_next(&ref, &type, it) == 0) {
    Ref o(ref);
    specs.push_back(fmt::format("{0}:{0}", git_reference_name(ref)));
  }
  std::vector<char*> ptrs;
  for (auto& s : specs) ptrs.push_back(s.data());
  git_strarray refspecs{ptrs.data(), ptrs.size()};
  git_push_options opts = GIT_PUSH_OPTIONS_INIT;
  if (int rc = git_remote_push(r, &refspecs, &opts); rc != 0) return LastError(rc);
  return base::Ok();
}

base::Result<void> ValidateRefName(const std::string& raw) {
  const std::string name(TrimSpace(raw));
  if (name.empty()) return base::Error::New("name is required");
  auto invalid = [&] {
    return base::Result<void>(base::Errorf("invalid name {}", base::Quote(name)));
  };
  if (name.starts_with("-") || name.starts_with(".") || name.starts_with("/") ||
      name.ends_with("/"))
    return invalid();
  if (name.ends_with(".lock")) return invalid();
  if (name.find("..") != std::string::npos || name.find("//") != std::string::npos)
    return invalid();
  if (name.find_first_of(" ~^:?*[\\") != std::string::npos) return invalid();
  for (size_t i = 0; i < name.size();) {
    size_t width = 1;
    char32_t r = base::DecodeRune(name, i, &width);
    if (IsWhiteOrControl(r)) return invalid();
    i += std::max<size_t>(width, 1);
  }
  return base::Ok();
}

base::Result<void> CreateBranch(const base::Context& ctx, const std::string& dir,
                                const std::string& name) {
  (void)ctx;
  ORU_TRY(ValidateRefName(name));
  Repo repo = ORU_TRY(Open(dir));
  CommitP head = ORU_TRY(HeadCommit(repo.get()));
  const std::string full = "refs/heads/" + name;
  git_oid existing;
  if (git_reference_name_to_id(&existing, repo.get(), full.c_str()) == 0) {
    return base::Errorf("branch {} already exists", base::Quote(name));
  }
  git_reference* ref = nullptr;
  if (int rc = git_reference_create(&ref, repo.get(), full.c_str(), git_commit_id(head.get()), 0,
                                    "branch");
      rc != 0) {
    return LastError(rc);
  }
  Ref owned(ref);
  return base::Ok();
}

base::Result<void> CreateTag(const base::Context& ctx, const std::string& dir,
                             const std::string& name) {
  (void)ctx;
  ORU_TRY(ValidateRefName(name));
  Repo repo = ORU_TRY(Open(dir));
  CommitP head = ORU_TRY(HeadCommit(repo.get()));
  git_oid id;
  int rc = git_tag_create_lightweight(&id, repo.get(), name.c_str(),
                                      reinterpret_cast<git_object*>(head.get()), 0);
  if (rc == GIT_EEXISTS) return base::Errorf("tag {} already exists", base::Quote(name));
  if (rc != 0) return LastError(rc);
  return base::Ok();
}

}  // namespace oru::platform::gitpanel
