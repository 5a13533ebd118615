// The program loop: a model's Init, Update and View run on one thread; commands run on a worker
// pool and answer with one message or none; a renderer thread writes the frames; an input
// thread decodes the terminal's bytes. The terminal is given back on every way out.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "platform/termui/msg.h"
#include "platform/termui/style.h"
#include "platform/termui/view.h"

namespace oru::platform::termui {

// A command: runs off the loop thread and returns a message, or an empty Msg for none.
using Cmd = std::function<Msg()>;

class Model {
 public:
  virtual ~Model() = default;
  virtual Cmd Init() = 0;
  virtual Cmd Update(const Msg& msg) = 0;
  virtual ::oru::platform::termui::View View() = 0;
};

// Commands the program itself carries out.
Cmd Quit();
Cmd Batch(std::vector<Cmd> cmds);
// Runs the commands one after the other, each message delivered before the next one starts.
Cmd Sequence(std::vector<Cmd> cmds);
// After d on the program's clock, fn(now) gives the message.
Cmd Tick(base::Duration d, std::function<Msg(base::TimePoint)> fn);
// Bytes written to the terminal as they are, between frames.
Cmd RawWrite(std::string bytes);
// What a RawWrite command hands the program.
struct RawWriteMsg {
  std::string bytes;
};
// Sets the terminal's clipboard (OSC 52); selection 'c' is the system clipboard.
Cmd SetClipboard(std::string text, char selection = 'c');
// Asks the terminal for its clipboard; a ClipboardMsg answers if the terminal allows it.
Cmd ReadClipboard(char selection = 'c');
// Asks the terminal for its background colour; a BackgroundColorMsg answers.
Cmd RequestBackgroundColor();
// Gives the terminal to a program until it ends, then takes it back; done gets its result.
Cmd ExecProcess(std::vector<std::string> argv, std::function<Msg(base::Result<void>)> done);
// Stops the process as the shell's job control would (ctrl+z); a ResumeMsg follows its return.
Cmd Suspend();

struct QuitMsg {};
// Sent at the start: what the terminal shows, and the environment it was judged from.
struct ColorProfileMsg {
  Profile profile = Profile::kUnknown;
};
struct EnvironmentMsg {
  std::vector<std::string> env;  // "KEY=VALUE"
};
// The colour profile a terminal with this environment shows.
Profile DetectProfile(const std::vector<std::string>& env);
struct BatchMsg {
  std::vector<Cmd> cmds;
};
struct SequenceMsg {
  std::vector<Cmd> cmds;
};

struct ProgramOptions {
  // Where keys come from: -1 for standard input, or /dev/tty when that is not a terminal.
  int input_fd = -1;
  // Where frames go; standard output when unset.
  std::shared_ptr<Writer> output;
  // Initial window size; 0 asks the terminal.
  int width = 0, height = 0;
  // Sees every message before the model; an empty result drops it.
  std::function<Msg(Model&, Msg)> filter;
  // Timers of Tick and the wait for a lone ESC; the real clock when unset.
  base::Clock* clock = nullptr;
  // How long a lone ESC waits for the rest of a sequence.
  base::Duration esc_wait = std::chrono::milliseconds(50);
  // Without a terminal (tests): no raw mode, no signals; input_fd is read as it is.
  bool no_terminal = false;
  // SIGINT, SIGTERM and SIGHUP belong to the host, whose own watcher ends the run through Quit:
  // the program leaves them pending for it instead of taking them and ending at once.
  bool host_handles_termination = false;
  // Written with the first frame, ahead of its switch to the alternate screen: tmux drops
  // passthrough that reaches a pane still waiting to be redrawn after that switch.
  std::string before_first_frame;
};

class Program {
 public:
  Program(Model& model, ProgramOptions opts);
  ~Program();

  // Runs until the model quits, Quit is called or a fatal signal arrives. Blocks.
  base::Result<void> Run();
  // Any thread; does nothing once the program ended.
  void Send(Msg msg);
  void Quit() { Send(QuitMsg{}); }
  // After Run: waits until no command is running any more, at most timeout; false when one still
  // runs. Commands may hold what the caller is about to destroy.
  bool Drain(base::Duration timeout);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace oru::platform::termui
