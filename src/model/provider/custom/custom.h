// Legacy custom model files: one YAML file per model in a folder, each naming its endpoint,
// credential, protocol and model facts. LoadSpecs turns every usable file into a Spec and every
// unusable one into a warning line, so one bad file never hides the others.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/standard/ids.h"
#include "foundation/standard/model.h"

namespace oru::model::provider::custom {

namespace standard = foundation::standard;

// One usable custom model.
struct Spec {
  standard::Model model;
  std::string base_url;
  std::string api_key;
  standard::ProtocolID protocol_id;
  std::map<std::string, std::string> headers;
};

// A configured provider whose endpoint and key a file may borrow.
struct ProviderRef {
  std::string base_url;
  std::string api_key;
  standard::ProtocolID protocol;
  std::map<std::string, std::string> headers;
};

// Looks up configured providers for files that name one (model administration implements it).
class ProviderResolver {
 public:
  virtual ~ProviderResolver() = default;
  // Nothing unless the provider is fully configured.
  virtual std::optional<ProviderRef> Resolve(const std::string& provider_id) const = 0;
};

struct LoadResult {
  std::vector<Spec> specs;
  std::vector<std::string> warnings;
};

// Reads every "*.yaml" file of dir in name order; resolver may be null.
LoadResult LoadSpecs(const std::filesystem::path& dir, const ProviderResolver* resolver);

}  // namespace oru::model::provider::custom
