// The chat-completions request body of a ModelRequest (internal to the client, shared with its
// tests).
#pragma once

#include <string>

#include "base/error.h"
#include "foundation/standard/model_request.h"

namespace oru::model::provider::compat {

// The model's compat settings, or the fixed record used when it has none.
foundation::standard::ModelCompat compatFor(const foundation::standard::Model& model);

// The serialised body with keys in the protocol's order, before any reasoning patches.
base::Result<std::string> buildBody(const foundation::standard::ModelRequest& request,
                                    const foundation::standard::ModelCompat& compat);

// The body with the thinking convention's patches applied (keys then sorted); the body itself
// when there are none or it cannot be re-read.
std::string patchBody(std::string body, const foundation::standard::ModelRequest& request,
                      const foundation::standard::ModelCompat& compat);

}  // namespace oru::model::provider::compat
