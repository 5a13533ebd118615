// The input kinds the active model can read.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "foundation/standard/model.h"

namespace oru::tools::modelcap {

using Modality = std::string;
inline constexpr std::string_view kText = "text";
inline constexpr std::string_view kImage = "image";
inline constexpr std::string_view kAudio = "audio";
inline constexpr std::string_view kVideo = "video";
inline constexpr std::string_view kPDF = "pdf";
inline constexpr std::string_view kFile = "file";

// Never changed once built; the zero set reads text only.
class Set {
 public:
  Set() = default;
  bool Supports(std::string_view modality) const;
  // "Supports reading: ..." for tool descriptions.
  std::string Description() const;

 private:
  friend Set FromModel(const foundation::standard::Model& model);
  std::set<std::string, std::less<>> supported_;
};

Set FromModel(const foundation::standard::Model& model);

}  // namespace oru::tools::modelcap
