/*
 * Turns an execution preset and its options into a permission profile, and holds the current
 * policy snapshot for its readers. ResolvePreset opens a path memo for the thread, then
 * ResolveProfile picks the full-access profile or builds the workspace one. The builder gathers
 * read and write roots first, because exemptions, glob expansion and mandatory denials are worked
 * out from them; denials are made canonical at the end. Paths are compared as text, so links have
 * to be resolved before roots and denials meet. PolicyStore then hands out copies of a finished
 * snapshot.
 */
#include "platform/security/policy.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/gofmt.h"
#include "foundation/fsstore/fsstore.h"
#include "foundation/orupath/orupath.h"
#include "foundation/orupath/path.h"
#include "platform/security/denials.h"

namespace oru::platform::security {

namespace standard = foundation::standard;
namespace orupath = foundation::orupath;
namespace fsstore = foundation::fsstore;

namespace {

// The target of every link in the path, or nothing when any part is missing.
std::optional<std::string> RealPath(const std::string& path) {
  // realpath reads a C string, so an embedded NUL would make it resolve a shorter path than the
  // one asked for.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  // With a null buffer realpath allocates the result, which is why it is freed once copied.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out = resolved;
  std::free(resolved);
  return out;
}

}  // namespace

namespace internal {
namespace {

// Compares neighbours only and keeps the order: /usr, /usr, /etc, /usr becomes /usr, /etc, /usr.
std::vector<std::string> CollapseAdjacent(std::vector<std::string> entries) {
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  return entries;
}

std::string SystemTempRoot() {
  // The error_code overload reports an unusable temporary folder here instead of throwing.
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  return ec ? "/tmp" : dir.string();
}

}  // namespace

namespace {
// Points into the answers of the owning CanonicalMemo on this thread; while it is null,
// canonicalPath resolves afresh.
thread_local std::unordered_map<std::string, std::string>* t_canonical_memo = nullptr;
}  // namespace

// A memo created while another is active leaves the pointer alone and stays a non-owner, so its
// end does not cut off the outer one.
CanonicalMemo::CanonicalMemo() {
  if (t_canonical_memo == nullptr) {
    t_canonical_memo = &answers_;
    owner_ = true;
  }
}

CanonicalMemo::~CanonicalMemo() {
  if (owner_) t_canonical_memo = nullptr;
}

namespace {

// fsstore::ResolveExisting's answer built from the remembered answer for the parent: one lstat
// per new path, and a full resolution only where a link is met.
std::string resolveRemembered(const std::string& abs,
                              std::unordered_map<std::string, std::string>& memo) {
  if (auto it = memo.find(abs); it != memo.end()) return it->second;
  std::string parent = orupath::Dir(abs);
  std::string out = abs;
  // The recursion stops at a path that is its own parent, as the root is.
  if (parent != abs) {
    // The parent is resolved first, so the lstat below looks at the last part alone. With link
    // pointing to real, link/missing/deeper goes through real and real/missing to
    // real/missing/deeper.
    out = orupath::Join(resolveRemembered(parent, memo), orupath::Base(abs));
    struct stat st;
    if (::lstat(out.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      // A dangling link stays as named, as a missing path does.
      if (char* resolved = ::realpath(out.c_str(), nullptr); resolved != nullptr) {
        out = resolved;
        std::free(resolved);
      }
    }
  }
  // Ancestors are stored by the recursion too, so a sibling costs one more lstat. A link changed
  // later goes unnoticed while the memo lives.
  memo.emplace(abs, out);
  return out;
}

}  // namespace

base::Result<std::string> canonicalPath(std::string_view path) {
  std::string abs = ORU_TRY(orupath::Abs(orupath::Clean(path)));
  // The remembered route passes C strings to the system, so a path with an embedded NUL goes to
  // ResolveExisting instead.
  if (t_canonical_memo == nullptr || abs.find('\0') != std::string::npos) {
    return fsstore::ResolveExisting(abs);
  }
  return resolveRemembered(abs, *t_canonical_memo);
}

base::Result<std::vector<std::string>> cleanRoots(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  for (const auto& root : roots) {
    // One root that cannot be made absolute fails the whole list.
    std::string abs = ORU_TRY(orupath::Abs(root));
    out.push_back(RealPath(abs).value_or(abs));
  }
  return CollapseAdjacent(std::move(out));
}

std::vector<std::string> canonicalRootsOrSelf(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (IsGlobPattern(e)) {
      out.push_back(orupath::Clean(e));
    } else {
      auto c = canonicalPath(e);
      out.push_back(c ? *c : e);
    }
  }
  return CollapseAdjacent(std::move(out));
}

bool IsGlobPattern(std::string_view text) {
  return text.find_first_of("*?[") != std::string_view::npos;
}

std::string canonicalGlobPattern(std::string_view pattern) {
  auto c = canonicalPath(pattern);
  return c ? *c : std::string(pattern);
}

// Links on both sides are resolved before the comparison; an empty argument or a failed resolution
// counts as not covered.
bool pathCovers(std::string_view root, std::string_view path) {
  if (root.empty() || path.empty()) return false;
  auto r = canonicalPath(root);
  auto p = canonicalPath(path);
  if (!r || !p) return false;
  auto within = fsstore::IsLexicallyWithin(*r, *p);
  return within && *within;
}

// Only the path is made canonical here. The roots are compared as given, so callers pass entries
// that cleanRoots has prepared; an empty list matches nothing.
bool withinWorkspaceRoots(const std::vector<std::string>& roots, std::string_view path) {
  auto c = canonicalPath(path);
  std::string p = c ? *c : std::string(path);
  for (const auto& root : roots) {
    auto within = fsstore::IsLexicallyWithin(root, p);
    if (within && *within) return true;
  }
  return false;
}

std::vector<std::string> sharedRoots(std::string_view home) {
  std::vector<std::string> roots = {SystemTempRoot()};
  if (!home.empty()) roots.emplace_back(home);
  const std::string& oru_home = orupath::getPaths().OruHome;
  if (!oru_home.empty()) roots.push_back(oru_home);
  // Cleaning is all or nothing, so one failing entry leaves the caller with an empty list.
  auto cleaned = cleanRoots(roots);
  return cleaned ? *cleaned : std::vector<std::string>{};
}

ProtectedRoots protectedRoots(std::string_view home) {
  ProtectedRoots out;
  if (home.empty()) return out;
  for (const char* dir : {".ssh", ".aws", ".gnupg"}) {
    out.deny_read.push_back(orupath::Join(home, dir));
  }
  out.deny_write = out.deny_read;
  return out;
}

// The folders of the operating system itself: programs, libraries and system configuration.
std::vector<std::string> systemReadRoots() { return {"/usr", "/etc"}; }

std::vector<std::string> OwnFilesDenies() {
  // Initialised on the first call; a failed lookup is remembered as an empty list too.
  static const std::vector<std::string> kOwn = [] {
    auto exe = RealPath("/proc/self/exe");
    if (!exe) return std::vector<std::string>{};
    return std::vector<std::string>{orupath::Clean(*exe)};
  }();
  return kOwn;
}

}  // namespace internal

std::vector<std::string> ProfileOptions::SandboxFileSystemDeniedPaths() const {
  return sandbox ? sandbox->file_system.denied_paths : std::vector<std::string>{};
}

namespace {

using namespace internal;

PermissionProfile FullAccessProfile() {
  PermissionProfile p;
  p.id = standard::kPermissionProfileDangerFullAccess;
  p.enforcement = standard::kSandboxEnforcementDisabled;
  p.filesystem.unrestricted = true;
  p.network.access = standard::kNetworkAccessUnrestricted;
  return p;
}

// The entry is resolved just for the test and appended in its own spelling; canonicalRootsOrSelf
// settles the stored form later.
void AppendUnlessExempt(std::vector<std::string>& dst, const std::vector<std::string>& exempt,
                        const std::string& entry) {
  if (!withinWorkspaceRoots(exempt, entry)) dst.push_back(entry);
}

base::Result<PermissionProfile> WorkspaceProfile(const ProfileOptions& o) {
  std::vector<std::string> roots = ORU_TRY(cleanRoots(o.workspace_roots));
  if (roots.empty()) {
    return base::Error::New("workspace permission profile requires at least one workspace root");
  }
  // Copied before the trusted roots join, so the Git protection below is worked out for the
  // workspace roots alone.
  const std::vector<std::string> workspace = roots;
  // Trusted roots are optional: if cleaning them fails, the profile goes on without them. The
  // search skips a root already listed, wherever it stands.
  if (auto trusted = cleanRoots(o.trusted_roots)) {
    for (const auto& t : *trusted) {
      if (std::find(roots.begin(), roots.end(), t) == roots.end()) roots.push_back(t);
    }
  }
  const std::string& oru_home = orupath::getPaths().OruHome;
  std::vector<std::string> exempt;
  for (const auto& r : roots) {
    // A root that contains the home folder or the program home earns no exemption. With both under
    // /home/u, the root /home/u is left out, while a separate /home/u/work is exempt from the
    // denials that are tested against this list.
    if (!pathCovers(r, o.home_dir) && !pathCovers(r, oru_home)) exempt.push_back(r);
  }
  const std::vector<std::string> shared = sharedRoots(o.home_dir);

  std::vector<std::string> read = roots;
  for (const auto& s : systemReadRoots()) read.push_back(s);
  read.insert(read.end(), shared.begin(), shared.end());
  for (const auto& p : o.read_only_paths) {
    auto abs = orupath::Abs(p);
    if (!abs) continue;
    read.push_back(orupath::Clean(RealPath(*abs).value_or(*abs)));
  }
  std::string temp;
  if (!o.private_temp.empty()) {
    temp = orupath::Clean(o.private_temp);
    temp = RealPath(temp).value_or(temp);
    read.push_back(temp);
  }
  std::vector<std::string> write = roots;
  if (!temp.empty()) write.push_back(temp);
  write.insert(write.end(), shared.begin(), shared.end());

  ProtectedRoots prot = protectedRoots(o.home_dir);
  // These go in without the exemption test, so a workspace set to ~/.ssh is still denied there.
  std::vector<std::string> deny_write = prot.deny_write;
  std::vector<std::string> deny_read = prot.deny_read;
  if (!o.home_dir.empty()) {
    for (const auto& d : orupath::DefaultUserSkillDirs(o.home_dir)) deny_write.push_back(d);
  }
  deny_write.push_back(orupath::getPaths().SkillsDir);
  for (const auto& g : ResolveGitProtectedRoots(workspace).roots) {
    AppendUnlessExempt(deny_write, exempt, g);
  }
  for (const auto& entry : o.SandboxFileSystemDeniedPaths()) {
    std::string c = orupath::Clean(entry);
    AppendUnlessExempt(deny_write, exempt, c);
    if (IsGlobPattern(c)) {
      // The pattern is denied as such above; the matches found from the write roots are added
      // here, each tested for exemption on its own.
      for (const auto& m : ExpandGlobDenies(canonicalGlobPattern(c), write, 5)) {
        AppendUnlessExempt(deny_write, exempt, m);
      }
    }
  }
  std::vector<std::string> mandatory;
  for (const auto& w : write) {
    // The private temporary folder gets no mandatory denials, and any write root with the same
    // path is left out with it.
    if (temp.empty() || w != temp) mandatory.push_back(w);
  }
  for (const auto& d : MandatoryDenyRoots(mandatory)) {
    // A command must not rewrite the settings that decide what its own project may do.
    if (IsOruControlDeny(d)) {
      deny_write.push_back(d);
    } else {
      AppendUnlessExempt(deny_write, exempt, d);
    }
  }
  for (const auto& d : MandatoryDenyReadRoots(mandatory)) {
    // A path closed to reading is closed to writing as well, so both lists get it or neither does.
    if (!withinWorkspaceRoots(exempt, d)) {
      deny_write.push_back(d);
      deny_read.push_back(d);
    }
  }
  for (const auto& own : OwnFilesDenies()) deny_write.push_back(own);
  if (std::string trust = TrustFileDeny(); !trust.empty()) deny_write.push_back(trust);

  PermissionProfile p;
  if (o.sandbox) {
    for (const auto& [path, content] : o.sandbox->credential_files) {
      std::string cleaned = orupath::Clean(orupath::ExpandHome(path));
      auto c = canonicalPath(cleaned);
      // One name goes into both denial lists and the mask, so the three entries agree on the file.
      std::string file = c ? *c : cleaned;
      deny_write.push_back(file);
      deny_read.push_back(file);
      p.filesystem.masked_files.push_back({file, content});
    }
  }

  p.id = standard::kPermissionProfileWorkspace;
  p.enforcement = standard::kSandboxEnforcementManaged;
  // The lists are moved only now, because glob expansion and the mandatory denials above still
  // read the write roots.
  p.filesystem.read_roots = std::move(read);
  p.filesystem.write_roots = std::move(write);
  p.filesystem.deny_read_roots = canonicalRootsOrSelf(deny_read);
  p.filesystem.deny_write_roots = canonicalRootsOrSelf(deny_write);
  p.network.access = standard::kNetworkAccessRestricted;
  p.network.allow_hosts = o.allowed_network_hosts;
  if (o.sandbox) {
    const SandboxSettings& s = *o.sandbox;
    p.network.allow_hosts.insert(p.network.allow_hosts.end(), s.extra_allowed_domains.begin(),
                                 s.extra_allowed_domains.end());
    p.network.denied_hosts = s.denied_domains;
    p.network.denied_resolved_addresses = s.denied_resolved_addresses;
    p.network.exclude_domains = s.exclude_domains;
    p.require_managed_sandbox = s.fail_if_unavailable;
  }
  if (o.sandbox && o.sandbox->compat) {
    // Given compat settings replace the default whole, so allow_pty is not switched on for them
    // here.
    p.compat = *o.sandbox->compat;
  } else {
    p.compat.allow_pty = true;
  }
  return p;
}

}  // namespace

base::Result<ResolvedProfile> ResolveProfile(const ExecutionPreset& preset,
                                             const ProfileOptions& options) {
  if (preset == standard::kExecutionPresetFullAccess) {
    return ResolvedProfile{FullAccessProfile(), standard::kApprovalPolicyNever};
  }
  if (preset == standard::kExecutionPresetAutoApprove ||
      preset == standard::kExecutionPresetRequestApproval) {
    PermissionProfile profile = ORU_TRY(WorkspaceProfile(options));
    return ResolvedProfile{std::move(profile), preset == standard::kExecutionPresetAutoApprove
                                                   ? standard::kApprovalPolicyNever
                                                   : standard::kApprovalPolicyOnRequest};
  }
  return base::Error::New(fmt::format("unknown execution preset {}", base::Quote(preset.String())));
}

base::Result<ExecutionPolicySnapshot> ResolvePreset(const ExecutionPreset& preset,
                                                    uint64_t revision,
                                                    const ProfileOptions& options) {
  // Declared before the call so that it spans the whole resolution.
  internal::CanonicalMemo memo;
  ResolvedProfile r = ORU_TRY(ResolveProfile(preset, options));
  ExecutionPolicySnapshot snap;
  snap.permission_profile = std::move(r.profile);
  snap.approval_policy = std::move(r.approval);
  snap.policy_revision = revision;
  return snap;
}

ExecutionPolicySnapshot PolicyStore::Load() const {
  // The shared pointer keeps this snapshot alive during the clone, even if Store swaps in another
  // meanwhile.
  std::shared_ptr<const ExecutionPolicySnapshot> cur = current_.load();
  return cur ? cur->Clone() : ExecutionPolicySnapshot{};
}

void PolicyStore::Store(const ExecutionPolicySnapshot& snapshot) {
  // A new object is built and swapped in, so a snapshot that a reader still holds is not altered.
  current_.store(std::make_shared<const ExecutionPolicySnapshot>(snapshot.Clone()));
}

std::unique_ptr<PolicyStore> NewPolicyStore(const ExecutionPolicySnapshot& snapshot) {
  auto store = std::make_unique<PolicyStore>();
  store->Store(snapshot);
  return store;
}

}  // namespace oru::platform::security
