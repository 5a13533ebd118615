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

// The failure codes the providers report.
inline constexpr std::string_view kCodeBadRequest = "provider.bad_request";
inline constexpr std::string_view kCodeContentFilter = "provider.content_filter";
inline constexpr std::string_view kCodeContextOverflow = "context.overflow";
inline constexpr std::string_view kCodeHTTPError = "provider.http_error";
inline constexpr std::string_view kCodeImageLimit = "provider.image_limit";
inline constexpr std::string_view kCodeModelNotFound = "provider.model_not_found";
inline constexpr std::string_view kCodeNetworkError = "provider.network_error";
inline constexpr std::string_view kCodeQuotaExceeded = "provider.quota_exceeded";
inline constexpr std::string_view kCodeRateLimited = "provider.rate_limited";
inline constexpr std::string_view kCodeReasoningIncompatible = "provider.reasoning_incompatible";
inline constexpr std::string_view kCodeStreamClosed = "provider.stream_closed";
inline constexpr std::string_view kCodeTimeout = "provider.timeout";
inline constexpr std::string_view kCodeUnauthorized = "provider.unauthorized";
inline constexpr std::string_view kCodeUnavailable = "provider.unavailable";
inline constexpr std::string_view kCodeUnknownError = "provider.unknown_error";
inline constexpr std::string_view kCodeCancelled = "provider.cancelled";

// What a service said when a call failed.
struct Failure {
  // The HTTP status; 0 for a failure reported inside a stream that had answered 200.
  int status = 0;
  // The machine-readable reason of the error body: OpenAI and Anthropic error.type, Google
  // error.status; and OpenAI error.code (a gateway's numeric code is read as a status).
  std::string type;
  std::string code;
  // Matched against the body patterns when the type and code settle nothing; the Message.
  std::string message;
};

// Fills type and code from an error object: the "error" member of an error body, or an in-band
// error event itself. Members of other types are ignored.
void ReadErrorObject(const base::Json& error, Failure* failure);

// The one classification of a provider failure: the vendor's type and code first, then the
// status and the text. An in-band failure that nothing names is a transient server error.
standard::StructuredError ClassifyFailure(const Failure& failure,
                                          std::optional<base::Error> cause = std::nullopt);

// ClassifyFailure of an error the service sent inside a 200 stream: error is its error object
// (or text), message the Message.
standard::StructuredError InBandError(const base::Json& error, std::string message);

// A failure of the exchange itself (nothing was answered): transient for network errors
// ("provider.timeout" or "provider.network_error"), otherwise unknown.
standard::StructuredError RequestFailedError(std::string message, const base::Error& err);

// ClassifyFailure of the status and the text, with the type and code of the first JSON error
// body found in the text; Message is the text unchanged. The first header set that has a
// non-empty Retry-After gives the delay.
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
using ExternalDecoder = std::function<base::Result<void>(const base::Json& value, bool fold_names)>;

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
