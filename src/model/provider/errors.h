// Turns failed model calls into structured errors the runtime can act on without knowing the
// vendor: HTTP statuses with their error bodies, transport failures, stalled or unfinished
// streams, Retry-After hints, and tolerant decoding of vendor JSON.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http_headers.h"
#include "base/json.h"
#include "base/time.h"
#include "foundation/standard/structured_error.h"

namespace oru::model::provider {

namespace standard = foundation::standard;

// Class, code and recovery from the status and the error text (matched lower-cased); Message is
// the text unchanged. The first header set that has a non-empty Retry-After gives the delay.
standard::StructuredError NormalizeHTTPError(
    int status, std::string_view text, std::optional<base::Error> cause,
    std::initializer_list<const base::HttpHeaders*> headers = {});

// A structured error found in err is returned as it is; otherwise the text decides. Nothing for
// no error.
std::optional<standard::StructuredError> NormalizeGenericError(
    const std::optional<base::Error>& err);

// "provider.stream_closed" when err is (or wraps) a network time-out, else nothing.
std::optional<standard::StructuredError> StreamStalledError(const std::optional<base::Error>& err);

// "provider.stream_closed" for a stream that ended (cleanly or torn) before its final frame; a
// cut-off answer is never taken for a complete one.
standard::StructuredError StreamClosedError(std::optional<base::Error> cause);

// Milliseconds to wait: whole seconds, or an HTTP date in the future; 0 for anything else.
int64_t ParseRetryAfter(std::string_view value);
int64_t ParseRetryAfterAt(std::string_view value, base::TimePoint now);

// Reads the decoded value into the caller's destination. fold_names is set on the lenient pass,
// where member names match ignoring case.
using ExternalDecoder =
    std::function<base::Result<void>(const base::Json& value, bool fold_names)>;

// Strict decoding first (duplicate names and invalid UTF-8 refused). After a syntax error, a
// lenient pass (duplicates allowed, last wins; invalid UTF-8 replaced); when that fails too, the
// strict error is returned. Errors of the decoder on the strict pass are returned unchanged.
base::Result<void> DecodeExternalJSON(std::string_view bytes, const ExternalDecoder& decode);
// Into a generic value.
base::Result<void> DecodeExternalJSON(std::string_view bytes, base::Json* out);

// The member of an object by name (exact first; ignoring ASCII case when fold_names), or null
// when absent or when value is not an object.
const base::Json* FindMember(const base::Json& value, std::string_view name, bool fold_names);

// Members read like a struct decoder: absent or null leaves the zero value, another type fails
// with "json: member %q is not %s".
struct MemberReader {
  bool fold = false;

  const base::Json* Get(const base::Json& obj, std::string_view key) const;
  base::Result<void> Str(const base::Json& obj, std::string_view key, std::string* out) const;
  base::Result<void> Int(const base::Json& obj, std::string_view key, int64_t* out) const;
  base::Result<void> OptInt(const base::Json& obj, std::string_view key,
                            std::optional<int64_t>* out) const;
  base::Result<const base::Json*> Obj(const base::Json& obj, std::string_view key) const;
  // A non-standard text member: a string gives its text, anything else none.
  std::string Extra(const base::Json& obj, std::string_view key) const;
  static base::Error Mismatch(std::string_view key, std::string_view want);
};

// The standard reason phrase of an HTTP status ("Service Unavailable"), empty when unknown.
std::string_view StatusText(int status);

}  // namespace oru::model::provider
