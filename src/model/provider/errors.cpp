#include "model/provider/errors.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "model/provider/transport/transport.h"

namespace oru::model::provider {

namespace {

using standard::StructuredError;

using base::ascii::Lower;

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> patterns) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

bool Contains(std::string_view text, std::string_view p) {
  return text.find(p) != std::string_view::npos;
}

bool IsContextOverflow(std::string_view t) {
  return ContainsAny(
      t, {"context_length_exceeded", "maximum context length", "exceeds the context window",
          "exceeds the model's maximum context", "prompt is too long", "input is too long",
          "too many input tokens", "exceeds the maximum number of tokens",
          "reduce the length of the messages", "request too large for model",
          "string_above_max_length"});
}

bool IsImageLimit(std::string_view t) {
  return Contains(t, "image") &&
         ContainsAny(
             t, {"too many images", "maximum number of images", "image count", "images exceeds",
                 "image exceeds", "image is too large", "images are too large", "image size limit",
                 "max_image", "image_limit", "exceeds the maximum image"});
}

bool IsReasoningIncompatible(std::string_view t) {
  return Contains(t, "reasoning_content") && (Contains(t, "missing") || Contains(t, "required"));
}

// "is not supported" names the model only when the model is its subject: "'max_tokens' is not
// supported with this model" is a request to fix, not a model to leave.
bool IsModelUnsupported(std::string_view t) {
  if (ContainsAny(t, {"\"type\":\"modelerror\"", "\"type\": \"modelerror\"", "model not found",
                      "unknown model", "unsupported model", "no such model", "invalid model",
                      "modelprotocolunsupported", "model does not support", "model is unavailable",
                      "does not exist"})) {
    return true;
  }
  size_t unsupported = t.find("is not supported");
  return unsupported != std::string_view::npos &&
         t.substr(0, unsupported).find("model") != std::string_view::npos &&
         !ContainsAny(t, {"param", "argument", "field", "value", "content", "role"});
}

bool IsGatewayServerError(std::string_view t) {
  return ContainsAny(t, {"\"type\":\"server_error\"", "\"type\": \"server_error\"",
                         "\"code\":\"server_error\"", "\"code\": \"server_error\""});
}

// A safety system refused the input or the output; a schema complaint about a message's
// "content" is not one.
bool IsContentFiltered(std::string_view t) {
  return ContainsAny(
      t, {"content_filter", "content filter", "content_policy", "content management policy",
          "content policy", "safety system", "flagged as potentially violating", "usage policy"});
}

// Money, not speed: waiting does not help.
bool IsQuotaExhausted(std::string_view t) {
  return ContainsAny(
      t, {"insufficient_quota", "insufficient credits", "insufficient_credits",
          "insufficient balance", "credit balance is too low", "check your plan and billing",
          "enforced_spend_limit_reached", "billing_hard_limit"});
}

struct Rule {
  standard::ErrorClass::Literal error_class;
  std::string_view code;
  standard::RecoveryAction::Literal recovery;
};

using namespace standard;
constexpr Rule kImage{kErrorClassPermanent, kCodeImageLimit, kRecoveryFail};
constexpr Rule kModel{kErrorClassPermanent, kCodeModelNotFound, kRecoverySwitchModel};
constexpr Rule kOverflow{kErrorClassPermanent, kCodeContextOverflow, kRecoveryReturnToModel};
constexpr Rule kUnavailable{kErrorClassTransient, kCodeUnavailable, kRecoveryRetry};
constexpr Rule kBad{kErrorClassPermanent, kCodeBadRequest, kRecoveryFail};
constexpr Rule kFiltered{kErrorClassPermanent, kCodeContentFilter, kRecoveryFail};
constexpr Rule kQuota{kErrorClassPermanent, kCodeQuotaExceeded, kRecoveryPauseUser};
constexpr Rule kRateLimited{kErrorClassTransient, kCodeRateLimited, kRecoveryRetry};
constexpr Rule kTimeout{kErrorClassTransient, kCodeTimeout, kRecoveryRetry};
constexpr Rule kUnauthorized{kErrorClassPermanent, kCodeUnauthorized, kRecoveryPauseUser};
constexpr Rule kReasoning{kErrorClassPermanent, kCodeReasoningIncompatible, kRecoverySwitchModel};

// What the vendor's own type or code says, before any text is read.
enum class Named {
  kNothing,
  kQuota,
  kRateLimited,
  kOverflow,
  kImageLimit,
  kContentFilter,
  kModelNotFound,
  kUnauthorized,
  kUnavailable,
  kTimeout,
  kBadRequest,
};

Named NamedBy(std::string_view name) {
  static const std::pair<std::string_view, Named> kNames[] = {
      // OpenAI error.code / error.type
      {"insufficient_quota", Named::kQuota},
      {"billing_hard_limit_reached", Named::kQuota},
      {"billing_not_active", Named::kQuota},
      {"rate_limit_exceeded", Named::kRateLimited},
      {"context_length_exceeded", Named::kOverflow},
      {"string_above_max_length", Named::kOverflow},
      {"content_filter", Named::kContentFilter},
      {"content_policy_violation", Named::kContentFilter},
      {"image_content_policy_violation", Named::kContentFilter},
      {"model_not_found", Named::kModelNotFound},
      {"invalid_api_key", Named::kUnauthorized},
      {"unsupported_country_region_territory", Named::kUnauthorized},
      {"server_error", Named::kUnavailable},
      {"vector_store_timeout", Named::kTimeout},
      {"unsupported_parameter", Named::kBadRequest},
      {"unsupported_value", Named::kBadRequest},
      {"invalid_value", Named::kBadRequest},
      {"invalid_type", Named::kBadRequest},
      {"missing_required_parameter", Named::kBadRequest},
      {"invalid_prompt", Named::kBadRequest},
      {"image_too_large", Named::kImageLimit},
      {"image_file_too_large", Named::kImageLimit},
      {"invalid_image", Named::kBadRequest},
      {"invalid_image_format", Named::kBadRequest},
      {"invalid_base64_image", Named::kBadRequest},
      {"invalid_image_url", Named::kBadRequest},
      {"image_too_small", Named::kBadRequest},
      {"image_parse_error", Named::kBadRequest},
      {"invalid_image_mode", Named::kBadRequest},
      {"unsupported_image_media_type", Named::kBadRequest},
      {"empty_image_file", Named::kBadRequest},
      {"failed_to_download_image", Named::kBadRequest},
      {"image_file_not_found", Named::kBadRequest},
      // Anthropic error.type (and error.details.error_code)
      {"billing_error", Named::kQuota},
      {"enforced_spend_limit_reached", Named::kQuota},
      {"rate_limit_error", Named::kRateLimited},
      {"overloaded_error", Named::kUnavailable},
      {"api_error", Named::kUnavailable},
      {"not_found_error", Named::kModelNotFound},
      {"authentication_error", Named::kUnauthorized},
      {"permission_error", Named::kUnauthorized},
      // Google error.status
      {"resource_exhausted", Named::kRateLimited},
      {"not_found", Named::kModelNotFound},
      {"unauthenticated", Named::kUnauthorized},
      {"permission_denied", Named::kUnauthorized},
      {"internal", Named::kUnavailable},
      {"unavailable", Named::kUnavailable},
      {"deadline_exceeded", Named::kTimeout},
  };
  const std::string lower = Lower(name);
  for (const auto& [n, named] : kNames) {
    if (lower == n) return named;
  }
  return Named::kNothing;
}

// A numeric code from 400 to 599, as gateways put the status into in-band errors.
int StatusOf(std::string_view code) {
  int v = 0;
  auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), v);
  if (ec != std::errc() || p != code.data() + code.size() || v < 400 || v > 599) return 0;
  return v;
}

