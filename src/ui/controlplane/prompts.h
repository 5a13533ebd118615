// Prompt templates: Markdown files under .agents/prompts of the workspace and prompts of the
// home folder. Nothing is cached; every call reads the folders afresh.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "ui/tui/services.h"

namespace oru::ui::controlplane {

// The template folders in search order: the workspace's, then the home folder's.
std::vector<std::string> PromptSearchDirs(const std::string& home, const std::string& workspace);
// Every readable template, sorted by name; a home template replaces a workspace one of the same
// name.
std::vector<tui::PromptTemplateSummary> LoadPromptSpecs(const std::string& home,
                                                        const std::string& workspace);
base::Result<tui::PromptTemplateSummary> LoadPromptSpec(const std::string& path);

}  // namespace oru::ui::controlplane
