// Errors the reading tools share; compare with Is(), wrap with the detail.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace oru::tools {

const base::Error& ErrUnsupportedMediaType();  // "unsupported media type"
const base::Error& ErrUnsupportedModality();   // "unsupported modality"
const base::Error& ErrResourceTooLarge();      // "resource too large"
const base::Error& ErrResourceNotFound();      // "resource not found"
const base::Error& ErrResourceForbidden();     // "resource forbidden"
const base::Error& ErrRedirectLimit();         // "redirect limit exceeded"
const base::Error& ErrUnexpectedStatus();      // "unexpected HTTP status"
const base::Error& ErrInvalidReadArguments();  // "invalid read arguments"

// The limits every reading path shares.
struct ReadLimits {
  int64_t text_bytes = 2 << 20;
  int64_t image_bytes = 10 << 20;
  int64_t body_bytes = 50 << 20;
  int redirects = 5;
  int timeout_seconds = 15;
};
inline constexpr ReadLimits kReadLimits{};

}  // namespace oru::tools
