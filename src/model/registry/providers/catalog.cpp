#include "model/registry/providers/catalog.h"

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/utf8.h"
#include "foundation/log/base_logger.h"
#include "foundation/standard/structured_error.h"
#include "model/registry/resolve.h"
#include "model/registry/snapshot.h"

namespace oru::model::registry::providers {

namespace {

constexpr std::string_view kChatCompletions = "openai-chat-completions";

standard::ModelCapabilities DefaultCapabilities() {
  standard::ModelCapabilities c;
  c.streaming = c.tools = c.parallel_tools = c.tool_choice = c.system_prompt = c.usage_streaming =
      true;
  return c;
}

}  // namespace

std::string ReferenceKey(std::string_view provider_id, std::string_view model_id) {
  if (provider_id.empty()) return std::string(model_id);
  return fmt::format("{}/{}", provider_id, model_id);
}

std::shared_ptr<Catalog> NewCatalog() {
  auto c = std::make_shared<Catalog>();
  c->ReplaceFacts(Builtin());
  return c;
}

std::shared_ptr<const registry::Registry> Catalog::Facts() const {
  std::shared_lock lock(mu_);
  return facts_;
}

void Catalog::ReplaceFacts(std::shared_ptr<const registry::Registry> facts) {
  if (!facts) facts = std::make_shared<const registry::Registry>();
  std::unique_lock lock(mu_);
  facts_ = std::move(facts);
  models_.clear();
  for (const auto& [pkey, provider] : facts_->providers) {
    for (const auto& [mkey, fact] : provider.Models()) {
      auto resolved = facts_->Lookup(pkey, mkey);
      if (!resolved) continue;
      standard::Model m = resolved->Standard();
      std::string key = ReferenceKey(m.ref.provider_id.String(), m.ref.model_id.String());
      models_.insert_or_assign(std::move(key), std::move(m));
    }
  }
}

standard::ProtocolID Catalog::ProtocolFor(std::string_view provider_id) const {
  std::shared_lock lock(mu_);
  if (!facts_) return standard::ProtocolID();
  auto it = facts_->providers.find(std::string(provider_id));
  if (it == facts_->providers.end()) return standard::ProtocolID();
  if (auto p = sdkProtocols().find(it->second.npm); p != sdkProtocols().end()) {
    return standard::ProtocolID(p->second);
  }
  return standard::ProtocolID(kChatCompletions);
}

standard::Model Catalog::defaultForLocked(std::string_view provider_id,
                                          std::string_view model_id) const {
  standard::Model m;
  m.ref = standard::ModelRef{.provider_id = standard::ProviderID(provider_id),
                             .model_id = standard::ModelID(model_id)};
  m.protocol_id = standard::ProtocolID(kChatCompletions);
  m.display_name = model_id.empty() && !provider_id.empty() ? ReferenceKey(provider_id, model_id)
                                                            : std::string(model_id);
  m.context_window = 128000;
  m.max_output = 8192;
  m.capabilities = DefaultCapabilities();
  if (facts_) {
    auto it = facts_->providers.find(std::string(provider_id));
    if (it != facts_->providers.end()) {
      registry::Provider fact = it->second;
      if (fact.id.empty()) fact.id = it->first;
      Resolved r(fact, registry::Model{});
      m.protocol_id = r.Protocol();
      m.compat = compatFor(r);
    }
  }
  return m;
}

standard::Model Catalog::DefaultFor(std::string_view provider_id, std::string_view model_id) const {
  std::shared_lock lock(mu_);
  return defaultForLocked(provider_id, model_id);
}

void Catalog::Register(standard::Model model) {
  std::string key = ReferenceKey(model.ref.provider_id.String(), model.ref.model_id.String());
  std::unique_lock lock(mu_);
  models_.insert_or_assign(std::move(key), std::move(model));
}

void Catalog::RegisterDiscovered(const standard::Model& d) {
  standard::Model m = DefaultFor(d.ref.provider_id.String(), d.ref.model_id.String());
  if (!d.protocol_id.Empty()) m.protocol_id = d.protocol_id;
  if (!d.display_name.empty()) m.display_name = d.display_name;
  if (!d.family.empty()) m.family = d.family;
  if (d.context_window > 0) m.context_window = d.context_window;
  if (d.max_input > 0) m.max_input = d.max_input;
  if (d.max_output > 0) m.max_output = d.max_output;
  if (!d.capabilities.IsZero()) m.capabilities = d.capabilities;
  if (d.cost_rates) m.cost_rates = d.cost_rates;
  if (d.compat) m.compat = d.compat;
  Register(std::move(m));
}

void Catalog::Unregister(std::string_view provider_id, std::string_view model_id) {
  const std::string key = ReferenceKey(provider_id, model_id);
  std::unique_lock lock(mu_);
  models_.erase(key);
}

std::pair<standard::Model, bool> Catalog::Get(std::string_view provider_id,
                                              std::string_view model_id) const {
  std::shared_lock lock(mu_);
  if (auto it = models_.find(ReferenceKey(provider_id, model_id)); it != models_.end()) {
    return {it->second, true};
  }
  if (provider_id.empty()) {
    const standard::Model* only = nullptr;
    size_t matches = 0;
    for (const auto& [key, m] : models_) {
      if (m.ref.model_id.String() == model_id) {
        only = &m;
        ++matches;
      }
    }
    if (matches == 1) return {*only, true};
  }
  return {defaultForLocked(provider_id, model_id), false};
}

std::vector<standard::Model> Catalog::ByProvider(std::string_view provider_id) const {
  std::shared_lock lock(mu_);
  std::vector<standard::Model> out;
  for (const auto& [key, m] : models_) {  // ascending keys
    if (m.ref.provider_id.String() == provider_id) out.push_back(m);
  }
  return out;
}

std::vector<standard::Model> Catalog::List() const {
  std::shared_lock lock(mu_);
  std::vector<standard::Model> out;
  out.reserve(models_.size());
  for (const auto& [key, m] : models_) out.push_back(m);
  return out;
}

base::Result<Resolution> ModelResolver::ResolveWithFallback(std::string_view provider_id,
                                                            std::string_view model_id) {
  if (!provider_id.empty()) {
    auto [model, held] = catalog_->Get(provider_id, model_id);
    if (!held) {
      std::call_once(fallback_once_, [&] {
        foundation::log::Default().Warn(
            "model resolved to the conservative fallback; the catalog has no entry for it",
            foundation::log::String("model", ReferenceKey(provider_id, model_id)));
      });
    }
    return Resolution{.model = std::move(model), .fallback = !held};
  }
  std::vector<standard::Model> matches;
  for (auto& m : catalog_->List()) {
    if (base::utf8::EqualFold(m.ref.model_id.String(), model_id) ||
        base::utf8::EqualFold(m.display_name, model_id)) {
      matches.push_back(std::move(m));
    }
  }
  if (matches.empty()) {
    return base::Errorf("{}: model {} is not published by any provider",
                        standard::ErrInvalidContract(), base::Quote(model_id));
  }
  if (matches.size() > 1) {
    std::vector<std::string> keys;
    for (const auto& m : matches) {
      keys.push_back(ReferenceKey(m.ref.provider_id.String(), m.ref.model_id.String()));
    }
    return base::Errorf("{}: model ID {} is ambiguous, matches: {}", standard::ErrInvalidContract(),
                        base::Quote(model_id), fmt::join(keys, ", "));
  }
  return Resolution{.model = std::move(matches.front()), .fallback = false};
}

base::Result<standard::Model> ModelResolver::Resolve(std::string_view provider_id,
                                                     std::string_view model_id) {
  auto r = ResolveWithFallback(provider_id, model_id);
  if (!r) return r.error();
  return std::move(r->model);
}

}  // namespace oru::model::registry::providers
