#include "agent/runtime/toolrunner.h"
#include "base/utf8.h"

namespace oru::agent::runtime {

namespace {
constexpr int64_t kDefaultInlineLimit = 32768;
}

std::pair<std::string, std::vector<st::Content>> splitTextAndMedia(
    const std::vector<st::Content>& content) {
  std::string text;
  std::vector<st::Content> media;
  for (const auto& c : content) {
    if (c.text) {
      text += c.text->text;
      text += '\n';
    } else {
      media.push_back(c);
    }
  }
  if (!text.empty()) text.pop_back();
  return {std::move(text), std::move(media)};
}

bool hasInlineMedia(const std::vector<st::Content>& content) {
  for (const auto& c : content) {
    if (c.image && !c.image->data.empty()) return true;
    if (c.video && !c.video->data.empty()) return true;
    if (c.audio && !c.audio->data.empty()) return true;
    if (c.file && !c.file->data.empty()) return true;
    if (c.tool_result && hasInlineMedia(c.tool_result->content)) return true;
  }
  return false;
}

st::ToolResult ToolRunnerImpl::enforceOutputPolicy(const base::Context& ctx,
                                                   const st::TurnSnapshot& turn,
                                                   const st::ToolDefinition& def,
                                                   st::ToolResult result) {
  if (result.artifact) return result;
  int64_t limit = def.output.inline_limit >= 1 ? def.output.inline_limit
                  : opts_.outputLimit >= 1     ? opts_.outputLimit
                                               : kDefaultInlineLimit;
  auto [text, media] = splitTextAndMedia(result.content);
  if (static_cast<int64_t>(text.size()) <= limit) return result;
  if (!opts_.spiller || turn.session_id.Empty()) return result;
  auto spill = opts_.spiller->Spill(ctx, turn.session_id, text, limit, 0, result.name + "-output",
                                    "", false, "");
  if (!spill.stored || !spill.ref) {
    opts_.logger.Warn("tool output spill skipped", foundation::log::String("component", "tool"),
                      foundation::log::String("tool", result.name));
    return result;
  }
  result.content.clear();
  result.content.push_back(st::NewTextContent(base::ToValidUtf8(spill.text)));
  for (auto& m : media) result.content.push_back(std::move(m));
  result.artifact = spill.ref;
  result.truncated = true;
  return result;
}

}  // namespace oru::agent::runtime
