// The terminal UI's key handling against a real key ring: the built oru on a pty, on a private
// session bus whose gnome-keyring is unlocked, read back with secret-tool.
#include <sys/wait.h>
#include <vterm.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "oru_process.h"
#include "testkit/private_keyring.h"
#include "testkit/pty_terminal.h"

namespace oru::e2e {
namespace {

using namespace std::chrono_literals;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TerminalKeyring : public OruTest {
 protected:
  // Outside the private bus the test only runs itself again there.
  void SetUp() override {
    if (!testkit::InPrivateKeyring()) return;
    OruTest::SetUp();
    // The provider has no credential of its own: the key comes from the sign-in.
    std::ofstream(Config()) << "# keep me\n"
                               "default_model: {provider_id: fake, model_id: fake-chat}\n"
                               "providers:\n"
                               "  fake:\n"
                               "    protocol: openai-chat-completions\n"
                               "    base_url: "
                            << fake_->BaseURL()
                            << "\n"
                               "    models:\n"
                               "      fake-chat: {context_window: 32000, max_output: 4096,\n"
                               "                  capabilities: {tools: true, streaming: true}}\n";
  }
  fs::path Config() const { return home_.Data() / "config.yaml"; }

  // oru on a pty in the home's work folder, on this process's session bus; waits for the
  // composer.
  std::unique_ptr<testkit::PtyTerminal> Open(int cols, int rows) {
    std::vector<std::string> env = {"TERM=xterm-256color",
                                    std::string("DBUS_SESSION_BUS_ADDRESS=") +
                                        std::getenv("DBUS_SESSION_BUS_ADDRESS")};
    for (const auto& [key, value] : home_.Env()) env.push_back(key + "=" + value);
    auto term = std::make_unique<testkit::PtyTerminal>(cols, rows);
    auto started = term->Start(
        {"/bin/sh", "-c", "cd '" + home_.Work().string() + "' && exec '" + OruBinary() + "'"},
        env);
    EXPECT_TRUE(started) << started.error().Message();
    EXPECT_TRUE(term->WaitForText("What do you want to build?")) << term->Output();
    return term;
  }
  // A fresh dialog drops what is typed during its grace period: the bytes are sent again until
  // what they do shows.
  static bool SendUntil(testkit::PtyTerminal& term, std::string_view bytes,
                        const std::function<bool(testkit::VtermScreen&)>& done) {
    for (int i = 0; i < 6; ++i) {
      term.SendBytes(bytes);
      if (term.WaitFor(done, 2s)) return true;
    }
    return false;
  }
  static std::function<bool(testkit::VtermScreen&)> Shows(std::string text) {
    return [text = std::move(text)](testkit::VtermScreen& s) {
      return s.Text().find(text) != std::string::npos;
    };
  }
  static std::string Screen(testkit::PtyTerminal& term) {
    std::string text;
    term.WithScreen([&](testkit::VtermScreen& s) { text = s.Text(); });
    return text;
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
  auto term = Open(100, 30);

  // The provider list arrives with the settings, which name the session in the title.
  ASSERT_TRUE(term->WaitFor([](testkit::VtermScreen& s) {
    return s.Title().find(" · ") != std::string::npos;
  }));
  term->SendBytes("/login api-key fake\r");
  ASSERT_TRUE(term->WaitForText("It will be stored in the OS keyring.")) << Screen(*term);
  ASSERT_TRUE(SendUntil(*term, key.substr(0, 1), Shows("› •_"))) << Screen(*term);
  term->SendBytes(key.substr(1));
  std::string bullets;
  for (size_t i = 0; i < key.size(); ++i) bullets += "•";
  ASSERT_TRUE(term->WaitForText("› " + bullets + "_")) << Screen(*term);
  ASSERT_TRUE(SendUntil(*term, "\r", Shows("✓ Saved API key for fake."))) << Screen(*term);

  EXPECT_EQ(Ring("fake"), key);
  std::string yaml = ReadFile(Config());
  EXPECT_NE(yaml.find("source: keyring"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("account: fake"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("# keep me"), std::string::npos) << yaml;

  fake_->RequireKey(key);
  fake_->Reply(testkit::ChatReply().Text("Answered with the saved key.").Finish("stop"));
  term->SendBytes("hello\r");
  EXPECT_TRUE(term->WaitForText("Answered with the saved key.")) << Screen(*term);

  term->SendBytes("/logout\r");
  ASSERT_TRUE(term->WaitForText("keyring:oru/fake")) << Screen(*term);  // the menu's row
  ASSERT_TRUE(SendUntil(*term, "\r", Shows("✓ Signed out from fake"))) << Screen(*term);
  EXPECT_EQ(Ring("fake"), std::nullopt);
  yaml = ReadFile(Config());
  EXPECT_EQ(yaml.find("source: keyring"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("# keep me"), std::string::npos) << yaml;

  term->TypeChar('c', VTERM_MOD_CTRL);
  term->TypeChar('c', VTERM_MOD_CTRL);
  const int status = term->Wait(10s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(term->Output().find(key), std::string::npos) << "the key reached the terminal";
  EXPECT_EQ(ReadFile(Config()).find(key), std::string::npos);
}

}  // namespace
}  // namespace oru::e2e
