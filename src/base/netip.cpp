#include "base/netip.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace oru::base {

std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  IPAddr ip;
  std::string body(text);
  if (body.find('\0') != std::string::npos) return std::nullopt;
  if (body.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, body.c_str(), ip.b.data()) != 1) return std::nullopt;
    ip.v4 = true;
    return ip;
  }
  if (auto pct = body.find('%'); pct != std::string::npos) {
    ip.zone = body.substr(pct + 1);
    body.resize(pct);
    if (ip.zone.empty()) return std::nullopt;
  }
  if (inet_pton(AF_INET6, body.c_str(), ip.b.data()) != 1) return std::nullopt;
  return ip;
}

std::optional<IPAddr> IPAddr::FromSockaddr(const struct sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  IPAddr ip;
  if (sa->sa_family == AF_INET) {
    ip.v4 = true;
    std::memcpy(ip.b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return ip;
  }
  if (sa->sa_family == AF_INET6) {
    std::memcpy(ip.b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

IPAddr IPAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IPAddr ip;
  ip.v4 = true;
  ip.b[0] = a, ip.b[1] = b, ip.b[2] = c, ip.b[3] = d;
  return ip;
}

bool IPAddr::Is4In6() const {
  if (v4) return false;
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

IPAddr IPAddr::Unmap() const {
  if (!Is4In6()) return *this;
  IPAddr out;
  out.v4 = true;
  std::copy(b.begin() + 12, b.end(), out.b.begin());
  return out;
}

std::string IPAddr::String() const {
  if (v4) return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  std::string out;
  if (Is4In6()) {
    out = fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
  } else {
    uint16_t g[8];
    for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
      if (g[i] != 0) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && g[j] == 0) ++j;
      if (j - i > best_len) {
        best = i;
        best_len = j - i;
      }
      i = j;
    }
    if (best_len < 2) best = -1;
    for (int i = 0; i < 8; ++i) {
      if (i == best) {
        out += "::";
        i += best_len - 1;
        continue;
      }
      if (!out.empty() && out.back() != ':') out += ':';
      out += fmt::format("{:x}", g[i]);
    }
  }
  if (!zone.empty()) out += "%" + zone;
  return out;
}

namespace {

bool PrefixBits(const uint8_t* a, const uint8_t* p, int bits) {
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (p[i] & mask)) return false;
  }
  return true;
}

struct Range {
  std::array<uint8_t, 16> net;
  int bits;
};

constexpr Range kNonPublicV4[] = {
    {{0, 0, 0, 0}, 8},      {{10, 0, 0, 0}, 8},     {{100, 64, 0, 0}, 10}, {{127, 0, 0, 0}, 8},
    {{169, 254, 0, 0}, 16}, {{172, 16, 0, 0}, 12},  {{192, 0, 0, 0}, 24},  {{192, 0, 2, 0}, 24},
    {{192, 88, 99, 0}, 24}, {{192, 168, 0, 0}, 16}, {{198, 18, 0, 0}, 15}, {{198, 51, 100, 0}, 24},
    {{203, 0, 113, 0}, 24}, {{224, 0, 0, 0}, 4},    {{240, 0, 0, 0}, 4},
};
constexpr Range kNonPublicV6[] = {
    {{}, 96},                                    // unspecified, loopback, IPv4-compatible
    {{0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48},  // local-use NAT64
    {{0x01, 0x00}, 64},                          // discard-only
    {{0x20, 0x01, 0x00, 0x00}, 32},              // Teredo (hides an IPv4 peer)
    {{0x20, 0x01, 0x00, 0x02, 0x00, 0x00}, 48},  // benchmarking
    {{0x20, 0x01, 0x0d, 0xb8}, 32},              // documentation
    {{0x3f, 0xff}, 20},                          // documentation
    {{0xfc}, 7},                                 // unique-local
    {{0xfe, 0x80}, 10},                          // link-local
    {{0xfe, 0xc0}, 10},                          // site-local (deprecated)
    {{0xff}, 8},                                 // multicast
};

bool InRanges(const IPAddr& ip, const Range* begin, const Range* end) {
  return std::any_of(begin, end,
                     [&](const Range& r) { return PrefixBits(ip.b.data(), r.net.data(), r.bits); });
}

// The IPv4 address an IPv6 address carries by mapping, NAT64 (64:ff9b::/96) or 6to4.
std::optional<IPAddr> EmbeddedV4(const IPAddr& ip) {
  if (ip.v4) return std::nullopt;
  if (ip.Is4In6()) return ip.Unmap();
  static constexpr uint8_t kNat64[12] = {0, 0x64, 0xff, 0x9b};
  if (std::memcmp(ip.b.data(), kNat64, 12) == 0) {
    return IPAddr::V4(ip.b[12], ip.b[13], ip.b[14], ip.b[15]);
  }
  if (ip.b[0] == 0x20 && ip.b[1] == 0x02) return IPAddr::V4(ip.b[2], ip.b[3], ip.b[4], ip.b[5]);
  return std::nullopt;
}

}  // namespace

bool IPAddr::IsLoopback() const {
  IPAddr u = Unmap();
  if (u.v4) return u.b[0] == 127;
  static constexpr uint8_t kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(u.b.data(), kOne, 16) == 0;
}

bool IPAddr::IsUnspecified() const {
  IPAddr u = Unmap();
  int n = u.v4 ? 4 : 16;
  return std::all_of(u.b.begin(), u.b.begin() + n, [](uint8_t x) { return x == 0; });
}

bool IPAddr::IsLinkLocal() const {
  IPAddr u = Unmap();
  if (u.v4) return u.b[0] == 169 && u.b[1] == 254;
  return u.b[0] == 0xfe && (u.b[1] & 0xc0) == 0x80;
}

bool IPAddr::IsPrivate() const {
  IPAddr u = Unmap();
  if (u.v4) {
    return u.b[0] == 10 || (u.b[0] == 172 && (u.b[1] & 0xf0) == 16) ||
           (u.b[0] == 192 && u.b[1] == 168);
  }
  return (u.b[0] & 0xfe) == 0xfc;
}

bool IPAddr::IsMulticast() const {
  IPAddr u = Unmap();
  return u.v4 ? (u.b[0] & 0xf0) == 224 : u.b[0] == 0xff;
}

bool IPAddr::IsNonPublic() const {
  if (v4) return InRanges(*this, std::begin(kNonPublicV4), std::end(kNonPublicV4));
  if (auto inner = EmbeddedV4(*this)) return inner->IsNonPublic();
  return InRanges(*this, std::begin(kNonPublicV6), std::end(kNonPublicV6));
}

std::optional<IPPrefix> IPPrefix::Parse(std::string_view text) {
  size_t slash = text.find('/');
  auto ip = IPAddr::Parse(text.substr(0, slash));
  if (!ip) return std::nullopt;
  IPPrefix p{*ip, ip->Bits()};
  if (slash == std::string_view::npos) return p;
  std::string_view n = text.substr(slash + 1);
  if (n.empty() || n.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : n) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > ip->Bits()) return std::nullopt;
  p.bits = bits;
  return p;
}

