// The ask-user form: the questions an approval request carries, answered by moving, marking
// and typing, and sent back all at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/standard/approval.h"
#include "ui/tui/ui_styles.h"

namespace oru::ui::tui {

namespace st = foundation::standard;

struct AskField {
  int question = 0;
  bool text = false;  // the free answer, else the option list
};

struct AskFormState {
  std::vector<int> cursor;
  std::vector<std::vector<bool>> chosen;
  std::vector<std::string> custom;
  int focus = 0;

  // Made afresh, all zero, when it does not match the questions.
  void Ensure(const std::vector<st::AskQuestion>& questions);
  int Cursor(const std::vector<st::AskQuestion>& questions, int q) const;
};

std::vector<AskField> AskFields(const std::vector<st::AskQuestion>& questions);

enum class AskKeyEffect { kNone, kSubmit, kAbort, kInterrupt };
struct AskKeyResult {
  bool taken = false;
  AskKeyEffect effect = AskKeyEffect::kNone;
};
// key is the lower-cased key name, typed the key's text as typed.
AskKeyResult AskFormKey(AskFormState& s, const std::vector<st::AskQuestion>& questions,
                        std::string_view key, std::string_view typed);
// Appends a paste to the focused question's free answer and focuses it.
void AskFormPaste(AskFormState& s, const std::vector<st::AskQuestion>& questions,
                  std::string_view text);
std::string AskPasteText(std::string_view text);
std::vector<st::AskAnswer> AskAnswers(const std::vector<st::AskQuestion>& questions,
                                      AskFormState s);
// The end of the text that fits in width cells, whole characters only.
std::string TruncateTail(std::string_view text, int width);
std::string RenderAskDialog(const st::ApprovalRequest& r, AskFormState& s, int available,
                            const UiStyles& st);

}  // namespace oru::ui::tui
