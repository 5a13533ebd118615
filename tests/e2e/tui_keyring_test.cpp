// The terminal UI's key handling against a real key ring: the built oru on a pty, on a private
// session bus whose gnome-keyring is unlocked, read back with secret-tool.
#include <vterm.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "testkit/private_keyring.h"
#include "tui_fixture.h"

namespace oru::e2e {
namespace {

using namespace std::chrono_literals;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TerminalKeyring : public TerminalUI {
 protected:
  // Outside the private bus the test only runs itself again there.
  void SetUp() override {
    if (!testkit::InPrivateKeyring()) return;
    TerminalUI::SetUp();
    // The provider without a credential of its own: the key comes from the sign-in.
    std::string yaml = ReadFile(Config());
    const std::string from_env = "    credential: {source: env, key: ORU_FAKE_KEY}\n";
    const size_t at = yaml.find(from_env);
    ASSERT_NE(at, std::string::npos) << yaml;
    std::ofstream(Config()) << "# keep me\n" << yaml.erase(at, from_env.size());
  }
  fs::path Config() const { return home_.Data() / "config.yaml"; }
  // oru on this process's session bus.
  std::unique_ptr<testkit::PtyTerminal> OpenOnBus(int cols, int rows) {
    return Open(
        cols, rows,
        {std::string("DBUS_SESSION_BUS_ADDRESS=") + std::getenv("DBUS_SESSION_BUS_ADDRESS")});
  }
  static std::optional<std::string> Ring(const std::string& account) {
    auto found = testkit::SecretToolLookup("oru", account);
    EXPECT_TRUE(found) << found.error().Message();
    return found ? *found : std::nullopt;
  }
};

// An API key typed into the masked sign-in dialog reaches the key ring and the provider, never
// the screen or config.yaml; /logout takes it out of both.
TEST_F(TerminalKeyring, SignInStoresTheTypedKeyAndLogoutRemovesIt) {
  if (!testkit::RunInPrivateKeyring()) return;
  const std::string key = "sk-typed-7Qx2";
  auto term = OpenOnBus(100, 30);

  // The provider list arrives with the settings, which name the session in the title.
  ASSERT_TRUE(term->WaitFor(
      [](testkit::VtermScreen& s) { return s.Title().find(" · ") != std::string::npos; }));
  Submit(*term, "/login api-key fake");
  ASSERT_TRUE(term->WaitForText("It will be stored in the OS keyring.")) << Screen(*term);
  // Typing during the dialog's grace period is dropped: the first character goes again until
  // its bullet shows.
  bool first = false;
  for (int i = 0; i < 6 && !first; ++i) {
    term->SendBytes(key.substr(0, 1));
    first = term->WaitFor(Shows("› •_"), 2s);
  }
  ASSERT_TRUE(first) << Screen(*term);
  term->SendBytes(key.substr(1));
  std::string bullets;
  for (size_t i = 0; i < key.size(); ++i) bullets += "•";
  ASSERT_TRUE(term->WaitForText("› " + bullets + "_")) << Screen(*term);
  ASSERT_TRUE(PressUntil(*term, VTERM_KEY_ENTER, Shows("✓ Saved API key for fake.")))
      << Screen(*term);

  EXPECT_EQ(Ring("fake"), key);
  std::string yaml = ReadFile(Config());
  EXPECT_NE(yaml.find("source: keyring"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("account: fake"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("# keep me"), std::string::npos) << yaml;

  fake_->RequireKey(key);
  fake_->Reply(testkit::ChatReply().Text("Answered with the saved key.").Finish("stop"));
  Submit(*term, "hello");
  EXPECT_TRUE(term->WaitForText("Answered with the saved key.")) << Screen(*term);

  Submit(*term, "/logout");
  ASSERT_TRUE(term->WaitForText("keyring:oru/fake")) << Screen(*term);  // the menu's row
  ASSERT_TRUE(PressUntil(*term, VTERM_KEY_ENTER, Shows("✓ Signed out from fake"))) << Screen(*term);
  EXPECT_EQ(Ring("fake"), std::nullopt);
  yaml = ReadFile(Config());
  EXPECT_EQ(yaml.find("source: keyring"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("# keep me"), std::string::npos) << yaml;

  Quit(*term);
  EXPECT_EQ(term->Output().find(key), std::string::npos) << "the key reached the terminal";
  EXPECT_EQ(ReadFile(Config()).find(key), std::string::npos);
}

}  // namespace
}  // namespace oru::e2e
