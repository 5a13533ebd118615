// A self-signed certificate for TLS servers in tests; it is its own CA.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/types.h>

namespace oru::testkit {

class TestCert {
 public:
  // subject_alt_names in OpenSSL's config form, e.g. "DNS:media.test,IP:127.0.0.1".
  TestCert(std::string_view common_name, std::string_view subject_alt_names);
  ~TestCert();
  TestCert(const TestCert&) = delete;
  TestCert& operator=(const TestCert&) = delete;

  X509* Cert() const { return cert_; }
  EVP_PKEY* Key() const { return key_; }
  std::string CertPem() const;
  std::string KeyPem() const;

 private:
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
};

}  // namespace oru::testkit