// The text rules of a 400 (and of an in-band failure, whose fallback differs).
std::optional<Rule> BadRequestText(std::string_view t) {
  if (IsImageLimit(t)) return kImage;
  if (IsReasoningIncompatible(t)) return kReasoning;
  if (IsQuotaExhausted(t)) return kQuota;
  if (IsModelUnsupported(t)) return kModel;
  if (IsContextOverflow(t)) return kOverflow;
  if (IsGatewayServerError(t)) return kUnavailable;
  if (IsContentFiltered(t)) return kFiltered;
  return std::nullopt;
}

Rule ClassifyByStatus(int status, std::string_view t) {
  switch (status) {
    case 0: return BadRequestText(t).value_or(kUnavailable);
    case 400: return BadRequestText(t).value_or(kBad);
    case 401:
    case 403:
      if (IsModelUnsupported(t)) return kModel;
      return kUnauthorized;
    case 402: return kQuota;
    case 404: return kModel;
    case 408:
    case 504: return kTimeout;
    case 413:
      if (IsImageLimit(t)) return kImage;
      if (IsContextOverflow(t)) return kOverflow;
      return kBad;
    case 429: return IsQuotaExhausted(t) ? kQuota : kRateLimited;
    default:
      if (status >= 500) return kUnavailable;
      return {kErrorClassUnknown, kCodeHTTPError, kRecoveryFail};
  }
}

