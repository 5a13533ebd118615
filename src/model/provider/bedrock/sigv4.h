// AWS Signature Version 4 for requests to AWS services signed with an access key; the signer
// lives in base, where the sandbox's egress proxy signs relayed requests with it too.
#pragma once

#include "base/sigv4.h"

namespace oru::model::provider::bedrock {

using base::AWSCredentials;
using base::SignV4;

}  // namespace oru::model::provider::bedrock
