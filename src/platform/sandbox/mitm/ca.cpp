#include "platform/sandbox/mitm/ca.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/netip.h"
#include "foundation/fsstore/fsstore.h"
#include "foundation/orupath/path.h"

namespace oru::platform::sandbox::mitm {

namespace fsstore = foundation::fsstore;
namespace orupath = foundation::orupath;

namespace {

// Leaves live 24 hours; one older than this is replaced before a client can see it expire.
constexpr auto kLeafRenewAfter = std::chrono::hours(20);

base::Error SslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return base::Error::New(fmt::format("{}: {}", what, buf));
}

std::shared_ptr<X509> Shared(X509* x) { return {x, X509_free}; }
std::shared_ptr<EVP_PKEY> Shared(EVP_PKEY* k) { return {k, EVP_PKEY_free}; }

std::string Der(X509* x) {
  int n = i2d_X509(x, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_X509(x, &p);
  return out;
}

base::Result<void> SetSerial(X509* x) {
  BIGNUM* bn = BN_new();
  if (bn == nullptr || BN_rand(bn, 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) == nullptr) {
    BN_free(bn);
    return base::Errorf("mitm: serial: {}", SslError("random"));
  }
  BN_free(bn);
  return {};
}

bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

void SetName(X509_NAME* name, const std::string& cn, const char* org) {
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(org),
                             -1, -1, 0);
}

std::string Pem(const std::function<int(BIO*)>& write) {
  BIO* bio = BIO_new(BIO_s_mem());
  std::string out;
  if (bio != nullptr && write(bio) == 1) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    out.assign(data, static_cast<size_t>(n));
  }
  BIO_free(bio);
  return out;
}

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error::New(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

std::string NormalHost(std::string_view host) {
  return base::ascii::Lower(base::ascii::TrimSpace(host));
}

}  // namespace

std::string CA::CertificatePEM() const {
  return Pem([&](BIO* b) { return PEM_write_bio_X509(b, cert_.get()); });
}

base::Result<std::shared_ptr<CA>> NewCA() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return base::Errorf("mitm: ca key: {}", SslError("generate"));
  auto ca = std::make_shared<CA>();
  ca->key_ = Shared(key);
  X509* x = X509_new();
  ca->cert_ = Shared(x);
  ORU_TRY(SetSerial(x));
  X509_set_version(x, 2);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  ASN1_TIME_adj(X509_getm_notAfter(x), std::time(nullptr), 3652, 0);
  SetName(X509_get_subject_name(x), "oru sandbox egress CA", "oru");
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_set_pubkey(x, key);
  if (!AddExt(x, x, NID_basic_constraints, "critical,CA:TRUE,pathlen:1") ||
      !AddExt(x, x, NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExt(x, x, NID_subject_key_identifier, "hash") || X509_sign(x, key, EVP_sha256()) <= 0) {
    return base::Errorf("mitm: ca certificate: {}", SslError("sign"));
  }
  ca->der_ = Der(x);
  return ca;
}

base::Result<std::shared_ptr<CA>> loadCA(const std::string& cert_path,
                                         const std::string& key_path) {
  std::string cert_pem = ORU_TRY(ReadFile(cert_path));
  std::string key_pem = ORU_TRY(ReadFile(key_path));
  BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  ERR_clear_error();
  if (x == nullptr) {
    return base::Error::New(fmt::format("mitm: {} is not a certificate PEM", cert_path));
  }
  auto ca = std::make_shared<CA>();
  ca->cert_ = Shared(x);
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  ERR_clear_error();
  if (key == nullptr) return base::Error::New(fmt::format("mitm: {} is not a key PEM", key_path));
  ca->key_ = Shared(key);
  if (EVP_PKEY_base_id(key) != EVP_PKEY_EC) {
    return base::Error::New(fmt::format("mitm: {} is not an ECDSA key", key_path));
  }
  if (EVP_PKEY_eq(X509_get0_pubkey(x), key) != 1) {
    return base::Error::New(fmt::format("mitm: the key at {} does not match the certificate at {}",
                                        key_path, cert_path));
  }
  if (X509_check_ca(x) <= 0 || (X509_get_key_usage(x) & KU_KEY_CERT_SIGN) == 0) {
    return base::Error::New(fmt::format("mitm: {} is not a CA certificate", cert_path));
  }
  if (X509_cmp_current_time(X509_get0_notBefore(x)) > 0 ||
      X509_cmp_current_time(X509_get0_notAfter(x)) < 0) {
    return base::Error::New(
        fmt::format("mitm: the CA at {} is outside its validity window", cert_path));
  }
  ca->der_ = Der(x);
  return ca;
}

