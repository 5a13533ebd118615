#include "tools/modelcap/modelcap.h"

#include <vector>

namespace oru::tools::modelcap {

Set FromModel(const foundation::standard::Model& model) {
  Set s;
  const auto& c = model.capabilities;
  s.supported_.emplace(kText);
  if (c.image_input) s.supported_.emplace(kImage);
  if (c.audio_input) s.supported_.emplace(kAudio);
  if (c.video_input) s.supported_.emplace(kVideo);
  if (c.pdf_input) s.supported_.emplace(kPDF);
  if (c.file_input) s.supported_.emplace(kFile);
  return s;
}

bool Set::Supports(std::string_view modality) const {
  return modality == kText || supported_.contains(modality);
}

std::string Set::Description() const {
  std::vector<std::string_view> labels = {"text and code files"};
  if (Supports(kImage)) labels.push_back("images");
  if (Supports(kVideo)) labels.push_back("videos");
  if (Supports(kAudio)) labels.push_back("audio");
  if (Supports(kPDF)) labels.push_back("PDF documents");
  if (Supports(kFile)) labels.push_back("binary files");
  std::string out = "Supports reading: ";
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += ", ";
    out += labels[i];
  }
  out += ".";
  if (labels.size() == 1) out += " Active model is text-only.";
  return out;
}

}  // namespace oru::tools::modelcap
