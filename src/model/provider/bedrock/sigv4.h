// AWS Signature Version 4 for requests to AWS services signed with an access key.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http_client.h"
#include "base/time.h"

namespace oru::model::provider::bedrock {

struct AWSCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // temporary credentials only

  bool Empty() const { return access_key_id.empty() || secret_access_key.empty(); }
};

// Sets Host, X-Amz-Date, X-Amz-Security-Token (with a session token) and Authorization. The
// signature covers the method, the path and query as sent, the body, and the headers Host,
// X-Amz-Date, the token and Content-Type when present.
base::Result<void> SignV4(base::HttpRequest* req, const AWSCredentials& creds,
                          std::string_view region, std::string_view service, base::TimePoint now);

}  // namespace oru::model::provider::bedrock
