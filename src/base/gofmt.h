// Text forms that the program's messages and files share with Go-style formatting: "%q"
// quoting, durations such as "1h2m3.5s", RFC 3339 times, and "%v" of floats.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace oru::base {

// Like Go's strconv.Quote / "%q": double quotes, \a \b \f \n \r \t \v \\ \" escapes, \xNN for
// each byte of invalid UTF-8, \uNNNN / \UNNNNNNNN for non-printable runes.
std::string Quote(std::string_view s);
// Reverses Quote (also accepts back-quoted raw text); errors begin with "gofmt: ".
Result<std::string> Unquote(std::string_view quoted);

// Like Go's time.Duration.String: "0s", "1.5µs", "150ms", "1h2m3.5s", "-2s".
std::string FormatDuration(Duration d);
// Like Go's time.ParseDuration ("1h30m", "150ms", "2.5s", units ns us µs ms s m h).
Result<Duration> ParseDuration(std::string_view s);

// RFC 3339 text. Without nanos: "2006-01-02T15:04:05Z07:00"; with: fractional seconds with
// trailing zeros removed (Go's RFC3339Nano). utc_offset_seconds 0 prints "Z".
std::string FormatRFC3339(TimePoint t, int utc_offset_seconds = 0);
std::string FormatRFC3339Nano(TimePoint t, int utc_offset_seconds = 0);
// The local zone's offset at t, in seconds east of UTC.
int LocalOffsetSeconds(TimePoint t);
// Parses RFC 3339 with or without fractional seconds; errors begin with "gofmt: ".
Result<TimePoint> ParseRFC3339(std::string_view s);
// Go's zero time (0001-01-01T00:00:00Z): the time a record holds when none was set.
TimePoint ZeroTime();
bool IsZeroTime(TimePoint t);

// "%v" of a float64: shortest round-trip form, Go's 'g' style switch to exponent form at
// exponents < -4 or >= 6 ("1e+06", "1e-05", "123456", "0.1", "3", "+Inf", "NaN").
std::string FormatFloat(double v);

}  // namespace oru::base
