#include "model/registry/providers/registry.h"

#include <fmt/format.h>

#include <cctype>

#include "base/ascii.h"
#include "base/utf8.h"
#include "model/registry/resolve.h"
#include "model/registry/snapshot.h"

namespace oru::model::registry::providers {

namespace {

const registry::Registry& EmbeddedFacts() {
  static const std::shared_ptr<const registry::Registry> facts = [] {
    auto now = current();
    return now->origin == kOriginEmbedded ? now->facts() : embeddedSnapshot()->facts();
  }();
  return *facts;
}

}  // namespace

void Registry::RegisterSpec(ProviderSpec spec) {
  std::unique_lock lock(mu_);
  std::string id = spec.id.String();
  specs_.insert_or_assign(std::move(id), std::move(spec));
}

std::optional<ProviderSpec> Registry::GetSpec(std::string_view provider_id) const {
  std::shared_lock lock(mu_);
  if (auto it = specs_.find(provider_id); it != specs_.end()) return it->second;
  return std::nullopt;
}

std::vector<ProviderSpec> Registry::ListSpecs() const {
  std::shared_lock lock(mu_);
  std::vector<ProviderSpec> out;
  out.reserve(specs_.size());
  for (const auto& [id, spec] : specs_) out.push_back(spec);
  return out;
}

void Registry::Register(std::shared_ptr<standard::Provider> provider) {
  if (!provider) return;
  std::unique_lock lock(mu_);
  std::string id = provider->ID().String();
  providers_.insert_or_assign(std::move(id), std::move(provider));
}

void Registry::Unregister(std::string_view provider_id) {
  std::unique_lock lock(mu_);
  if (auto it = providers_.find(provider_id); it != providers_.end()) providers_.erase(it);
}

std::shared_ptr<standard::Provider> Registry::Get(std::string_view provider_id) const {
  std::shared_lock lock(mu_);
  if (auto it = providers_.find(provider_id); it != providers_.end()) return it->second;
  return nullptr;
}

std::vector<std::shared_ptr<standard::Provider>> Registry::List() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<standard::Provider>> out;
  out.reserve(providers_.size());
  for (const auto& [id, p] : providers_) out.push_back(p);
  return out;
}

std::vector<standard::ProviderID> Registry::ListIDs() const {
  std::shared_lock lock(mu_);
  std::vector<standard::ProviderID> out;
  out.reserve(providers_.size());
  for (const auto& [id, p] : providers_) out.emplace_back(id);
  return out;
}

std::shared_ptr<Registry> NewRegistry() {
  std::shared_ptr<Registry> r(new Registry());
  r->catalog_ = NewCatalog();
  r->resolver_ = std::make_shared<ModelResolver>(r->catalog_);
  return r;
}

const std::map<std::string, ProviderSpec, std::less<>>& providerSpecOverrides() {
  static const std::map<std::string, ProviderSpec, std::less<>> kRows = [] {
    auto local = [](std::string name, int port) {
      return ProviderSpec{.name = std::move(name),
                          .protocol = standard::ProtocolID("openai-chat-completions"),
                          .default_base_url = fmt::format("http://localhost:{}/v1", port),
                          .is_local = true};
    };
    std::map<std::string, ProviderSpec, std::less<>> rows;
    rows["moonshotai"] = ProviderSpec{.supports_account = true};
    rows["moonshotai-cn"] = ProviderSpec{.supports_account = true};
    rows["lmstudio"] = ProviderSpec{.is_local = true};
    rows["ollama"] = local("Ollama", 11434);
    rows["llamacpp"] = local("llama.cpp", 8080);
    rows["vllm"] = local("vLLM", 8000);
    rows["llama-cpp"] = local("llama.cpp", 8080);
    rows["llama.cpp"] = local("llama.cpp", 8080);
    return rows;
  }();
  return kRows;
}

std::map<std::string, ProviderSpec, std::less<>> buildBuiltinProviderSpecs(
    const registry::Registry& facts) {
  std::map<std::string, ProviderSpec, std::less<>> specs;
  for (const auto& [key, fact] : facts.providers) {
    ProviderSpec spec;
    spec.id = standard::ProviderID(key);
    spec.name = fact.name.empty() ? key : fact.name;
    spec.doc = fact.doc;
    registry::Provider p = fact;
    if (p.id.empty()) p.id = key;
    Resolved r(std::move(p), registry::Model{});
    spec.protocol = r.Protocol();
    spec.default_base_url = r.Endpoint();
    if (auto row = providerSpecOverrides().find(key); row != providerSpecOverrides().end()) {
      const ProviderSpec& o = row->second;
      spec.supports_account = o.supports_account;
      spec.is_local = o.is_local;
      spec.headers = o.headers;
      if (!o.name.empty()) spec.name = o.name;
      if (spec.default_base_url.empty()) spec.default_base_url = o.default_base_url;
      // A catalogue endpoint that differs from the row's keeps the catalogue's protocol.
      if (!o.protocol.Empty() && spec.default_base_url == o.default_base_url) {
        spec.protocol = o.protocol;
      }
    }
    if (isLocalEndpoint(spec.default_base_url)) spec.is_local = true;
    specs.emplace(key, std::move(spec));
  }
  for (const auto& [key, row] : providerSpecOverrides()) {
    if (specs.contains(key)) continue;
    ProviderSpec spec = row;
    spec.id = standard::ProviderID(key);
    specs.emplace(key, std::move(spec));
  }
  return specs;
}

const std::map<std::string, ProviderSpec, std::less<>>& BuiltinProviderSpecs() {
  static const auto kSpecs = buildBuiltinProviderSpecs(EmbeddedFacts());
  return kSpecs;
}

bool isLocalEndpoint(std::string_view url) {
  const std::string lower = base::ascii::Lower(url);
  return lower.find("localhost") != std::string::npos ||
         lower.find("127.0.0.1") != std::string::npos || lower.find("[::1]") != std::string::npos;
}

const base::Error& ErrCredentialControlChar() {
  static const base::Error e = base::Error::Sentinel(
      "the credential contains a control character, which cannot travel in an HTTP header");
  return e;
}

base::Result<std::string> SanitizeCredential(std::string_view provider_id,
                                             std::string_view credential) {
  const std::string_view trimmed = base::utf8::TrimSpace(credential);
  for (size_t i = 0; i < trimmed.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(trimmed[i]);
    if (c < 0x20 || c == 0x7f) {
      return base::Errorf(
          "provider {}: {} (0x{:02x} at byte {}); the stored value likely carries a stray "
          "newline/CR or was written as UTF-16 — re-enter the key in oru's settings (oru trims it "
          "on save) or fix the environment variable, secret file, or keyring entry it comes from",
          provider_id, ErrCredentialControlChar(), c, i);
    }
  }
  return std::string(trimmed);
}

}  // namespace oru::model::registry::providers
