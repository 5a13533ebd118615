// A reference to one model of one provider, written "provider/model".
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "foundation/standard/ids.h"

namespace oru::foundation::standard {

struct ModelRef {
  ProviderID provider_id;
  ModelID model_id;

  // "provider/model", or the model id alone when there is no provider.
  std::string String() const;
  bool operator==(const ModelRef&) const = default;
};

// Parses the text form: trimmed, split at the first "/"; without a non-empty provider part the
// whole text is the model id.
ModelRef ParseModelRef(std::string_view text);

// Decodes raw JSON that is either a string in the text form or the object form (taken as is,
// untrimmed). On failure the error is returned and nothing is produced.
base::Result<ModelRef> DecodeModelRefJSON(std::string_view raw);

// Always the object form.
void to_json(nlohmann::json& j, const ModelRef& v);
// Accepts the string or the object form.
void from_json(const nlohmann::json& j, ModelRef& v);

}  // namespace oru::foundation::standard

template <>
struct fmt::formatter<oru::foundation::standard::ModelRef> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const oru::foundation::standard::ModelRef& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(v.String(), ctx);
  }
};
