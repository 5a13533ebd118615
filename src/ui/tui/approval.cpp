/*
 * Draws the dialog that asks for consent to a tool call, turns keys into answers and hands out the
 * dialog's rows on demand. The layout frames the parts above and below the arguments at once, but
 * wraps the arguments only as far as the rows asked for, which keeps long calls cheap to show.
 * Drawing and key handling build their buttons from the same list, so a selected index means the
 * same in both. Requests with questions go to the ask form instead, and the answers of both kinds
 * end in the same resolve step.
 */
#include "ui/tui/approval.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/ascii.h"
#include "platform/termui/ansi.h"
#include "platform/termui/style.h"
#include "platform/termui/text.h"
#include "ui/tui/model.h"
#include "ui/tui/tooltitle.h"

namespace oru::ui::tui {

namespace tu = platform::termui;

namespace {

constexpr std::string_view kAllow = "allow";
constexpr std::string_view kReject = "reject";

// A request that lists no scopes offers all but the pattern scope, which has to be named to be
// offered.
bool Offers(const st::ApprovalRequest& r, const st::ApprovalScope& scope) {
  const auto& s = r.allowed_scopes;
  if (s.empty()) return scope != st::kApprovalScopePattern;
  return std::find(s.begin(), s.end(), scope) != s.end();
}

// The refusal is not checked against the allowed scopes, so every request can be denied.
ApprovalChoice Deny() { return {"Deny", std::string(kReject), "once"}; }

tu::Style Bold(tu::Style s) {
  s.attrs |= tu::kBold;
  return s;
}

// An odd gap leaves its spare cell on the right: 7 cells in a width of 10 get one blank in front.
// A line wider than the width starts at the left edge.
std::string Centred(std::string_view line, int width) {
  const int left = std::max((width - tu::StringWidth(line)) / 2, 0);
  return std::string(static_cast<size_t>(left), ' ') + std::string(line);
}

// Stacked buttons contain line ends, so the widest line counts and not the length of the whole
// text.
int GroupWidth(std::string_view text) {
  int widest = 0;
  for (const auto& l : base::ascii::Split(text, '\n'))
    widest = std::max(widest, tu::StringWidth(l));
  return widest;
}

// The padding takes the label's style, so the selected background covers the whole button.
std::string Button(std::string_view label, bool selected, int pad, const UiStyles& st) {
  tu::Style s = selected ? Bold(st.full->SelectedBg.CellStyle()) : Fg(st.colors.text);
  const std::string blanks(static_cast<size_t>(pad), ' ');
  std::string out = tu::Styled(s, blanks);
  if (!label.empty()) {
    // The underline covers a whole grapheme and not a byte, so a first letter of several bytes is
    // not split.
    const size_t first = tu::NextGrapheme(label, 0);
    tu::Style u = s;
    u.attrs |= tu::kUnderline;
    out += tu::Styled(u, label.substr(0, first));
    if (first < label.size()) out += tu::Styled(s, label.substr(first));
  }
  return out + tu::Styled(s, blanks);
}

// The separator is added without a style; a line end as the separator stacks the buttons.
std::string Group(const std::vector<std::string>& labels, int selected, int pad,
                  std::string_view sep, const UiStyles& st) {
  std::string out;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += sep;
    out += Button(labels[i], static_cast<int>(i) == selected, pad, st);
  }
  return out;
}

// A labelled value wrapped at the value width; nothing of a call waiting for consent is cut.
std::string Labelled(std::string_view label, std::string_view value, int width,
                     const tu::Style& style) {
  std::string out;
  // Counts bytes, which equal cells for the ASCII labels passed in.
  const std::string indent(label.size(), ' ');
  bool first = true;
  for (const auto& line : tu::Wrap(value, std::max(width, 1))) {
    out += (first ? std::string(label) : indent) + tu::Styled(style, line) + "\n";
    first = false;
  }
  return out;
}

}  // namespace

// Makes text from a call fit to show, so that it cannot move the cursor or recolour the dialog.
// Escape sequences go first: blanking the escape byte beforehand would leave the rest of the
// sequence as visible text.
std::string DialogText(std::string_view s) {
  // Printable ASCII and line ends hold nothing to strip: long arguments skip the escape scan.
  if (std::all_of(s.begin(), s.end(), [](char c) { return (c >= 0x20 && c < 0x7f) || c == '\n'; })) {
    return std::string(s);
  }
  std::string out = tu::StripEscapes(s);
  for (char& c : out) {
    // A tab becomes a single blank and line ends stay. The cast keeps UTF-8 bytes from reading as
    // negative numbers, which would count as below 0x20.
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f) c = ' ';
  }
  return out;
}

