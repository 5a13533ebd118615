// The built oru in its default mode, the terminal UI, on a real pty read through libvterm: the
// fixture the terminal UI's end-to-end tests share.
#pragma once

#include <sys/wait.h>
#include <vterm.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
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
    std::vector<std::string> env = {"TERM=xterm-256color"};
    for (const auto& [key, value] : home_.Env()) env.push_back(key + "=" + value);
    env.insert(env.end(), extra.begin(), extra.end());
    std::string command = "cd '" + home_.Work().string() + "' && exec '" + OruBinary() + "'";
    for (const auto& arg : args) command += " '" + arg + "'";
    auto term = std::make_unique<testkit::PtyTerminal>(cols, rows);
    auto started = term->Start({"/bin/sh", "-c", command}, env);
    EXPECT_TRUE(started) << started.error().Message();
    EXPECT_TRUE(term->WaitForText("What do you want to build?")) << term->Output();
    return term;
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
};

}  // namespace oru::e2e
