// The `computer` section of the configuration. The record is read and merged with the rest of
// the configuration, so it lives there; desktop control uses it under these names.
#pragma once

#include "foundation/config/computer.h"

namespace oru::platform::computer {

using foundation::config::computer::BackendKind;
using foundation::config::computer::Config;
using foundation::config::computer::DefaultConfig;
using foundation::config::computer::HelperConfig;
using foundation::config::computer::HelperPatch;
using foundation::config::computer::kBackendAuto;
using foundation::config::computer::kBackendNativeHelper;
using foundation::config::computer::Patch;
using foundation::config::computer::Presence;
using foundation::config::computer::SafetyConfig;
using foundation::config::computer::SafetyPatch;
using foundation::config::computer::TriState;
using foundation::config::computer::VisionConfig;
using foundation::config::computer::VisionPatch;

}  // namespace oru::platform::computer