// The refusal comes last, so the list is never empty and its last index is Deny; the layout relies
// on this to mark a recommended denial. The pattern scope has no button, only the key f.
std::vector<ApprovalChoice> ApprovalButtons(const st::ApprovalRequest& r) {
  std::vector<ApprovalChoice> out;
  if (Offers(r, st::kApprovalScopeOnce)) out.push_back({"Allow", std::string(kAllow), "once"});
  if (Offers(r, st::kApprovalScopeSession)) {
    out.push_back({"Allow for Session", std::string(kAllow), "session"});
  }
  out.push_back(Deny());
  return out;
}

// The remainder keeps the sign of the dividend, so it is shifted back into range: with 3 buttons,
// -1 becomes 2 and 3 becomes 0.
int ApprovalSelected(int selected, int count) {
  if (count <= 0) return 0;
  int s = selected % count;
  return s < 0 ? s + count : s;
}

// Changes no state: it returns the new selection and perhaps an answer. The selection is brought
// into range first, because Enter indexes the buttons with it. Letters are matched in lower case,
// which HandleApprovalKey sees to.
ApprovalKeyResult ApprovalDialogKey(std::string_view key, const st::ApprovalRequest& r,
                                    int selected) {
  const auto buttons = ApprovalButtons(r);
  const int n = static_cast<int>(buttons.size());
  ApprovalKeyResult out{.taken = true, .selected = ApprovalSelected(selected, n)};
  // A shortcut for a scope that is not offered counts as not taken, so the caller can tell it from
  // a handled key.
  auto allow = [&](const st::ApprovalScope& scope, std::string label) {
    if (Offers(r, scope))
      out.answer = ApprovalChoice{std::move(label), "allow", scope.String()};
    else
      out.taken = false;
  };
  if (key == "a" || key == "y") {
    allow(st::kApprovalScopeOnce, "Allow");
  } else if (key == "s") {
    allow(st::kApprovalScopeSession, "Allow for Session");
  } else if (key == "f") {
    // Unlike a and s, f denies when its scope is not offered.
    if (Offers(r, st::kApprovalScopePattern)) {
      out.answer = ApprovalChoice{"Allow this file", "allow", "pattern"};
    } else {
      out.answer = Deny();
    }
  } else if (key == "n" || key == "r" || key == "esc") {
    out.answer = Deny();
  } else if (key == "enter" || key == "space") {
    out.answer = buttons[static_cast<size_t>(out.selected)];
  } else if (key == "right" || key == "tab") {
    out.selected = ApprovalSelected(out.selected + 1, n);
  } else if (key == "left" || key == "shift+tab") {
    out.selected = ApprovalSelected(out.selected - 1, n);
  } else {
    out.taken = false;
  }
  return out;
}

// 100 columns give 72, 60 give 52, and 20 give 24: the lower bound holds even when it exceeds the
// space.
int ApprovalDialogWidth(int available) { return std::min(std::max(available - 8, 24), 72); }

// Tries the labelled layout, then the bare one, and takes the first that leaves a cell for the
// tool name. With [HIGH], 6 cells, the labelled one needs 6 + 8 + 6 + 1 = 21 columns and the bare
// one 8. Below that only the badge is shown, cut to the width.
std::string ApprovalHeader(int width, const st::ApprovalRequest& r, const UiStyles& st) {
  const std::string risk = r.risk.String();
  // Error is the starting colour, so an unknown risk looks like a high one and not like a low one.
  tu::Style badge_style = Fg(st.colors.error);
  if (risk == "low") badge_style = Fg(st.colors.success);
  if (risk == "medium") badge_style = Fg(st.colors.warning);
  const std::string badge_text = "[" + base::ascii::Upper(risk) + "]";
  const std::string badge = tu::Styled(Bold(badge_style), badge_text);
  const int bw = tu::StringWidth(badge_text);
  const std::string name = DialogText(r.tool_name);
  const tu::Style name_style = Bold(Fg(st.colors.text));
  struct Layout {
    std::string_view lead, sep;
  };
  for (const Layout& l : {Layout{"Tool: ", "  Risk: "}, Layout{"", " "}}) {
    const int room = width - tu::StringWidth(l.lead) - tu::StringWidth(l.sep) - bw;
    if (room >= 1) {
      return std::string(l.lead) + tu::Styled(name_style, tu::Truncate(name, room, "…")) +
             std::string(l.sep) + badge;
    }
  }
  return tu::Styled(Bold(badge_style), tu::Truncate(badge_text, width));
}

