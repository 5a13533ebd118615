// Fakes for the tests of the tool packages.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tools/context.h"

namespace oru::tools::tooltest_fakes {

class MemoryArtifacts : public sd::ArtifactStore {
 public:
  base::Result<sd::ArtifactRef> PutArtifact(const base::Context&, std::string_view name,
                                            std::string_view media_type,
                                            std::string_view bytes) override {
    std::lock_guard lock(mu);
    if (fail) return base::Error::New("disk full");
    sd::ArtifactRef ref;
    ref.id = sd::ArtifactID("art-" + std::to_string(data.size() + 1));
    ref.name = std::string(name);
    ref.media_type = std::string(media_type);
    ref.size = static_cast<int64_t>(bytes.size());
    ref.path = path;
    data[ref.id.String()] = {std::string(bytes), ref};
    return ref;
  }
  base::Result<std::string> ReadArtifact(const base::Context&, const sd::ArtifactID& id,
                                         int64_t offset, int64_t limit) override {
    std::lock_guard lock(mu);
    auto it = data.find(id.String());
    if (it == data.end()) return base::Error::New("artifact not found");
    const std::string& b = it->second.first;
    if (offset >= static_cast<int64_t>(b.size())) return std::string();
    return b.substr(offset, limit > 0 ? limit : std::string::npos);
  }

  std::mutex mu;
  bool fail = false;
  std::string path;  // file path given in references, when set
  std::map<std::string, std::pair<std::string, sd::ArtifactRef>> data;
};

// Allows reads and writes under the profile's roots (or the grant's), lexically.
class RootsAccess : public PathAccess {
 public:
  base::Result<void> CanRead(std::string_view path, const sd::PermissionProfile& p,
                             const sd::TemporaryPermissionGrant& g) override {
    if (withinRoots(p.filesystem.read_roots, path) || withinRoots(g.read_roots, path)) {
      return base::Ok();
    }
    return base::Errorf("permission profile denied read access to {}", path);
  }
  base::Result<void> CanWrite(std::string_view path, const sd::PermissionProfile& p,
                              const sd::TemporaryPermissionGrant& g) override {
    ++write_checks;
    if (withinRoots(p.filesystem.write_roots, path) || withinRoots(g.write_roots, path)) {
      return base::Ok();
    }
    return base::Errorf("permission profile denied write access to {}", path);
  }
  int write_checks = 0;
};

// A context whose tools may read and write under dir (relative paths count from it), with a
// file tracker of its own.
ToolContext WorkspaceContext(const std::string& dir);
// Writes a file, creating its folders.
void PutFile(const std::string& path, std::string_view bytes);
// A file's bytes, "" when it cannot be read.
std::string GetFile(const std::string& path);
// Records the file's current snapshot for the session, as a Read of it would.
void MarkRead(const ToolContext& tctx, const sd::SessionID& session, const std::string& path);

}  // namespace oru::tools::tooltest_fakes
