// Downloads one helper executable from a release site and installs it only when its SHA-256
// digest matches the one the site publishes in checksums.txt.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"

namespace oru::foundation::releasefetch {

// Where the helpers are published unless ORU_HELPER_DOWNLOAD_URL names another site.
inline constexpr std::string_view kDefaultBaseURL =
    "https://github.com/halvorn/oru/releases/latest/download";
std::string HelperDownloadBaseURL();

// Fetches <base>/<artifact> and <base>/checksums.txt, verifies the digest and writes the artifact
// atomically to destination with mode 0755. max_bytes 0 or less means 64 MiB; a null client is
// the package's own one (120 s per request). Nothing is written unless the digest matched.
base::Result<void> Fetch(const base::Context& ctx, std::string_view base_url,
                         std::string_view artifact, std::string_view destination,
                         std::string_view user_agent, int64_t max_bytes, base::HttpClient* client);

namespace internal {
// Redirects are followed, except from https to anything else.
base::Result<void> followRedirect(const base::HttpRedirect& r);
}  // namespace internal

}  // namespace oru::foundation::releasefetch
