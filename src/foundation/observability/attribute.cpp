#include "foundation/observability/attribute.h"

namespace oru::foundation::observability {

void SetAttr(std::vector<KeyValue>& attrs, KeyValue kv) {
  for (auto& a : attrs) {
    if (a.key == kv.key) {
      a.value = std::move(kv.value);
      return;
    }
  }
  attrs.push_back(std::move(kv));
}

}  // namespace oru::foundation::observability
