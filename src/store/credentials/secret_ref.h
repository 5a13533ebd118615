// Secret references are configuration records; the resolvers here read what they point to.
#pragma once

#include "foundation/config/secret_ref.h"

namespace oru::store::credentials {

using foundation::config::kSourceCommand;
using foundation::config::kSourceEnv;
using foundation::config::kSourceFile;
using foundation::config::kSourceKeyring;
using foundation::config::SecretRef;
using foundation::config::SourceType;

}  // namespace oru::store::credentials
