// The dialog overlay: a stack of open dialogs with an input grace period, so that typing
// already under way when a dialog opens lands on neither the dialog nor the composer.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/time.h"
#include "platform/termui/program.h"

namespace oru::ui::tui::dialog {

using platform::termui::Cmd;
using platform::termui::Msg;
// Whatever a dialog answers to a message; empty when there is nothing to do.
using Action = std::any;

class Dialog {
 public:
  virtual ~Dialog() = default;
  virtual Action HandleMsg(const Msg& msg) = 0;
  virtual std::string ID() const = 0;
  virtual std::string Render(int width, int height) = 0;
};

class LoadingDialog {
 public:
  virtual ~LoadingDialog() = default;
  virtual Cmd StartLoading() = 0;
  virtual void StopLoading() = 0;
};

class Overlay {
 public:
  static constexpr base::Duration kGrace = std::chrono::milliseconds(1500);
  static constexpr base::Duration kInputQuiet = std::chrono::milliseconds(425);
  static constexpr base::Duration kQuickReopen = std::chrono::milliseconds(500);

  // The clock; the wall clock when unset.
  std::function<base::TimePoint()> now;

  void OpenDialog(std::shared_ptr<Dialog> d);
  void OpenDialogWithGrace(std::shared_ptr<Dialog> d);
  // The dialog on top starts its grace period afresh, as though it had just opened.
  void RestartGrace();
  bool InGracePeriod() const { return InGracePeriod(clock()); }
  bool InGracePeriod(base::TimePoint at) const;
  // Every key or paste the caller sees: one dropped in the grace period keeps it alive, and
  // each starts the quiet time an allowing answer waits for.
  void NoteInput(base::TimePoint at);
  // No input came in the last 425 ms before the current one, counted from the grace dialog's
  // opening at the earliest. An answer that allows waits for this; typing that runs on into a
  // dialog past its grace period must not approve.
  bool QuietBeforeInput(base::TimePoint at) const;

  void CloseDialog(std::string_view id);
  void CloseFrontDialog();
  void CloseAll();
  void BringToFront(std::string_view id);
  Dialog* Find(std::string_view id) const;
  Dialog* Front() const { return dialogs_.empty() ? nullptr : dialogs_.back().get(); }
  bool HasDialogs() const { return !dialogs_.empty(); }
  bool ContainsDialog(std::string_view id) const { return Find(id) != nullptr; }

  Action Update(const Msg& msg);
  Cmd StartLoading();
  void StopLoading();
  struct Rendered {
    std::string text;
    bool fills = false;
  };
  Rendered Render(int width, int height);

 private:
  base::TimePoint clock() const { return now ? now() : base::Now(); }
  void clearGrace() { grace_opened_at_ = grace_last_input_at_ = base::TimePoint{}; }
  void removeDialog(size_t i);

  std::vector<std::shared_ptr<Dialog>> dialogs_;
  base::TimePoint grace_opened_at_{};
  base::TimePoint grace_last_input_at_{};
  base::TimePoint front_opened_at_{};
  base::TimePoint last_input_at_{};
  base::TimePoint prev_input_at_{};
  std::string last_closed_id_;
  base::TimePoint last_closed_at_{};
  bool has_closed_ = false;
};

bool FillsArea(std::string_view text, int width, int height);

}  // namespace oru::ui::tui::dialog
