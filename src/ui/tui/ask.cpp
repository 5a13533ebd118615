/*
 * Turns the questions of an approval request into one form with a flat ring of focus stops, then
 * turns the form back into answers. The stops are worked out anew from the questions on each call,
 * so the state keeps just an index into them, beside cursors, marks and typed text held in vectors
 * parallel to the questions. The key, paste, answer and drawing functions call Ensure before they
 * index those vectors; Cursor and RenderQuestion rely on that having been done.
 */
#include "ui/tui/ask.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/utf8.h"
#include "platform/termui/style.h"
#include "platform/termui/text.h"
#include "ui/tui/approval.h"
#include "ui/tui/model.h"

namespace oru::ui::tui {

namespace tu = platform::termui;

namespace {

constexpr int kVisibleOptions = 12;
constexpr int kPreviewLines = 10;

// The % operator keeps the sign of the dividend, so a step up from 0 in a list of 3 gives -1, and
// adding 3 lands on 2, the last entry. An empty list gives 0 instead of dividing by zero.
int Wrap(int v, int n) {
  if (n <= 0) return 0;
  v %= n;
  return v < 0 ? v + n : v;
}

// Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte, so a two-byte "é" goes in
// one press. A character built from several code points loses just the last of them.
void PopLastChar(std::string& s) {
  if (s.empty()) return;
  size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  s.erase(i);
}

// Pads on the left only. An odd remainder falls to the right: 7 cells in 10 get one leading space.
// A line wider than width gets none.
std::string Centred(std::string_view line, int width) {
  const int left = std::max((width - tu::StringWidth(line)) / 2, 0);
  return std::string(static_cast<size_t>(left), ' ') + std::string(line);
}

std::string RenderQuestion(const AskFormState& s, const st::AskQuestion& q, int qi,
                           bool answer_focused, int w, const UiStyles& st) {
  std::vector<std::string> lines;
  const std::string header = DialogText(std::string(base::ascii::TrimSpace(q.header)));
  if (!header.empty()) lines.push_back(tu::Styled(st.accent, tu::Truncate(header, w, "…")));
  const std::string text = DialogText(std::string(base::ascii::TrimSpace(q.question)));
  if (!text.empty()) lines.push_back(tu::Styled(Fg(st.colors.text), tu::Truncate(text, w, "…")));
  const int n = static_cast<int>(q.options.size());
  // std::clamp needs its low bound not above its high one, so an empty option list must be kept
  // away from it.
  const int c = n == 0 ? 0 : std::clamp(s.cursor[static_cast<size_t>(qi)], 0, n - 1);
  // Past the twelfth option the cursor sits on the window's last row: with 15 options and c = 13,
  // start is 2 and rows 2 to 13 are drawn. The 11 is kVisibleOptions - 1 and has to change with
  // it.
  const int start = n > kVisibleOptions ? std::min(std::max(c - 11, 0), n - kVisibleOptions) : 0;
  const int end = std::min(start + kVisibleOptions, n);
  for (int i = start; i < end; ++i) {
    const auto& o = q.options[static_cast<size_t>(i)];
    std::string lead = i == c ? "▸ " : "  ";
    if (q.multi_select)
      lead += s.chosen[static_cast<size_t>(qi)][static_cast<size_t>(i)] ? "[x] " : "[ ] ";
    std::string row =
        lead + tu::Truncate(DialogText(o.label), std::max(1, w - tu::StringWidth(lead)), "…");
    tu::Style style = Fg(st.colors.text);
    if (i == c) {
      style = st.full->SelectedBg.CellStyle();
      style.attrs |= tu::kBold;
    }
    lines.push_back(tu::Styled(style, row));
    const std::string desc = DialogText(std::string(base::ascii::TrimSpace(o.description)));
    if (!desc.empty()) {
      lines.push_back(tu::Styled(st.dim, "    " + tu::Truncate(desc, std::max(1, w - 4), "…")));
    }
  }
  // Counts what is hidden on both sides: 15 options with start = 2 hide two above and one below,
  // so 3.
  if (end - start < n) {
    lines.push_back(tu::Styled(st.muted, fmt::format("… ({} more options)", n - (end - start))));
  }
  if (n > 0) {
    // Trimming only decides whether there is a preview at all. The lines below are split from the
    // untrimmed text, so the first line's indentation is not trimmed away.
    const std::string preview =
        std::string(base::ascii::TrimSpace(q.options[static_cast<size_t>(c)].preview));
    if (!preview.empty()) {
      lines.push_back(tu::Styled(st.muted, "preview:"));
      auto pl = base::ascii::Split(q.options[static_cast<size_t>(c)].preview, '\n');
      // Must be read before the resize, which hides the original count. Eleven lines give ten and
      // an ellipsis, exactly ten give no ellipsis.
      const bool more = pl.size() > kPreviewLines;
      if (more) pl.resize(kPreviewLines);
      for (auto l : pl) lines.push_back(tu::Styled(st.dim, tu::Truncate(DialogText(l), w)));
      if (more) lines.push_back(tu::Styled(st.dim, "…"));
    }
  }
  // What the label and the bar leave for the typed text. The text is cut at its front, so the end
  // being typed stays in view beside the bar.
  const int room = std::max(1, w - tu::StringWidth("answer: ") - tu::StringWidth("▏"));
  lines.push_back(tu::Styled(st.muted, "answer: ") +
                  tu::Styled(Fg(st.colors.text),
                             TruncateTail(DialogText(s.custom[static_cast<size_t>(qi)]), room)) +
                  tu::Styled(answer_focused ? st.accent : st.dim, "▏"));
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace

// Sizes the three vectors together, one entry per question, with one mark per option in chosen.
// Resetting the whole state first also returns focus to 0 and empties chosen, which the loop then
// fills by appending.
void AskFormState::Ensure(const std::vector<st::AskQuestion>& questions) {
  if (cursor.size() == questions.size()) return;
  *this = AskFormState{};
  cursor.assign(questions.size(), 0);
  custom.assign(questions.size(), "");
  for (const auto& q : questions) chosen.emplace_back(q.options.size(), false);
}

int AskFormState::Cursor(const std::vector<st::AskQuestion>& questions, int q) const {
  const int n = static_cast<int>(questions[static_cast<size_t>(q)].options.size());
  return n == 0 ? 0 : std::clamp(cursor[static_cast<size_t>(q)], 0, n - 1);
}

// The push order is the tab order: a question with options followed by one without gives (0,
// options), (0, text), (1, text). Each question has exactly one text field, so the list is empty
// only when there are no questions.
std::vector<AskField> AskFields(const std::vector<st::AskQuestion>& questions) {
  std::vector<AskField> out;
  for (size_t i = 0; i < questions.size(); ++i) {
    if (!questions[i].options.empty()) out.push_back({static_cast<int>(i), false});
    out.push_back({static_cast<int>(i), true});
  }
  return out;
}

// Acts on the field that has focus when the key arrives. The branch order matters: named keys are
// tried before typed text, and j and k count as moves only on an option list, so they can still be
// typed into an answer. A key no branch wants comes back as not taken.
AskKeyResult AskFormKey(AskFormState& s, const std::vector<st::AskQuestion>& questions,
                        std::string_view key, std::string_view typed) {
  const auto fields = AskFields(questions);
  if (fields.empty()) return {};
  s.Ensure(questions);
  const int nf = static_cast<int>(fields.size());
  s.focus = Wrap(s.focus, nf);
  const AskField f = fields[static_cast<size_t>(s.focus)];
  const auto& q = questions[static_cast<size_t>(f.question)];
  const int n = static_cast<int>(q.options.size());
  auto& custom = s.custom[static_cast<size_t>(f.question)];
  // Called only on option fields, which AskFields creates only for questions that have options, so
  // n is above 0 here.
  auto move = [&](int d) {
    s.cursor[static_cast<size_t>(f.question)] = Wrap(s.Cursor(questions, f.question) + d, n);
  };
  if (key == "tab") {
    s.focus = Wrap(s.focus + 1, nf);
  } else if (key == "shift+tab") {
    s.focus = Wrap(s.focus - 1, nf);
  } else if (key == "enter") {
    return {true, AskKeyEffect::kSubmit};
  } else if (key == "esc") {
    return {true, AskKeyEffect::kAbort};
  } else if (key == "ctrl+c") {
    return {true, AskKeyEffect::kInterrupt};
  } else if (key == "up" || key == "down") {
    // On a free answer these keys change nothing but are still reported as taken.
    if (!f.text) move(key == "up" ? -1 : 1);
  } else if (!f.text && (key == "k" || key == "j")) {
    move(key == "k" ? -1 : 1);
  } else if (key == "space" || key == " ") {
    // In a single-choice list the cursor itself is the choice, so space is taken there without
    // marking anything.
    if (f.text) {
      custom += " ";
    } else if (q.multi_select && n > 0) {
      auto& marks = s.chosen[static_cast<size_t>(f.question)];
      const size_t c = static_cast<size_t>(s.Cursor(questions, f.question));
      marks[c] = !marks[c];
    }
  } else if (key == "backspace" || key == "delete") {
    if (f.text) PopLastChar(custom);
  } else if (f.text && !typed.empty() && !IsTerminalChatter(typed) && !IsMouseReport(typed) &&
             DialogText(typed) == typed && typed.find('\n') == std::string_view::npos) {
    // Reached only by text that DialogText leaves unchanged and that has no newline; anything else
    // is refused whole, not cleaned up.
    custom += typed;
  } else {
    return {};
  }
  return {true, AskKeyEffect::kNone};
}

// Newline, carriage return and tab each become one space, so "\r\n" leaves two. Other control
// characters, DEL and the range 128 to 159 are dropped; the rest is copied byte for byte by
// decoded length.
std::string AskPasteText(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t w = 1;
    const char32_t r = base::DecodeRune(text, i, &w);
    if (r == '\n' || r == '\r' || r == '\t') {
      out += ' ';
    } else if (r >= 32 && r != 127 && !(r >= 128 && r <= 159)) {
      out.append(text.substr(i, w));
    }
    i += w;
  }
  return out;
}

void AskFormPaste(AskFormState& s, const std::vector<st::AskQuestion>& questions,
                  std::string_view text) {
  const auto fields = AskFields(questions);
  if (fields.empty()) return;
  s.Ensure(questions);
  const int q =
      fields[static_cast<size_t>(Wrap(s.focus, static_cast<int>(fields.size())))].question;
  s.custom[static_cast<size_t>(q)] += AskPasteText(text);
  // Focus indexes the field list, not the questions, so the text field has to be searched for.
  // Keys typed after the paste then continue the same answer.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].question == q && fields[i].text) s.focus = static_cast<int>(i);
  }
}

// The state is taken by value, so the Ensure below can rebuild it without touching the caller's
// form. Each question yields an answer in question order, even an empty one.
std::vector<st::AskAnswer> AskAnswers(const std::vector<st::AskQuestion>& questions,
                                      AskFormState s) {
  s.Ensure(questions);
  std::vector<st::AskAnswer> out;
  for (size_t i = 0; i < questions.size(); ++i) {
    const auto& q = questions[i];
    st::AskAnswer a;
    a.id = q.id;
    // Multiple choice reports the marks and ignores the cursor. Single choice reports the option
    // under the cursor, so an untouched list sends its first option.
    if (q.multi_select) {
      for (size_t o = 0; o < q.options.size(); ++o) {
        if (s.chosen[i][o]) a.selected.push_back(q.options[o].label);
      }
    } else if (!q.options.empty()) {
      a.selected.push_back(
          q.options[static_cast<size_t>(s.Cursor(questions, static_cast<int>(i)))].label);
    }
    a.custom = std::string(base::ascii::TrimSpace(s.custom[i]));
    out.push_back(std::move(a));
  }
  return out;
}

// Character starts are gathered front to back, then tried from the end, so the tail grows by one
// whole character until it is too wide. If even the last character does not fit, the result is
// empty.
std::string TruncateTail(std::string_view text, int width) {
  if (width < 1) return "";
  if (tu::StringWidth(text) <= width) return std::string(text);
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size(); i = tu::NextGrapheme(text, i)) starts.push_back(i);
  std::string_view best;
  for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
    std::string_view tail = text.substr(*it);
    if (tu::StringWidth(tail) > width) break;
    best = tail;
  }
  return std::string(best);
}

