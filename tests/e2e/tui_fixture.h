// The built oru in its default mode, the terminal UI, on a real pty read through libvterm: the
// fixture the terminal UI's end-to-end tests share.
#pragma once

#include <sys/wait.h>
#include <vterm.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "oru_process.h"
#include "testkit/pty_terminal.h"

namespace oru::e2e {

class TerminalUI : public OruTest {
 protected:
  // oru on a pty of this size in the home's work folder, with extra variables on top of the
  // home's and the given arguments; waits for the empty composer.
  std::unique_ptr<testkit::PtyTerminal> Open(int cols, int rows,
                                             const std::vector<std::string>& extra = {},
                                             const std::vector<std::string>& args = {}) {
    auto term = Shell(cols, rows, "exec " + OruCommand(args), extra);
    EXPECT_TRUE(term->WaitForText("What do you want to build?")) << term->Output();
    return term;
  }
  // A /bin/sh script in the home's work folder on a pty of this size, with the home's variables
  // and extra ones; not waited for.
  std::unique_ptr<testkit::PtyTerminal> Shell(int cols, int rows, const std::string& script,
                                              const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env = {"TERM=xterm-256color"};
    for (const auto& [key, value] : home_.Env()) env.push_back(key + "=" + value);
    env.insert(env.end(), extra.begin(), extra.end());
    auto term = std::make_unique<testkit::PtyTerminal>(cols, rows);
    auto started = term->Start(
        {"/bin/sh", "-c", "cd '" + home_.Work().string() + "' || exit 1; " + script}, env);
    EXPECT_TRUE(started) << started.error().Message();
    return term;
  }
  // The shell command that runs oru with these arguments (plain words, quoted as they are).
  static std::string OruCommand(const std::vector<std::string>& args) {
    std::string line = "'" + OruBinary() + "'";
    for (const auto& a : args) line += " '" + a + "'";
    return line;
  }
  static void Submit(testkit::PtyTerminal& term, std::string_view text) {
    term.SendBytes(text);
    term.TypeKey(VTERM_KEY_ENTER);
  }
  // A key that lands in a fresh menu's grace period is dropped: it is pressed again until what
  // it does shows.
  static bool PressUntil(testkit::PtyTerminal& term, int key,
                         const std::function<bool(testkit::VtermScreen&)>& done) {
    return PressUntil(term, [&] { term.TypeKey(key); }, done);
  }
  static bool PressUntil(testkit::PtyTerminal& term, const std::function<void()>& press,
                         const std::function<bool(testkit::VtermScreen&)>& done) {
    for (int i = 0; i < 6; ++i) {
      press();
      if (term.WaitFor(done, std::chrono::seconds(2))) return true;
    }
    return false;
  }
  static std::function<bool(testkit::VtermScreen&)> Shows(std::string text, bool shown = true) {
    return [text = std::move(text), shown](testkit::VtermScreen& s) {
      return (s.Text().find(text) != std::string::npos) == shown;
    };
  }
  static std::string Screen(testkit::PtyTerminal& term) {
    std::string text;
    term.WithScreen([&](testkit::VtermScreen& s) { text = s.Text(); });
    return text;
  }
  static std::string Title(testkit::PtyTerminal& term) {
    std::string title;
    term.WithScreen([&](testkit::VtermScreen& s) { title = s.Title(); });
    return title;
  }
  // The first screen row holding needle, or -1.
  static int RowOf(testkit::PtyTerminal& term, std::string_view needle) {
    int found = -1;
    term.WithScreen([&](testkit::VtermScreen& s) {
      for (int r = 0; r < s.Rows() && found < 0; ++r) {
        if (s.Row(r).find(needle) != std::string::npos) found = r;
      }
    });
    return found;
  }
  // Two ctrl+c end the program with code 0.
  static void Quit(testkit::PtyTerminal& term) {
    term.TypeChar('c', VTERM_MOD_CTRL);
    term.TypeChar('c', VTERM_MOD_CTRL);
    int status = term.Wait(std::chrono::seconds(10));
    ASSERT_NE(status, -1) << "the program did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // Appends a section to the home's config.yaml.
  void AppendConfig(std::string_view yaml) {
    std::ofstream(home_.Data() / "config.yaml", std::ios::app) << yaml;
  }
  // The fake model reads a 32 x 32 picture of the work folder with the Read tool, then answers
  // "It is a dot."; the home shows pictures and its model takes them.
  void ScriptPictureRead() {
    AppendConfig("tui:\n  show_images: true\n");
    std::string yaml;
    {
      std::ifstream in(home_.Data() / "config.yaml");
      yaml.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const std::string caps = "capabilities: {tools: true, streaming: true";
    yaml.replace(yaml.find(caps), caps.size(), caps + ", image_input: true");
    std::ofstream(home_.Data() / "config.yaml") << yaml;
    std::ofstream(home_.Work() / "dot.png", std::ios::binary) << SolidPng(32, 32);
    fake_->Reply(testkit::ChatReply()
                     .ToolCall(0, "call_1", "Read", R"({"file_path":"dot.png"})")
                     .Finish("tool_calls"));
    fake_->Reply(testkit::ChatReply().Text("It is a dot.").Finish("stop"));
  }

 private:
  static uint32_t Crc32(std::string_view b) {
    uint32_t c = 0xffffffffu;
    for (unsigned char ch : b) {
      c ^= ch;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return c ^ 0xffffffffu;
  }
  static std::string BigEndian(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
  }
  // An opaque w x h PNG, its pixels in one stored (uncompressed) deflate block.
  static std::string SolidPng(uint32_t w, uint32_t h) {
    std::string raw;
    for (uint32_t y = 0; y < h; ++y) {
      raw += '\0';
      for (uint32_t x = 0; x < w; ++x) raw += std::string("\x40\x80\xc0\xff", 4);
    }
    uint32_t a = 1, b = 0;
    for (unsigned char ch : raw) {
      a = (a + ch) % 65521;
      b = (b + a) % 65521;
    }
    const auto len = static_cast<uint16_t>(raw.size());
    std::string z = "\x78\x01\x01";
    z += static_cast<char>(len & 0xff);
    z += static_cast<char>(len >> 8);
    z += static_cast<char>(~len & 0xff);
    z += static_cast<char>((~len >> 8) & 0xff);
    z += raw + BigEndian((b << 16) | a);
    auto chunk = [](std::string type, const std::string& data) {
      return BigEndian(static_cast<uint32_t>(data.size())) + type + data +
             BigEndian(Crc32(type + data));
    };
    std::string ihdr = BigEndian(w) + BigEndian(h) + std::string("\x08\x06\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", z) +
           chunk("IEND", "");
  }
};

}  // namespace oru::e2e
