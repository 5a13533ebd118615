#include "model/provider/images.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "model/provider/errors.h"

namespace oru::model::provider {

using Json = nlohmann::json;

base::Result<std::vector<ImageItem>> DecodeImageItems(std::string_view body) {
  std::vector<ImageItem> items;
  auto decoded = DecodeExternalJSON(body, [&](const Json& v, bool fold) -> base::Result<void> {
    items.clear();
    if (!v.is_object()) return base::Error::New("json: the answer is not an object");
    const Json* data = FindMember(v, "data", fold);
    if (data == nullptr || data->is_null()) return base::Ok();
    if (!data->is_array()) return base::Error::New("json: member \"data\" is not an array");
    for (const Json& entry : *data) {
      ImageItem item;
      if (entry.is_object()) {
        for (auto [key, field] : {std::pair{"b64_json", &item.b64_json},
                                  {"url", &item.url},
                                  {"media_type", &item.media_type},
                                  {"revised_prompt", &item.revised_prompt}}) {
          const Json* m = FindMember(entry, key, fold);
          if (m == nullptr || m->is_null()) continue;
          if (!m->is_string()) {
            return base::Error::New(fmt::format("json: member {:?} is not a string", key));
          }
          *field = m->get<std::string>();
        }
      } else if (!entry.is_null()) {
        return base::Error::New("json: member \"data\" is not a list of objects");
      }
      items.push_back(std::move(item));
    }
    return base::Ok();
  });
  if (!decoded) return decoded.error();
  return items;
}

}  // namespace oru::model::provider