bool IPPrefix::Contains(const IPAddr& ip) const {
  if (ip.v4 != addr.v4) return false;
  return PrefixBits(ip.b.data(), addr.b.data(), bits);
}

Result<std::vector<IPAddr>> LookupIP(const Context& ctx, const std::string& host) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    std::vector<IPAddr> addrs;
  };
  auto st = std::make_shared<State>();
  std::thread([st, host] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    std::vector<IPAddr> out;
    for (addrinfo* p = rc == 0 ? res : nullptr; p != nullptr; p = p->ai_next) {
      auto ip = IPAddr::FromSockaddr(p->ai_addr);
      if (ip && std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
    }
    if (res != nullptr) ::freeaddrinfo(res);
    std::lock_guard lock(st->mu);
    st->rc = rc;
    st->addrs = std::move(out);
    st->done = true;
    st->cv.notify_all();
  }).detach();
  // Registered before the lock is taken, and so stopped after it is released: the callback
  // takes the lock too (and runs at once on a context that is already done).
  auto reg = ctx.OnCancel([st] {
    std::lock_guard l(st->mu);
    st->cv.notify_all();
  });
  std::unique_lock lock(st->mu);
  st->cv.wait(lock, [&] { return st->done || ctx.Done(); });
  if (!st->done) return *ctx.Err();
  if (st->rc != 0) return Error::New(fmt::format("lookup {}: {}", host, ::gai_strerror(st->rc)));
  return st->addrs;
}

}  // namespace oru::base
