#include "foundation/standard/model_ref.h"

#include "base/json_decode.h"
#include "base/utf8.h"
#include "foundation/standard/json_util.h"

namespace oru::foundation::standard {

std::string ModelRef::String() const {
  if (provider_id.Empty()) return model_id.String();
  return provider_id.String() + "/" + model_id.String();
}

ModelRef ParseModelRef(std::string_view text) {
  std::string_view s = base::utf8::TrimSpace(text);
  size_t slash = s.find('/');
  if (slash != std::string_view::npos && slash > 0) {
    return ModelRef{ProviderID(s.substr(0, slash)), ModelID(s.substr(slash + 1))};
  }
  return ModelRef{ProviderID(), ModelID(s)};
}

using jsonutil::Get;
using jsonutil::Json;

void to_json(Json& j, const ModelRef& v) {
  j = Json{{"provider_id", v.provider_id}, {"model_id", v.model_id}};
}

void from_json(const Json& j, ModelRef& v) {
  if (j.is_string()) {
    v = ParseModelRef(j.get_ref<const std::string&>());
    return;
  }
  if (j.is_null()) return;
  jsonutil::RequireObject(j, "ModelRef");
  ModelRef out;
  Get(j, "provider_id", out.provider_id);
  Get(j, "model_id", out.model_id);
  v = std::move(out);
}

base::Result<ModelRef> DecodeModelRefJSON(std::string_view raw) {
  auto parsed = base::ParseJson(raw);
  if (!parsed) return parsed.error();
  if (!raw.empty() && raw.front() == '"') {
    if (!parsed->is_string()) return base::Error::New("json: ModelRef: expected a string");
    return ParseModelRef(parsed->get_ref<const std::string&>());
  }
  if (parsed->is_null()) return ModelRef{};
  if (!parsed->is_object()) return base::Error::New("json: ModelRef must be a JSON object");
  return base::FromJson<ModelRef>(*parsed);
}

}  // namespace oru::foundation::standard
