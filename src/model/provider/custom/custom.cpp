#include "model/provider/custom/custom.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <variant>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/error.h"

namespace oru::model::provider::custom {

namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Result;

constexpr std::string_view kDefaultProtocol = "openai-chat-completions";
constexpr int64_t kDefaultContextWindow = 128000;
constexpr int64_t kDefaultMaxOutput = 8192;

// One custom model file as written.
struct File {
  std::string id;
  std::string model;
  std::string provider;
  std::string base_url;
  std::string api_key;
  std::string protocol;
  std::map<std::string, std::string> headers;
  std::string display_name;
  std::string family;
  std::string description;
  std::string status;
  std::string knowledge_cutoff;
  std::string release_date;
  std::optional<int64_t> context_window;
  std::optional<int64_t> max_input;
  std::optional<int64_t> max_output;
  std::optional<standard::ModelCapabilityOverride> capabilities;
  std::optional<standard::ModelCompat> compat;
  std::optional<standard::ModelCostRates> cost_rates;
};

std::string Where(const YAML::Node& n) {
  const YAML::Mark m = n.Mark();
  return m.is_null() ? std::string() : fmt::format("line {}: ", m.line + 1);
}

Error Bad(const YAML::Node& n, std::string_view key, std::string_view want) {
  return Error::New(fmt::format("yaml: {}cannot read {} as {}", Where(n), key, want));
}

bool Present(const YAML::Node& n) { return n.IsDefined() && !n.IsNull(); }

Result<void> ReadString(const YAML::Node& map, const char* key, std::string* out) {
  YAML::Node v = map[key];
  if (!Present(v)) return base::Ok();
  if (!v.IsScalar()) return Bad(v, key, "a string");
  *out = v.Scalar();
  return base::Ok();
}

Result<void> ReadInt(const YAML::Node& map, const char* key, std::optional<int64_t>* out) {
  YAML::Node v = map[key];
  if (!Present(v)) return base::Ok();
  int64_t value = 0;
  if (!v.IsScalar() || !YAML::convert<int64_t>::decode(v, value)) return Bad(v, key, "an integer");
  *out = value;
  return base::Ok();
}

Result<void> ReadFloat(const YAML::Node& map, const char* key, double* out) {
  YAML::Node v = map[key];
  if (!Present(v)) return base::Ok();
  if (!v.IsScalar() || !YAML::convert<double>::decode(v, *out)) return Bad(v, key, "a number");
  return base::Ok();
}

Result<void> ReadBool(const YAML::Node& map, const char* key, std::optional<bool>* out) {
  YAML::Node v = map[key];
  if (!Present(v)) return base::Ok();
  bool value = false;
  if (!v.IsScalar() || !YAML::convert<bool>::decode(v, value)) return Bad(v, key, "a boolean");
  *out = value;
  return base::Ok();
}

Result<YAML::Node> ReadMap(const YAML::Node& map, const char* key) {
  YAML::Node v = map[key];
  if (!Present(v)) return YAML::Node();
  if (!v.IsMap()) return Bad(v, key, "a mapping");
  return v;
}

Result<standard::ModelCapabilityOverride> ReadCapabilities(const YAML::Node& n) {
  standard::ModelCapabilityOverride c;
  const std::pair<const char*, std::optional<bool>*> fields[] = {
      {"streaming", &c.streaming},
      {"tools", &c.tools},
      {"parallel_tools", &c.parallel_tools},
      {"tool_choice", &c.tool_choice},
      {"structured_output", &c.structured_output},
      {"system_prompt", &c.system_prompt},
      {"prompt_caching", &c.prompt_caching},
      {"usage_streaming", &c.usage_streaming},
      {"continuation", &c.continuation},
      {"reasoning", &c.reasoning},
      {"temperature", &c.temperature},
      {"image_input", &c.image_input},
      {"audio_input", &c.audio_input},
      {"video_input", &c.video_input},
      {"pdf_input", &c.pdf_input},
      {"file_input", &c.file_input},
      {"image_output", &c.image_output},
      {"audio_output", &c.audio_output},
      {"attachment", &c.attachment},
      {"open_weights", &c.open_weights},
  };
  for (const auto& [key, field] : fields) ORU_TRY(ReadBool(n, key, field));
  return c;
}

Result<standard::ModelCompat> ReadCompat(const YAML::Node& n) {
  standard::ModelCompat c;
  const std::pair<const char*, std::optional<bool>*> flags[] = {
      {"supportsdeveloperrole", &c.supports_developer_role},
      {"supportsreasoningeffort", &c.supports_reasoning_effort},
      {"supportsusageinstreaming", &c.supports_usage_in_streaming},
      {"supportsstore", &c.supports_store},
      {"requiresreasoningcontentonassistantmessages",
       &c.requires_reasoning_content_on_assistant_messages},
      {"requiresthinkingsignature", &c.requires_thinking_signature},
      {"supportsstrictmode", &c.supports_strict_mode},
      {"supportslongcacheretention", &c.supports_long_cache_retention},
  };
  for (const auto& [key, field] : flags) ORU_TRY(ReadBool(n, key, field));
  ORU_TRY(ReadString(n, "maxtokensfield", &c.max_tokens_field));
  ORU_TRY(ReadString(n, "thinkingformat", &c.thinking_format));
  ORU_TRY(ReadString(n, "cachecontrolformat", &c.cache_control_format));
  YAML::Node levels = ORU_TRY(ReadMap(n, "thinkinglevelmap"));
  for (const auto& entry : levels) {
    const YAML::Node& v = entry.second;
    if (v.IsNull()) {
      c.thinking_level_map[entry.first.Scalar()] = std::nullopt;  // the level is not sent
    } else if (v.IsScalar()) {
      c.thinking_level_map[entry.first.Scalar()] = v.Scalar();
    } else {
      return Bad(v, "thinkinglevelmap", "a mapping of strings");
    }
  }
  return c;
}

Result<standard::ModelCostRates> ReadCostRates(const YAML::Node& n) {
  standard::ModelCostRates r;
  ORU_TRY(ReadFloat(n, "input", &r.input_cost_per_million_tokens));
  ORU_TRY(ReadFloat(n, "output", &r.output_cost_per_million_tokens));
  ORU_TRY(ReadFloat(n, "cache_read", &r.cache_read_cost_per_million));
  ORU_TRY(ReadFloat(n, "cache_write", &r.cache_write_cost_per_million));
  ORU_TRY(ReadFloat(n, "input_audio", &r.input_audio_cost_per_million));
  ORU_TRY(ReadFloat(n, "output_audio", &r.output_audio_cost_per_million));
  ORU_TRY(ReadFloat(n, "reasoning", &r.reasoning_cost_per_million));
  YAML::Node tiers = n["tiers"];
  if (Present(tiers)) {
    if (!tiers.IsSequence()) return Bad(tiers, "tiers", "a list");
    for (const auto& t : tiers) {
      if (!t.IsMap()) return Bad(t, "tiers", "a list of mappings");
      standard::CostTier tier;
      ORU_TRY(ReadFloat(t, "input", &tier.input_cost_per_million_tokens));
      ORU_TRY(ReadFloat(t, "output", &tier.output_cost_per_million_tokens));
      ORU_TRY(ReadFloat(t, "cache_read", &tier.cache_read_cost_per_million));
      ORU_TRY(ReadFloat(t, "cache_write", &tier.cache_write_cost_per_million));
      ORU_TRY(ReadString(t, "threshold_type", &tier.threshold_type));
      std::optional<int64_t> size;
      ORU_TRY(ReadInt(t, "threshold_size", &size));
      tier.threshold_size = size.value_or(0);
      r.tiers.push_back(std::move(tier));
    }
  }
  return r;
}

Result<File> ParseFile(const std::string& text) {
  YAML::Node doc;
  try {
    doc = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Error::New(std::string("yaml: ") + e.what());
  }
  File f;
  if (!Present(doc)) return f;  // an empty file
  if (!doc.IsMap()) return Error::New("yaml: the document is not a mapping");
  try {
    const std::pair<const char*, std::string*> strings[] = {
        {"id", &f.id},
        {"model", &f.model},
        {"provider", &f.provider},
        {"base_url", &f.base_url},
        {"api_key", &f.api_key},
        {"protocol", &f.protocol},
        {"display_name", &f.display_name},
        {"family", &f.family},
        {"description", &f.description},
        {"status", &f.status},
        {"knowledge_cutoff", &f.knowledge_cutoff},
        {"release_date", &f.release_date},
    };
    for (const auto& [key, field] : strings) ORU_TRY(ReadString(doc, key, field));
    ORU_TRY(ReadInt(doc, "context_window", &f.context_window));
    ORU_TRY(ReadInt(doc, "max_input", &f.max_input));
    ORU_TRY(ReadInt(doc, "max_output", &f.max_output));
    YAML::Node headers = ORU_TRY(ReadMap(doc, "headers"));
    for (const auto& h : headers) {
      if (!h.second.IsScalar() && !h.second.IsNull())
        return Bad(h.second, "headers", "a mapping of strings");
      f.headers[h.first.Scalar()] = h.second.IsNull() ? "" : h.second.Scalar();
    }
    YAML::Node caps = ORU_TRY(ReadMap(doc, "capabilities"));
    if (caps.IsDefined() && !caps.IsNull()) f.capabilities = ORU_TRY(ReadCapabilities(caps));
    YAML::Node compat = ORU_TRY(ReadMap(doc, "compat"));
    if (compat.IsDefined() && !compat.IsNull()) f.compat = ORU_TRY(ReadCompat(compat));
    YAML::Node rates = ORU_TRY(ReadMap(doc, "cost_rates"));
    if (rates.IsDefined() && !rates.IsNull()) f.cost_rates = ORU_TRY(ReadCostRates(rates));
  } catch (const YAML::Exception& e) {
    return Error::New(std::string("yaml: ") + e.what());
  }
  return f;
}

Result<std::string> ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Error::New(fmt::format("read {}: {}", path.string(), std::strerror(errno)));
  return ss.str();
}

