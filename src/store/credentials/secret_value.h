// The resolved secret and the resolver interfaces belong to the configuration, which holds the
// references; the resolvers here implement them.
#pragma once

#include "foundation/config/secret_value.h"
#include "store/credentials/secret_ref.h"

namespace oru::store::credentials {

using foundation::config::SecretResolver;
using foundation::config::SecretValue;
using foundation::config::SecretWriter;

}  // namespace oru::store::credentials
