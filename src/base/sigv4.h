// AWS Signature Version 4: signing a request with an access key, and the pieces of the
// standard (canonical encoding, scope, signing key) for those that sign requests they relay.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http_client.h"
#include "base/time.h"

namespace oru::base {

struct AWSCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // temporary credentials only

  bool Empty() const { return access_key_id.empty() || secret_access_key.empty(); }
};

// Sets Host, X-Amz-Date, X-Amz-Security-Token (with a session token) and Authorization. The
// signature covers the method, the path and query as sent, the body, and the headers Host,
// X-Amz-Date, the token and Content-Type when present.
Result<void> SignV4(HttpRequest* req, const AWSCredentials& creds, std::string_view region,
                    std::string_view service, TimePoint now);

namespace sigv4 {
// Every byte but A-Z a-z 0-9 - _ . ~ (and "/" when keep_slash) as %XX.
std::string UriEncode(std::string_view s, bool keep_slash);
// date/region/service/aws4_request
std::string Scope(std::string_view date, std::string_view region, std::string_view service);
// The lower-case hexadecimal signature of a canonical request made at amz_date (the date is
// its first eight characters).
std::string Signature(std::string_view secret, std::string_view amz_date, std::string_view region,
                      std::string_view service, std::string_view canonical_request);
}  // namespace sigv4

}  // namespace oru::base
