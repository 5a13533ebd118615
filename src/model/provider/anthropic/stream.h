// The ModelStream of one Messages answer (internal to the package and its tests).
#pragma once

#include <memory>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "foundation/standard/model_request.h"
#include "model/provider/transport/transport.h"

namespace oru::model::provider::anthropic {

namespace standard = foundation::standard;

// Reads the event stream of body as the consumer iterates. An answer counts as complete only
// after its message_stop event; a stream that ends before it ends with a transient
// provider.stream_closed error. With open_error instead of a body, that failure is the stream's
// only item.
std::unique_ptr<standard::ModelStream> newModelStream(const base::Context& ctx,
                                                      const standard::ModelRequest& request,
                                                      std::unique_ptr<transport::ReadCloser> body,
                                                      std::optional<base::Error> open_error);

// The error the iterator yields for a failure of the stream.
base::Error streamError(const base::Error& err);

}  // namespace oru::model::provider::anthropic
