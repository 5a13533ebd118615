// The ZizuVeve connection test: the settings service probes the configured endpoint and the
// answer becomes a system line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace oru::ui::tui {

struct ZizuVeveProbe {
  std::string model;                // the default model in effect
  std::vector<std::string> models;  // the ids the service offers
};

class ZizuVeveProbeService {
 public:
  virtual ~ZizuVeveProbeService() = default;
  virtual base::Result<ZizuVeveProbe> ProbeZizuVeve(const base::Context& ctx) = 0;
};

struct ZizuVeveProbeMsg {
  ZizuVeveProbe probe;
  std::optional<base::Error> err;
};

// The system line of a probe's answer; a failure is a line too, never an error.
std::string ZizuVeveProbeText(const ZizuVeveProbeMsg& m);

}  // namespace oru::ui::tui
