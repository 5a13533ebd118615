/*
 * Turns keys on the deliverables list into selection moves, notices and open commands, and draws
 * the list as a framed strip. Enter resolves the path while the key is handled, so a refusal
 * becomes the notice at once; a resolved path goes into a command that runs OpenPath later and
 * answers with DeliverableOpenedMsg, which ApplyDeliverableOpened turns into the next notice.
 * Focus, selected index and notice live in AdapterModel, where the key handler writes them and
 * both the renderer and DeliverablesShape read them. The list can change between calls, so the
 * index is clamped wherever it is used to pick a row.
 */
#include "ui/tui/deliverables.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/context.h"
#include "base/process.h"
#include "platform/termui/style.h"
#include "platform/termui/text.h"
#include "ui/tui/screen_document.h"
#include "ui/tui/view.h"

namespace oru::ui::tui {

namespace fs = std::filesystem;
namespace termui = platform::termui;

namespace {

// Limits both the rows drawn and how far "down" moves, so the two must use the same value.
constexpr int kMaxRows = 8;

// Whether target lies in root, judged by whole "/" components.
bool Within(const fs::path& root, const fs::path& target) {
  // Comparing components keeps /w from matching /w2, which a string prefix would allow. Both paths
  // must already be canonical: ".." is not interpreted here. A target equal to the root counts as
  // inside.
  auto r = root.begin(), t = target.begin();
  for (; r != root.end(); ++r, ++t) {
    if (r->empty()) continue;  // a trailing separator
    if (t == target.end() || *r != *t) return false;
  }
  return true;
}

}  // namespace

// The checks run from existence to place to kind, and the first failure decides the message.
// Messages name the path as listed, not the resolved one.
base::Result<std::string> ResolveDeliverablePath(std::string_view listed,
                                                 std::string_view workspace) {
  std::string p(listed);
  std::string_view ws = base::ascii::TrimSpace(workspace);
  if (ws.empty()) return base::Error::New("no workspace is configured to open files from");
  std::error_code ec;
  // The target below is fully resolved, so the root must be too; otherwise a workspace reached
  // through a link would refuse its own files.
  fs::path root = fs::canonical(fs::path(std::string(ws)), ec);
  if (ec) return base::Errorf("cannot open {}: the workspace is unreadable", p);
  // A relative path hangs off the workspace, not off the process's current directory.
  fs::path joined = fs::path(p).is_absolute() ? fs::path(p) : root / p;
  // Besides following links, canonical removes ".." and fails for a path that does not exist, so a
  // missing file ends here with the system's message.
  fs::path target = fs::canonical(joined, ec);
  if (ec) return base::Errorf("cannot open {}: {}", p, ec.message());
  if (!Within(root, target)) return base::Errorf("cannot open {}: it is outside the workspace", p);
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    return base::Errorf("cannot open {}: {}", p, std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return base::Errorf("cannot open {}: not a regular file", p);
  // One execute bit for owner, group or others is enough to refuse, whether or not this user could
  // run the file.
  if (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) {
    return base::Errorf("cannot open {}: it is executable", p);
  }
  // Lowercased so that "app.Desktop" is caught too. The extension is the resolved target's, so a
  // link is judged by the name it points to.
  if (base::ascii::Lower(target.extension().string()) == ".desktop") {
    return base::Errorf("cannot open {}: it is a desktop entry", p);
  }
  return target.string();
}

// Waits for the process, for up to 30 seconds, which is why the key handler wraps it in a command
// instead of calling it directly.
base::Result<void> OpenPath(const std::string& path) {
  base::ProcessSpec spec;
  spec.argv = {"xdg-open", path};
  spec.env = base::CurrentEnvironment();
  spec.stdout_cap = 4096;
  spec.stderr_cap = 4096;
  spec.timeout = std::chrono::seconds(30);
  auto r = base::RunProcess(base::Context::Background(), spec);
  if (!r) return r.error();
  // A process that ran but failed is a second kind of error, apart from one that could not be run.
  // What it wrote to stderr is added as detail when there is some.
  if (auto err = r->ExitError()) {
    std::string detail(base::ascii::TrimSpace(r->err));
    return detail.empty() ? *err : err->Wrap(detail);
  }
  return base::Ok();
}

bool FocusDeliverables(AdapterModel& m) {
  int n = static_cast<int>(m.projection.deliverables.size());
  if (n == 0) return false;
  m.focus = std::string(kFocusDeliverables);
  // The index may be left over from a longer list: 42 with ten files becomes 9.
  m.deliverables.selected_idx = std::clamp(m.deliverables.selected_idx, 0, n - 1);
  m.deliverables.notice.clear();
  return true;
}

Cmd HandleDeliverablesKey(AdapterModel& m, std::string_view key) {
  // Gives the focus back only if the strip still holds it, so a focus that has moved elsewhere is
  // not taken away.
  auto leave = [&] {
    if (m.focus == kFocusDeliverables) m.focus = std::string(kFocusComposer);
    m.deliverables.notice.clear();
  };
  int n = static_cast<int>(m.projection.deliverables.size());
  // The list can empty while the strip is focused; the key is then spent on leaving.
  if (n == 0) {
    leave();
    return nullptr;
  }
  int sel = std::clamp(m.deliverables.selected_idx, 0, n - 1);
  if (key == "up") {
    m.deliverables.selected_idx = std::max(sel - 1, 0);
    m.deliverables.notice.clear();
  } else if (key == "down") {
    // The highlight never passes the last drawn row.
    m.deliverables.selected_idx = std::min(sel + 1, std::min(n, kMaxRows) - 1);
    m.deliverables.notice.clear();
  } else if (key == "enter") {
    std::string listed = m.projection.deliverables[static_cast<size_t>(sel)].path;
    auto resolved = ResolveDeliverablePath(listed, m.working_directory);
    if (!resolved) {
      m.deliverables.notice = resolved.error().Message();
      return nullptr;
    }
    // Both strings are captured by value because the command can run after this call has returned
    // and the model has changed. The message carries the listed path, so a later notice names the
    // file as the strip shows it.
    return [listed, path = *resolved]() -> platform::termui::Msg {
      auto r = OpenPath(path);
      return DeliverableOpenedMsg{listed, r ? std::nullopt : std::optional(r.error())};
    };
  } else if (key == "esc" || key == "ctrl+f") {
    leave();
  }
  return nullptr;
}

// Success clears the notice rather than announcing the open.
void ApplyDeliverableOpened(AdapterModel& m, const DeliverableOpenedMsg& msg) {
  m.deliverables.notice =
      msg.err ? fmt::format("cannot open {}: {}", msg.path, msg.err->Message()) : "";
}

// Turn changes are mixed in because the chips are drawn from them, and the focus because the
// marker's colour and the bottom hint depend on it. A new input to the drawing belongs here too,
// or its change would leave the value the same.
uint64_t DeliverablesShape(const AdapterModel& m) {
  VersionMix h;
  h.Int(static_cast<int64_t>(m.projection.deliverables.size()));
  for (const auto& d : m.projection.deliverables) h.Str(d.path).Str(d.description);
  h.Str(m.turn_changes.Label());
  for (const auto& f : m.turn_changes.files) h.Str(f.path).Int(f.added).Int(f.deleted);
  h.Bool(m.focus == kFocusDeliverables).Int(m.deliverables.selected_idx).Str(m.deliverables.notice);
  return h.Value();
}

// Clusters are collected front to back, then taken from the end while they fit in width - 1 cells,
// the last cell being kept for "…". "日本語" in 4 cells leaves 3: 語 takes 2, 本 would make 4, so the
// result is "…語", one cell short of the width.
std::string TruncateHead(std::string_view s, int width) {
  if (width < 1) return "";
  if (termui::StringWidth(s) <= width) return std::string(s);
  if (width == 1) return "…";
  std::vector<std::string_view> clusters;
  for (size_t i = 0; i < s.size();) {
    size_t j = termui::NextGrapheme(s, i);
    clusters.push_back(s.substr(i, j - i));
    i = j;
  }
  std::string tail;
  int used = 0;
  for (auto it = clusters.rbegin(); it != clusters.rend(); ++it) {
    int w = termui::GraphemeWidth(*it);
    if (used + w > width - 1) break;
    tail.insert(0, *it);
    used += w;
  }
  return "…" + tail;
}

namespace {

// Tries the path as listed first, then an absolute path made relative to the workspace:
// /w/docs/a.md under /w is looked up as docs/a.md. This works on the text of the paths alone and
// follows no links. Null means no change was found.
const TurnChange* TurnFileChange(const AdapterModel& m, const std::string& p) {
  if (const auto* c = m.turn_changes.Stat(p)) return c;
  std::string_view ws = base::ascii::TrimSpace(m.working_directory);
  if (ws.empty() || !fs::path(p).is_absolute()) return nullptr;
  fs::path rel = fs::path(p).lexically_relative(fs::path(std::string(ws)));
  if (rel.empty()) return nullptr;
  return m.turn_changes.Stat(rel.string());
}

std::string Chips(const AdapterModel& m, const std::string& p, const UiStyles& st) {
  const TurnChange* c = TurnFileChange(m, p);
  if (!c || (c->added == 0 && c->deleted == 0)) return "";
  return termui::Styled(Fg(st.colors.success), fmt::format("+{}", c->added)) +
         termui::Styled(st.dim, "/") +
         termui::Styled(Fg(st.colors.error), fmt::format("\u2212{}", c->deleted));
}

// The path has the first claim on the width, and the description gets what remains. With inner 74
// and chips "+3/−1" of 5 cells, the marker takes 2 and the chips with their gap 7, leaving a
// budget of 65; "f0.md" then leaves 59 for the description.
std::string Row(const AdapterModel& m, const std::string& path, const std::string& desc,
                bool selected, int inner, const UiStyles& st) {
  termui::Style marker_style = st.muted;
  if (selected && m.focus == kFocusDeliverables) {
    marker_style = Fg(st.colors.accent);
    marker_style.attrs = termui::kBold;
  }
  std::string marker = termui::Styled(marker_style, "◆ ");
  std::string chips = Chips(m, path, st);
  int cw = termui::StringWidth(chips);
  // Chips go first when the row is tight: 5 cells of chips need an inner width of at least 9.
  if (inner < cw + 4) chips.clear(), cw = 0;
  int budget = std::max(inner - 2 - (cw + 2), 1);
  // Escapes are stripped before measuring, so the width counted is that of the text drawn.
  std::string p = termui::StripEscapes(path);
  if (termui::StringWidth(p) > budget) p = TruncateHead(p, budget);
  std::string left = marker + termui::Styled(Fg(st.colors.text), p);
  std::string d(base::ascii::TrimSpace(termui::StripEscapes(desc)));
  // One cell goes to the space in between. Under 4 cells a description would be little more than
  // its ellipsis, so it is left out.
  int room = budget - termui::StringWidth(p) - 1;
  if (!d.empty() && room >= 4) left += " " + termui::Styled(st.dim, Truncate(d, room));
  return FitSides(left, chips, inner);
}

}  // namespace

std::string RenderDeliverables(const AdapterModel& m, int width, const UiStyles& st) {
  const auto& list = m.projection.deliverables;
  if (list.empty() || width < 1) return "";
  // From here on n counts drawn rows: ten deliverables give eight rows and the header "8 files".
  int n = std::min(static_cast<int>(list.size()), kMaxRows);
  int margin = width >= 9 ? 2 : 0;
  int frame = std::min(std::max(width - margin, 7), 80);
  // Border and padding take 6 cells, 3 on each side. Width 120 gives margin 2, frame 80 and inner
  // 74; width 9 gives margin 2, frame 7 and inner 1.
  int inner = std::max(frame - 6, 1);
  // Clamped to the drawn rows, so one of them is marked even when the stored index lies beyond
  // them.
  int sel = std::clamp(m.deliverables.selected_idx, 0, n - 1);
  termui::Style title = Fg(st.colors.accent);
  title.attrs = termui::kBold;
  std::vector<std::string> lines;
  lines.push_back(FitSides(termui::Styled(title, Truncate("Deliverables", inner)),
                           termui::Styled(st.muted, Truncate(n == 1 ? "1 file"
                                                                    : fmt::format("{} files", n),
                                                             inner)),
                           inner));
  for (int i = 0; i < n; ++i) {
    const auto& d = list[static_cast<size_t>(i)];
    lines.push_back(Row(m, d.path, d.description, i == sel, inner, st));
  }
  if (!m.deliverables.notice.empty()) {
    lines.push_back(termui::Styled(st.error, Truncate(termui::StripEscapes(m.deliverables.notice), inner)));
  }
  lines.push_back(termui::Styled(st.muted, Truncate(m.focus == kFocusDeliverables
                                                        ? "↑/↓ select · enter open · esc close"
                                                        : "ctrl+f focus",
                                                    inner)));
  std::string body;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) body += "\n";
    // A final cut for every line, styled parts included, so that none is wider than the box's
    // content and wraps.
    body += termui::Truncate(lines[i], inner, "…");
  }
  std::string pad(static_cast<size_t>(margin), ' ');
  // The smallest frame is 7 cells, so below that the lines are written without a box, one cell
  // wide and with no margin.
  if (width < 7) {
    std::string out;
    for (const auto& l : lines) out += pad + termui::Truncate(l, inner, "…") + "\n";
    return out;
  }
  termui::BlockStyle box;
  box.WithBorder(termui::RoundedBorder())
      .BorderForeground(termui::ToColor(st.colors.border))
      .Padding(1, 2, 1, 2)
      .Width(frame);
  std::string out;
  // The margin lies outside the border, so it is put before each finished line of the box.
  for (const auto& l : RenderedLines(box.Render(body))) out += pad + l + "\n";
  return out;
}

}  // namespace oru::ui::tui
