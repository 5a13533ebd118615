// Keeps tool output within an inline limit: the whole output goes to a session artifact and the
// model gets the head and the tail with a notice saying how to read the rest.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "foundation/standard/ids.h"
#include "tools/context.h"

namespace oru::tools {

inline constexpr int kDefaultPreviewSideBytes = 8192;

struct SpillPolicy {
  int64_t inline_limit = 0;    // 0 or less: 32768
  int preview_side_bytes = 0;  // 0 or less: 8192
  std::string name;            // blank: "tool-output"
  std::string media_type;      // blank: "text/plain"
  bool force = false;          // spill even when the output fits
  std::string page_with;       // a call that pages through the output, for the notice
};

struct SpillResult {
  std::string text;
  std::optional<sd::ArtifactRef> ref;
  bool truncated = false;
  bool stored = false;
  int64_t omitted_bytes = 0;
};

class Spiller {
 public:
  explicit Spiller(std::shared_ptr<SessionArtifactResolver> resolver)
      : resolver_(std::move(resolver)) {}
  // Never fails: storage problems give the unstored preview.
  SpillResult Spill(const base::Context& ctx, const sd::SessionID& session,
                    const SpillPolicy& policy, std::string_view data) const;

 private:
  std::shared_ptr<SessionArtifactResolver> resolver_;
};

std::shared_ptr<Spiller> NewSpiller(std::shared_ptr<SessionArtifactResolver> resolver);
// A resolver that gives the same store to every session and never fails.
std::shared_ptr<SessionArtifactResolver> FixedArtifactResolver(
    std::shared_ptr<sd::ArtifactStore> store);

// The stored-output preview without a paging hint.
std::string SpillPreview(std::string_view data, int side, const sd::ArtifactRef& ref);
// The preview when nothing could be stored.
std::string SpillPreviewUnstored(std::string_view data, int side, int64_t omitted);

}  // namespace oru::tools
