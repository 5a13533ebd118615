// The menus and slash actions of the built oru over its real facade, on a pty: what they write
// lands in the isolated home.
#include <vterm.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "testkit/eventually.h"
#include "testkit/pty_terminal.h"
#include "tui_fixture.h"

namespace oru::e2e {
namespace {

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

fs::perms ModeOf(const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; }

size_t Count(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(needle, at)) != std::string_view::npos; at += needle.size())
    ++n;
  return n;
}

constexpr fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;

class TerminalMenus : public TerminalUI {
 protected:
  // The footer's model: "(provider) model" at the right of the status line.
  static std::function<bool(testkit::VtermScreen&)> FooterModel(std::string model) {
    return Shows("(fake) " + model);
  }
};

// Ctrl+S saves the marked rows of the scoped-models menu into config.yaml, keeping its
// comments; Ctrl+P then walks that ring and the footer follows the switched model.
TEST_F(TerminalMenus, ScopedModelsSaveAndCycle) {
  {
    std::ofstream f(home_.Data() / "config.yaml", std::ios::app);
    f << "      fake-mini: {context_window: 16000, max_output: 2048}\n"
         "# kept\n";
  }
  auto term = Open(110, 40);
  // A settings reload that lands after the marks rebuilds the menu from the saved list and so
  // drops them (a loaded machine can delay it past the menu's grace): the edit is made again
  // until a save carries both models.
  bool saved = false;
  for (int attempt = 0; attempt < 3 && !saved; ++attempt) {
    Submit(*term, "/scoped-models");
    ASSERT_TRUE(term->WaitForText("0/2 enabled")) << Screen(*term);
    ASSERT_TRUE(PressUntil(
        *term, [&] { term->TypeChar('a', VTERM_MOD_CTRL); }, Shows("2/2 enabled")))
        << Screen(*term);
    const size_t before = Count(Screen(*term), "✓ Saved scoped models (");
    term->TypeChar('s', VTERM_MOD_CTRL);
    ASSERT_TRUE(term->WaitFor([&](testkit::VtermScreen& s) {
      return Count(s.Text(), "✓ Saved scoped models (") > before;
    })) << Screen(*term);
    saved = Screen(*term).find("✓ Saved scoped models (2 enabled)") != std::string::npos;
  }
  ASSERT_TRUE(saved) << Screen(*term);
  // The line shows at once; the patch is written after it.
  std::string yaml;
  EXPECT_TRUE(testkit::Eventually([&] {
    yaml = ReadText(home_.Data() / "config.yaml");
    return yaml.find("fake/fake-mini") != std::string::npos;
  })) << yaml;
  EXPECT_NE(yaml.find("scoped_models:"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("# kept"), std::string::npos) << yaml;

  ASSERT_TRUE(term->WaitFor(FooterModel("fake-chat"))) << Screen(*term);
  term->TypeChar('p', VTERM_MOD_CTRL);
  EXPECT_TRUE(term->WaitForText("✓ Switched model: fake/fake-mini")) << Screen(*term);
  EXPECT_TRUE(term->WaitFor(FooterModel("fake-mini"))) << Screen(*term);
  term->TypeChar('p', VTERM_MOD_CTRL);
  EXPECT_TRUE(term->WaitForText("✓ Switched model: fake/fake-chat")) << Screen(*term);
  EXPECT_TRUE(term->WaitFor(FooterModel("fake-chat"))) << Screen(*term);
  Quit(*term);
}

// The session picker deletes a stored session on the second press of Delete only; the next
// start of the program no longer finds it, and still finds the one pressed once.
TEST_F(TerminalMenus, SessionPickerDeletesOnTheSecondPress) {
  for (const char* name : {"Alpha", "Beta"}) {
    auto r = Run({"--mode", "json", "--name", name});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // Opened at start-up, the picker is built once from the first settings: no later reload
  // rebuilds it and so drops the filter typed into it.
  auto term = Open(110, 40, {}, {"--resume"});
  ASSERT_TRUE(term->WaitForText("Alpha")) << Screen(*term);
  // Delete on the first row, the session in use, deletes nothing; it is pressed until the
  // picker says so, which also outlasts the fresh menu's grace.
  ASSERT_TRUE(PressUntil(*term, VTERM_KEY_DEL, Shows("Cannot delete the session you are in")))
      << Screen(*term);
  // Filters the rows down to one session, typing a letter only its name holds.
  auto only = [&](std::string letter, std::string name) {
    term->SendBytes(letter);
    return term->WaitFor([name](testkit::VtermScreen& s) {
      return s.Text().find(name) != std::string::npos &&
             s.Text().find("Oru Session") == std::string::npos;
    });
  };
  ASSERT_TRUE(only("p", "Alpha")) << Screen(*term);
  term->TypeKey(VTERM_KEY_DEL);
  ASSERT_TRUE(term->WaitForText("Press delete again to remove \"Alpha\"")) << Screen(*term);
  term->TypeKey(VTERM_KEY_BACKSPACE);
  ASSERT_TRUE(term->WaitForText("Oru Session")) << Screen(*term);
  ASSERT_TRUE(only("t", "Beta")) << Screen(*term);
  term->TypeKey(VTERM_KEY_DEL);
  ASSERT_TRUE(term->WaitForText("Press delete again to remove \"Beta\"")) << Screen(*term);
  term->TypeKey(VTERM_KEY_DEL);
  EXPECT_TRUE(term->WaitForText("Session deleted")) << Screen(*term);
  EXPECT_TRUE(term->WaitFor(Shows("Esc to go back", false))) << Screen(*term);
  Quit(*term);

  term = Open(110, 40, {}, {"--resume"});
  ASSERT_TRUE(term->WaitForText("Alpha")) << Screen(*term);
  EXPECT_EQ(Screen(*term).find("Beta"), std::string::npos) << Screen(*term);
  ASSERT_TRUE(PressUntil(*term, VTERM_KEY_ESCAPE, Shows("Esc to go back", false)));
  Quit(*term);
}

// /export writes the shown session as an HTML transcript or a JSONL event log, both private;
// /import reads the log back as a new stored session that the session picker lists.
TEST_F(TerminalMenus, ExportThenImportASession) {
  auto term = Open(120, 40);
  fake_->Reply(testkit::ChatReply().Text("Exported answer.").Finish("stop"));
  Submit(*term, "export me");
  ASSERT_TRUE(term->WaitForText("Exported answer.")) << Screen(*term);
  Submit(*term, "/export page.html");
  ASSERT_TRUE(term->WaitForText("(HTML transcript;")) << Screen(*term);
  const fs::path page = home_.Work() / "page.html", log = home_.Work() / "saved" / "log.jsonl";
  Submit(*term, "/export saved/log.jsonl");
  ASSERT_TRUE(term->WaitForText("✓ Exported session to " + log.string())) << Screen(*term);
  EXPECT_NE(ReadText(page).find("Exported answer."), std::string::npos);
  EXPECT_NE(ReadText(log).find("Exported answer."), std::string::npos);
  EXPECT_EQ(ModeOf(page), kOwnerOnly);
  EXPECT_EQ(ModeOf(log), kOwnerOnly);

  Submit(*term, "/import saved/log.jsonl");
  ASSERT_TRUE(term->WaitForText("✓ Imported session from")) << Screen(*term);
  Submit(*term, "/name Imported copy");
  ASSERT_TRUE(term->WaitForText("✓ Session renamed to Imported copy")) << Screen(*term);
  Submit(*term, "/resume");
  // The imported copy is the session shown now, beside the one it came from; the picker
  // follows the store once the reloaded settings arrive.
  ASSERT_TRUE(term->WaitForText("Imported copy ✓")) << Screen(*term);
  EXPECT_NE(Screen(*term).find("export me  "), std::string::npos) << Screen(*term);
  ASSERT_TRUE(PressUntil(*term, VTERM_KEY_ESCAPE, Shows("Esc to go back", false)));
  Quit(*term);
}

// "Trusted" in the trust menu records the work folder in the user's private trust file.
TEST_F(TerminalMenus, TrustMenuWritesTheTrustFile) {
  auto term = Open(100, 40);
  Submit(*term, "/trust");
  ASSERT_TRUE(term->WaitForText("Allow project-scoped configuration")) << Screen(*term);
  ASSERT_TRUE(PressUntil(*term, VTERM_KEY_ENTER, Shows("✓ Project marked trusted")))
      << Screen(*term);
  const fs::path file = home_.Home() / ".config" / "oru" / "trust.json";
  auto trust = nlohmann::json::parse(ReadText(file), nullptr, false);
  EXPECT_EQ(trust["projects"][fs::canonical(home_.Work()).string()], true) << trust.dump();
  EXPECT_EQ(ModeOf(file), kOwnerOnly);
  Quit(*term);
}

// No memory service runs: the search and the administration commands each end in the
// facade's error instead of reaching a store.
TEST_F(TerminalMenus, MemoryCommandsWithoutAMemoryService) {
  auto term = Open(100, 30);
  const std::string shown = "× memory service is unavailable";
  const char* commands[] = {"/memory forget claim-1", "/memory clear confirm", "/memory beliefs"};
  for (size_t i = 0; i < std::size(commands); ++i) {
    Submit(*term, commands[i]);
    EXPECT_TRUE(term->WaitFor([&](testkit::VtermScreen& s) {
      return Count(s.Text(), shown) == i + 1;
    })) << commands[i]
        << "\n"
        << Screen(*term);
  }
  Quit(*term);
}

}  // namespace
}  // namespace oru::e2e
