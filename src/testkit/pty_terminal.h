// A program on a pseudo-terminal with a libvterm screen on the other side: what the program
// writes lands on the screen, the screen's replies go back to the program, keys are sent as a
// real terminal's keyboard would send them or as raw bytes.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "testkit/vterm_screen.h"

namespace oru::testkit {

class PtyTerminal {
 public:
  PtyTerminal(int cols, int rows);
  ~PtyTerminal();

  // Starts argv on the pty (its own session, the pty its controlling terminal) with env added.
  base::Result<void> Start(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env = {});
  // Scripts the terminal's reply to a query libvterm does not answer: reply is written back for
  // every time the program's output holds query, also for the times before this call.
  void Answer(std::string query, std::string reply);
  // Runs fn with the screen locked (the reader thread feeds it).
  void WithScreen(const std::function<void(VtermScreen&)>& fn);
  // Waits until pred holds on the screen; false after timeout.
  bool WaitFor(const std::function<bool(VtermScreen&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool WaitForText(std::string_view text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits until pred holds on everything the program wrote; false after timeout.
  bool WaitForOutput(const std::function<bool(std::string_view)>& pred,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void SendBytes(std::string_view bytes);
  void TypeChar(uint32_t c, int mod = 0);
  void TypeKey(int key, int mod = 0);
  // New size for the pty (the program gets SIGWINCH) and the screen; gives how many bytes of
  // output the screen had taken when its size changed.
  size_t Resize(int cols, int rows);
  // The modes the program left on the pty.
  termios Modes() const;
  // Everything the program wrote.
  std::string Output();
  // Waits for the program's end; its wait status, or -1 after timeout (then it is killed).
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  pid_t Pid() const { return pid_; }

 private:
  void ReadLoop();
  // With mu_ held: writes the replies to the queries output_ gained.
  void AnswerQueries();

  int master_ = -1;
  pid_t pid_ = -1;
  std::mutex mu_;
  VtermScreen screen_;
  std::string output_;
  std::thread reader_;
  bool exited_ = false;
  int status_ = 0;
  struct Scripted {
    std::string query, reply;
    size_t from = 0;  // where in output_ the next query may start
  };
  std::vector<Scripted> answers_;
};

}  // namespace oru::testkit
