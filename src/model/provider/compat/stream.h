// The ModelStream of one chat-completions answer (internal to the client).
#pragma once

#include <memory>

#include "foundation/standard/model_request.h"
#include "model/provider/transport/transport.h"

namespace oru::model::provider::compat {

// Parses the server-sent events of body into ModelEvents as the consumer iterates. A stream
// that ends before "[DONE]" completes only when its finish reason (and, when usage_requested,
// its usage) came; otherwise it ends with a transient provider.stream_closed error. An error
// the service sends inside the stream ends it with that error, classified.
std::unique_ptr<foundation::standard::ModelStream> NewStreamResult(
    const foundation::standard::ModelRequest& request, std::unique_ptr<transport::ReadCloser> body,
    bool usage_requested = true);

}  // namespace oru::model::provider::compat