// The state is not const because Ensure may rebuild it before drawing. The header, the questions
// and the hint are all laid out to the same inner width c, and the hint mentions Space once any
// question allows several choices.
std::string RenderAskDialog(const st::ApprovalRequest& r, AskFormState& s, int available,
                            const UiStyles& st) {
  s.Ensure(r.questions);
  const auto fields = AskFields(r.questions);
  AskField focused;
  if (!fields.empty())
    focused = fields[static_cast<size_t>(Wrap(s.focus, static_cast<int>(fields.size())))];
  const int w = ApprovalDialogWidth(available);
  const int c = w - 6;
  std::string body = ApprovalHeader(c, r, st) + "\n";
  bool multi = false;
  for (size_t i = 0; i < r.questions.size(); ++i) {
    multi = multi || r.questions[i].multi_select;
    body += "\n" + RenderQuestion(s, r.questions[i], static_cast<int>(i),
                                  focused.text && focused.question == static_cast<int>(i), c, st);
  }
  std::string hint = "↑/↓ choose";
  if (multi) hint += " · Space toggle";
  hint += " · Tab type · Enter submit";
  body += "\n" + Centred(tu::Styled(st.muted, tu::Truncate(hint, c)), c);
  return PromptFrame(body, st.colors.accent, w);
}

}  // namespace oru::ui::tui
