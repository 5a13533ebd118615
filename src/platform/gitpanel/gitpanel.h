// The repository side of the web UI's git panel, in-process through libgit2: branches with
// their distance to the upstream, the log, one commit's files and patches, checkout, staging,
// commit, fetch, push, and new branches and tags. Every call opens the repository afresh.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace oru::platform::gitpanel {

// "not a git work tree"
const base::Error& ErrNotWorkTree();

// An author time with the zone offset the commit recorded.
struct When {
  base::TimePoint time;
  int offset_minutes = 0;
  bool operator==(const When&) const = default;
};

struct Branch {
  std::string name;
  std::string sha;
  std::string subject;
  When when;
  int ahead = 0;
  int behind = 0;
  bool current = false;
  bool default_ = false;
};

struct BranchSet {
  std::string current;
  std::vector<Branch> local;
  std::vector<Branch> remote;
  std::vector<std::string> tags;
};

struct Commit {
  std::string sha;
  std::string short_;
  std::string subject;
  std::string message;
  std::string author;
  std::string email;
  When when;
  std::vector<std::string> parents;
};

struct ChangedFile {
  std::string path;
  std::string status;  // "A", "D" or "M"
  int additions = 0;
  int deletions = 0;
  bool operator==(const ChangedFile&) const = default;
};

struct CommitDetail {
  Commit commit;
  std::vector<ChangedFile> files;
};

void to_json(nlohmann::json& j, const Branch& v);
void to_json(nlohmann::json& j, const BranchSet& v);
void to_json(nlohmann::json& j, const Commit& v);
void to_json(nlohmann::json& j, const ChangedFile& v);
void to_json(nlohmann::json& j, const CommitDetail& v);

base::Result<BranchSet> BranchesOf(const base::Context& ctx, const std::string& dir);
base::Result<std::vector<Commit>> Log(const base::Context& ctx, const std::string& dir,
                                      const std::string& revision, int limit);
base::Result<CommitDetail> CommitDetailOf(const base::Context& ctx, const std::string& dir,
                                          const std::string& revision);
base::Result<std::string> CommitFilePatch(const base::Context& ctx, const std::string& dir,
                                          const std::string& revision, const std::string& path);
base::Result<void> Checkout(const base::Context& ctx, const std::string& dir,
                            const std::string& branch);
base::Result<void> Stage(const base::Context& ctx, const std::string& dir,
                         const std::vector<std::string>& paths);
base::Result<void> Unstage(const base::Context& ctx, const std::string& dir,
                           const std::vector<std::string>& paths);
base::Result<std::string> CommitChanges(const base::Context& ctx, const std::string& dir,
                                        const std::string& message);
// The number of remotes fetched, also beside an error.
std::pair<int, std::optional<base::Error>> Fetch(const base::Context& ctx, const std::string& dir);
base::Result<void> Push(const base::Context& ctx, const std::string& dir);
base::Result<void> CreateBranch(const base::Context& ctx, const std::string& dir,
                                const std::string& name);
base::Result<void> CreateTag(const base::Context& ctx, const std::string& dir,
                             const std::string& name);
base::Result<void> ValidateRefName(const std::string& name);

namespace internal {
std::string sectionForPath(const std::string& patch, const std::string& path);
}  // namespace internal

}  // namespace oru::platform::gitpanel
