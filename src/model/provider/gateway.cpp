#include "model/provider/gateway.h"

namespace oru::model::provider {

bool IsOpenCodeGateway(std::string_view provider_id, std::string_view base_url) {
  return provider_id == "opencode" || provider_id == "opencode-go" ||
         base_url.find("opencode.ai") != std::string_view::npos;
}

}  // namespace oru::model::provider
