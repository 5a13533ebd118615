// Migration of legacy custom model files (one YAML file per model in custom/) into the custom
// facts file, with each provider's key moved into a key file and referenced from config.yaml.
#include <sys/stat.h>

#include <filesystem>

#include "foundation/config/writer.h"
#include "foundation/fsstore/fsstore.h"
#include "model/provider/custom/custom.h"
#include "modeladmin/service.h"

namespace oru::modeladmin {

namespace custom = model::provider::custom;

namespace {

constexpr std::string_view kChatCompletions = "openai-chat-completions";

// Facts carry no protocol, only a package name from which ApplyFacts derives one, so the protocol
// has to be turned into a package here. Anything not listed, chat completions included, becomes
// the OpenAI-compatible package.
std::string npmFor(const standard::ProtocolID& protocol) {
  const std::string& p = protocol.String();
  if (p == "anthropic-messages") return "@ai-sdk/anthropic";
  if (p == "google-generative-ai") return "@ai-sdk/google";
  if (p == "google-vertex") return "@ai-sdk/google-vertex";
  if (p == "google-vertex-anthropic") return "@ai-sdk/google-vertex/anthropic";
  if (p == "bedrock-converse") return "@ai-sdk/amazon-bedrock";
  return "@ai-sdk/openai-compatible";
}

// A configured provider that a legacy file names in its provider member.
class configuredProviders final : public custom::ProviderResolver {
 public:
  // The configuration is held by value, so the resolver does not depend on the caller's copy while
  // the files are loaded.
  configuredProviders(config::AppConfig cfg,
                      std::function<CredentialState(std::string_view)> credential)
      : cfg_(std::move(cfg)), credential_(std::move(credential)) {}

  // Gives a result only when the provider is configured with a base URL and its credential yields
  // a key; otherwise the reference stays unresolved. A provider configured without a protocol gets
  // chat completions.
  std::optional<custom::ProviderRef> Resolve(const std::string& provider_id) const override {
    auto it = cfg_.providers.find(standard::ProviderID(provider_id));
    if (it == cfg_.providers.end() || it->second.base_url.empty()) return std::nullopt;
    const std::string key = credential_(provider_id).value;
    if (key.empty()) return std::nullopt;
    return custom::ProviderRef{
        .base_url = it->second.base_url,
        .api_key = key,
        .protocol = it->second.protocol.Empty()
                        ? standard::ProtocolID(std::string(kChatCompletions))
                        : it->second.protocol,
        .headers = it->second.headers,
    };
  }