// Only whole minutes are shown as minutes: 120 reads as 2 minutes, 90 stays 90 seconds.
std::string ApprovalDuration(int64_t seconds) {
  if (seconds >= 60 && seconds % 60 == 0) {
    const int64_t m = seconds / 60;
    return m == 1 ? "1 minute" : fmt::format("{} minutes", m);
  }
  return seconds == 1 ? "1 second" : fmt::format("{} seconds", seconds);
}

std::string ApprovalRecommendation(int width, const st::ApprovalRequest& r, const UiStyles& st) {
  if (!r.recommendation) return "";
  const auto& rec = *r.recommendation;
  // Any decision other than ask and reject reads as allow.
  std::string word = "allow";
  tu::Style style = Fg(st.colors.success);
  if (rec.decision == st::kApprovalAsk) word = "ask", style = Fg(st.colors.warning);
  if (rec.decision == st::kApprovalReject) word = "deny", style = Fg(st.colors.error);
  std::string out = "Recommended: " + tu::Styled(style, word);
  // The cells left for the rationale: at width 40 with allow, 40 - 13 - 5 - 3 = 19. With none
  // left, the dash is dropped too.
  const int room = width - tu::StringWidth("Recommended: ") - static_cast<int>(word.size()) -
                   tu::StringWidth(" — ");
  if (!rec.rationale.empty() && room > 0) {
    out += " — " + tu::Styled(st.muted, tu::Truncate(DialogText(rec.rationale), room, "…"));
  }
  out += "\n";
  if (r.timeout_seconds > 0) {
    out += tu::Styled(st.muted, tu::Truncate(fmt::format("No answer in {} will {} this call "
                                                         "automatically.",
                                                         ApprovalDuration(r.timeout_seconds), word),
                                             width, "…")) +
           "\n";
  }
  return out;
}

// Tries a single row, then a padded stack, then a stack without padding, and takes the first that
// fits. Allow, Allow for Session and Deny need 9 + 21 + 8 cells and two gaps of 2, 42 in all;
// stacked they need 21, and 17 without padding.
std::string RenderApprovalButtons(const std::vector<std::string>& labels_in, int selected,
                                  int width, int recommended, const UiStyles& st) {
  std::vector<std::string> labels = labels_in;
  // The mark is added before measuring, so it counts towards the width. An index out of range,
  // such as -1, marks nothing.
  if (recommended >= 0 && recommended < static_cast<int>(labels.size())) {
    labels[static_cast<size_t>(recommended)] += " (Recommended)";
  }
  std::string chosen;
  const struct {
    int pad;
    std::string_view sep;
  } arrangements[] = {{2, "  "}, {2, "\n"}, {0, "\n"}};
  for (const auto& a : arrangements) {
    std::string g = Group(labels, selected, a.pad, a.sep, st);
    if (GroupWidth(g) <= width) {
      chosen = std::move(g);
      break;
    }
  }
  // Not even the bare stack fits, so here the labels themselves are cut.
  if (chosen.empty()) {
    for (auto& l : labels) {
      if (tu::StringWidth(l) > std::max(width, 1)) l = tu::Truncate(l, std::max(width, 1), "…");
    }
    chosen = Group(labels, selected, 0, "\n", st);
  }
  std::string out;
  const auto lines = base::ascii::Split(chosen, '\n');
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n";
    out += Centred(lines[i], width);
  }
  return out;
}

// FrameParts repeats this geometry, one border cell and two blanks on each side and a blank row
// above and below, so a change here has to be made there too.
std::string PromptFrame(std::string_view text, tu::Rgb colour, int width) {
  tu::BlockStyle box;
  box.WithBorder(tu::RoundedBorder())
      .Padding(1, 2, 1, 2)
      .BorderForeground(tu::ToColor(colour))
      .Width(width);
  return box.Render(text);
}

