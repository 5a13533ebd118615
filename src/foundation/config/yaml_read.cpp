#include "foundation/config/internal/yaml_read.h"

#include <yaml-cpp/yaml.h>

#include "base/gofmt.h"
#include "foundation/config/yaml_doc.h"
#include "foundation/config/yaml_fields.h"

namespace oru::foundation::config::internal {

base::Result<AppConfig> DecodeConfigYAML(std::string_view text) {
  YAML::Node root = ORU_TRY(ParseYAML(text));
  if (root.IsDefined() && !root.IsNull() && !root.IsMap()) {
    return YamlReader::Errorf(
        root, fmt::format("cannot unmarshal {} into the configuration", YamlKindOf(root)));
  }
  AppConfig c;
  ORU_TRY(ReadYamlRecord(root, c));
  SecurityConfig& s = c.security;
  s.approval_set = s.approval_model_set || s.approval_threshold_set || s.approval_timeout_set ||
                   s.approval_rejections_set;
  return c;
}

}  // namespace oru::foundation::config::internal
