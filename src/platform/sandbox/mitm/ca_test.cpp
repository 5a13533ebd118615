#include "platform/sandbox/mitm/ca.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "testkit/temp_dir.h"

namespace oru::platform::sandbox::mitm {
namespace {

namespace fs = std::filesystem;

int Mode(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

class CATest : public ::testing::Test {
 protected:
  fs::path Cert() { return dir_.Path() / "egress" / "ca.pem"; }
  fs::path Key() { return dir_.Path() / "egress" / "ca.key"; }
  testkit::TempDir dir_{"oru-ca-"};
};

TEST_F(CATest, CreatedOnceThenReused) {
  auto a = LoadOrNewCA(Cert(), Key());
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(Mode(Key()), 0600);
  EXPECT_EQ(Mode(Cert()), 0644);
  EXPECT_EQ(Mode(dir_.Path() / "egress"), 0700);
  auto b = LoadOrNewCA(Cert(), Key());
  ASSERT_TRUE(b);
  EXPECT_EQ((*a)->CertificateDER(), (*b)->CertificateDER());
  EXPECT_TRUE((*a)->CertificatePEM().starts_with("-----BEGIN CERTIFICATE-----"));
}

// Two processes (here threads) racing at start-up end up with one CA.
TEST_F(CATest, ConcurrentCreationAgrees) {
  std::string ders[4];
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      auto ca = LoadOrNewCA(Cert(), Key());
      if (ca) ders[i] = (*ca)->CertificateDER();
    });
  }
  for (auto& t : ts) t.join();
  for (int i = 1; i < 4; ++i) EXPECT_EQ(ders[i], ders[0]);
  EXPECT_FALSE(ders[0].empty());
}

// A pair that exists but cannot be used is reported, never silently replaced.
TEST_F(CATest, BrokenPairIsAnError) {
  ASSERT_TRUE(LoadOrNewCA(Cert(), Key()));
  std::string cert = std::string(std::istreambuf_iterator<char>(std::ifstream(Cert()).rdbuf()), {});
  fs::remove(Key());
  auto missing_key = LoadOrNewCA(Cert(), Key());
  ASSERT_FALSE(missing_key);
  EXPECT_FALSE(fs::exists(Key()));

  std::ofstream(Key()) << "garbage";
  auto garbage = LoadOrNewCA(Cert(), Key());
  ASSERT_FALSE(garbage);
  EXPECT_NE(garbage.error().Message().find("is not a key PEM"), std::string::npos);

  auto other = NewCA();
  ASSERT_TRUE(other);
  fs::path other_dir = dir_.Path() / "other";
  ASSERT_TRUE(persistCA(**other, other_dir / "ca.pem", other_dir / "ca.key"));
  fs::copy_file(other_dir / "ca.key", Key(), fs::copy_options::overwrite_existing);
  auto mismatch = LoadOrNewCA(Cert(), Key());
  ASSERT_FALSE(mismatch);
  EXPECT_NE(mismatch.error().Message().find("does not match"), std::string::npos);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(std::ifstream(Cert()).rdbuf()), {}), cert);
}

TEST_F(CATest, LeavesPerHost) {
  auto ca = NewCA();
  ASSERT_TRUE(ca);
  auto a = (*ca)->LeafForHost("Example.COM ");
  auto b = (*ca)->LeafForHost("example.com");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->certificate.get(), b->certificate.get());
  EXPECT_EQ(X509_check_host(a->certificate.get(), "example.com", 0, 0, nullptr), 1);
  auto ip = (*ca)->LeafForHost("10.1.2.3");
  ASSERT_TRUE(ip);
  EXPECT_EQ(X509_check_ip_asc(ip->certificate.get(), "10.1.2.3", 0), 1);
  EXPECT_NE(X509_check_host(ip->certificate.get(), "10.1.2.3", 0,
                            X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr),
            1);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, a->issuer.get());
  X509_STORE_CTX* vctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(vctx, store, a->certificate.get(), nullptr);
  EXPECT_EQ(X509_verify_cert(vctx), 1);
  X509_STORE_CTX_free(vctx);
  X509_STORE_free(store);
}

TEST_F(CATest, LeavesAreRenewedBeforeTheyExpire) {
  auto ca = NewCA();
  ASSERT_TRUE(ca);
  base::ManualClock clock(base::Now());
  (*ca)->UseClock(&clock);
  auto first = (*ca)->LeafForHost("example.com");
  clock.Advance(std::chrono::hours(12));
  EXPECT_EQ((*ca)->LeafForHost("example.com")->certificate.get(), first->certificate.get());
  clock.Advance(std::chrono::hours(11));
  auto renewed = (*ca)->LeafForHost("example.com");
  EXPECT_NE(renewed->certificate.get(), first->certificate.get());
}

// A handshake in memory: the client's server name must be the intercepted host.
bool Handshake(SSL_CTX* server_ctx, const char* sni, X509* trust) {
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  X509_STORE_add_cert(SSL_CTX_get_cert_store(cctx), trust);
  SSL_CTX_set_verify(cctx, SSL_VERIFY_PEER, nullptr);
  SSL* c = SSL_new(cctx);
  SSL* s = SSL_new(server_ctx);
  if (sni != nullptr) SSL_set_tlsext_host_name(c, sni);
  BIO *cb, *sb;
  BIO_new_bio_pair(&cb, 0, &sb, 0);
  SSL_set_bio(c, cb, cb);
  SSL_set_bio(s, sb, sb);
  SSL_set_connect_state(c);
  SSL_set_accept_state(s);
  bool c_done = false, s_done = false, failed = false;
  for (int i = 0; i < 50 && !(c_done && s_done) && !failed; ++i) {
    if (!c_done) {
      int r = SSL_do_handshake(c);
      if (r == 1)
        c_done = true;
      else if (SSL_get_error(c, r) != SSL_ERROR_WANT_READ)
        failed = true;
    }
    if (!s_done) {
      int r = SSL_do_handshake(s);
      if (r == 1)
        s_done = true;
      else if (SSL_get_error(s, r) != SSL_ERROR_WANT_READ)
        failed = true;
    }
  }
  SSL_free(c);
  SSL_free(s);
  SSL_CTX_free(cctx);
  ERR_clear_error();
  return c_done && s_done && !failed;
}

TEST_F(CATest, TLSConfigChecksTheServerName) {
  auto ca = NewCA();
  ASSERT_TRUE(ca);
  auto cfg = (*ca)->TLSConfigForHost("api.example.com");
  ASSERT_TRUE(cfg);
  auto leaf = (*ca)->LeafForHost("api.example.com");
  X509* trust = leaf->issuer.get();
  EXPECT_TRUE(Handshake(cfg->get(), "api.example.com", trust));
  EXPECT_TRUE(Handshake(cfg->get(), "API.example.com", trust));
  EXPECT_TRUE(Handshake(cfg->get(), nullptr, trust));
  EXPECT_FALSE(Handshake(cfg->get(), "other.example.com", trust));
}

}  // namespace
}  // namespace oru::platform::sandbox::mitm