// Gives at most kDialogTailLines lines and then an empty one as a gap before the dialog. A
// transcript of nothing but line ends gives no lines, not even the gap.
std::vector<std::string> TranscriptTailLines(std::string_view transcript) {
  std::vector<std::string> out;
  std::string_view t = transcript;
  while (!t.empty() && t.back() == '\n') t.remove_suffix(1);
  if (t.empty()) return out;
  auto lines = base::ascii::Split(t, '\n');
  const size_t from = lines.size() > kDialogTailLines ? lines.size() - kDialogTailLines : 0;
  for (size_t i = from; i < lines.size(); ++i) out.emplace_back(lines[i]);
  out.emplace_back();
  return out;
}

// Only the dialog is moved in by two cells; the transcript lines stay where they were.
std::string WithTranscriptTail(std::string_view transcript, std::string_view dialog) {
  std::string out;
  for (const auto& l : TranscriptTailLines(transcript)) out += l + "\n";
  const auto lines = base::ascii::Split(dialog, '\n');
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n";
    out += "  " + std::string(lines[i]);
  }
  return out;
}

namespace {

// Copies each line, because callers pass in the temporary string that PromptFrame returns.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> out;
  for (auto l : base::ascii::Split(text, '\n')) out.emplace_back(l);
  return out;
}

// Where text can be cut with every wrapped line before the cut final: between two ASCII bytes,
// a grapheme boundary, at or after `at`; the end when there is none.
size_t AsciiCut(std::string_view text, size_t at) {
  // Starting at 1 or later keeps the look back at i - 1 inside the text.
  for (size_t i = std::max<size_t>(at, 1); i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i - 1]) < 0x80 && static_cast<unsigned char>(text[i]) < 0x80)
      return i;
  }
  return text.size();
}

// PromptFrame's pieces for one colour and width, drawn once: its borders cost a styled cell
// per column, too much to draw again for every request.
struct FrameParts {
  tu::Rgb colour;
  int width = 0;
  int inner = 0;  // the text's width inside the padding
  // An empty top means the sample frame could not be taken apart; each row is then drawn through
  // PromptFrame.
  std::string top, bottom, left, right;

  // The row of one line that fits, as PromptFrame draws it.
  std::string Row(std::string_view line) const {
    // Measured in cells, as bytes would misplace the right border for non-ASCII text. With inner
    // 66, a line of 10 cells gets 2 blanks before it and 58 after, 70 in all. A line wider than
    // inner would push the border out.
    const int w = tu::StringWidth(line);
    std::string row = left;
    row.reserve(row.size() + line.size() + static_cast<size_t>(std::max(inner + 4 - w, 0)) +
                right.size());
    row.append("  ").append(line).append(static_cast<size_t>(std::max(inner + 2 - w, 0)), ' ');
    return row.append(right);
  }
  // The first row of one line's frame.
  std::string FirstRow(std::string_view line) const {
    // Index 2 skips the top border and the padding row.
    if (top.empty()) return SplitLines(PromptFrame(line, colour, width))[2];
    return Row(tu::Wrap(line, inner).front());
  }
  // The rows PromptFrame(text, colour, width) gives.
  std::vector<std::string> Frame(std::string_view text) const {
    if (top.empty()) return SplitLines(PromptFrame(text, colour, width));
    std::vector<std::string> out{top, Row("")};
    for (auto l : base::ascii::Split(text, '\n')) {
      for (const auto& w : tu::Wrap(l, inner)) out.push_back(Row(w));
    }
    out.push_back(Row(""));
    out.push_back(bottom);
    return out;
  }
};

// Keeps one set of pieces per thread. A call with another colour or width overwrites it, also for
// those still holding the reference from before.
const FrameParts& PartsFor(tu::Rgb colour, int width) {
  thread_local FrameParts parts;
  if (parts.width == width && parts.colour == colour) return parts;
  parts = FrameParts{.colour = colour, .width = width, .inner = width - 6};
  // A line of one cell, framed: the sides, two blanks of padding each side, and the fill.
  const auto sample = SplitLines(PromptFrame("x", colour, width));
  // Two borders, two padding rows and the text make five rows. Any other shape leaves the pieces
  // empty.
  if (sample.size() == 5 && parts.inner > 0) {
    const std::string& row = sample[2];
    const size_t x = row.find("  x");
    // After the two blanks and the x come inner - 1 blanks of fill and 2 of padding; the right
    // border starts there. For inner 66 that is 67 blanks. If the search fails, x is npos and this
    // sum wraps around, so x is tested before either offset is used.
    const size_t right = x + 3 + static_cast<size_t>(parts.inner) + 1;
    if (x != std::string::npos && right <= row.size()) {
      parts.top = sample[0];
      parts.bottom = sample[4];
      parts.left = row.substr(0, x);
      parts.right = row.substr(right);
    }
  }
  return parts;
}

}  // namespace

