// The sandbox's own certificate authority: the egress proxy ends the TLS of sandboxed commands
// with leaf certificates it issues, one per destination host.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"

namespace oru::platform::sandbox::mitm {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// A leaf with its chain (leaf, then CA) and key.
struct Leaf {
  std::shared_ptr<X509> certificate;
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> issuer;
  base::TimePoint made;
};

class CA {
 public:
  const std::string& CertificateDER() const { return der_; }
  std::string CertificatePEM() const;
  // Made on first use per host and renewed well before its 24 hours run out.
  base::Result<Leaf> LeafForHost(std::string_view host);
  // A server context presenting the host's leaf, ALPN "http/1.1" only, refusing a client
  // whose server name names another host.
  base::Result<std::shared_ptr<SSL_CTX>> TLSConfigForHost(std::string_view host);
  // The clock that ages cached leaves.
  void UseClock(base::Clock* clock) { clock_ = clock; }

 private:
  friend base::Result<std::shared_ptr<CA>> NewCA();
  friend base::Result<std::shared_ptr<CA>> loadCA(const std::string&, const std::string&);
  friend base::Result<void> persistCA(const CA&, const std::string&, const std::string&);
  std::shared_ptr<X509> cert_;
  std::shared_ptr<EVP_PKEY> key_;
  std::string der_;
  std::mutex mu_;
  std::map<std::string, Leaf> leaves_;
  base::Clock* clock_ = &base::RealClock();
};

base::Result<std::shared_ptr<CA>> NewCA();
// The CA stored at the two paths; a new one is made (under a lock between processes, written
// atomically) only when both files are missing. A pair that exists but cannot be used is an
// error: replacing it would silently break every bundle that trusts it.
base::Result<std::shared_ptr<CA>> LoadOrNewCA(const std::string& cert_path,
                                              const std::string& key_path);

base::Result<std::shared_ptr<CA>> loadCA(const std::string& cert_path, const std::string& key_path);
base::Result<void> persistCA(const CA& ca, const std::string& cert_path,
                             const std::string& key_path);

}  // namespace oru::platform::sandbox::mitm
