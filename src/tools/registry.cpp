#include "tools/registry.h"

#include <algorithm>
#include <mutex>

#include <utf8proc.h>

#include "base/ascii.h"
#include "base/utf8.h"
#include "foundation/standard/structured_error.h"

namespace oru::tools {

sd::ToolDefinition DefinitionFor(const sd::Tool& tool, const sd::Model& model) {
  if (auto* aware = dynamic_cast<const sd::ModelAwareTool*>(&tool)) {
    return aware->DefinitionForModel(model);
  }
  return tool.Definition();
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

namespace {

void SortByName(std::vector<sd::ToolDefinition>& defs) {
  std::sort(defs.begin(), defs.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
}

}  // namespace

std::string LowerText(std::string_view s) {
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return base::ascii::Lower(s);
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t width = 1;
    char32_t r = base::DecodeRune(s, i, &width);
    base::AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<int32_t>(r))));
    i += width;
  }
  return out;
}

base::Result<void> Registry::Register(std::shared_ptr<sd::Tool> tool) {
  if (!tool) return base::Errorf("{}: tool is nil", sd::ErrInvalidContract());
  sd::ToolDefinition def = tool->Definition();
  ORU_TRY(sd::ValidateToolDefinition(def));
  std::unique_lock lock(mu_);
  if (tools_.contains(def.name)) {
    return base::Errorf("{}: duplicate tool {}", sd::ErrInvalidContract(), def.name);
  }
  tools_[def.name] = std::move(tool);
  if (def.defer && !def.always_load) deferred_.insert(def.name);
  ++rev_;
  return base::Ok();
}

bool Registry::Unregister(std::string_view name) {
  std::unique_lock lock(mu_);
  auto it = tools_.find(name);
  if (it == tools_.end()) return false;
  tools_.erase(it);
  if (auto h = hidden_.find(name); h != hidden_.end()) hidden_.erase(h);
  if (auto d = deferred_.find(name); d != deferred_.end()) deferred_.erase(d);
  ++rev_;
  return true;
}

void Registry::Hide(std::string_view name) {
  std::unique_lock lock(mu_);
  hidden_.emplace(name);
  ++rev_;
}

void Registry::Show(std::string_view name) {
  std::unique_lock lock(mu_);
  if (auto h = hidden_.find(name); h != hidden_.end()) hidden_.erase(h);
  ++rev_;
}

void Registry::Defer(std::string_view name) {
  {
    std::shared_lock lock(mu_);
    auto it = tools_.find(name);
    if (it != tools_.end() && it->second->Definition().always_load) return;
  }
  std::unique_lock lock(mu_);
  deferred_.emplace(name);
  ++rev_;
}

void Registry::Invalidate() {
  std::unique_lock lock(mu_);
  ++rev_;
}

std::shared_ptr<sd::Tool> Registry::Get(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : it->second;
}

bool Registry::Registered(std::string_view name) const {
  std::shared_lock lock(mu_);
  return tools_.contains(name);
}

bool Registry::Hidden(std::string_view name) const {
  std::shared_lock lock(mu_);
  return hidden_.contains(name);
}

bool Registry::IsDeferred(std::string_view name) const {
  std::shared_lock lock(mu_);
  return deferred_.contains(name);
}

uint64_t Registry::Revision() {
  std::shared_lock lock(mu_);
  return rev_;
}

bool Registry::visibleLocked(const std::string& name) const {
  return tools_.contains(name) && !hidden_.contains(name) && !deferred_.contains(name);
}

std::vector<sd::ToolDefinition> Registry::Definitions() {
  std::shared_lock lock(mu_);
  std::vector<sd::ToolDefinition> out;
  out.reserve(tools_.size());
  for (const auto& [name, tool] : tools_) out.push_back(DefinitionFor(*tool, sd::Model{}));
  SortByName(out);
  return out;
}

std::vector<sd::ToolDefinition> Registry::DefinitionsForModel(const sd::Model& model) {
  std::shared_lock lock(mu_);
  std::vector<sd::ToolDefinition> out;
  out.reserve(tools_.size());
  for (const auto& [name, tool] : tools_) {
    if (visibleLocked(name)) out.push_back(DefinitionFor(*tool, model));
  }
  SortByName(out);
  return out;
}

std::vector<sd::ToolDefinition> Registry::DeferredDefinitions() {
  return DeferredDefinitionsForModel(sd::Model{});
}

std::vector<sd::ToolDefinition> Registry::DeferredDefinitionsForModel(const sd::Model& model) {
  std::shared_lock lock(mu_);
  std::vector<sd::ToolDefinition> out;
  for (const auto& name : deferred_) {
    auto it = tools_.find(name);
    if (it == tools_.end()) continue;
    sd::ToolDefinition def = DefinitionFor(*it->second, model);
    if (!def.always_load) out.push_back(std::move(def));
  }
  SortByName(out);
  return out;
}

std::optional<std::string> Registry::AvailableName(std::string_view name) const {
  std::shared_lock lock(mu_);
  std::string exact(name);
  if (visibleLocked(exact)) return exact;
  std::string folded = LowerText(name);
  for (const auto& [candidate, tool] : tools_) {
    if (visibleLocked(candidate) && LowerText(candidate) == folded) return candidate;
  }
  return std::nullopt;
}

}  // namespace oru::tools
