#include "platform/security/access.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "foundation/standard/structured_error.h"
#include "testkit/temp_dir.h"

namespace oru::platform::security {
namespace {

namespace fs = std::filesystem;
namespace standard = foundation::standard;

std::string Message(const base::Result<void>& r) {
  if (r) return "";
  const auto* se = foundation::standard::AsStructured(r.error());
  return se ? se->message : r.error().Message();
}

class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.Path());
    ws_ = root_ / "ws";
    fs::create_directories(ws_ / "secret");
    fs::create_directories(root_ / "out");
    p_.filesystem.read_roots = {ws_.string()};
    p_.filesystem.write_roots = {ws_.string()};
    p_.filesystem.deny_read_roots = {(ws_ / "secret").string(), (ws_ / "*.env").string()};
    p_.filesystem.deny_write_roots = {(ws_ / "secret").string()};
  }
  std::string At(const char* rel) const { return (root_ / rel).string(); }
  testkit::TempDir dir_{"oru-access-"};
  fs::path root_, ws_;
  PermissionProfile p_;
  TemporaryPermissionGrant none_;
};

TEST_F(AccessTest, PathsAgainstRootsAndDenials) {
  EXPECT_TRUE(CanRead(At("ws"), p_, none_));
  EXPECT_TRUE(CanWrite(At("ws/new/file.txt"), p_, none_));
  auto up = CanRead(At(""), p_, none_);
  ASSERT_FALSE(up);
  EXPECT_EQ(Message(up), "permission profile denied read access to " + At(""));
  const auto* se = standard::AsStructured(up.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->code, "security.permission_denied");
  EXPECT_EQ(se->recovery, standard::kRecoveryReturnToModel);
  EXPECT_FALSE(CanRead(At("ws/secret/key"), p_, none_));
  EXPECT_FALSE(CanRead(At("ws/a.env"), p_, none_));
  EXPECT_FALSE(CanWrite(At("ws/secret"), p_, none_));
  // A link inside a root that leads out of it.
  fs::create_directory_symlink(root_ / "out", ws_ / "link");
  EXPECT_FALSE(CanWrite(At("ws/link/x"), p_, none_));

  PermissionProfile open = p_;
  open.filesystem.unrestricted = true;
  EXPECT_TRUE(CanRead(At("ws/secret/key"), open, none_));
  // Write roots do not make a path readable.
  PermissionProfile wo;
  wo.filesystem.write_roots = {At("out")};
  EXPECT_FALSE(CanRead(At("out/f"), wo, none_));
}

// A deny entry that is itself a link denies what it points at, whatever that is named.
TEST_F(AccessTest, DenyEntryThroughALink) {
  fs::create_directories(ws_ / "real");
  fs::create_directory_symlink(ws_ / "real", ws_ / "alias");
  PermissionProfile p = p_;
  p.filesystem.deny_read_roots = {(ws_ / "alias").string()};
  EXPECT_FALSE(CanRead(At("ws/real/file"), p, none_));
  EXPECT_TRUE(CanRead(At("ws/other"), p, none_));
}

// A grant names a denied folder: it opens it. A grant of a wide folder above it does not.
TEST_F(AccessTest, GrantOpensOnlyTheDenialItNames) {
  TemporaryPermissionGrant exact;
  exact.read_roots = {At("ws/secret")};
  EXPECT_TRUE(CanRead(At("ws/secret/key"), p_, exact));
  TemporaryPermissionGrant wide;
  wide.read_roots = {At("")};
  EXPECT_FALSE(CanRead(At("ws/secret/key"), p_, wide));
  EXPECT_TRUE(CanRead(At("out"), p_, wide));
  TemporaryPermissionGrant write;
  write.write_roots = {At("ws/secret")};
  EXPECT_FALSE(CanWrite(At("ws/secret/key"), p_, write));
}

TEST(NetworkAccess, Destinations) {
  PermissionProfile p;
  p.network.access = standard::kNetworkAccessRestricted;
  p.network.allow_hosts = {"build-server.local:8080", "[::1]:443"};
  TemporaryPermissionGrant none;
  EXPECT_TRUE(CanAccessNetwork("build-server.local:8080", p));
  EXPECT_TRUE(CanAccessNetwork("[::1]:443", p));
  EXPECT_EQ(Message(CanAccessNetwork("build-server.local:web", p)),
            "permission profile denied network access to build-server.local:web: the "
            "destination is not on the allow list");
  TemporaryPermissionGrant g;
  g.network = true;
  EXPECT_TRUE(CanAccessNetworkWithGrant("anything.example:1", p, g));
  g = {};
  g.network_hosts = {"example.org"};
  EXPECT_TRUE(CanAccessNetworkWithGrant("api.example.org:443", p, g));

  p.network.allow_hosts = {"*"};
  auto bad = CanAccessNetwork("example.org", p);
  ASSERT_FALSE(bad);
  EXPECT_EQ(standard::AsStructured(bad.error())->recovery, standard::kRecoveryPauseUser);
  p.network.access = standard::kNetworkAccessUnrestricted;
  EXPECT_TRUE(CanAccessNetwork("example.org", p));

  struct Case {
    const char* in;
    const char* host;
    uint16_t port;
  } cases[] = {{"build-server:8080", "build-server", 8080},
               {"build-server", "build-server", 0},
               {"[::1]:443", "::1", 443},
               {"build-server:web", "build-server", 0},
               {"h:70000", "h", 0},
               {"fe80::1", "fe80::1", 0}};
  for (const auto& c : cases) {
    auto d = internal::splitDestination(c.in);
    EXPECT_EQ(d.host, c.host) << c.in;
    EXPECT_EQ(d.port, c.port) << c.in;
  }
}

}  // namespace
}  // namespace oru::platform::security
