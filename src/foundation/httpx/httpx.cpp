#include "foundation/httpx/httpx.h"

namespace oru::foundation::httpx {

// DefaultHttpClient is built from the default options, so a fresh value is an exact copy of its
// transport.
Transport CloneDefaultTransport() { return Transport{}; }

}  // namespace oru::foundation::httpx
