// What non-image, non-text content is, and how it reaches a model that can read it natively;
// plus the confined read of one workspace file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "foundation/standard/ids.h"
#include "tools/context.h"
#include "tools/readkit/readkit.h"

namespace oru::tools::media {

namespace sd = foundation::standard;

inline constexpr int64_t kDefaultWorkspaceFileLimit = 67108864;

struct Classification {
  std::string kind;  // "pdf", "audio", "video" or "file"
  std::string media_type;
};

// A zero byte among the first 512 bytes.
bool Binary(std::string_view content);
// Nothing for text content.
std::optional<Classification> Classify(std::string_view name, std::string_view declared_type,
                                       std::string_view content);
base::Result<readkit::Result> ReadNative(const base::Context& ctx, std::string_view source,
                                         std::string_view artifact_name, std::string_view content,
                                         const ToolContext& tctx, const readkit::Call& call,
                                         std::string_view kind, std::string_view media_type,
                                         const std::optional<sd::ArtifactRef>& existing);

struct WorkspaceFile {
  std::string data;
  std::string name;
};
// One regular file inside the workspace, opened beneath the folder (no link leads out).
base::Result<WorkspaceFile> ReadWorkspaceFile(std::string_view workspace, std::string_view path,
                                              int64_t limit);

// The media type for a file-name extension such as ".pdf" ("" when unknown), lower-cased and
// without parameters: a built-in table, extended by /etc/mime.types.
std::string TypeByExtension(std::string_view ext);
// The WHATWG MIME sniffing answer for content, as "type/subtype" (parameters kept).
std::string SniffContentType(std::string_view content);

}  // namespace oru::tools::media
