#include "model/provider/endpoint.h"

namespace oru::model::provider {

std::optional<base::UrlOrigin> HttpOrigin(std::string_view url) {
  auto u = base::Url::Parse(url);
  if (!u || (u->Scheme() != "http" && u->Scheme() != "https") || u->Host().empty()) {
    return std::nullopt;
  }
  return u->Origin();
}

}  // namespace oru::model::provider
