// Gives each HTTP client its own transport settings, so one client's time-outs never leak into
// another's.
#pragma once

#include "base/http_client.h"

namespace oru::foundation::httpx {

// The connection settings of an HTTP client; build the client with HttpClient(transport).
using Transport = base::HttpClientOptions;

// A copy of the process-wide default transport that belongs to the caller, who may change it
// freely (typically its header_timeout).
Transport CloneDefaultTransport();

}  // namespace oru::foundation::httpx