// Builds everything but the argument rows. Head and tail are framed here in full, while the
// arguments are only cleaned and kept for Ensure to wrap later.
ApprovalLayout::ApprovalLayout(const st::ApprovalRequest& r, int selected, int available,
                               std::string_view working_directory, const UiStyles& st)
    : width_(ApprovalDialogWidth(available)), colour_(st.colors.warning), args_style_(st.muted) {
  // Border and padding take 6 cells, and the label of a value 6 more: a dialog of 72 has 66 for
  // text and 60 for values.
  const int c = width_ - 6;
  value_width_ = std::max(width_ - 12, 1);
  std::string body = ApprovalHeader(c, r, st) + "\n";
  const std::string_view args = r.arguments.Bytes();
  const std::string title = DialogText(ToolTitle(r.tool_name, std::string(args), working_directory));
  // A title equal to the tool name would only repeat the header.
  if (!title.empty() && title != r.tool_name) body += Labelled("Call: ", title, value_width_, st.accent);
  if (!r.description.empty()) {
    body += Labelled("Note: ", DialogText(r.description), value_width_, st.muted);
  }
  if (!args.empty() && args != "{}") {
    args_ = DialogText(args);
  } else {
    // With no arguments to wrap, the tail follows the head directly.
    args_done_ = true;
  }
  std::string after = "\n";
  if (r.recommendation) after += ApprovalRecommendation(c, r, st);
  const auto buttons = ApprovalButtons(r);
  std::vector<std::string> labels;
  for (const auto& b : buttons) labels.push_back(b.label);
  // An allow recommendation marks the first button only if that button allows: when neither once
  // nor session is offered, the first button is Deny.
  int recommended = -1;
  if (r.recommendation && r.recommendation->decision == st::kApprovalReject) {
    recommended = static_cast<int>(buttons.size()) - 1;
  } else if (r.recommendation && r.recommendation->decision != st::kApprovalAsk &&
             buttons.front().decision == kAllow) {
    recommended = 0;
  }
  const int n = static_cast<int>(buttons.size());
  after += RenderApprovalButtons(labels, ApprovalSelected(selected, n), c, recommended, st) + "\n";
  // The hint names a scope's key only when the scope is offered, in step with what
  // ApprovalDialogKey accepts.
  std::string hint = "←/→ · Enter";
  if (Offers(r, st::kApprovalScopeOnce)) hint += " · a once";
  if (Offers(r, st::kApprovalScopeSession)) hint += " · s session";
  if (Offers(r, st::kApprovalScopePattern)) hint += " · f this file";
  hint += " · Esc deny";
  after += Centred(tu::Styled(st.muted, tu::Truncate(hint, c, "…")), c);
  // Every line is framed on its own, so the frame of the lines above the arguments and that of
  // the lines below them are the dialog's rows with the arguments cut out.
  body.pop_back();
  const FrameParts& frame = PartsFor(colour_, width_);
  head_ = frame.Frame(body);
  head_.resize(head_.size() - 2);  // the padding row and the bottom border
  tail_ = frame.Frame(after);
  tail_.erase(tail_.begin(), tail_.begin() + 2);  // the top border and the padding row
}

// The tail counts only once the arguments are complete, since its position is not known before.
size_t ApprovalLayout::Made() const {
  return head_.size() + arg_lines_.size() + (args_done_ ? tail_.size() : 0);
}

// Returns the number of rows there are now, which is below n when the whole dialog is shorter.
// Made() < n keeps n - head_.size() from going below zero.
size_t ApprovalLayout::Ensure(size_t n) {
  while (!args_done_ && Made() < n) {
    // Wrapping a longer start of the arguments each time: the work stays in proportion to the
    // rows asked for.
    const size_t need = std::min(n - head_.size(), args_.size()) + 2;
    // Doubling the last cut makes each pass advance. For 30 rows, a head of 6 and values 60 wide,
    // need is 26 for long arguments, and the first cut is sought from byte 3120. Limiting need by
    // the size of the arguments keeps the product small when all rows are asked for.
    cut_ = AsciiCut(args_, std::max(cut_ * 2, need * static_cast<size_t>(value_width_) * 2));
    auto lines = tu::Wrap(std::string_view(args_).substr(0, cut_), value_width_);
    if (cut_ < args_.size()) lines.pop_back();  // the text after the cut may still join it
    else args_done_ = true;
    const std::string indent(kArgsLabel.size(), ' ');
    // Each pass wraps from the start again, so the earlier rows are replaced and not added to.
    arg_lines_.clear();
    for (const auto& l : lines) {
      arg_lines_.push_back((arg_lines_.empty() ? std::string(kArgsLabel) : indent) +
                           tu::Styled(args_style_, l));
    }
  }
  return Made();
}