Rule Classify(const Failure& f) {
  const std::string t = Lower(f.message);
  int status = f.status;
  if (status == 0) status = StatusOf(f.code);
  // Inside a stream, the generic request error stands for the 400 it would have been.
  if (status == 0 &&
      (Lower(f.type) == "invalid_request_error" || Lower(f.code) == "invalid_request_error")) {
    status = 400;
  }
  Named named = NamedBy(f.code);
  if (named == Named::kNothing) named = NamedBy(f.type);
  switch (named) {
    case Named::kQuota: return kQuota;
    case Named::kRateLimited: return kRateLimited;
    case Named::kOverflow: return IsImageLimit(t) ? kImage : kOverflow;
    case Named::kImageLimit: return kImage;
    case Named::kContentFilter: return kFiltered;
    case Named::kModelNotFound: return kModel;
    case Named::kUnauthorized: return IsModelUnsupported(t) ? kModel : kUnauthorized;
    case Named::kUnavailable: return kUnavailable;
    case Named::kTimeout: return kTimeout;
    case Named::kBadRequest:
      // A rejected parameter or input: never a reason to switch models or a refusal.
      if (IsImageLimit(t)) return kImage;
      if (IsContextOverflow(t)) return kOverflow;
      return kBad;
    case Named::kNothing: break;
  }
  return ClassifyByStatus(status, t);
}

StructuredError Make(const standard::ErrorClass& c, std::string_view code,
                     const standard::RecoveryAction& r, std::string message,
                     std::optional<base::Error> cause) {
  StructuredError e;
  e.error_class = c;
  e.code = std::string(code);
  e.message = std::move(message);
  e.recovery = r;
  e.cause = std::move(cause);
  return e;
}

// The error object of the first JSON value in text: its "error" member (of the first element
// of a list, as some services answer), or nothing.
Failure FailureOfText(int status, std::string_view text) {
  Failure f;
  f.status = status;
  f.message = std::string(text);
  // The body follows the caller's own words, which may hold a bracket of their own (an IPv6
  // address): the first of the first few openings that parses wins.
  std::optional<base::Json> body;
  int tries = 0;
  for (size_t at = text.find_first_of("{["); at != std::string_view::npos && !body && tries < 4;
       at = text.find_first_of("{[", at + 1), ++tries) {
    if (auto parsed = base::ParseJson(text.substr(at))) body = std::move(*parsed);
  }
  if (!body) return f;
  const base::Json* root = &*body;
  if (root->is_array() && !root->empty()) root = &(*root)[0];
  if (const base::Json* err = FindMember(*root, "error", false); err && err->is_object()) {
    ReadErrorObject(*err, &f);
  }
  return f;
}

using base::ascii::TrimSpace;

// --- HTTP dates ------------------------------------------------------------------------------

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over the date text; every step fails the whole parse on a mismatch.
struct Cursor {
  std::string_view s;
  bool ok = true;

