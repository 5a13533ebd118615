#include "ui/tui/zizuveve_probe.h"

#include <fmt/format.h>

#include "ui/tui/model.h"

namespace oru::ui::tui {

std::string ZizuVeveProbeText(const ZizuVeveProbeMsg& m) {
  if (m.err) return "✗ ZizuVeve connection failed: " + m.err->Message();
  if (m.probe.models.empty()) {
    return fmt::format("✓ ZizuVeve connection ok: the endpoint reported no models, default {}",
                       m.probe.model);
  }
  return fmt::format("✓ ZizuVeve connection ok: {} models, default {}", m.probe.models.size(),
                     m.probe.model);
}

Cmd UIModel::ProbeZizuVeve() {
  auto* svc = dynamic_cast<ZizuVeveProbeService*>(settings);
  auto c = ctx;
  return [svc, c]() -> Msg {
    if (!svc)
      return ZizuVeveProbeMsg{{}, base::Error::New("ZizuVeve probe service is unavailable")};
    auto r = svc->ProbeZizuVeve(c);
    if (!r) return ZizuVeveProbeMsg{{}, r.error()};
    return ZizuVeveProbeMsg{std::move(*r), std::nullopt};
  };
}

}  // namespace oru::ui::tui
