// Fetching media that an image service returned by address, and guessing image types.
// The address comes from a remote answer, so a download goes only to HTTPS hosts whose
// addresses are all public, checked before the first request and before every redirect; the
// connection is pinned to the very addresses that were checked, so a second DNS answer cannot
// steer it elsewhere. Size, redirects and time are bounded.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"

namespace oru::model::provider::mediaio {

inline constexpr int64_t kDefaultDownloadMaxBytes = 32 << 20;

// One IPv4 or IPv6 address: the one address type of the program.
using IpAddress = base::IPAddr;

// Decides which addresses a download may reach.
class AddressPolicy {
 public:
  virtual ~AddressPolicy() = default;
  virtual base::Result<void> Check(const IpAddress& addr) const = 0;
};

// The policy of every real download: public unicast addresses only (loopback, private,
// shared, link-local, multicast, reserved and documentation ranges refused; IPv4 embedded in
// IPv6 by mapping, NAT64 or 6to4 is judged as IPv4).
const AddressPolicy& PublicAddresses();

// All addresses of a host name, in the resolver's order.
using Resolver = std::function<base::Result<std::vector<IpAddress>>(const base::Context&,
                                                                    const std::string& host)>;

struct DownloadOptions {
  const AddressPolicy* policy = nullptr;  // null: PublicAddresses()
  Resolver resolver;                      // empty: the system resolver
  std::string ca_file;                    // non-empty: trust only the certificates in this PEM file
};

// The body of one GET of an https URL; max_bytes <= 0 means kDefaultDownloadMaxBytes.
base::Result<std::string> Download(const base::Context& ctx, std::string_view url,
                                   int64_t max_bytes);
base::Result<std::string> Download(const base::Context& ctx, std::string_view url,
                                   int64_t max_bytes, const DownloadOptions& options);

// The sniffed type of image bytes; "image/png" when nothing image-like is recognised.
std::string ImageMIME(std::string_view data);

}  // namespace oru::model::provider::mediaio
