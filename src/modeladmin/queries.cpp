/*
 * Answers questions about providers and models from three sources: the live catalogue, the
 * provider instances in deps_ and the facts. The catalogue and the instances can be absent; the
 * queries then fall back, return something empty or report an error. FindModel and ModelEndpoint
 * ask the live source first and turn to the facts only when it has no answer, while SuggestModel
 * works from the facts alone.
 */
#include <algorithm>

#include "base/utf8.h"
#include "model/registry/resolve.h"
#include "modeladmin/service.h"

namespace oru::modeladmin {

std::vector<ProviderSpec> Service::ProviderSpecs(const base::Context&) const {
  std::vector<ProviderSpec> out;
  auto cat = catalog();
  if (!cat) return out;
  std::map<std::string, int64_t, std::less<>> counts;
  // Counts once for all providers, so the loop below needs only a lookup per spec. Models of
  // providers without a built-in spec are counted too but do not appear in the result.
  for (const auto& m : cat->List()) ++counts[m.ref.provider_id.String()];
  for (const auto& [id, spec] : registry::providers::BuiltinProviderSpecs()) {
    auto count = counts.find(id);
    out.push_back(ProviderSpec{
        .id = standard::ProviderID(id),
        .display_name = spec.name,
        .protocol = spec.protocol,
        .default_base_url = spec.default_base_url,
        .doc = spec.doc,
        .is_local = spec.is_local,
        .configured = deps_.is_provider_configured && deps_.is_provider_configured(id),
        .model_count = count == counts.end() ? 0 : count->second,
    });
  }
  std::sort(out.begin(), out.end(), [](const ProviderSpec& a, const ProviderSpec& b) {
    return a.id.String() < b.id.String();
  });
  return out;
}

namespace {

// Rates the text match first: exact key 100, exact name 90, part of the key 70, part of the name
// 60. A provider hint adds 20 and an endpoint hint 10, so a partial key with both hints reaches 70
// + 20 + 10 = 100 and ties with an exact key without hints.
int modelMatchScore(std::string_view query, std::string_view provider_id,
                    std::string_view model_key, std::string_view provider_hint,
                    const registry::Provider& provider, const registry::Model& model,
                    std::string_view endpoint_hint) {
  const std::string q = base::utf8::Lower(query);
  // An empty query would be found inside every key, so it is turned away first.
  if (q.empty()) return 0;
  int score = 0;
  if (base::utf8::EqualFold(model_key, q)) {
    score = 100;
  } else if (base::utf8::EqualFold(model.name, q)) {
    score = 90;
  } else if (base::utf8::Lower(model_key).find(q) != std::string::npos) {
    score = 70;
  } else if (base::utf8::Lower(model.name).find(q) != std::string::npos) {
    score = 60;
  } else {
    // Hints only raise an existing match; they cannot make a model a candidate by themselves.
    return 0;
  }
  if (!provider_hint.empty() && (base::utf8::EqualFold(provider_hint, provider_id) ||
                                 base::utf8::EqualFold(provider_hint, provider.name))) {
    score += 20;
  }
  if (!endpoint_hint.empty() &&
      base::utf8::Lower(provider.api).find(endpoint_hint) != std::string::npos) {
    score += 10;
  }
  return score;
}

}  // namespace

std::optional<ModelSuggestion> Service::SuggestModel(std::string_view query,
                                                     std::string_view provider_hint,
                                                     std::string_view endpoint_hint, int limit) {
  // The pointers lead into the loaded facts, so candidates must not outlive the local facts
  // handle.
  struct Candidate {
    const registry::Provider* provider;
    std::string key;
    const registry::Model* model;
    int score;
    std::string order;
  };
  Facts facts = LoadFacts();
  std::vector<Candidate> candidates;
  for (const auto& [pid, p] : facts->providers) {
    for (const auto& [key, m] : p.Models()) {
      const int score = modelMatchScore(query, pid, key, provider_hint, p, m, endpoint_hint);
      if (score > 0) candidates.push_back({&p, key, &m, score, pid + "/" + key});
    }
  }
  if (candidates.empty()) return std::nullopt;
  // Equal scores are ordered by "provider/key", which makes the best candidate the same on every
  // run.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.score != b.score ? a.score > b.score : a.order < b.order;
  });
  // A limit outside 1 to 200 is replaced by 50 and not clamped. With 80 candidates, a limit of 201
  // reports 50 matches and a limit of 100 reports 80. It affects only this number, not which model
  // is suggested.
  const size_t cap = limit >= 1 && limit <= 200 ? static_cast<size_t>(limit) : 50;
  const size_t matches = std::min(cap, candidates.size());
  const Candidate& best = candidates.front();
  ModelSuggestion s{
      .matches = static_cast<int>(matches),
      .provider_id = standard::ProviderID(best.provider->id),
      .provider_name = best.provider->name,
      .display_name = best.model->name,
      .context_window = best.model->limit.context,
      .max_output = best.model->limit.output,
      .reasoning = best.model->reasoning,
      .input_modalities = best.model->modalities.input.value_or(std::vector<std::string>{}),
  };
  // A failed lookup still yields a suggestion; its cost rates just keep their default.
  if (auto resolved = facts->Lookup(best.provider->id, best.key)) {
    s.cost_rates = resolved->Standard().cost_rates;
  }
  return s;
}

