// The reading behind the Changes tool: without a path, the files that differ from HEAD with
// their line counts; with a path, that file's unified diff against HEAD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/gitworktree/snapshot.h"
#include "tools/context.h"
#include "tools/readkit/readkit.h"

namespace oru::tools::git::changes {

inline constexpr int64_t kPatchLimit = 131072;
inline constexpr size_t kMaxListed = 200;

class Core {
 public:
  explicit Core(ToolContext tctx) : tctx_(std::move(tctx)) {}
  base::Result<readkit::Result> Read(const base::Context& ctx, std::string_view path,
                                     const readkit::Call& call) const;

 private:
  ToolContext tctx_;
};

// A folder outside any working tree reads as a missing resource; other failures pass unchanged.
base::Error describeDetectFailure(const base::Error& err);
std::string renderList(std::string_view root, std::string_view branch,
                       std::vector<platform::gitworktree::File> files);
void sortFiles(std::vector<platform::gitworktree::File>& files);
readkit::Result textResult(std::string source, std::string text);

}  // namespace oru::tools::git::changes
