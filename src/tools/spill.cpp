#include "tools/spill.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/utf8.h"
#include "tools/envelope.h"

namespace oru::tools {

namespace {

struct Cut {
  std::string_view head;
  std::string_view tail;
  int64_t omitted = 0;
};

Cut CutSides(std::string_view data, int side) {
  size_t n = data.size();
  size_t s = side < 0 ? 0 : static_cast<size_t>(side);
  size_t head_len = std::min(s, n);
  size_t tail_start = std::max(head_len, n > s ? n - s : 0);
  return {data.substr(0, head_len), data.substr(tail_start),
          static_cast<int64_t>(tail_start - head_len)};
}

std::string Notice(int64_t omitted, const sd::ArtifactRef& ref, std::string_view page_with) {
  std::string id = base::Quote(ref.id.String());
  std::string where = "artifact_id " + id;
  if (!ref.path.empty()) where = fmt::format("{} ({})", ref.path, where);
  std::string advice;
  if (!page_with.empty()) {
    advice = fmt::format(
        "Continue with {}; the complete output is also stored as ReadArtifact({{artifact_id: "
        "{}, offset: <byte>, limit: <bytes>}}).",
        page_with, id);
  } else if (!ref.path.empty()) {
    advice = fmt::format(
        "Read it back with ReadArtifact({{artifact_id: {}, offset: <byte>, limit: <bytes>}}) — "
        "artifact reads page by byte offset — or page it with bash (grep/tail/sed) on the path "
        "above.",
        id);
  } else {
    advice = fmt::format(
        "Read it back with ReadArtifact({{artifact_id: {}, offset: <byte>, limit: <bytes>}}); "
        "artifact reads page by byte offset.",
        id);
  }
  return fmt::format("Output truncated ({} bytes omitted). The complete text is stored at {}. {}",
                     omitted, where, advice);
}

std::string PreviewWith(std::string_view data, int side, const sd::ArtifactRef& ref,
                        std::string_view page_with) {
  Cut c = CutSides(data, side);
  return fmt::format("{}\n\n--- head ---\n{}\n\n--- tail ---\n{}",
                     Notice(c.omitted, ref, page_with), DropInvalidUtf8(c.head),
                     DropInvalidUtf8(c.tail));
}

class FixedResolver : public SessionArtifactResolver {
 public:
  explicit FixedResolver(std::shared_ptr<sd::ArtifactStore> store) : store_(std::move(store)) {}
  base::Result<std::shared_ptr<sd::ArtifactStore>> ArtifactsForSession(
      const base::Context&, const sd::SessionID&) override {
    return store_;
  }

 private:
  std::shared_ptr<sd::ArtifactStore> store_;
};

}  // namespace

std::string SpillPreview(std::string_view data, int side, const sd::ArtifactRef& ref) {
  return PreviewWith(data, side, ref, "");
}

std::string SpillPreviewUnstored(std::string_view data, int side, int64_t omitted) {
  Cut c = CutSides(data, side);
  return fmt::format(
      "Output truncated ({} bytes omitted) and the complete text was NOT stored (no artifact "
      "store in this session). Narrow the request (a path, a glob, a line range) to see the "
      "rest.\n\n--- head ---\n{}\n\n--- tail ---\n{}",
      omitted, DropInvalidUtf8(c.head), DropInvalidUtf8(c.tail));
}

SpillResult Spiller::Spill(const base::Context& ctx, const sd::SessionID& session,
                           const SpillPolicy& policy, std::string_view data) const {
  int64_t n = static_cast<int64_t>(data.size());
  int64_t limit = policy.inline_limit > 0 ? policy.inline_limit : kDefaultInlineLimit;
  if (!policy.force && n <= limit) return {std::string(data), std::nullopt, false, false, 0};
  int side = policy.preview_side_bytes > 0 ? policy.preview_side_bytes : kDefaultPreviewSideBytes;
  int64_t omitted = CutSides(data, side).omitted;
  if (resolver_ && !session.Empty()) {
    auto store = resolver_->ArtifactsForSession(ctx, session);
    if (store && *store) {
      std::string name(base::ascii::TrimSpace(policy.name));
      std::string media(base::ascii::TrimSpace(policy.media_type));
      auto ref = (*store)->PutArtifact(ctx, name.empty() ? "tool-output" : name,
                                       media.empty() ? "text/plain" : media, data);
      if (ref) {
        return {PreviewWith(data, side, *ref, policy.page_with), *ref, true, true, omitted};
      }
    }
  }
  return {SpillPreviewUnstored(data, side, omitted), std::nullopt, true, false, omitted};
}

std::shared_ptr<Spiller> NewSpiller(std::shared_ptr<SessionArtifactResolver> resolver) {
  return std::make_shared<Spiller>(std::move(resolver));
}

std::shared_ptr<SessionArtifactResolver> FixedArtifactResolver(
    std::shared_ptr<sd::ArtifactStore> store) {
  return std::make_shared<FixedResolver>(std::move(store));
}

}  // namespace oru::tools
