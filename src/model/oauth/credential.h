// The account credential of a provider signed in with an account instead of an API key. It is
// kept by the credential store as a JSON text under an ordinary secret reference; a secret whose
// text decodes as one is an account, anything else a plain key. Instants are Unix milliseconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "foundation/standard/ids.h"

namespace oru::model::oauth {

namespace standard = foundation::standard;

struct Credential {
  std::string type;  // always "oauth"
  standard::ProviderID provider_id;
  std::string access;
  std::string refresh;
  int64_t expires = 0;  // Unix milliseconds, already reduced by the provider's safety margin
  std::string account_id;
  std::string base_url;

  bool operator==(const Credential&) const = default;
};

inline constexpr std::string_view kCredentialType = "oauth";
// An account is renewed once it expires within this window.
inline constexpr base::Duration kRenewalWindow = std::chrono::minutes(5);

// Compact JSON, members in record order; refresh, account_id and base_url left out when empty.
base::Result<std::string> Encode(const Credential& credential);
// The credential when the text is a JSON object of type exactly "oauth" with an access token.
std::optional<Credential> Decode(std::string_view text);
// Whether the credential expires within the renewal window of now.
bool IsDue(const Credential& credential, base::TimePoint now);
int64_t UnixMillis(base::TimePoint t);

}  // namespace oru::model::oauth
