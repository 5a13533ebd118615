/*
 * Runs a stack of dialogs in which the last one alone is drawn and handed messages, and can hold
 * keys back for a while after it opens. Opening, closing and input leave time stamps, and the
 * grace and quiet checks compare them. One set of stamps serves the whole stack rather than one
 * per dialog. For a given input, NoteInput has to run before QuietBeforeInput.
 */
#include "ui/tui/dialog/dialog.h"

#include <algorithm>

#include "platform/termui/text.h"

namespace oru::ui::tui::dialog {

namespace tu = platform::termui;

void Overlay::OpenDialog(std::shared_ptr<Dialog> d) {
  dialogs_.push_back(std::move(d));
  front_opened_at_ = clock();
  clearGrace();
}

void Overlay::OpenDialogWithGrace(std::shared_ptr<Dialog> d) {
  const auto at = clock();
  // Worked out before d is moved from. The limit is strict: the same ID reopened after 499 ms
  // counts as quick, after 500 ms it does not.
  const bool quick =
      d && has_closed_ && d->ID() == last_closed_id_ && at - last_closed_at_ < kQuickReopen;
  dialogs_.push_back(std::move(d));
  front_opened_at_ = at;
  if (quick) {
    clearGrace();
    return;
  }
  grace_opened_at_ = grace_last_input_at_ = at;
}

void Overlay::RestartGrace() {
  if (dialogs_.empty()) return;
  front_opened_at_ = grace_opened_at_ = grace_last_input_at_ = clock();
}

bool Overlay::InGracePeriod(base::TimePoint at) const {
  // A default time point means that no grace period is running.
  if (grace_opened_at_ == base::TimePoint{}) return false;
  // Grace ends at 1500 ms, or sooner once 425 ms pass without input. Keys at 300, 600, 900 and
  // 1200 ms keep it going; one at 1500 ms gets through.
  return at - grace_opened_at_ < kGrace && at - grace_last_input_at_ < kInputQuiet;
}

void Overlay::NoteInput(base::TimePoint at) {
  // Tested before the stamp moves, so a grace period that has lapsed is not revived.
  if (InGracePeriod(at)) grace_last_input_at_ = at;
  // QuietBeforeInput measures from this older stamp, because last_input_at_ already holds the
  // current input by then.
  prev_input_at_ = last_input_at_;
  last_input_at_ = at;
}

bool Overlay::QuietBeforeInput(base::TimePoint at) const {
  return at - std::max(front_opened_at_, prev_input_at_) >= kInputQuiet;
}

void Overlay::removeDialog(size_t i) {
  if (i >= dialogs_.size()) return;
  const bool top = i + 1 == dialogs_.size();
  // The quick-reopen record and the grace stamps concern the front dialog, so removing a lower one
  // leaves both alone.
  if (top) {
    last_closed_id_ = dialogs_[i] ? dialogs_[i]->ID() : std::string();
    last_closed_at_ = clock();
    has_closed_ = true;
  }
  dialogs_.erase(dialogs_.begin() + static_cast<std::ptrdiff_t>(i));
  if (top) clearGrace();
}

void Overlay::CloseDialog(std::string_view id) {
  for (size_t i = 0; i < dialogs_.size(); ++i) {
    if (dialogs_[i] && dialogs_[i]->ID() == id) {
      removeDialog(i);
      return;
    }
  }
}

void Overlay::CloseFrontDialog() {
  if (!dialogs_.empty()) removeDialog(dialogs_.size() - 1);
}

void Overlay::CloseAll() {
  while (!dialogs_.empty()) CloseFrontDialog();
}

void Overlay::BringToFront(std::string_view id) {
  for (size_t i = 0; i < dialogs_.size(); ++i) {
    if (dialogs_[i] && dialogs_[i]->ID() == id) {
      // This extra reference keeps the dialog alive while its slot is erased.
      auto d = dialogs_[i];
      dialogs_.erase(dialogs_.begin() + static_cast<std::ptrdiff_t>(i));
      dialogs_.push_back(std::move(d));
      return;
    }
  }
}

Dialog* Overlay::Find(std::string_view id) const {
  for (const auto& d : dialogs_) {
    if (d && d->ID() == id) return d.get();
  }
  return nullptr;
}

Action Overlay::Update(const Msg& msg) {
  if (dialogs_.empty()) return {};
  // Keys alone are held back; other messages reach the front dialog even during grace.
  if (std::any_cast<tu::KeyMsg>(&msg)) {
    const auto at = clock();
    if (InGracePeriod(at)) {
      grace_last_input_at_ = at;
      return {};
    }
  }
  return dialogs_.back() ? dialogs_.back()->HandleMsg(msg) : Action{};
}

Cmd Overlay::StartLoading() {
  // LoadingDialog is unrelated to Dialog by inheritance, so this casts across to a second base of
  // the front object. It gives null when there is no such base or no dialog.
  if (auto* l = dynamic_cast<LoadingDialog*>(Front())) return l->StartLoading();
  return nullptr;
}

void Overlay::StopLoading() {
  if (auto* l = dynamic_cast<LoadingDialog*>(Front())) l->StopLoading();
}

Overlay::Rendered Overlay::Render(int width, int height) {
  if (dialogs_.empty() || !dialogs_.back()) return {};
  Rendered r;
  r.text = dialogs_.back()->Render(width, height);
  r.fills = FillsArea(r.text, width, height);
  return r;
}

// A trailing newline counts as one more, empty line. "ab\ncd" has two lines of two cells, so it
// fills 2 by 2 but not 3 by 2.
bool FillsArea(std::string_view text, int width, int height) {
  if (text.empty() || width <= 0 || height <= 0) return false;
  int lines = 0, widest = 0;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    ++lines;
    widest = std::max(widest, tu::StringWidth(line));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines >= height && widest >= width;
}

}  // namespace oru::ui::tui::dialog
