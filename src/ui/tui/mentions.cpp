/*
 * Keeps a file popup in step with an unfinished "@" mention at the end of the composer text.
 * UpdateFileCompletion parses the input and then opens, refilters or closes the popup; opening it
 * loads the workspace paths, which come from a cached directory walk. A selection returns through
 * HandleCompletionResult and is written into the text by InsertFileCompletion. The steps share
 * completion_start, the byte offset of the "@", which goes back to -1 after an insertion or a
 * closed message.
 */
#include "ui/tui/mentions.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "platform/termui/style.h"
#include "platform/termui/text.h"
#include "ui/tui/completions/completions.h"
#include "ui/tui/model.h"

namespace oru::ui::tui {

namespace tu = platform::termui;

namespace {

// The parameter is unsigned so that 0x85 and 0xA0 can match; as signed chars those bytes would be
// negative.
bool IsLatin1Space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == 0x85 ||
         c == 0xA0;
}

// Applied to directories only, so a plain file called "build" or ".env" is still listed.
bool Pruned(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      ".git", ".hg",   ".svn", "node_modules", "vendor", "target", "dist",  "build", "out",
      ".venv", "venv", "__pycache__", ".cache", ".idea", ".next", ".turbo"};
  if (name.starts_with(".")) return true;
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// Collects files depth first into one shared result. Walk returns false only to stop the whole
// walk at the file limit; an unreadable directory returns true and is skipped.
struct Walker {
  WorkspaceWalk out;
  bool Walk(int dir_fd, const std::string& rel) {
    // On success the stream owns dir_fd and closedir releases it; on failure the descriptor is
    // still ours to close.
    DIR* d = fdopendir(dir_fd);
    if (!d) {
      close(dir_fd);
      return true;
    }
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      names.emplace_back(n);
    }
    // readdir gives no fixed order, so sorting makes the set of files kept at the limit
    // repeatable.
    std::sort(names.begin(), names.end());
    bool go_on = true;
    for (const auto& n : names) {
      struct stat st {};
      // Links are listed as they are and never followed, so the walk cannot loop.
      if (fstatat(dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      std::string path = rel.empty() ? n : rel + "/" + n;
      if (S_ISDIR(st.st_mode)) {
        if (Pruned(n)) continue;
        // O_NOFOLLOW and O_DIRECTORY make the open fail if the entry was swapped for a link or a
        // file after the fstatat check.
        int sub = openat(dirfd(d), n.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (sub < 0) continue;
        // Break instead of returning, so that closedir below still runs at every level.
        if (!Walk(sub, path)) {
          go_on = false;
          break;
        }
        continue;
      }
      // Measured in bytes of the relative path: 200 is kept, 201 is dropped.
      if (path.size() > kMentionPathLimit) continue;
      out.paths.push_back(std::move(path));
      if (out.paths.size() >= kMentionFileLimit) {
        out.partial = true;
        go_on = false;
        break;
      }
    }
    closedir(d);
    return go_on;
  }
};

}  // namespace

std::optional<MentionToken> CompletionToken(std::string_view text) {
  size_t at = text.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  if (at > 0 && !IsLatin1Space(static_cast<unsigned char>(text[at - 1]))) return std::nullopt;
  std::string_view rest = text.substr(at + 1);
  if (rest.find_first_of("\n\t") != std::string_view::npos) return std::nullopt;
  // An opening quote allows spaces in the query, and a second quote ends the mention. The quote
  // itself is not part of the query.
  if (rest.starts_with('"')) {
    rest.remove_prefix(1);
    if (rest.find('"') != std::string_view::npos) return std::nullopt;
  } else if (rest.find(' ') != std::string_view::npos) {
    return std::nullopt;
  }
  return MentionToken{at, std::string(rest)};
}

WorkspaceWalk WalkWorkspace(const std::string& root) {
  Walker w;
  w.out.paths.reserve(512);
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) w.Walk(fd, "");
  // Sorting names per directory does not order full paths: directory "a" is visited before
  // "a.txt", yet "a.txt" sorts before "a/z" because '.' is less than '/'.
  std::sort(w.out.paths.begin(), w.out.paths.end());
  // A member of a local is not moved implicitly, so without std::move the whole list would be
  // copied.
  return std::move(w.out);
}

// The returned reference points into the cached index, so don't keep it across a later call that
// may rebuild the index.
const std::vector<std::string>& UIModel::WorkspaceFiles() {
  static const std::vector<std::string> kNone;
  const std::string& root = config.working_directory;
  if (root.empty()) return kNone;
  auto now = clock ? clock->Now() : base::Now();
  // An index exactly 30 seconds old is already stale, and a changed root forces a new walk at any
  // age.
  if (file_index && file_index->root == root && now - file_index->at < kMentionIndexTTL) {
    return file_index->paths;
  }
  auto walk = WalkWorkspace(root);
  file_index = std::make_shared<FileIndex>(FileIndex{root, now, std::move(walk.paths), walk.partial});
  return file_index->paths;
}

std::vector<completions::Item> UIModel::CompletionItems(std::string_view /*query*/) {
  std::vector<completions::Item> items;
  const auto& paths = WorkspaceFiles();
  items.reserve(paths.size());
  for (const auto& p : paths) items.push_back({std::make_shared<completions::FileValue>(p), {}});
  return items;
}

// Filter comes last so that text already typed after the "@" narrows the items just loaded.
void UIModel::OpenFileCompletions(size_t start, const std::string& query) {
  if (!completions) return;
  completion_start = static_cast<int64_t>(start);
  completions->SetSize(std::max(width - 4, 1));
  completions->Open(query);
  completions->SetItems(CompletionItems(query));
  completions->Filter(query);
}

// Replaces everything from the "@" to the end of the input, the "@" included: "fix @ma" with start
// 4 becomes "fix src/main.cc ".
void UIModel::InsertFileCompletion(const std::string& path) {
  auto& c = composer;
  // Rejects both the -1 marker and an offset past the end of a shortened input, for which substr
  // would throw.
  if (completion_start < 0 || static_cast<size_t>(completion_start) > c.input.size()) return;
  std::string insertion = path;
  if (path.find_first_of(" \t") != std::string::npos) insertion = "\"" + path + "\"";
  insertion += ' ';
  auto start = static_cast<size_t>(completion_start);
  c.input = c.input.substr(0, start) + insertion;
  c.cursor_pos = std::min(start + insertion.size(), c.input.size());
  completion_start = -1;
  // The new input may be shorter than the old one, so both selection ends are pulled back inside
  // it.
  if (c.sel_active) {
    c.sel_anchor = std::min(c.sel_anchor, c.input.size());
    c.sel_focus = std::min(c.sel_focus, c.input.size());
  }
}

// Returns true when the message belonged to the popup, even if its value was not a file and
// nothing was inserted.
bool UIModel::HandleCompletionResult(const Msg& msg) {
  if (const auto* sel = std::any_cast<completions::SelectionMsg>(&msg)) {
    if (const auto* fv = dynamic_cast<const completions::FileValue*>(sel->value.get())) {
      InsertFileCompletion(fv->Path);
    }
    if (!sel->keep_open && completions) completions->Close();
    return true;
  }
  if (std::any_cast<completions::ClosedMsg>(&msg)) {
    completion_start = -1;
    return true;
  }
  return false;
}

void UIModel::UpdateFileCompletion() {
  auto token = CompletionToken(composer.input);
  if (!token) {
    if (completions) completions->Close();
    return;
  }
  // While the same "@" is being edited only the filter changes; a different "@" reopens the popup
  // with fresh items.
  if (completions && completions->IsOpen() &&
      completion_start == static_cast<int64_t>(token->start)) {
    completions->Filter(token->query);
    return;
  }
  OpenFileCompletions(token->start, token->query);
}

std::string UIModel::RenderCompletions(int screen_width) {
  if (!completions || !completions->IsOpen()) return {};
  const UiStyles& st = screen.styles.Get(config.theme, dark_background);
  // The styles are converted again only when the theme lookup returns a different style set.
  if (st.full && st.full != completion_styles_from) {
    const auto& c = st.full->Completion;
    const completions::Styles set{c.Item.CellStyle(), c.Selected.CellStyle(),
                                  st.full->Muted.CellStyle(), c.Match.CellStyle()};
    completions->SetStyles(&set);
    completion_styles_from = st.full;
  }
  // Until the dialog frame of the menus exists: a rounded frame with title, rows and help.
  int dialog_width = std::clamp(screen_width, 24, 80);
  // The border and the padding take one column each on both sides.
  int content_width = std::max(dialog_width - 4, 1);
  int input_start = popup_input_start > 0 ? popup_input_start : std::max(height - 4, 1);
  // Gives 2 to 18 list rows. With input_start 20 the clamp yields 15, leaving 11 rows.
  int list_height = std::clamp(input_start - 5, 6, 22) - 4;
  list_height = std::max(list_height, 1);
  std::string rendered = completions->Render(content_width);
  auto rows = tu::Wrap(rendered, 1 << 20);
  bool blank = std::all_of(rows.begin(), rows.end(),
                           [](const std::string& r) { return tu::StringWidth(r) == 0 ||
                                                             r.find_first_not_of(' ') == std::string::npos; });
  if (rendered.empty() || blank) return {};
  if (static_cast<int>(rows.size()) > list_height) rows.resize(static_cast<size_t>(list_height));
  // False only when input_start is below 8; the blank spacer lines are then left out.
  bool fits = list_height + 6 <= input_start;
  std::vector<std::string> body;
  body.push_back("FILES");
  if (fits) body.emplace_back();
  // Short lists are padded with empty lines after this, so the frame keeps its height as filtering
  // removes rows.
  for (auto& r : rows) body.push_back(std::move(r));
  while (static_cast<int>(body.size()) < list_height + (fits ? 2 : 1)) body.emplace_back();
  if (fits) body.emplace_back();
  body.push_back("↑/↓ select · enter insert · esc close");
  std::string text;
  for (size_t i = 0; i < body.size(); ++i) {
    if (i) text += '\n';
    text += tu::Truncate(body[i], content_width, "…");
  }
  tu::BlockStyle frame;
  frame.WithBorder(tu::RoundedBorder()).Padding(0, 1, 0, 1).Width(dialog_width);
  return frame.Render(text);
}

}  // namespace oru::ui::tui
