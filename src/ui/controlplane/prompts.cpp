/*
 * Turns Markdown prompt files into template summaries, reading the disk on every call.
 * LoadPromptSpecs walks the folders from PromptSearchDirs, passes each .md file to LoadPromptSpec
 * and collects the results in a map keyed by template name. That map settles duplicates, since a
 * later file overwrites an earlier one, and it also gives the sorted output. The folder order and
 * the file order therefore decide which template wins.
 */
#include "ui/controlplane/prompts.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include "base/utf8.h"
#include "ui/tui/templates.h"

namespace oru::ui::controlplane {

namespace fs = std::filesystem;

namespace {

constexpr size_t kDescriptionMax = 60;

std::string Field(const std::map<std::string, std::string>& fields, const std::string& key) {
  auto it = fields.find(key);
  return it == fields.end() ? "" : it->second;
}

// Gives the first non-blank line, trimmed, or an empty string when there is none. A line over 60
// bytes is cut and gets "..." on top of that limit.
std::string FirstLine(std::string_view body) {
  while (!body.empty()) {
    const size_t nl = body.find('\n');
    std::string_view line = base::utf8::TrimSpace(body.substr(0, nl));
    if (!line.empty()) {
      if (line.size() <= kDescriptionMax) return std::string(line);
      // Cut at a character boundary so the description stays valid text.
      return std::string(base::CutUtf8(line, kDescriptionMax)) + "...";
    }
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
  return "";
}

}  // namespace

std::vector<std::string> PromptSearchDirs(const std::string& home, const std::string& workspace) {
  // An unknown root must not turn into a folder relative to the current directory.
  std::vector<std::string> out;
  if (!workspace.empty()) out.push_back((fs::path(workspace) / ".agents" / "prompts").string());
  if (!home.empty()) out.push_back((fs::path(home) / "prompts").string());
  return out;
}

base::Result<tui::PromptTemplateSummary> LoadPromptSpec(const std::string& path) {
  const std::string text = ORU_TRY(tui::ReadPromptFile(path));
  auto fm = tui::CutPromptFrontmatter(text);
  tui::PromptTemplateSummary t;
  t.name = Field(fm.fields, "name");
  // A missing or empty name falls back to the file name, so review.md is listed as "review".
  if (t.name.empty()) {
    t.name = fs::path(path).filename().string();
    if (t.name.size() > 2 && t.name.ends_with(".md")) t.name.resize(t.name.size() - 3);
  }
  t.description = Field(fm.fields, "description");
  if (t.description.empty()) t.description = FirstLine(fm.body);
  t.argument_hint = Field(fm.fields, "argument-hint");
  t.path = path;
  return t;
}

std::vector<tui::PromptTemplateSummary> LoadPromptSpecs(const std::string& home,
                                                        const std::string& workspace) {
  std::map<std::string, tui::PromptTemplateSummary> byName;
  for (const auto& dir : PromptSearchDirs(home, workspace)) {
    std::error_code ec;
    std::vector<fs::path> files;
    // A folder that is missing or can't be opened sets ec, which skips the loop and leaves that
    // folder without templates.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      // A separate error code keeps a failed check on one entry from ending the walk.
      std::error_code tec;
      if (it->is_directory(tec)) continue;
      if (!it->path().filename().string().ends_with(".md")) continue;
      files.push_back(it->path());
    }
    // Directory order is unspecified; sorting makes the winner among equal names in one folder
    // predictable.
    std::sort(files.begin(), files.end(),
              [](const fs::path& a, const fs::path& b) {
                return a.filename().string() < b.filename().string();
              });
    for (const auto& f : files) {
      auto spec = LoadPromptSpec(f.string());
      // One unreadable file is left out without failing the whole list.
      if (!spec) continue;
      byName[spec->name] = std::move(*spec);
    }
  }
  std::vector<tui::PromptTemplateSummary> out;
  out.reserve(byName.size());
  for (auto& [_, t] : byName) out.push_back(std::move(t));
  return out;
}

}  // namespace oru::ui::controlplane
