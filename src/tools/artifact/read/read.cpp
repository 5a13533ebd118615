#include "tools/artifact/read/read.h"

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/utf8.h"
#include "tools/arguments.h"
#include "tools/imaging/imaging.h"
#include "tools/media/media.h"
#include "tools/read_errors.h"

namespace oru::tools::artifact::read {

std::shared_ptr<Tool> New(ToolContext tctx, std::shared_ptr<SessionArtifactResolver> resolver) {
  return std::make_shared<Tool>(std::move(tctx), std::move(resolver));
}

std::shared_ptr<sd::Tool> Tool::Rebind(const ToolContext& tctx) const {
  return std::make_shared<Tool>(tctx, resolver_ ? resolver_ : tctx.artifact_resolver);
}

sd::ToolDefinition Tool::Definition() const {
  sd::ToolDefinition d;
  d.id = sd::ToolID("ReadArtifact");
  d.name = "ReadArtifact";
  d.description =
      "Reads a durable artifact by the artifact_id handle a previous tool result returned. Page "
      "large text with offset and limit.";
  d.parameters = base::RawJson::Unchecked(GenerateSchemaJSON<Args>());
  d.source = sd::kToolSourceNative;
  d.defer = true;
  d.effect = sd::kToolEffectReadOnly;
  d.effects = sd::ToolEffectRead;
  d.idempotency = sd::kToolIdempotencyPure;
  d.output.inline_limit = tctx_.artifact_inline_limit;
  d.risk = sd::kRiskLow;
  d.concurrency = sd::kConcurrencyParallel;
  return d;
}

base::Result<readkit::Result> Core::Read(const base::Context& ctx, std::string_view raw_id,
                                         int64_t offset, int64_t limit, const readkit::Call& call) {
  std::string id(base::ascii::TrimSpace(raw_id));
  if (id.empty()) return base::Errorf("{}: artifact ID is required", ErrInvalidReadArguments());
  if (!resolver_ || call.session_id.Empty()) {
    return base::Errorf("{}: artifact store is not available in current session",
                        ErrResourceForbidden());
  }
  auto store = ORU_TRY(resolver_->ArtifactsForSession(ctx, call.session_id));
  if (!store) {
    return base::Errorf("{}: artifact store is not available in current session",
                        ErrResourceForbidden());
  }
  if (offset < 0) offset = 0;  // a negative offset names no byte
  sd::ArtifactID aid(id);
  int64_t window = limit > 0 ? std::min(limit, INT64_MAX - 1) : kDefaultWindow;
  auto bytes = store->ReadArtifact(ctx, aid, offset, window + 1);
  if (!bytes) {
    return base::Errorf(
        "{}: read artifact {}: {}; artifacts are addressed by the artifact_id handle a write "
        "returned, not by the label it was written under",
        ErrResourceNotFound(), id, bytes.error());
  }
  std::string data = std::move(*bytes);
  std::string image = imaging::Detect(data);
  if (image.empty() && offset > 0) {
    if (auto head = store->ReadArtifact(ctx, aid, 0, 512)) image = imaging::Detect(*head);
  }
  bool eof = static_cast<int64_t>(data.size()) <= window;
  if (image.empty()) {
    if (!eof) data.resize(window);
    if (limit <= 0 && static_cast<int64_t>(data.size()) > kUnlimitedTextShown) {
      data.resize(kUnlimitedTextShown);
      eof = false;
    }
    if (auto kind = media::Classify(id, "", data)) {
      sd::ArtifactRef ref;
      ref.id = aid;
      ToolContext only_resolver;
      only_resolver.artifact_resolver = resolver_;
      auto r = ORU_TRY(media::ReadNative(ctx, id, id, data, only_resolver, call, kind->kind,
                                         kind->media_type, ref));
      r.offset = offset;
      r.eof = eof;
      return r;
    }
    std::string more;
    if (!eof) {
      more = fmt::format("\n[more: ReadArtifact({{artifact_id: {}, offset: {}, limit: {}}})]",
                         base::Quote(id), offset + static_cast<int64_t>(data.size()),
                         std::max(window, kUnlimitedTextShown));
    }
    readkit::Result r;
    r.source = id;
    r.kind = "artifact";
    r.mime_type = "text/plain";
    r.content.push_back(sd::NewTextContent(base::ToValidUtf8(
        fmt::format("{}\noffset: {}\neof: {}{}\n{}", id, offset, eof, more, data))));
    r.metadata.size = static_cast<int64_t>(data.size());
    r.metadata.attributes["artifact_id"] = id;
    r.offset = offset;
    r.eof = eof;
    return r;
  }
  if (!call.capabilities.Supports("image")) {
    return base::Errorf("{}: current model does not support image input", ErrUnsupportedModality());
  }
  if (offset != 0 || !eof) {
    auto whole = store->ReadArtifact(ctx, aid, 0, kImageLimit + 1);
    if (!whole)
      return base::Errorf("{}: read artifact {}: {}", ErrResourceNotFound(), id, whole.error());
    data = std::move(*whole);
  }
  int64_t size = static_cast<int64_t>(data.size());
  if (size > kImageLimit) {
    return base::Errorf("{}: image size {} exceeds limit {}", ErrResourceTooLarge(), size,
                        kImageLimit);
  }
  readkit::Result r;
  r.source = id;
  r.kind = "image";
  r.mime_type = image;
  r.content.push_back(
      sd::NewTextContent(fmt::format("{}\nRead image artifact [{}, {} bytes]", id, image, size)));
  sd::Content part;
  part.type = sd::kContentImage;
  sd::ArtifactRef ref;
  ref.id = aid;
  part.image = sd::ImageContent{.media_type = image, .artifact = ref, .data = std::move(data)};
  r.content.push_back(std::move(part));
  r.metadata.size = size;
  r.metadata.attributes["artifact_id"] = id;
  r.offset = 0;
  r.eof = true;
  return r;
}

base::Result<sd::ToolResult> Tool::Execute(const base::Context& ctx,
                                           const sd::ToolRequest& request) {
  auto start = readkit::Clock::now();
  const std::string& raw = request.arguments.Bytes();
  if (auto aliases = RejectAliases(raw, {"uri"}); !aliases) {
    return readkit::Failure(start, aliases.error(), request);
  }
  auto args = DecodeArguments<Args>(raw);
  if (!args) {
    return readkit::Failure(start, base::Errorf("invalid arguments JSON: {}", args.error()),
                            request);
  }
  if (base::ascii::TrimSpace(args->artifact_id).empty()) {
    return readkit::Failure(start, RequiredArg("artifact_id"), request);
  }
  auto call = readkit::CallFor(ctx, tctx_, request);
  auto result = Core(resolver_).Read(ctx, args->artifact_id, args->offset, args->limit, call);
  if (!result) return readkit::Failure(start, result.error(), request);
  return readkit::Complete(ctx, tctx_, request, start, *result, true, "");
}

}  // namespace oru::tools::artifact::read
