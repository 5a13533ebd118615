// The tool-approval dialog: the framed box naming the call, its reason and arguments, the
// recommendation, and the buttons; its keys and the decision and scope they give.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/standard/approval.h"
#include "ui/tui/ui_styles.h"

namespace oru::ui::tui {

namespace st = foundation::standard;

struct ApprovalChoice {
  std::string label;
  std::string decision;
  std::string scope;
};

// The buttons the request offers, in order. A scope outside a non-empty AllowedScopes is never
// offered: the runtime would refuse it, or worse, grant more than was asked.
std::vector<ApprovalChoice> ApprovalButtons(const st::ApprovalRequest& r);
// The selected index brought into the buttons' range.
int ApprovalSelected(int selected, int count);

struct ApprovalKeyResult {
  bool taken = false;
  int selected = 0;
  std::optional<ApprovalChoice> answer;
};
// Maps a lower-cased key name for a request without questions.
ApprovalKeyResult ApprovalDialogKey(std::string_view key, const st::ApprovalRequest& r,
                                    int selected);

// Outer width of the approval dialog and the ask-user form for an available width.
int ApprovalDialogWidth(int available);
std::string ApprovalHeader(int width, const st::ApprovalRequest& r, const UiStyles& st);
std::string ApprovalRecommendation(int width, const st::ApprovalRequest& r, const UiStyles& st);
std::string ApprovalDuration(int64_t seconds);
std::string RenderApprovalButtons(const std::vector<std::string>& labels, int selected, int width,
                                  int recommended, const UiStyles& st);
std::string PromptFrame(std::string_view text, platform::termui::Rgb colour, int width);
// Lines of the transcript shown above the dialog.
constexpr size_t kDialogTailLines = 4;
// The last kDialogTailLines lines of the transcript and an empty line; none for an empty one.
std::vector<std::string> TranscriptTailLines(std::string_view transcript);
// The last kDialogTailLines lines of the transcript, an empty line, then the dialog indented by
// two.
std::string WithTranscriptTail(std::string_view transcript, std::string_view dialog);
// The framed dialog's rows, made as they are asked for: a call with long arguments wraps and
// frames only the rows on screen, yet every row stays reachable.
class ApprovalLayout {
 public:
  ApprovalLayout(const st::ApprovalRequest& r, int selected, int available,
                 std::string_view working_directory, const UiStyles& st);
  // Makes at least n rows, fewer only when the dialog has fewer; returns how many are made.
  size_t Ensure(size_t n);
  // All rows are made: Ensure's count is the dialog's height.
  bool Complete() const { return args_done_; }
  // The rows [from, from + n) that exist.
  std::vector<std::string> Rows(size_t from, size_t n);

 private:
  static constexpr std::string_view kArgsLabel = "Args: ";
  size_t Made() const;

  int width_ = 0;
  int value_width_ = 1;
  platform::termui::Rgb colour_;
  platform::termui::Style args_style_;
  std::vector<std::string> head_;  // framed rows above the arguments
  std::vector<std::string> tail_;  // framed rows below them
  std::string args_;
  std::vector<std::string> arg_lines_;  // labelled argument lines, not framed
  size_t cut_ = 0;                      // bytes of args_ wrapped so far
  bool args_done_ = false;
};
// The framed dialog, without the transcript tail.
std::string RenderApprovalDialog(const st::ApprovalRequest& r, int selected, int available,
                                 std::string_view working_directory, const UiStyles& st);
// Text from the model for one dialog line: no escapes, no controls.
std::string DialogText(std::string_view s);

}  // namespace oru::ui::tui
