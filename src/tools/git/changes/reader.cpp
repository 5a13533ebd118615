#include "tools/git/changes/reader.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.h"
#include "platform/gitworktree/git.h"
#include "tools/read_errors.h"

namespace oru::tools::git::changes {

namespace gw = platform::gitworktree;

base::Error describeDetectFailure(const base::Error& err) {
  if (err.Is(gw::ErrNotWorkTree())) {
    return base::Errorf("{}: the workspace is not inside a git work tree", ErrResourceNotFound());
  }
  return err;
}

void sortFiles(std::vector<gw::File>& files) {
  std::sort(files.begin(), files.end(),
            [](const gw::File& a, const gw::File& b) { return a.path < b.path; });
}

std::string renderList(std::string_view root, std::string_view branch, std::vector<gw::File> files) {
  std::string label(root);
  if (!branch.empty()) label += fmt::format(", branch {}", branch);
  if (files.empty()) return fmt::format("The working tree is clean against HEAD ({}).", label);
  int64_t added = 0, deleted = 0;
  for (const auto& f : files) {
    added += f.added;
    deleted += f.deleted;
  }
  sortFiles(files);
  std::string out = fmt::format("{} changed file(s), +{}/-{} against HEAD ({}).", files.size(),
                                added, deleted, label);
  for (size_t i = 0; i < files.size() && i < kMaxListed; ++i) {
    const auto& f = files[i];
    out += fmt::format("\n{} {} +{}/-{}", f.status, f.path, f.added, f.deleted);
  }
  if (files.size() > kMaxListed) {
    out += fmt::format("\n… and {} more (Changes({{path: \"<path>\"}}) for a specific file)",
                       files.size() - kMaxListed);
  }
  return out;
}

readkit::Result textResult(std::string source, std::string text) {
  readkit::Result r;
  r.source = std::move(source);
  r.kind = "text";
  r.mime_type = "text/plain";
  r.content.push_back(sd::NewTextContent(base::ToValidUtf8(text)));
  r.eof = true;
  return r;
}

base::Result<readkit::Result> Core::Read(const base::Context& ctx, std::string_view path,
                                         const readkit::Call& call) const {
  std::string folder(base::utf8::TrimSpace(call.workspace));
  if (folder.empty()) folder = tctx_.work_dir;
  if (folder.empty()) return base::Errorf("{}: no workspace to compare", ErrResourceNotFound());
  std::string_view p = base::utf8::TrimSpace(path);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) {
    auto snapshot = gw::Detect(ctx, folder);
    if (!snapshot) return describeDetectFailure(snapshot.error());
    std::vector<gw::File> files;
    files.reserve(snapshot->files.size());
    for (const auto& [name, file] : snapshot->files) files.push_back(file);
    return textResult("changes", renderList(snapshot->root, snapshot->branch, std::move(files)));
  }
  std::string normalised(p);
  auto patch = gw::Patch(ctx, folder, normalised, kPatchLimit);
  if (!patch) return describeDetectFailure(patch.error());
  if (base::utf8::TrimSpace(*patch).empty()) {
    return textResult(normalised, fmt::format("{} has no changes against HEAD.", normalised));
  }
  if (static_cast<int64_t>(patch->size()) < kPatchLimit) return textResult(normalised, *patch);
  readkit::Result r = textResult(
      normalised, fmt::format("{}\n\n(patch truncated at {} bytes; Read the file itself for the rest)",
                              *patch, kPatchLimit));
  r.metadata.attributes = {{"next_tool", "Read"},
                           {"next_reason", "the patch was truncated; read the file for the rest"},
                           {"hint", "read the file with Read"}};
  return r;
}

}  // namespace oru::tools::git::changes
