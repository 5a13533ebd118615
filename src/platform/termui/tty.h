// The Linux terminal under a program: which device to read keys from, raw mode and its undoing,
// the window size, and an emergency restore for deaths that skip every destructor.
#pragma once

#include <termios.h>

#include <string_view>
#include <utility>

#include "base/error.h"

namespace oru::platform::termui {

class Tty {
 public:
  // The terminal behind input_fd, or /dev/tty when input_fd is not a terminal. Fails when
  // neither is one.
  static base::Result<Tty> Open(int input_fd);
  Tty(Tty&& o) noexcept;
  Tty& operator=(Tty&&) = delete;
  ~Tty();

  int Fd() const { return fd_; }
  // Raw mode: no echo, no line editing, and ctrl+c, ctrl+z and ctrl+\ arrive as keys.
  base::Result<void> MakeRaw();
  // Puts back the modes found at MakeRaw.
  void Restore();
  const termios& SavedModes() const { return saved_; }
  // Columns and rows; fails when the terminal does not know.
  base::Result<std::pair<int, int>> Size() const;

 private:
  Tty(int fd, bool owned) : fd_(fd), owned_(owned) {}
  int fd_ = -1;
  bool owned_ = false;
  bool raw_ = false;
  termios saved_{};
};

// Bytes written and modes put back if the process dies of a fatal signal (an abort from an
// exception nobody caught, a crash) while a program holds the terminal. Arm replaces the bytes.
void ArmEmergencyRestore(int tty_fd, const termios& modes, int out_fd, std::string_view bytes);
void DisarmEmergencyRestore();

}  // namespace oru::platform::termui
