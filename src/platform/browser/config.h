// The `browser` section of the configuration. The record is read and merged with the rest of
// the configuration, so it lives there; browser control uses it under these names.
#pragma once

#include "foundation/config/browser.h"

namespace oru::platform::browser {

using foundation::config::browser::BackendKind;
using foundation::config::browser::BehaviorConfig;
using foundation::config::browser::BehaviorPatch;
using foundation::config::browser::Config;
using foundation::config::browser::DefaultConfig;
using foundation::config::browser::kBackendRelay;
using foundation::config::browser::kTriAsk;
using foundation::config::browser::kTriOff;
using foundation::config::browser::kTriOn;
using foundation::config::browser::Patch;
using foundation::config::browser::PolicyConfig;
using foundation::config::browser::PolicyPatch;
using foundation::config::browser::Presence;
using foundation::config::browser::RelayConfig;
using foundation::config::browser::RelayPatch;
using foundation::config::browser::TriState;

}  // namespace oru::platform::browser
