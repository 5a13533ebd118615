// The per-call judgments: may this path be read or written, may this destination be reached,
// under a profile and the session's temporary grant. No error means allowed; a refusal is a
// StructuredError "security.permission_denied" ready for the model.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "foundation/standard/policy.h"

namespace oru::platform::security {

using foundation::standard::PermissionProfile;
using foundation::standard::TemporaryPermissionGrant;

inline constexpr std::string_view kCodePermissionDenied = "security.permission_denied";

base::Result<void> CanRead(std::string_view path, const PermissionProfile& profile,
                           const TemporaryPermissionGrant& grant);
base::Result<void> CanWrite(std::string_view path, const PermissionProfile& profile,
                            const TemporaryPermissionGrant& grant);
// destination: a host, "host:port" or "[v6]:port".
base::Result<void> CanAccessNetworkWithGrant(std::string_view destination,
                                             const PermissionProfile& profile,
                                             const TemporaryPermissionGrant& grant);
base::Result<void> CanAccessNetwork(std::string_view destination, const PermissionProfile& profile);

namespace internal {
bool rootEntryMatches(std::string_view entry, std::string_view canonical);
base::Result<void> checkPath(std::string_view path, const std::vector<std::string>& roots,
                             const std::vector<std::string>& deny, std::string_view access);
base::Error permissionDenied(std::string_view access, std::string_view path);
struct Destination {
  std::string host;
  uint16_t port = 0;
};
Destination splitDestination(std::string_view destination);
}  // namespace internal

}  // namespace oru::platform::security