  void Lit(std::string_view lit) {
    if (ok && s.starts_with(lit)) {
      s.remove_prefix(lit.size());
    } else {
      ok = false;
    }
  }
  template <size_t N>
  int OneOf(const std::array<std::string_view, N>& names) {
    if (!ok) return -1;
    for (size_t i = 0; i < N; ++i) {
      if (s.starts_with(names[i])) {
        s.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    ok = false;
    return -1;
  }
  int Digits(size_t n) {
    if (!ok || s.size() < n) {
      ok = false;
      return 0;
    }
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (s[i] < '0' || s[i] > '9') {
        ok = false;
        return 0;
      }
      v = v * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    return v;
  }
  // Day of month padded with a space or a zero, or two digits.
  int PaddedDay() {
    if (ok && !s.empty() && s.front() == ' ') {
      s.remove_prefix(1);
      return Digits(1);
    }
    return Digits(2);
  }
  // "15:04:05", the time of day every format shares.
  void TimeOfDay(int& h, int& m, int& sec) {
    h = Digits(2);
    Lit(":");
    m = Digits(2);
    Lit(":");
    sec = Digits(2);
  }
};

std::optional<base::TimePoint> ToTime(int year, int month, int day, int h, int m, int sec) {
  if (month < 0 || day < 1 || day > 31 || h > 23 || m > 59 || sec > 59) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  std::time_t t = timegm(&tm);
  if (tm.tm_mday != day) return std::nullopt;  // 31 Feb and the like
  return base::TimePoint(std::chrono::seconds(t));
}

std::optional<base::TimePoint> ParseHTTPDate(std::string_view text) {
  {  // Mon, 02 Jan 2006 15:04:05 GMT
    Cursor c{text};
    c.OneOf(kShortDays);
    c.Lit(", ");
    int day = c.Digits(2);
    c.Lit(" ");
    int month = c.OneOf(kMonths);
    c.Lit(" ");
    int year = c.Digits(4);
    c.Lit(" ");
    int h = 0, m = 0, sec = 0;
    c.TimeOfDay(h, m, sec);
    c.Lit(" GMT");
    if (c.ok && c.s.empty()) return ToTime(year, month, day, h, m, sec);
  }
  {  // Monday, 02-Jan-06 15:04:05 GMT
    Cursor c{text};
    c.OneOf(kLongDays);
    c.Lit(", ");
    int day = c.Digits(2);
    c.Lit("-");
    int month = c.OneOf(kMonths);
    c.Lit("-");
    int yy = c.Digits(2);
    c.Lit(" ");
    int h = 0, m = 0, sec = 0;
    c.TimeOfDay(h, m, sec);
    c.Lit(" GMT");
    if (c.ok && c.s.empty()) return ToTime(yy < 69 ? 2000 + yy : 1900 + yy, month, day, h, m, sec);
  }
  {  // Mon Jan _2 15:04:05 2006
    Cursor c{text};
    c.OneOf(kShortDays);
    c.Lit(" ");
    int month = c.OneOf(kMonths);
    c.Lit(" ");
    int day = c.PaddedDay();
    c.Lit(" ");
    int h = 0, m = 0, sec = 0;
    c.TimeOfDay(h, m, sec);
    c.Lit(" ");
    int year = c.Digits(4);
    if (c.ok && c.s.empty()) return ToTime(year, month, day, h, m, sec);
  }
  return std::nullopt;
}

}  // namespace

void ReadErrorObject(const base::Json& error, Failure* failure) {
  if (!error.is_object()) return;
  const auto text = [&](std::string_view key) -> std::string {
    const base::Json* v = FindMember(error, key, false);
    if (v == nullptr) return {};
    if (v->is_string()) return v->get<std::string>();
    if (v->is_number_integer()) return std::to_string(v->get<int64_t>());
    return {};
  };
  failure->type = text("type");
  // Google names the reason in "status"; its numeric "code" only repeats the HTTP status.
  if (std::string status = text("status"); !status.empty() && StatusOf(status) == 0) {
    failure->type = std::move(status);
  }
  failure->code = text("code");
  if (const base::Json* details = FindMember(error, "details", false);
      details != nullptr && details->is_object() && NamedBy(failure->code) == Named::kNothing) {
    if (const base::Json* c = FindMember(*details, "error_code", false); c && c->is_string()) {
      failure->code = c->get<std::string>();
    }
  }
}

StructuredError ClassifyFailure(const Failure& failure, std::optional<base::Error> cause) {
  Rule rule = Classify(failure);
  return Make(rule.error_class, rule.code, rule.recovery, failure.message, std::move(cause));
}

StructuredError InBandError(const base::Json& error, std::string message) {
  Failure f;
  f.message = std::move(message);
  ReadErrorObject(error, &f);
  return ClassifyFailure(f);
}

StructuredError RequestFailedError(std::string message, const base::Error& err) {
  if (const auto* net = transport::AsNetworkError(err); net != nullptr && net->temporary) {
    return Make(kErrorClassTransient, net->timeout ? kCodeTimeout : kCodeNetworkError,
                kRecoveryRetry, std::move(message), err);
  }
  return Make(kErrorClassUnknown, kCodeNetworkError, kRecoveryFail, std::move(message), err);
}

StructuredError NormalizeHTTPError(int status, std::string_view text,
                                   std::optional<base::Error> cause,
                                   std::initializer_list<const base::HttpHeaders*> headers) {
  int64_t retry_ms = 0;
  for (const base::HttpHeaders* h : headers) {
    if (h == nullptr) continue;
    std::string v = h->Get("Retry-After");
    if (v.empty()) continue;
    retry_ms = ParseRetryAfter(v);
    break;
  }
  StructuredError e = ClassifyFailure(FailureOfText(status, text), std::move(cause));
  if (retry_ms > 0) e.retry_after_ms = retry_ms;
  return e;
}

std::optional<StructuredError> NormalizeGenericError(const std::optional<base::Error>& err) {
  if (!err) return std::nullopt;
  if (const StructuredError* se = AsStructured(*err)) return *se;
  const std::string t = Lower(err->Message());
  if (Contains(t, "timeout") || Contains(t, "deadline exceeded")) {
    return Make(kErrorClassTransient, kCodeTimeout, kRecoveryRetry, err->Message(), err);
  }
  if (ContainsAny(t, {"connection reset", "broken pipe", "network", "eof"})) {
    return Make(kErrorClassTransient, kCodeNetworkError, kRecoveryRetry, err->Message(), err);
  }
  if (Contains(t, "context canceled")) {
    return Make(kErrorClassCancelled, kCodeCancelled, kRecoveryAbort, err->Message(), err);
  }
  return Make(kErrorClassUnknown, kCodeUnknownError, kRecoveryFail, err->Message(), err);
}

std::optional<StructuredError> StreamStalledError(const std::optional<base::Error>& err) {
  if (!err) return std::nullopt;
  const transport::NetworkError* net = transport::AsNetworkError(*err);
  if (net == nullptr || !net->timeout) return std::nullopt;
  return Make(kErrorClassTransient, kCodeStreamClosed, kRecoveryRetry,
              "provider stream did not finish: the idle window elapsed or the total budget was "
              "exceeded",
              err);
}

StructuredError StreamClosedError(std::optional<base::Error> cause) {
  return Make(kErrorClassTransient, kCodeStreamClosed, kRecoveryRetry,
              "provider stream closed before its final frame", std::move(cause));
}

int64_t ParseRetryAfter(std::string_view value) { return ParseRetryAfterAt(value, base::Now()); }

int64_t ParseRetryAfterAt(std::string_view value, base::TimePoint now) {
  value = TrimSpace(value);
  if (value.empty()) return 0;
  int64_t secs = 0;
  std::string_view digits = value.starts_with('+') ? value.substr(1) : value;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), secs);
  if (ec == std::errc() && p == digits.data() + digits.size() && !digits.empty() &&
      digits.front() != '-') {
    if (secs <= 0) return 0;
    if (secs > std::numeric_limits<int64_t>::max() / 1000) {
      return std::numeric_limits<int64_t>::max();
    }
    return secs * 1000;
  }
  auto when = ParseHTTPDate(value);
  if (!when || *when <= now) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(*when - now).count();
}