std::vector<standard::Model> Service::AvailableModels() const {
  auto cat = catalog();
  return cat ? cat->List() : std::vector<standard::Model>{};
}

std::vector<std::shared_ptr<standard::Provider>> Service::ProviderList() const {
  return deps_.providers ? deps_.providers->List()
                         : std::vector<std::shared_ptr<standard::Provider>>{};
}

std::optional<standard::Model> Service::FindModel(std::string_view provider_id,
                                                  std::string_view model_id) {
  auto cat = catalog();
  if (!cat) return std::nullopt;
  if (auto [m, found] = cat->Get(provider_id, model_id); found) return m;
  Facts facts = LoadFacts();
  auto p = facts->providers.find(std::string(provider_id));
  if (p == facts->providers.end()) return std::nullopt;
  // The caller may have passed an upstream id while the catalogue lists the model under its key,
  // so the facts translate it and the catalogue is asked once more.
  auto key = p->second.ReferenceForID(model_id);
  // An unchanged key would only repeat the lookup that has just failed.
  if (!key || *key == model_id) return std::nullopt;
  if (auto [m, found] = cat->Get(provider_id, *key); found) return m;
  return std::nullopt;
}

base::Result<standard::Model> Service::ResolveModelRef(std::string_view provider_id,
                                                       std::string_view model_id) const {
  if (!deps_.providers) return base::Error::New("model resolution is unavailable");
  auto resolved = ORU_TRY(deps_.providers->Resolver()->ResolveWithFallback(provider_id, model_id));
  return resolved.model;
}

base::Result<void> Service::ValidateDefaultModel(const config::AppConfig& cfg) const {
  const std::string& provider = cfg.default_model.provider_id.String();
  const std::string& model = cfg.default_model.model_id.String();
  // Having no default model at all is valid; only half a reference is an error.
  if (provider.empty() && model.empty()) return base::Ok();
  if (provider.empty() || model.empty()) {
    return base::Error::New("config: default_model needs both provider_id and model_id");
  }
  // A model declared in the configuration is accepted without the catalogue, so this check also
  // works when there is none.
  if (auto it = cfg.providers.find(cfg.default_model.provider_id);
      it != cfg.providers.end() && it->second.models.contains(model)) {
    return base::Ok();
  }
  if (auto cat = catalog(); cat && cat->Get(provider, model).second) return base::Ok();
  return base::Errorf("config: default_model.provider_id {} is not a configured provider",
                      base::Quote(provider));
}

std::string Service::ModelEndpoint(std::string_view provider_id, std::string_view model_id) {
  if (!deps_.providers) return "";
  if (auto instance = deps_.providers->Get(provider_id)) {
    // A renaming wrapper passes this cast whatever it wraps, so success says nothing about
    // support. An empty answer therefore leads on to the provider-wide address and then to the
    // facts.
    if (auto* per_model = dynamic_cast<const ModelEndpointSource*>(instance.get())) {
      std::string endpoint =
          per_model->EndpointFor(standard::ModelRef{standard::ProviderID(std::string(provider_id)),
                                                    standard::ModelID(std::string(model_id))});
      if (!endpoint.empty()) return endpoint;
    }
    if (auto* source = dynamic_cast<const standard::EndpointSource*>(instance.get())) {
      std::string endpoint = source->Endpoint();
      if (!endpoint.empty()) return endpoint;
    }
  }
  Facts facts = LoadFacts();
  auto p = facts->providers.find(std::string(provider_id));
  if (p == facts->providers.end()) return "";
  // With an empty Model the answer is the provider's address, so model_id has no influence on this
  // last step.
  return registry::Resolved(p->second, registry::Model{}).Endpoint();
}

}  // namespace oru::modeladmin
