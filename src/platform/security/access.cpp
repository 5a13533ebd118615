#include "platform/security/access.h"

#include <sys/stat.h>

#include "base/gofmt.h"
#include "foundation/fsstore/fsstore.h"
#include "foundation/standard/structured_error.h"
#include "platform/security/denials.h"
#include "platform/security/egress/policy.h"
#include "platform/security/policy.h"

namespace oru::platform::security {

namespace standard = foundation::standard;
namespace fsstore = foundation::fsstore;

namespace {

bool Within(std::string_view root, std::string_view path) {
  auto w = fsstore::IsLexicallyWithin(root, path);
  return w && *w;
}

bool GlobAdmits(std::string_view entry, std::string_view c) {
  std::string p = internal::canonicalGlobPattern(entry);
  return GlobMatches(p, c) || GlobMatches(p + "/**", c);
}

// A cheap "certainly not": unless the entry itself is a link, its canonical form ends with its
// own last name, so a path without that name among its elements cannot lie inside it.
bool MayContain(std::string_view entry, std::string_view c) {
  std::string_view name = entry;
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.empty() || name == "." || name == "..") return true;
  for (size_t pos = c.find(name); pos != std::string_view::npos; pos = c.find(name, pos + 1)) {
    bool starts = pos == 0 || c[pos - 1] == '/';
    bool ends = pos + name.size() == c.size() || c[pos + name.size()] == '/';
    if (starts && ends) return true;
  }
  struct stat st;
  std::string e(entry);
  return ::lstat(e.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

namespace internal {

bool rootEntryMatches(std::string_view entry, std::string_view c) {
  if (IsGlobPattern(entry)) return GlobAdmits(entry, c);
  if (!MayContain(entry, c)) return false;
  auto e = canonicalPath(entry);
  return e && Within(*e, c);
}

base::Error permissionDenied(std::string_view access, std::string_view path) {
  return standard::NewStructuredError(
             standard::kErrorClassPermanent, std::string(kCodePermissionDenied),
             fmt::format("permission profile denied {} access to {}", access, path),
             standard::kRecoveryReturnToModel)
      .ToError();
}

base::Result<void> checkPath(std::string_view path, const std::vector<std::string>& roots,
                             const std::vector<std::string>& deny, std::string_view access) {
  std::string c = ORU_TRY(canonicalPath(path));
  for (const auto& entry : deny) {
    if (rootEntryMatches(entry, c)) return permissionDenied(access, path);
  }
  for (const auto& root : roots) {
    if (IsGlobPattern(root)) {
      if (GlobAdmits(root, c)) return {};
      continue;
    }
    auto r = canonicalPath(root);
    if (!r || !Within(*r, c)) continue;
    if (fsstore::CheckPathConfinement(*r, c, "deny_escape")) return {};
  }
  return permissionDenied(access, path);
}

Destination splitDestination(std::string_view d) {
  Destination out{std::string(d), 0};
  std::string_view host, port;
  if (d.starts_with('[')) {
    size_t close = d.find(']');
    if (close == std::string_view::npos) return out;
    host = d.substr(1, close - 1);
    std::string_view tail = d.substr(close + 1);
    if (tail.empty()) return {std::string(host), 0};
    if (tail.front() != ':') return out;
    port = tail.substr(1);
  } else {
    size_t colon = d.rfind(':');
    if (colon == std::string_view::npos || d.find(':') != colon) return out;
    host = d.substr(0, colon);
    port = d.substr(colon + 1);
  }
  unsigned v = 0;
  bool ok = !port.empty();
  for (char ch : port) {
    if (ch < '0' || ch > '9' || v > 65535) {
      ok = false;
      break;
    }
    v = v * 10 + static_cast<unsigned>(ch - '0');
  }
  return {std::string(host), static_cast<uint16_t>(ok && v <= 65535 ? v : 0)};
}

}  // namespace internal

using namespace internal;

base::Result<void> CanRead(std::string_view path, const PermissionProfile& profile,
                           const TemporaryPermissionGrant& grant) {
  const auto& fs = profile.filesystem;
  if (fs.unrestricted) return {};
  for (const auto& root : grant.read_roots) {
    auto r = canonicalPath(root);
    if (!r) continue;
    auto c = canonicalPath(path);
    if (!c) break;
    if (!Within(*r, *c)) continue;
    // A grant opens a denied path only when it names that path or one inside it; a wide grant
    // (the home folder) leaves the denials below it in force.
    bool opened = true;
    for (const auto& entry : fs.deny_read_roots) {
      if (rootEntryMatches(entry, *c) && !rootEntryMatches(entry, *r)) {
        opened = false;
        break;
      }
    }
    if (opened) return {};
  }
  std::vector<std::string> roots = fs.read_roots;
  roots.insert(roots.end(), grant.read_roots.begin(), grant.read_roots.end());
  return checkPath(path, roots, fs.deny_read_roots, "read");
}

base::Result<void> CanWrite(std::string_view path, const PermissionProfile& profile,
                            const TemporaryPermissionGrant& grant) {
  const auto& fs = profile.filesystem;
  if (fs.unrestricted) return {};
  std::vector<std::string> roots = fs.write_roots;
  roots.insert(roots.end(), grant.write_roots.begin(), grant.write_roots.end());
  return checkPath(path, roots, fs.deny_write_roots, "write");
}

base::Result<void> CanAccessNetworkWithGrant(std::string_view destination,
                                             const PermissionProfile& profile,
                                             const TemporaryPermissionGrant& grant) {
  if (profile.network.access == standard::kNetworkAccessUnrestricted) return {};
  if (grant.network) return {};
  Destination d = splitDestination(destination);
  std::vector<std::string> allow = profile.network.allow_hosts;
  allow.insert(allow.end(), grant.network_hosts.begin(), grant.network_hosts.end());
  auto policy = egress::NewPolicy(allow, profile.network.denied_hosts, false);
  if (!policy) {
    auto e = standard::NewStructuredError(
        standard::kErrorClassPermanent, std::string(kCodePermissionDenied),
        fmt::format("permission profile has an invalid network allow list: {}",
                    policy.error().Message()),
        standard::kRecoveryPauseUser);
    e.cause = policy.error();
    return e.ToError();
  }
  egress::Decision dec = policy->Decide(d.host, d.port);
  if (dec.allowed) return {};
  return standard::NewStructuredError(
             standard::kErrorClassPermanent, std::string(kCodePermissionDenied),
             fmt::format("permission profile denied network access to {}{}", destination,
                         dec.reason.empty() ? "" : ": " + dec.reason),
             standard::kRecoveryReturnToModel)
      .ToError();
}

base::Result<void> CanAccessNetwork(std::string_view destination,
                                    const PermissionProfile& profile) {
  return CanAccessNetworkWithGrant(destination, profile, TemporaryPermissionGrant{});
}

}  // namespace oru::platform::security
