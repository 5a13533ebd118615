// The Converse request body and the reading of the answer's event stream (internal to the
// package and its tests).
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "foundation/standard/model_request.h"
#include "model/provider/transport/transport.h"

namespace oru::model::provider::bedrock {

// The serialised bedrockConverseBody of the request.
base::Result<std::string> converseBody(const foundation::standard::ModelRequest& request);

// Reads the event stream of body as the consumer iterates. The answer is complete once both
// messageStop and metadata have arrived; a stream that ends before that ends with a transient
// provider.stream_closed error.
std::unique_ptr<foundation::standard::ModelStream> newStreamResult(
    const foundation::standard::ModelRequest& request, std::unique_ptr<transport::ReadCloser> body);

}  // namespace oru::model::provider::bedrock
