// The identity attached to everything exported: service, process, operating system and host.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "foundation/observability/attribute.h"

namespace oru::foundation::observability {

struct Resource {
  std::vector<KeyValue> attrs;

  // The value of key, or empty.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
};

// What the detectors find: OTEL_RESOURCE_ATTRIBUTES and OTEL_SERVICE_NAME, the telemetry SDK,
// the process (id, executable, owner, runtime), the operating system and the host name. The
// process's command line is left out: it can hold a prompt.
base::Result<Resource> DetectResource();

// base with over's attributes set on top (over wins on a shared key).
Resource MergeResources(const Resource& base, const Resource& over);

// service.name = the first non-blank of name, OTEL_SERVICE_NAME and "oru"; service.version when
// version is not empty; merged over the detected resource.
base::Result<Resource> buildResource(std::string_view name, std::string_view version);

}  // namespace oru::foundation::observability