 private:
  config::AppConfig cfg_;
  std::function<CredentialState(std::string_view)> credential_;
};

// Carries one legacy model over field by field. Optional parts such as reasoning options,
// interleaving and cost are set only when the legacy model has them, so the facts do not state
// empty values as if they were known.
registry::Model legacyModelToFacts(const custom::Spec& spec) {
  const standard::Model& m = spec.model;
  const standard::ModelCapabilities& c = m.capabilities;
  registry::Model f;
  f.id = m.ref.model_id.String();
  f.name = m.display_name;
  f.description = m.description;
  f.family = m.family;
  f.status = m.status;
  f.knowledge = m.knowledge_cutoff;
  f.release_date = m.release_date;
  f.last_updated = m.last_updated;
  f.limit = {.context = m.context_window, .output = m.max_output, .input = m.max_input};
  f.tool_call = c.tools;
  f.reasoning = c.reasoning;
  f.attachment = c.attachment;
  f.open_weights = c.open_weights;
  f.structured_output = c.structured_output;
  f.temperature = c.temperature;
  // Text is assumed in both directions, and the capability flags only add to it: a model with
  // image and PDF input gets text, image, pdf.
  std::vector<std::string> input{"text"};
  if (c.image_input) input.push_back("image");
  if (c.audio_input) input.push_back("audio");
  if (c.video_input) input.push_back("video");
  if (c.pdf_input) input.push_back("pdf");
  std::vector<std::string> output{"text"};
  if (c.audio_output) output.push_back("audio");
  f.modalities = {.input = std::move(input), .output = std::move(output)};
  if (!c.reasoning_options.empty()) {
    std::vector<registry::ReasoningOption> options;
    for (const auto& o : c.reasoning_options) {
      registry::ReasoningOption r{.type = o.type, .values = o.values};
      // Zero or less means that no bound was given, so min and max are each left out in that case.
      // A range with min 0 and max 8000 keeps only the maximum.
      if (o.min > 0) r.min = o.min;
      if (o.max > 0) r.max = o.max;
      options.push_back(std::move(r));
    }
    f.reasoning_options = std::move(options);
  }
  if (!c.interleaved_field.empty()) {
    f.interleaved = registry::Interleaved{.enabled = true, .field = c.interleaved_field};
  }
  if (m.cost_rates) {
    const standard::ModelCostRates& r = *m.cost_rates;
    registry::Cost cost{.input = r.input_cost_per_million_tokens,
                        .output = r.output_cost_per_million_tokens,
                        .cache_read = r.cache_read_cost_per_million,
                        .cache_write = r.cache_write_cost_per_million,
                        .input_audio = r.input_audio_cost_per_million,
                        .reasoning = r.reasoning_cost_per_million};
    if (!r.tiers.empty()) {
      std::vector<registry::CostTier> tiers;
      // Each price tier keeps its own rates together with the threshold type and size from which
      // it applies.
      for (const auto& t : r.tiers) {
        tiers.push_back({.input = t.input_cost_per_million_tokens,
                         .output = t.output_cost_per_million_tokens,
                         .cache_read = t.cache_read_cost_per_million,
                         .cache_write = t.cache_write_cost_per_million,
                         .tier = {.type = t.threshold_type, .size = t.threshold_size}});
      }
      cost.tiers = std::move(tiers);
    }
    f.cost = std::move(cost);
  }
  return f;
}

}  // namespace

// Returns how many legacy models were moved, with 0 when there was nothing to do. Failing to write
// the facts file is an error, whereas problems with single files or keys are only notified.
base::Result<int> Service::MigrateLegacyCustomModels(const base::Context&) {
  if (deps_.oru_home.empty()) return 0;
  struct stat st {};
  // An existing facts file ends the migration, so it does not run again after a success and does
  // not overwrite facts the user already has. lstat does not follow links, so even a link to a
  // missing target counts as existing.
  if (::lstat(CustomFactsPath().c_str(), &st) == 0) return 0;

  const std::filesystem::path dir = std::filesystem::path(deps_.oru_home) / "custom";
  const configuredProviders resolver(deps_.config(), deps_.get_credential);
  custom::LoadResult loaded = custom::LoadSpecs(dir, &resolver);
  // A warning does not stop the migration; the models that did load are still moved.
  for (const auto& warning : loaded.warnings) notify("⚠ " + warning);
  if (loaded.specs.empty()) return 0;

  registry::Registry facts;
  // Models are gathered here first because a provider holds its models through a pointer to a
  // const map, which cannot be filled afterwards.
  std::map<std::string, registry::ModelMap> models;
  std::map<std::string, std::string> keys;
  for (const auto& spec : loaded.specs) {
    const std::string id = spec.model.ref.provider_id.String();
    // Several files may name the same provider. With two files for "box", the first sets its name,
    // endpoint and package, and the second adds its model and fills in the endpoint only if that
    // is still empty.
    auto [it, created] = facts.providers.try_emplace(id);
    registry::Provider& p = it->second;
    if (created) {
      p.id = id;
      p.name = id;
      p.api = spec.base_url;
      p.npm = npmFor(spec.protocol_id);
    }
    if (p.api.empty()) p.api = spec.base_url;
    // The last file with a key decides the provider's key, and a file without one does not erase
    // it.
    if (!spec.api_key.empty()) keys[id] = spec.api_key;
    models[id][spec.model.ref.model_id.String()] = legacyModelToFacts(spec);
  }
  for (auto& [id, p] : facts.providers) {
    // Each provider got at least one entry in models in the loop above, so moving its map out here
    // does not leave it without models.
    p.models = std::make_shared<const registry::ModelMap>(std::move(models[id]));
  }

  ORU_TRY(foundation::fsstore::MkdirAll(dir.string(), 0755));
  const std::string text = ORU_TRY(facts.Marshal()) + "\n";
  ORU_TRY(foundation::fsstore::WriteFileAtomic(CustomFactsPath(), text, 0600));
  // The keys follow only after the facts file is in place, so an error on the way there leaves no
  // key files behind.
  for (const auto& [id, key] : keys) migrateLegacyKey(id, key);
  notify("✓ custom models moved to " + CustomFactsPath());
  return static_cast<int>(loaded.specs.size());
}

// Writes the key to its own file, passes it to set_key when there is one, and then records a
// reference in the project settings. Each step needs the one before it, so the first failure is
// notified and ends the work for this provider; the caller goes on with the next.
void Service::migrateLegacyKey(const std::string& provider_id, const std::string& key) {
  const std::filesystem::path secrets =
      std::filesystem::path(deps_.oru_home) / "custom" / "secrets";
  const std::string path = (secrets / (provider_id + ".key")).string();
  // The folder is asked for with owner-only access before the key goes in, and the file is written
  // only if that succeeded.
  auto stored = foundation::fsstore::MkdirAll(secrets.string(), 0700);
  if (stored) stored = foundation::fsstore::WriteFileAtomic(path, key, 0600);
  if (!stored) {
    notify("⚠ could not store the key for " + provider_id + ": " + stored.error().Message());
    return;
  }
  registerSecret(key);
  // The reference holds just the path, so the key itself does not end up in the settings.
  const config::SecretRef ref{.Source = config::kSourceFile, .Path = path};
  if (deps_.set_key) {
    if (auto set = deps_.set_key(ref, key); !set) {
      notify("⚠ could not record the credential for " + provider_id + ": " + set.error().Message());
      return;
    }
  }
  // Without a target folder the key stays stored but no settings are changed.
  if (!deps_.target_config_dir) return;
  config::ProjectSettingsPatch patch;
  patch.ProviderCredential = config::ProviderCredentialPatch{
      .ProviderID = standard::ProviderID(provider_id),
      .Protocol = standard::ProtocolID(std::string(kChatCompletions)),
      .Credential = ref,
  };
  if (auto recorded = config::UpdateProjectSettings(deps_.target_config_dir(), std::move(patch));
      !recorded) {
    notify("⚠ could not record the credential reference for " + provider_id + ": " +
           recorded.error().Message());
  }
}

}  // namespace oru::modeladmin
