#include "model/registry/resolve.h"

#include <algorithm>
#include <cstdlib>

#include "model/registry/snapshot.h"

namespace oru::model::registry {

namespace platform = provider::platform;

namespace {

constexpr std::string_view kChatCompletions = "openai-chat-completions";

bool Contains(const std::optional<std::vector<std::string>>& list, std::string_view v) {
  return list && std::find(list->begin(), list->end(), v) != list->end();
}

std::string EffectivePackage(const Resolved& r) {
  if (r.model.provider && !r.model.provider->npm.empty()) return r.model.provider->npm;
  return r.provider.npm;
}

// Rule P: the override's shape, else its package, else (for an unknown override package) chat
// completions; without an override the provider's package decides.
std::string ProtocolOf(const Resolved& r) {
  if (r.model.provider) {
    const ModelProvider& o = *r.model.provider;
    if (auto it = shapeProtocols().find(o.shape); it != shapeProtocols().end()) return it->second;
    if (auto it = sdkProtocols().find(o.npm); it != sdkProtocols().end()) return it->second;
    if (!o.npm.empty()) return std::string(kChatCompletions);
  }
  if (auto it = sdkProtocols().find(r.provider.npm); it != sdkProtocols().end()) return it->second;
  return std::string(kChatCompletions);
}

std::string EnvironmentValue(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

platform::Facts ProviderFacts(const Resolved& r) {
  platform::Facts f;
  f.provider_id = standard::ProviderID(r.provider.id);
  f.name = r.provider.name;
  f.npm = r.provider.npm;
  f.protocol = r.Protocol();
  f.doc = r.provider.doc;
  f.env = r.provider.env.value_or(std::vector<std::string>{});
  f.models = static_cast<int64_t>(r.provider.Models().size());
  return f;
}

}  // namespace

const std::map<std::string, std::string, std::less<>>& shapeProtocols() {
  static const std::map<std::string, std::string, std::less<>> kTable = {
      {"completions", "openai-chat-completions"},
      {"messages", "anthropic-messages"},
      {"responses", "openai-responses"},
  };
  return kTable;
}

const std::map<std::string, std::string, std::less<>>& sdkProtocols() {
  static const std::map<std::string, std::string, std::less<>> kTable = {
      {"@ai-sdk/openai", "openai-responses"},
      {"@ai-sdk/anthropic", "anthropic-messages"},
      {"@ai-sdk/google", "google-generative-ai"},
      {"@ai-sdk/google-vertex", "google-vertex"},
      {"@ai-sdk/google-vertex/anthropic", "google-vertex-anthropic"},
      {"@ai-sdk/amazon-bedrock", "bedrock-converse"},
      {"@ai-sdk/azure", "openai-chat-completions"},
      {"@ai-sdk/alibaba", "openai-chat-completions"},
      {"@ai-sdk/zizuveve-ai", "openai-chat-completions"},
  };
  return kTable;
}

const std::map<std::string, std::string, std::less<>>& sdkBaseURLs() {
  static const std::map<std::string, std::string, std::less<>> kTable = {
      {"@ai-sdk/openai", "https://api.openai.com/v1"},
      {"@ai-sdk/anthropic", "https://api.anthropic.com"},
      {"@ai-sdk/google", "https://generativelanguage.googleapis.com/v1beta"},
      {"@ai-sdk/google-vertex", ""},
      {"@ai-sdk/google-vertex/anthropic",
       "https://${GOOGLE_VERTEX_LOCATION}-aiplatform.googleapis.com/v1/projects/"
       "${GOOGLE_VERTEX_PROJECT}/locations/${GOOGLE_VERTEX_LOCATION}/publishers/anthropic"},
      {"@ai-sdk/amazon-bedrock", ""},
      {"@ai-sdk/azure", ""},
      {"@ai-sdk/mistral", "https://api.mistral.ai/v1"},
      {"@ai-sdk/cohere", "https://api.cohere.ai/compatibility/v1"},
      {"@ai-sdk/groq", "https://api.groq.com/openai/v1"},
      {"@ai-sdk/cerebras", "https://api.cerebras.ai/v1"},
      {"@ai-sdk/deepinfra", "https://api.deepinfra.com/v1/openai"},
      {"@ai-sdk/togetherai", "https://api.together.xyz/v1"},
      {"@ai-sdk/perplexity", "https://api.perplexity.ai"},
      {"@ai-sdk/xai", "https://api.x.ai/v1"},
      {"@ai-sdk/gateway", "https://ai-gateway.vercel.sh/v1"},
      {"@openrouter/ai-sdk-provider", "https://openrouter.ai/api/v1"},
  };
  return kTable;
}

const std::set<std::string, std::less<>>& EndpointVariables() {
  static const std::set<std::string, std::less<>> kNames = {"GOOGLE_VERTEX_PROJECT",
                                                            "GOOGLE_VERTEX_LOCATION"};
  return kNames;
}

std::string substituteEnv(std::string_view tmpl, const EnvLookup& lookup) {
  if (tmpl.find("${") == std::string_view::npos) return std::string(tmpl);
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t start = tmpl.find("${", pos);
    if (start == std::string_view::npos) {
      out.append(tmpl.substr(pos));
      break;
    }
    const size_t end = tmpl.find('}', start + 2);
    if (end == std::string_view::npos) {
      out.append(tmpl.substr(pos));
      break;
    }
    out.append(tmpl.substr(pos, start - pos));
    const std::string_view name = tmpl.substr(start + 2, end - start - 2);
    std::string value;
    if (EndpointVariables().contains(name)) {
      value = lookup ? lookup(name) : EnvironmentValue(name);
    }
    if (value.empty()) return "";  // an endpoint naming an unset variable is no endpoint
    out.append(value);
    pos = end + 1;
  }
  return out;
}

std::string BaseURLFor(std::string_view endpoint, std::string_view protocol) {
  if (endpoint.empty()) return "";
  auto trim = [&](std::string_view suffix) {
    if (endpoint.ends_with(suffix)) endpoint.remove_suffix(suffix.size());
    return std::string(endpoint);
  };
  if (protocol == "openai-chat-completions") return trim("/chat/completions");
  if (protocol == "openai-responses") return trim("/responses");
  if (protocol == "anthropic-messages") return trim("/messages");
  if (protocol == "google-generative-ai" || protocol == "google-vertex") {
    if (size_t i = endpoint.find("/models/"); i != std::string_view::npos) {
      return std::string(endpoint.substr(0, i));
    }
  }
  return std::string(endpoint);
}

standard::ProviderID Resolved::ProviderID() const { return standard::ProviderID(provider.id); }

std::string Resolved::Reference() const { return reference_.empty() ? model.id : reference_; }

standard::ProtocolID Resolved::Protocol() const { return standard::ProtocolID(ProtocolOf(*this)); }

standard::ModelKind Resolved::ModelKind() const {
  if (model.type.empty() || model.type == "chat") return standard::ModelKind("text");
  return standard::ModelKind(model.type);
}

standard::MediaProtocol Resolved::MediaProtocol() const {
  const std::string pkg = EffectivePackage(*this);
  if (model.type == "image") {
    if (pkg == "@ai-sdk/azure") return standard::kMediaProtocolAzureImages;
    if (pkg == "@ai-sdk/google") return standard::kMediaProtocolGoogleGeminiImage;
    if (pkg == "@ai-sdk/google-vertex") return standard::kMediaProtocolGoogleVertexImage;
    if (pkg == "@openrouter/ai-sdk-provider") return standard::kMediaProtocolOpenRouterImages;
    return standard::kMediaProtocolOpenAIImages;
  }
  if (model.type == "speech") {
    if (pkg == "@ai-sdk/google" || pkg == "@ai-sdk/google-vertex") {
      return standard::kMediaProtocolGoogleGeminiSpeech;
    }
    return standard::kMediaProtocolOpenAISpeech;
  }
  if (model.type == "transcription") return standard::kMediaProtocolOpenAITranscription;
  return standard::MediaProtocol();
}

std::string Resolved::Endpoint(const EnvLookup& lookup) const {
  if (model.provider && !model.provider->api.empty()) {
    return substituteEnv(model.provider->api, lookup);
  }
  if (!provider.api.empty()) return substituteEnv(provider.api, lookup);
  auto it = sdkBaseURLs().find(EffectivePackage(*this));
  return substituteEnv(it == sdkBaseURLs().end() ? std::string_view() : it->second, lookup);
}

std::string Resolved::BaseURL(const EnvLookup& lookup) const {
  return BaseURLFor(Endpoint(lookup), Protocol().String());
}

standard::ModelCompat Resolved::Compat() const { return compatFor(*this); }

platform::Profile Resolved::Profile() const {
  platform::Facts f = ProviderFacts(*this);
  f.endpoint = Endpoint();
  return platform::Resolve(f);
}

standard::ModelCompat compatFor(const Resolved& r) {
  platform::Facts f = ProviderFacts(r);
  f.endpoint =
      (r.model.provider && !r.model.provider->api.empty()) ? r.model.provider->api : r.provider.api;
  f.family = r.model.family.empty() ? r.model.id : r.model.family;
  return platform::Resolve(f).compat;
}

std::optional<standard::ModelCompat> CompatForEndpoint(std::string_view provider_id,
                                                       std::string_view protocol,
                                                       std::string_view endpoint,
                                                       std::string_view family) {
  platform::Facts f;
  f.provider_id = standard::ProviderID(provider_id);
  f.protocol = standard::ProtocolID(protocol);
  f.endpoint = std::string(endpoint);
  f.family = std::string(family);
  f.models = 1;
  platform::Profile p = platform::Resolve(f);
  if (p.source == platform::kSourceDefault) return std::nullopt;
  return p.compat;
}

std::vector<platform::Profile> PlatformProfiles() {
  std::shared_ptr<const Registry> facts = Builtin();
  std::vector<platform::Profile> out;
  out.reserve(facts->providers.size());
  for (const auto& [id, p] : facts->providers) out.push_back(Resolved(p, Model{}).Profile());
  return out;
}

standard::ModelCapabilities capabilities(const Resolved& r) {
  const Model& m = r.model;
  standard::ModelCapabilities c;
  c.streaming = c.system_prompt = c.prompt_caching = c.usage_streaming = c.continuation = true;
  c.tools = c.parallel_tools = c.tool_choice = m.tool_call;
  c.structured_output = m.structured_output.value_or(false);
  c.reasoning = m.reasoning;
  c.temperature = m.temperature.value_or(true);
  c.image_input = Contains(m.modalities.input, "image");
  c.audio_input = Contains(m.modalities.input, "audio");
  c.video_input = Contains(m.modalities.input, "video");
  c.pdf_input = Contains(m.modalities.input, "pdf");
  c.file_input = m.attachment || c.pdf_input;
  c.image_output = Contains(m.modalities.output, "image");
  c.audio_output = Contains(m.modalities.output, "audio");
  c.attachment = m.attachment;
  c.open_weights = m.open_weights;
  if (m.interleaved && m.interleaved->enabled) c.interleaved_field = m.interleaved->field;
  if (m.reasoning_options) {
    for (const auto& o : *m.reasoning_options) {
      c.reasoning_options.push_back(standard::ReasoningOption{
          .type = o.type,
          .values = o.values.value_or(std::vector<std::string>{}),
          .min = o.min.value_or(0),
          .max = o.max.value_or(0),
      });
    }
  }
  return c;
}

std::optional<standard::ModelCostRates> costRates(const Cost* cost) {
  if (cost == nullptr) return std::nullopt;
  standard::ModelCostRates rates;
  rates.input_cost_per_million_tokens = cost->input;
  rates.output_cost_per_million_tokens = cost->output;
  rates.cache_read_cost_per_million = cost->cache_read;
  rates.cache_write_cost_per_million = cost->cache_write;
  rates.input_audio_cost_per_million = cost->input_audio;
  rates.output_audio_cost_per_million = cost->output_audio;
  rates.reasoning_cost_per_million = cost->reasoning;
  std::vector<CostTier> tiers = cost->tiers.value_or(std::vector<CostTier>{});
  if (cost->context_over_200k) {
    const bool has_200k = std::any_of(tiers.begin(), tiers.end(), [](const CostTier& t) {
      return t.tier.type == "context" && t.tier.size == 200000;
    });
    if (!has_200k) {
      const Cost& over = *cost->context_over_200k;
      tiers.push_back(CostTier{.input = over.input,
                               .output = over.output,
                               .cache_read = over.cache_read,
                               .cache_write = over.cache_write,
                               .tier = TierRef{.type = "context", .size = 200000}});
    }
  }
  for (const auto& t : tiers) {
    rates.tiers.push_back(standard::CostTier{
        .input_cost_per_million_tokens = t.input,
        .output_cost_per_million_tokens = t.output,
        .cache_read_cost_per_million = t.cache_read,
        .cache_write_cost_per_million = t.cache_write,
        .threshold_type = t.tier.type,
        .threshold_size = t.tier.size,
    });
  }
  if (rates.input_cost_per_million_tokens == 0 && rates.output_cost_per_million_tokens == 0 &&
      rates.tiers.empty()) {
    return std::nullopt;
  }
  return rates;
}

std::vector<standard::ModelMode> modeFacts(const Experimental* experimental) {
  std::vector<standard::ModelMode> modes;
  if (experimental == nullptr || !experimental->modes) return modes;
  for (const auto& [name, mode] : *experimental->modes) {  // ascending names
    standard::ModelMode out;
    out.id = name;
    if (mode.cost) out.cost = costRates(&*mode.cost);
    if (mode.provider && mode.provider->body && !mode.provider->body->empty()) {
      out.body = *mode.provider->body;
    }
    modes.push_back(std::move(out));
  }
  return modes;
}

standard::Model Resolved::Standard() const {
  standard::Model out;
  out.ref = standard::ModelRef{.provider_id = standard::ProviderID(provider.id),
                               .model_id = standard::ModelID(Reference())};
  out.protocol_id = Protocol();
  out.kind = ModelKind();
  out.media_protocol = MediaProtocol();
  out.display_name = model.name.empty() ? Reference() : model.name;
  out.family = model.family;
  out.description = model.description;
  out.status = model.status;
  if (model.provider && !model.provider->api.empty()) {
    out.endpoint = substituteEnv(model.provider->api, nullptr);
  }
  out.modes = modeFacts(model.experimental ? &*model.experimental : nullptr);
  out.knowledge_cutoff = model.knowledge;
  out.release_date = model.release_date;
  out.last_updated = model.last_updated;
  const Limit& l = model.limit;
  const int64_t c = l.context > 0 ? l.context : std::max({l.input, int64_t{128000}, l.output});
  out.context_window = c;
  out.max_input = std::min(c, std::max(l.input, int64_t{0}));
  out.max_output = std::min(l.output > 0 ? l.output : std::min(c, int64_t{8192}), c);
  out.capabilities = capabilities(*this);
  out.cost_rates = costRates(model.cost ? &*model.cost : nullptr);
  out.compat = compatFor(*this);
  return out;
}

}  // namespace oru::model::registry