std::vector<std::string> ApprovalLayout::Rows(size_t from, size_t n) {
  // Keeps from + n from wrapping around, as the largest size_t is passed in to ask for all rows.
  n = std::min(n, std::numeric_limits<size_t>::max() - from);
  // Ensure has to run before args_end is computed, because it changes the number of argument
  // lines. A start past the end gives no rows.
  const size_t to = std::min(from + n, Ensure(from + n));
  std::vector<std::string> out;
  const size_t args_end = head_.size() + arg_lines_.size();
  const FrameParts& frame = PartsFor(colour_, width_);
  for (size_t i = from; i < to; ++i) {
    if (i < head_.size()) {
      out.push_back(head_[i]);
    } else if (i < args_end) {
      // Argument lines are wrapped to fit: one row each.
      out.push_back(frame.FirstRow(arg_lines_[i - head_.size()]));
    } else {
      // Reached only with the arguments complete, because Ensure counts the tail only then.
      out.push_back(tail_[i - args_end]);
    }
  }
  return out;
}

std::string RenderApprovalDialog(const st::ApprovalRequest& r, int selected, int available,
                                 std::string_view working_directory, const UiStyles& st) {
  ApprovalLayout layout(r, selected, available, working_directory, st);
  std::string out;
  for (const auto& row : layout.Rows(0, std::numeric_limits<size_t>::max())) {
    if (!out.empty()) out += "\n";
    out += row;
  }
  return out;
}

// A null command does not mean the key was ignored: moving the selection also returns null, and
// only *taken tells the two apart.
Cmd UIModel::HandleApprovalKey(const platform::termui::KeyMsg& msg, const std::string& key,
                               bool* taken) {
  *taken = false;
  if (!approval) return nullptr;
  // Key names are lowered so that A works like a; the ask form also gets the typed text with its
  // case unchanged.
  const std::string name = base::ascii::Lower(key);
  std::optional<ApprovalChoice> answer;
  std::vector<st::AskAnswer> answers;
  if (!approval->questions.empty()) {
    auto r = AskFormKey(ask_form, approval->questions, name, msg.key.text);
    *taken = r.taken;
    switch (r.effect) {
      case AskKeyEffect::kNone: return nullptr;
      case AskKeyEffect::kAbort:
        // With no turn running the key still counts as taken, but no command is sent.
        return TurnRunning() ? SendCommand(st::CommandType("abort")) : nullptr;
      case AskKeyEffect::kInterrupt: {
        bool acted = false;
        return InterruptTurn(&acted);
      }
      case AskKeyEffect::kSubmit:
        // Submitting counts as an allow, so it has to pass the same typing pause below as the
        // Allow button.
        answer = ApprovalChoice{"Submit", std::string(kAllow), "once"};
        answers = AskAnswers(approval->questions, ask_form);
        break;
    }
  } else {
    auto r = ApprovalDialogKey(name, *approval, approval_selected);
    if (!r.taken) return nullptr;
    *taken = true;
    // The selection is stored before the answer is looked at, so it is kept even when the pause
    // check below turns the key away.
    approval_selected = r.selected;
    answer = r.answer;
  }
  if (!answer) return nullptr;
  // Typing that runs on past the grace period must not approve: an answer that allows waits
  // for a pause of 425 ms before its key; a denial is taken at once.
  if (answer->decision == kAllow && !dialogs.QuietBeforeInput(Now())) return nullptr;
  return ResolveApprovalWith(answer->decision, answer->scope, std::move(answers));
}

// True means the text was handed to the form, not that the form put it in. A request without
// questions has no field to paste into and gives false, as does empty text.
bool UIModel::PasteAskForm(const std::string& text) {
  if (modal != kModalApproval || !approval || approval->questions.empty() || text.empty()) {
    return false;
  }
  AskFormPaste(ask_form, approval->questions, text);
  return true;
}

}  // namespace oru::ui::tui
