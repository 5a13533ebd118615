// Permission profiles from execution presets, and the holder of the process-wide live policy.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "foundation/standard/policy.h"

namespace oru::platform::security {

using foundation::standard::ApprovalPolicy;
using foundation::standard::ExecutionPolicySnapshot;
using foundation::standard::ExecutionPreset;
using foundation::standard::PermissionProfile;
using foundation::standard::SandboxCompat;

struct FileSystemSettings {
  std::vector<std::string> denied_paths;  // paths or glob patterns
};

// The `sandbox` configuration section as resolution reads it.
struct SandboxSettings {
  std::vector<std::string> extra_allowed_domains;
  std::vector<std::string> denied_domains;
  std::vector<std::string> denied_resolved_addresses;
  std::vector<std::string> exclude_domains;
  std::map<std::string, std::string> credentials;
  std::vector<std::string> inject_hosts;
  std::map<std::string, std::string> credential_files;  // path -> content the sandbox shows
  FileSystemSettings file_system;
  std::optional<SandboxCompat> compat;
  bool fail_if_unavailable = false;
};

struct ProfileOptions {
  std::vector<std::string> workspace_roots;
  std::vector<std::string> trusted_roots;
  std::vector<std::string> read_only_paths;
  std::string private_temp;
  std::string home_dir;
  std::optional<SandboxSettings> sandbox;  // absent when the section is empty
  std::vector<std::string> allowed_network_hosts;

  // The sandbox's denied paths, or none without sandbox settings.
  std::vector<std::string> SandboxFileSystemDeniedPaths() const;
};

struct ResolvedProfile {
  PermissionProfile profile;
  ApprovalPolicy approval;
};

// The profile and approval policy of a preset; workspace presets are enforced "managed".
base::Result<ResolvedProfile> ResolveProfile(const ExecutionPreset& preset,
                                             const ProfileOptions& options);
// The snapshot of a preset at a configuration revision; the zero snapshot on failure.
base::Result<ExecutionPolicySnapshot> ResolvePreset(const ExecutionPreset& preset,
                                                    uint64_t revision,
                                                    const ProfileOptions& options);

// The live global policy. Readers and writers never share a snapshot: both sides copy.
class PolicyStore {
 public:
  PolicyStore() = default;
  PolicyStore(const PolicyStore&) = delete;
  PolicyStore& operator=(const PolicyStore&) = delete;

  // A deep copy of the current snapshot, or the zero snapshot when none was stored.
  ExecutionPolicySnapshot Load() const;
  void Store(const ExecutionPolicySnapshot& snapshot);

 private:
  std::atomic<std::shared_ptr<const ExecutionPolicySnapshot>> current_;
};

// A store that already holds a copy of the snapshot.
std::unique_ptr<PolicyStore> NewPolicyStore(const ExecutionPolicySnapshot& snapshot);

namespace internal {
// Absolute and clean, with the links of the longest existing prefix resolved.
base::Result<std::string> canonicalPath(std::string_view path);
// While one lives on this thread, canonicalPath remembers its answers: one resolution of a
// policy asks for the same few paths hundreds of times, each a walk of link lookups.
class CanonicalMemo {
 public:
  CanonicalMemo();
  ~CanonicalMemo();
  CanonicalMemo(const CanonicalMemo&) = delete;
  CanonicalMemo& operator=(const CanonicalMemo&) = delete;

 private:
  std::unordered_map<std::string, std::string> answers_;
  bool owner_ = false;
};
// Absolute, clean and link-resolved entries; adjacent duplicates collapse.
base::Result<std::vector<std::string>> cleanRoots(const std::vector<std::string>& roots);
// Glob patterns cleaned, other entries canonical (unchanged when that fails); adjacent
// duplicates collapse.
std::vector<std::string> canonicalRootsOrSelf(const std::vector<std::string>& entries);
bool IsGlobPattern(std::string_view text);
std::string canonicalGlobPattern(std::string_view pattern);
bool pathCovers(std::string_view root, std::string_view path);
bool withinWorkspaceRoots(const std::vector<std::string>& roots, std::string_view path);
// The temporary folder, the home folder and the program home, cleaned.
std::vector<std::string> sharedRoots(std::string_view home);
struct ProtectedRoots {
  std::vector<std::string> deny_read;
  std::vector<std::string> deny_write;
};
ProtectedRoots protectedRoots(std::string_view home);
// The operating system's own folders that commands read.
std::vector<std::string> systemReadRoots();
// The running executable, links resolved; computed once.
std::vector<std::string> OwnFilesDenies();
}  // namespace internal

}  // namespace oru::platform::security
