// Helpers for this package's tests.
#pragma once

#include <string>
#include <utility>

#include "model/provider/platform/platform.h"

namespace oru::model::provider::platform::testutil {

// The facts a lookup starts from; empty arguments stay unset.
inline Facts F(std::string id, std::string protocol = "", std::string endpoint = "",
               std::string family = "") {
  Facts f;
  f.provider_id = standard::ProviderID(std::move(id));
  f.protocol = standard::ProtocolID(std::move(protocol));
  f.endpoint = std::move(endpoint);
  f.family = std::move(family);
  return f;
}

}  // namespace oru::model::provider::platform::testutil
