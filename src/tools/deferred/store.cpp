#include "tools/deferred/store.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "base/ascii.h"

namespace oru::tools::deferred {

ModeSetting ParseMode(std::string_view raw) {
  std::string v = base::ascii::Lower(base::ascii::TrimSpace(raw));
  if (v.empty()) return {Mode::kAlways, 0};
  for (const char* off : {"0", "off", "false", "disabled", "standard"}) {
    if (v == off) return {Mode::kOff, 0};
  }
  for (const char* on : {"1", "on", "true", "always", "tst"}) {
    if (v == on) return {Mode::kAlways, 0};
  }
  constexpr double kDefaultRatio = 0.1;
  if (v.starts_with("auto:")) {
    std::string rest;
    for (char c : v.substr(5)) {
      if (!base::ascii::IsSpace(c)) rest += c;
    }
    char* end = nullptr;
    double n = rest.empty() ? 0 : std::strtod(rest.c_str(), &end);
    if (rest.empty() || end != rest.c_str() + rest.size() || !(n > 0)) {
      return {Mode::kAuto, kDefaultRatio};
    }
    return {Mode::kAuto, n >= 1 ? n / 100 : n};
  }
  return {Mode::kAuto, kDefaultRatio};
}

namespace {
ModeSetting ModeFromEnv() {
  const char* v = std::getenv("ENABLE_TOOL_SEARCH");
  return ParseMode(v ? v : "");
}
}  // namespace

Store::Store(std::shared_ptr<Registry> native, std::shared_ptr<Catalog> mcp)
    : Store(std::move(native), std::move(mcp), ModeFromEnv()) {}

Store::Store(std::shared_ptr<Registry> native, std::shared_ptr<Catalog> mcp, ModeSetting mode)
    : native_(std::move(native)), mcp_(std::move(mcp)), mode_(mode) {}

std::shared_ptr<Store> NewStore(std::shared_ptr<Registry> native, std::shared_ptr<Catalog> mcp) {
  return std::make_shared<Store>(std::move(native), std::move(mcp));
}

bool Store::Enabled(const sd::Model& model) {
  if (!model.capabilities.tools) return false;
  if (mode_.mode == Mode::kOff) return false;
  if (mode_.mode == Mode::kAlways) return true;
  auto defs = DeferredDefinitions();
  if (defs.empty()) return false;
  double c = 0;
  for (const auto& d : defs) {
    c += static_cast<double>(d.name.size() + d.description.size() + d.parameters.Bytes().size());
  }
  if (model.context_window <= 0) return true;
  return 0.25 * c >= static_cast<double>(model.context_window) * mode_.auto_ratio;
}

std::vector<sd::ToolDefinition> Store::DeferredDefinitions() {
  std::map<std::string, sd::ToolDefinition> by_name;
  if (native_) {
    for (auto& d : native_->DeferredDefinitionsForModel(sd::Model{}))
      by_name[d.name] = std::move(d);
  }
  if (mcp_) {
    for (auto& d : mcp_->Definitions()) {
      if (!d.always_load) by_name[d.name] = std::move(d);
    }
  }
  std::vector<sd::ToolDefinition> out;
  out.reserve(by_name.size());
  for (auto& [name, d] : by_name) out.push_back(std::move(d));  // std::map: sorted by name
  return out;
}

void Store::Activate(const sd::SessionID& session, const std::vector<std::string>& names) {
  if (session.Empty() || names.empty()) return;
  std::unique_lock lock(mu_);
  auto& set = activated_[session];
  auto& order = order_[session];
  for (const auto& raw : names) {
    std::string name(base::ascii::TrimSpace(raw));
    if (name.empty() || set.contains(name)) continue;
    set.insert(name);
    order.push_back(name);
  }
}

std::vector<sd::ToolDefinition> Store::Activated(const sd::SessionID& session) {
  if (session.Empty()) return {};
  std::vector<std::string> names;
  {
    std::shared_lock lock(mu_);
    auto it = order_.find(session);
    if (it != order_.end()) names = it->second;
  }
  if (names.empty()) return {};
  std::map<std::string, sd::ToolDefinition> by_name;
  for (auto& d : DeferredDefinitions()) by_name[d.name] = std::move(d);
  std::vector<sd::ToolDefinition> out;
  for (const auto& n : names) {
    if (auto it = by_name.find(n); it != by_name.end()) out.push_back(it->second);
  }
  return out;
}

void Store::Reset(const sd::SessionID& session) {
  std::unique_lock lock(mu_);
  activated_.erase(session);
  order_.erase(session);
}

std::optional<std::string> Store::AvailableName(std::string_view name) const {
  if (!native_) return std::nullopt;
  return native_->AvailableName(name);
}

std::vector<std::string> Store::PendingServers() const {
  auto* statuses = dynamic_cast<ServerStatusCatalog*>(mcp_.get());
  if (!statuses) return {};
  std::vector<std::string> out;
  for (const auto& [name, status] : statuses->ServerStatuses()) {
    if (status == sd::kMCPServerConnecting) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace oru::tools::deferred
