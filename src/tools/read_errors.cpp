#include "tools/read_errors.h"

namespace oru::tools {

#define ORU_READ_ERROR(name, text)                            \
  const base::Error& name() {                                 \
    static const base::Error e = base::Error::Sentinel(text); \
    return e;                                                 \
  }

ORU_READ_ERROR(ErrUnsupportedMediaType, "unsupported media type")
ORU_READ_ERROR(ErrUnsupportedModality, "unsupported modality")
ORU_READ_ERROR(ErrResourceTooLarge, "resource too large")
ORU_READ_ERROR(ErrResourceNotFound, "resource not found")
ORU_READ_ERROR(ErrResourceForbidden, "resource forbidden")
ORU_READ_ERROR(ErrRedirectLimit, "redirect limit exceeded")
ORU_READ_ERROR(ErrUnexpectedStatus, "unexpected HTTP status")
ORU_READ_ERROR(ErrInvalidReadArguments, "invalid read arguments")

#undef ORU_READ_ERROR

}  // namespace oru::tools