const base::Json* FindMember(const base::Json& value, std::string_view name, bool fold_names) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  if (it != value.end()) return &*it;
  if (!fold_names) return nullptr;
  for (auto i = value.begin(); i != value.end(); ++i) {
    if (base::ascii::EqualFold(i.key(), name)) return &*i;
  }
  return nullptr;
}

base::Result<void> DecodeExternalJSON(std::string_view bytes, const ExternalDecoder& decode) {
  auto strict = base::ParseJsonStrict(bytes);
  if (strict) return decode(*strict, false);
  auto lenient = base::ParseJson(bytes);
  if (lenient && decode(*lenient, true)) return base::Ok();
  return strict.error();
}

base::Result<void> DecodeExternalJSON(std::string_view bytes, base::Json* out) {
  return DecodeExternalJSON(bytes, [out](const base::Json& v, bool) -> base::Result<void> {
    *out = v;
    return base::Ok();
  });
}

const base::Json* MemberReader::Get(const base::Json& obj, std::string_view key) const {
  const base::Json* v = FindMember(obj, key, fold);
  return v == nullptr || v->is_null() ? nullptr : v;
}

base::Result<void> MemberReader::Str(const base::Json& obj, std::string_view key,
                                     std::string* out) const {
  const base::Json* v = Get(obj, key);
  if (v == nullptr) return base::Ok();
  if (!v->is_string()) return Mismatch(key, "a string");
  *out = v->get<std::string>();
  return base::Ok();
}

base::Result<void> MemberReader::Int(const base::Json& obj, std::string_view key,
                                     int64_t* out) const {
  const base::Json* v = Get(obj, key);
  if (v == nullptr) return base::Ok();
  if (!v->is_number_integer()) return Mismatch(key, "an integer");
  *out = v->get<int64_t>();
  return base::Ok();
}

base::Result<void> MemberReader::OptInt(const base::Json& obj, std::string_view key,
                                        std::optional<int64_t>* out) const {
  if (Get(obj, key) == nullptr) return base::Ok();
  int64_t v = 0;
  ORU_TRY(Int(obj, key, &v));
  *out = v;
  return base::Ok();
}

base::Result<const base::Json*> MemberReader::Obj(const base::Json& obj,
                                                  std::string_view key) const {
  const base::Json* v = Get(obj, key);
  if (v != nullptr && !v->is_object()) return Mismatch(key, "an object");
  return v;
}

std::string MemberReader::Extra(const base::Json& obj, std::string_view key) const {
  const base::Json* v = Get(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

base::Error MemberReader::Mismatch(std::string_view key, std::string_view want) {
  return base::Error::New(fmt::format("json: member {:?} is not {}", key, want));
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

}  // namespace oru::model::provider
