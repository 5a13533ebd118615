// Local-time stamps for log lines, cached per second: the zone lookup is the costly part.
#pragma once

#include <cstddef>

#include "base/time.h"

namespace oru::foundation::log {

inline constexpr size_t kStampSize = 48;
// "2006-01-02T15:04:05.000Z07:00" in the local zone ("Z" when the offset is 0), written to out;
// returns its length.
size_t FormatRFC3339Millis(base::TimePoint t, char (&out)[kStampSize]);
// The local zone's offset at t, in seconds east of UTC.
int LocalOffset(base::TimePoint t);

}  // namespace oru::foundation::log