base::Result<void> persistCA(const CA& ca, const std::string& cert_path,
                             const std::string& key_path) {
  ORU_TRY(fsstore::MkdirAll(orupath::Dir(cert_path), 0700));
  std::string key_pem = Pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey_traditional(b, ca.key_.get(), nullptr, nullptr, 0, nullptr,
                                                nullptr);
  });
  if (key_pem.empty()) return SslError("mitm: encode the CA key");
  ORU_TRY(fsstore::WriteFileAtomic(key_path, key_pem, 0600));
  ORU_TRY(fsstore::WriteFileAtomic(cert_path, ca.CertificatePEM(), 0644));
  return {};
}

base::Result<std::shared_ptr<CA>> LoadOrNewCA(const std::string& cert_path,
                                              const std::string& key_path) {
  ORU_TRY(fsstore::MkdirAll(orupath::Dir(cert_path), 0700));
  // Two processes starting at once must end up trusting one CA.
  auto lock = ORU_TRY(fsstore::AcquireLock(base::Context::Background(),
                                           orupath::Join(orupath::Dir(cert_path), "ca.lock")));
  if (Exists(cert_path) || Exists(key_path)) {
    auto loaded = loadCA(cert_path, key_path);
    if (!loaded)
      return base::Errorf("mitm: the CA at {} cannot be used: {}", cert_path, loaded.error());
    return loaded;
  }
  auto ca = ORU_TRY(NewCA());
  if (auto r = persistCA(*ca, cert_path, key_path); !r) {
    return base::Errorf("mitm: persist the CA at {}: {}", cert_path, r.error());
  }
  return ca;
}

base::Result<Leaf> CA::LeafForHost(std::string_view host_in) {
  const std::string host = NormalHost(host_in);
  std::lock_guard lock(mu_);
  const auto now = clock_->Now();
  if (auto it = leaves_.find(host);
      it != leaves_.end() && now - it->second.made < kLeafRenewAfter) {
    return it->second;
  }
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return base::Errorf("mitm: leaf key for {}: {}", host, SslError("generate"));
  Leaf leaf;
  leaf.key = Shared(key);
  X509* x = X509_new();
  leaf.certificate = Shared(x);
  leaf.issuer = cert_;
  leaf.made = now;
  ORU_TRY(SetSerial(x));
  X509_set_version(x, 2);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  SetName(X509_get_subject_name(x), host, "oru sandbox");
  X509_set_issuer_name(x, X509_get_subject_name(cert_.get()));
  X509_set_pubkey(x, key);
  std::string san = (base::IPAddr::Parse(host) ? "IP:" : "DNS:") + host;
  if (!AddExt(x, cert_.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExt(x, cert_.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !AddExt(x, cert_.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExt(x, cert_.get(), NID_subject_alt_name, san.c_str()) ||
      X509_sign(x, key_.get(), EVP_sha256()) <= 0) {
    return base::Errorf("mitm: leaf certificate for {}: {}", host, SslError("sign"));
  }
  leaves_[host] = leaf;
  return leaf;
}

namespace {

int SelectHttp11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                 unsigned int inlen, void*) {
  static const unsigned char kProto[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kProto, sizeof kProto, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

int CheckServerName(SSL* ssl, int* alert, void* arg) {
  const auto* host = static_cast<const std::string*>(arg);
  const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (sni == nullptr || *sni == '\0' || base::ascii::Lower(sni) == *host) return SSL_TLSEXT_ERR_OK;
  *alert = SSL_AD_UNRECOGNIZED_NAME;
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace

base::Result<std::shared_ptr<SSL_CTX>> CA::TLSConfigForHost(std::string_view host_in) {
  const std::string host = NormalHost(host_in);
  Leaf leaf = ORU_TRY(LeafForHost(host));
  auto name = std::make_shared<std::string>(host);
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (raw == nullptr) return SslError("mitm: tls context");
  // The context keeps the host it compares server names with.
  std::shared_ptr<SSL_CTX> ctx(raw, [name](SSL_CTX* c) { SSL_CTX_free(c); });
  X509* issuer = X509_dup(cert_.get());
  if (SSL_CTX_use_certificate(raw, leaf.certificate.get()) != 1 ||
      SSL_CTX_use_PrivateKey(raw, leaf.key.get()) != 1 ||
      SSL_CTX_add_extra_chain_cert(raw, issuer) != 1) {
    X509_free(issuer);
    return SslError("mitm: tls context");
  }
  SSL_CTX_set_alpn_select_cb(raw, SelectHttp11, nullptr);
  SSL_CTX_set_tlsext_servername_callback(raw, CheckServerName);
  SSL_CTX_set_tlsext_servername_arg(raw, name.get());
  return ctx;
}

}  // namespace oru::platform::sandbox::mitm
