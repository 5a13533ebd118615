#include "tools/artifact/write/write.h"

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/gofmt.h"
#include "tools/arguments.h"
#include "tools/writekit/writekit.h"

namespace oru::tools::artifact::write {

namespace {

std::string_view CleanName(std::string_view name) {
  name = base::ascii::TrimSpace(name);
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  return name;
}

}  // namespace

std::shared_ptr<Tool> New(ToolContext tctx) { return std::make_shared<Tool>(std::move(tctx)); }

base::Result<sd::ArtifactRef> Writer::Write(const base::Context& ctx, std::string_view name,
                                            std::string_view content, std::string_view media_type,
                                            std::string_view encoding) {
  std::string_view label = CleanName(name);
  if (label.empty()) return base::Error::New("artifact name is required");
  if (!store_) return base::Error::New("artifact store is not available in current session");
  std::string enc = base::ascii::Lower(base::ascii::TrimSpace(encoding));
  std::string bytes;
  if (enc.empty() || enc == "plain" || enc == "text") {
    bytes = std::string(content);
  } else if (enc == "base64") {
    // Standard alphabet with its padding, as written.
    auto decoded = base::Base64Decode(content);
    if (!decoded || (content.size() % 4) != 0) {
      return base::Errorf(
          "decode artifact base64 content: {}",
          decoded ? base::Error::New("illegal base64 data: missing padding") : decoded.error());
    }
    bytes = std::move(*decoded);
  } else {
    return base::Errorf("unsupported artifact encoding {}; use plain or base64",
                        base::Quote(encoding));
  }
  std::string_view type = base::ascii::TrimSpace(media_type);
  return store_->PutArtifact(ctx, label, type.empty() ? "text/plain" : media_type, bytes);
}

base::Result<Written> Core::Write(const base::Context& ctx, const readkit::Call& call,
                                  const Args& args) {
  std::shared_ptr<sd::ArtifactStore> store = tctx_.artifacts;
  if (!store && tctx_.artifact_resolver && !call.session_id.Empty()) {
    store = ORU_TRY(tctx_.artifact_resolver->ArtifactsForSession(ctx, call.session_id));
  }
  sd::ArtifactRef ref =
      ORU_TRY(Writer(store).Write(ctx, args.name, args.content, args.media_type, args.encoding));
  return Written{
      fmt::format("Stored {} bytes as {} ({}); read it back with "
                  "ReadArtifact({{artifact_id: {}}}).",
                  ref.size, ref.id.String(), ref.media_type, base::Quote(ref.id.String())),
      ref};
}

sd::ToolDefinition Tool::Definition() const {
  sd::ToolDefinition d;
  d.id = sd::ToolID("WriteArtifact");
  d.name = "WriteArtifact";
  d.description =
      "Stores content outside conversation history under a name and returns the artifact_id "
      "handle to read it back. Use it for large outputs, logs, or generated files you want to "
      "keep.";
  d.parameters = base::RawJson::Unchecked(GenerateSchemaJSON<Args>());
  d.source = sd::kToolSourceNative;
  d.defer = true;
  d.effect = sd::kToolEffectNonIdempotentWrite;
  d.effects = sd::ToolEffectWrite;
  d.idempotency = sd::kToolIdempotencyNonIdempotent;
  d.risk = sd::kRiskLow;
  d.concurrency = sd::kConcurrencyResourceLocked;
  return d;
}

base::Result<sd::ToolResult> Tool::Execute(const base::Context& ctx,
                                           const sd::ToolRequest& request) {
  auto start = readkit::Clock::now();
  const std::string& raw = request.arguments.Bytes();
  if (auto aliases = RejectAliases(raw, {"uri", "path"}); !aliases) {
    return writekit::Failure(start, aliases.error(), tctx_, request);
  }
  auto args = DecodeArguments<Args>(raw);
  if (!args) {
    return writekit::Failure(start, base::Errorf("invalid arguments JSON: {}", args.error()), tctx_,
                             request);
  }
  if (CleanName(args->name).empty()) {
    return writekit::Failure(start, RequiredArg("name"), tctx_, request);
  }
  auto call = readkit::CallFor(ctx, tctx_, request);
  auto written = Core(tctx_).Write(ctx, call, *args);
  if (!written) return writekit::Failure(start, written.error(), tctx_, request);
  return writekit::Complete(start, tctx_, request, written->text, written->ref, std::nullopt);
}

}  // namespace oru::tools::artifact::write
