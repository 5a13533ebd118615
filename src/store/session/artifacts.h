// Large outputs kept beside the database as files named after a digest of their content, one
// folder per session. Artifacts are private: files 0600 in 0700 folders.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "foundation/standard/ids.h"

namespace oru::store::session {

class ArtifactStore {
 public:
  ArtifactStore() = default;
  explicit ArtifactStore(std::string dir) : dir_(std::move(dir)) {}

  // Stores the content once per digest and media-type extension; a second put of the same bytes
  // writes nothing.
  base::Result<foundation::standard::ArtifactRef> PutArtifact(const base::Context& ctx,
                                                              std::string_view name,
                                                              std::string_view media_type,
                                                              std::string_view content) const;
  // At most limit bytes (1 MiB for 0 or less) from offset (negative counts as 0).
  base::Result<std::string> ReadArtifact(const base::Context& ctx, std::string_view id,
                                         int64_t offset, int64_t limit) const;

  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
};

// Creates the folder and its missing parents (0700).
base::Result<ArtifactStore> NewArtifactStore(std::string_view dir);

}  // namespace oru::store::session
