// What the command source of secret references needs of the command sandbox: one run of a
// program, without a shell, under a given execution policy. The sandbox's manager implements
// the interface; NewBareSandboxManager gives the unconfined child-process runner.
#pragma once

#include <memory>

#include "foundation/standard/sandbox.h"

namespace oru::store::credentials {

using foundation::standard::ByteSink;
using foundation::standard::ExecRequest;
using foundation::standard::ExecResult;
using foundation::standard::kSandboxNone;
using foundation::standard::SandboxManager;
using foundation::standard::SandboxType;

// An unconfined runner for policies with the profile "danger-full-access" and enforcement
// "disabled": no shell, the reduced environment, its own process group, the whole group killed
// on time-out, cancellation and after the program ends.
std::shared_ptr<SandboxManager> NewBareSandboxManager();

}  // namespace oru::store::credentials
