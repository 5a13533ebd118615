#include "agent/runtime/ui_control_ranking.h"

#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/runtime/toolrunner.h"
#include "base/ascii.h"
#include "base/json.h"
#include "base/utf8.h"

namespace oru::agent::runtime {

namespace {

constexpr size_t kMaxRankedControls = 20;
constexpr size_t kMinRankedControls = 4;
constexpr int64_t kMaxScreenshotBytes = 8 * 1024 * 1024;

const std::set<std::string, std::less<>>& forgettingActions() {
  static const std::set<std::string, std::less<>> keys = {
      "browser:act",      "browser:back",       "browser:open",    "browser:close",
      "browser:switch",   "browser:upload",     "browser:reload",  "browser:scroll",
      "browser:forward",  "browser:go_back",    "browser:refresh", "browser:activate",
      "browser:navigate", "browser:go_forward", "computer:act",    "computer:perform",
      "computer:restart", "computer:clipboard"};
  return keys;
}

// The named text members of the call's arguments, trimmed; none when the arguments are not an
// object or one of the members is not a text.
std::optional<std::map<std::string, std::string>> textMembers(
    const st::ToolCallContent& call, const std::vector<std::string_view>& names) {
  auto parsed = base::ParseJsonMembers(call.arguments.Bytes(), names);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (auto name : names) {
    auto it = parsed->find(name);
    if (it == parsed->end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    out[std::string(name)] = std::string(base::utf8::TrimSpace(it->get_ref<const std::string&>()));
  }
  return out;
}

std::string actionKey(const st::ToolCallContent& call) { return call.name + ":" + uiAction(call); }

bool isImage(std::string_view media_type) {
  return base::utf8::Lower(media_type).starts_with("image/");
}

}  // namespace

void screenshotMemory::remember(const st::SessionID& session, visualScreenshot shot) {
  std::lock_guard lk(screenshotMu_);
  if (!screenshots_.contains(session) && screenshots_.size() >= kMaxSessions)
    screenshots_.erase(screenshots_.begin());
  screenshots_[session] = std::move(shot);
}

void screenshotMemory::forget(const st::SessionID& session) {
  std::lock_guard lk(screenshotMu_);
  screenshots_.erase(session);
}

std::optional<visualScreenshot> screenshotMemory::get(const st::SessionID& session) const {
  std::lock_guard lk(screenshotMu_);
  auto it = screenshots_.find(session);
  if (it == screenshots_.end()) return std::nullopt;
  return it->second;
}

size_t screenshotMemory::size() const {
  std::lock_guard lk(screenshotMu_);
  return screenshots_.size();
}

std::string uiAction(const st::ToolCallContent& call) {
  auto members = textMembers(call, {"action"});
  if (!members) return "";
  auto it = members->find("action");
  return it == members->end() ? "" : base::utf8::Lower(it->second);
}

std::string uiTargetKey(const st::ToolCallContent& call) {
  auto members = textMembers(call, {"tab", "window_id", "window"});
  if (!members) return "";
  auto value = [&](const char* name) {
    auto it = members->find(name);
    return it == members->end() ? std::string() : it->second;
  };
  if (auto tab = value("tab"); !tab.empty()) return "tab:" + tab;
  if (auto id = value("window_id"); !id.empty()) return "window:" + id;
  if (auto window = value("window"); !window.empty()) return "window:" + window;
  return "";
}

std::optional<std::string> rankableUISurface(const st::ToolCallContent& call) {
  std::string key = actionKey(call);
  if (key == "browser:tabs" || key == "browser:snapshot") return "browser";
  if (key == "computer:observe" || key == "computer:windows") return "computer";
  return std::nullopt;
}

bool isUIControlLine(std::string_view line) {
  std::string_view t = base::utf8::TrimSpace(line);
  if (!t.starts_with('[')) return false;
  size_t close = t.find(']');
  return close != std::string_view::npos && close >= 2 && close + 1 < t.size();
}

std::pair<std::string, bool> rankUIControlTextWith(const base::Context& ctx, std::string_view text,
                                                   const uiRankFunc& rank) {
  auto lines = base::ascii::Split(text, '\n');
  st::RankedItems items;
  std::vector<size_t> at;
  for (size_t i = 0; i < lines.size() && items.size() < kMaxRankedControls; i++) {
    if (!isUIControlLine(lines[i])) continue;
    items.push_back({fmt::format("line-{}", i), std::string(base::utf8::TrimSpace(lines[i]))});
    at.push_back(i);
  }
  if (items.size() < kMinRankedControls) return {std::string(text), false};
  auto places = rank(ctx, items);
  if (!places) return {std::string(text), false};
  std::map<std::string_view, size_t> byID;
  for (size_t k = 0; k < items.size(); k++) byID[items[k].id] = k;
  std::vector<size_t> order;
  std::vector<bool> placed(items.size(), false);
  for (const auto& p : *places) {
    auto it = byID.find(p.id);
    if (it == byID.end() || placed[it->second]) continue;
    placed[it->second] = true;
    order.push_back(it->second);
  }
  for (size_t k = 0; k < items.size(); k++)
    if (!placed[k]) order.push_back(k);
  std::vector<std::string_view> out(lines.begin(), lines.end());
  for (size_t k = 0; k < at.size(); k++) out[at[k]] = items[order[k]].text;
  std::string joined;
  for (size_t i = 0; i < out.size(); i++) {
    if (i) joined += '\n';
    joined += out[i];
  }
  return {std::move(joined), true};
}

void ToolRunnerImpl::rememberScreenshot(const st::ToolCallContent& call,
                                        const st::TurnSnapshot& turn,
                                        const st::ToolResult& result) {
  if (turn.session_id.Empty()) return;
  std::string key = actionKey(call);
  if (forgettingActions().contains(key)) {
    screenshots_.forget(turn.session_id);
    return;
  }
  if (key != "browser:screenshot" && key != "computer:screenshot") return;
  if (!result.artifact || !isImage(result.artifact->media_type)) return;
  screenshots_.remember(turn.session_id, {*result.artifact, turn.turn_id, uiTargetKey(call)});
}

std::optional<st::VisualAsset> ToolRunnerImpl::visualAsset(const base::Context& ctx,
                                                           const st::TurnSnapshot& turn,
                                                           const st::ToolCallContent& call) {
  if (!opts_.artifacts || turn.session_id.Empty()) return std::nullopt;
  auto shot = screenshots_.get(turn.session_id);
  if (!shot || shot->turnID != turn.turn_id || shot->target != uiTargetKey(call))
    return std::nullopt;
  const auto& ref = shot->ref;
  if (ref.size < 1 || ref.size > kMaxScreenshotBytes || !isImage(ref.media_type))
    return std::nullopt;
  auto store = opts_.artifacts->ArtifactsForSession(ctx, turn.session_id);
  if (!store || !*store) return std::nullopt;
  auto data = (*store)->ReadArtifact(ctx, ref.id, 0, ref.size);
  if (!data || static_cast<int64_t>(data->size()) != ref.size) return std::nullopt;
  std::string type = base::utf8::Lower(ref.media_type);
  bool jpeg = type.find("jpeg") != std::string::npos || type.find("jpg") != std::string::npos;
  return st::VisualAsset{ref.id.String(), jpeg ? "jpg" : "png", std::move(*data)};
}

st::ToolResult ToolRunnerImpl::rankUIControls(const base::Context& ctx, const std::string& query,
                                              const st::TurnSnapshot& turn,
                                              const st::ToolCallContent& call,
                                              st::ToolResult result) {
  if (!opts_.uiControlRanker || base::utf8::TrimSpace(query).empty()) return result;
  // Fetched anew for every call: a ranker installed or removed mid-turn counts from the next one.
  std::shared_ptr<st::UIControlRanker> ranker = opts_.uiControlRanker();
  if (!ranker) return result;
  auto surface = rankableUISurface(call);
  if (!surface) return result;
  auto rank = [&](const base::Context& c,
                  const st::RankedItems& items) -> base::Result<st::RankedPlaces> {
    if (auto* visual = dynamic_cast<st::VisualUIControlRanker*>(ranker.get())) {
      if (auto asset = visualAsset(c, turn, call)) {
        auto places = visual->RankUIControlsVisual(c, query, *surface, items, *asset);
        if (places && !places->empty()) return places;
      }
    }
    return ranker->RankUIControls(c, query, *surface, items);
  };
  for (auto& part : result.content) {
    if (!part.text.has_value()) continue;
    auto [text, changed] = rankUIControlTextWith(ctx, std::as_const(part).text->text, rank);
    if (changed) part.text->text = std::move(text);
    break;
  }
  return result;
}

}  // namespace oru::agent::runtime
