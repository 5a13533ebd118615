#include "agent/context/media_budget.h"

#include <cmath>

#include "agent/context/calibration.h"
#include "agent/context/estimator.h"

namespace oru::agent::context {

const MediaPlaceholderPrices& PlaceholderPrices() {
  static const MediaPlaceholderPrices prices{
      EstimateStringTokens("[image attachment (image/png) stored as artifact_id=art_0123456789; "
                           "ReadArtifact({artifact_id: \"art_0123456789\"}) views the original]"),
      EstimateStringTokens("[Historical inline media omitted from context]"),
      EstimateStringTokens("[Image attached (multimodal input not supported by current model)]"),
  };
  return prices;
}

namespace {

bool IsMediaType(const sd::ContentType& t) {
  return Same(t, sd::kContentFile) || Same(t, sd::kContentAudio) || Same(t, sd::kContentImage) ||
         Same(t, sd::kContentVideo);
}

bool MediaModalityAccepted(const sd::Content& part, const sd::ModelCapabilities& caps) {
  if (Same(part.type, sd::kContentFile)) {
    if (part.file && part.file->mime_type == "application/pdf") return caps.pdf_input;
    return caps.file_input;
  }
  if (Same(part.type, sd::kContentAudio)) return caps.audio_input;
  if (Same(part.type, sd::kContentImage)) return caps.image_input;
  if (Same(part.type, sd::kContentVideo)) return caps.video_input;
  return false;
}

}  // namespace

bool ContentHasMedia(const sd::Content& part) {
  if (IsMediaType(part.type)) return true;
  if (Same(part.type, sd::kContentToolResult) && part.tool_result) {
    for (const auto& inner : part.tool_result->content) {
      if (ContentHasMedia(inner)) return true;
    }
  }
  return false;
}

bool MessageHasMedia(const sd::Message& message) {
  for (const auto& c : message.content) {
    if (ContentHasMedia(c)) return true;
  }
  return false;
}

int64_t WireMediaTokens(bool current, const sd::Content& part, const sd::ModelCapabilities& caps) {
  const auto& prices = PlaceholderPrices();
  if (!MediaModalityAccepted(part, caps)) return prices.unsupported;
  if (current) {
    if (Same(part.type, sd::kContentFile)) return 300;
    if (Same(part.type, sd::kContentAudio)) return 400;
    if (Same(part.type, sd::kContentImage)) return 800;
    return 1600;
  }
  // The first reference present, in image, video, audio, file order.
  const std::optional<sd::ArtifactRef>* ref = nullptr;
  for (const auto* r :
       {part.image ? &part.image->artifact : nullptr, part.video ? &part.video->artifact : nullptr,
        part.audio ? &part.audio->artifact : nullptr, part.file ? &part.file->artifact : nullptr}) {
    if (r && r->has_value()) {
      ref = r;
      break;
    }
  }
  if (ref && !(*ref)->id.Empty()) return prices.artifact_note;
  return prices.omitted;
}

int64_t EstimateWireMessageTokens(bool current, const sd::Message& message,
                                  const sd::ModelCapabilities& caps) {
  MediaPriceFunc price = [&](const sd::Content& c) { return WireMediaTokens(current, c, caps); };
  return EstimateContents(message.content, price, true) + 4;
}

void RebaseUnitTokensForModel(std::vector<SemanticUnit>& units, const sd::ModelRef& model,
                              const sd::ModelCapabilities& caps) {
  int n = static_cast<int>(units.size());
  int last_user = -1;
  int last_media = -1;
  for (int i = 0; i < n; ++i) {
    const SemanticUnit& u = units[i];
    bool cached = u.message_costs.size() == u.messages.size();
    for (size_t k = 0; k < u.messages.size(); ++k) {
      const sd::Message& m = *u.messages[k];
      // A message whose wire price is its plain one holds no media.
      if (!(cached && u.message_costs[k].wire_plain) && MessageHasMedia(m)) last_media = i;
      if (Same(m.role, sd::kRoleUser) && !m.transient) last_user = i;
    }
  }
  int current_media = -1;
  if (last_media >= 0 && (last_user == -1 || last_user <= last_media)) current_media = last_media;
  auto [ratio, applied] = DefaultCalibrator().AppliedRatio(model.provider_id, model.model_id);
  for (int i = 0; i < n; ++i) {
    int64_t sum = 0;
    const SemanticUnit& u = units[i];
    bool cached = u.message_costs.size() == u.messages.size();
    for (size_t k = 0; k < u.messages.size(); ++k) {
      sum += cached && u.message_costs[k].wire_plain
                 ? u.message_costs[k].tokens
                 : EstimateWireMessageTokens(i == current_media, *u.messages[k], caps);
    }
    if (applied) sum = static_cast<int64_t>(std::ceil(static_cast<double>(sum) * ratio));
    units[i].tokens = sum;
  }
}

}  // namespace oru::agent::context