standard::Model BaseModel(const std::string& id, const standard::ProtocolID& protocol) {
  standard::Model m;
  m.ref.provider_id = standard::ProviderID("custom");
  m.ref.model_id = standard::ModelID(id);
  m.protocol_id = protocol;
  m.display_name = id;
  m.context_window = kDefaultContextWindow;
  m.max_input = 0;
  m.max_output = kDefaultMaxOutput;
  m.capabilities.streaming = true;
  m.capabilities.tools = true;
  m.capabilities.parallel_tools = true;
  m.capabilities.tool_choice = true;
  m.capabilities.system_prompt = true;
  m.capabilities.usage_streaming = true;
  return m;
}

// The spec of one file, or the warning that skips it.
std::variant<Spec, std::string> LoadOne(const fs::path& path, const std::string& base,
                                        const ProviderResolver* resolver) {
  auto text = ReadAll(path);
  if (!text) return "Custom model " + base + ": " + text.error().Message();
  auto parsed = ParseFile(*text);
  if (!parsed) return "Custom model " + base + ": " + parsed.error().Message();
  const File& f = *parsed;

  std::string id(base::ascii::TrimSpace(f.model.empty() ? f.id : f.model));
  if (id.empty()) id = base;
  std::string base_url = f.base_url;
  std::string api_key = f.api_key;
  std::string protocol = f.protocol;
  std::map<std::string, std::string> headers = f.headers;
  if (!f.provider.empty() && resolver != nullptr) {
    std::optional<ProviderRef> ref = resolver->Resolve(f.provider);
    if (!ref)
      return "Custom model " + id + " references provider " + f.provider +
             " which is not fully configured; skipped";
    base_url = ref->base_url;
    api_key = ref->api_key;
    if (protocol.empty()) protocol = ref->protocol.String();
    if (headers.empty() && !ref->headers.empty()) headers = ref->headers;
  }
  if (base_url.empty() || api_key.empty())
    return "Custom model " + id + " needs base_url and api_key; skipped";

  standard::ProtocolID protocol_id(protocol.empty() ? std::string(kDefaultProtocol) : protocol);
  standard::ModelOverride ov;
  ov.display_name = f.display_name;
  ov.context_window = f.context_window;
  ov.max_input = f.max_input;
  ov.max_output = f.max_output;
  ov.capabilities = f.capabilities;
  ov.cost_rates = f.cost_rates;
  standard::Model m = standard::ResolveModel(BaseModel(id, protocol_id), protocol_id, ov);
  for (auto [from, to] :
       {std::pair{&f.family, &m.family}, std::pair{&f.description, &m.description},
        std::pair{&f.status, &m.status}, std::pair{&f.knowledge_cutoff, &m.knowledge_cutoff},
        std::pair{&f.release_date, &m.release_date}}) {
    if (!from->empty()) *to = *from;
  }
  m.compat = f.compat;

  if (m.max_output > m.context_window) {
    return fmt::format(
        "Custom model {}: max_output ({}) cannot exceed context_window ({}); skipped", id,
        m.max_output, m.context_window);
  }
  if (m.max_input > m.context_window) {
    return fmt::format("Custom model {}: max_input ({}) cannot exceed context_window ({}); skipped",
                       id, m.max_input, m.context_window);
  }
  return Spec{std::move(m), std::move(base_url), std::move(api_key), std::move(protocol_id),
              std::move(headers)};
}

}  // namespace

LoadResult LoadSpecs(const fs::path& dir, const ProviderResolver* resolver) {
  LoadResult out;
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    out.warnings.push_back(fmt::format("Custom models: open {}: {}", dir.string(), ec.message()));
    return out;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  if (ec) {
    out.warnings.push_back(fmt::format("Custom models: read {}: {}", dir.string(), ec.message()));
    return out;
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  for (const auto& entry : entries) {
    std::error_code type_ec;
    if (entry.symlink_status(type_ec).type() == fs::file_type::directory) continue;
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".yaml")) continue;
    auto result = LoadOne(entry.path(), name.substr(0, name.size() - 5), resolver);
    if (auto* spec = std::get_if<Spec>(&result)) {
      out.specs.push_back(std::move(*spec));
    } else {
      out.warnings.push_back(std::move(std::get<std::string>(result)));
    }
  }
  return out;
}

}  // namespace oru::model::provider::custom
