// The model-facts document ("api.json"): what the public catalogue of model facts publishes
// about providers and their models (endpoints, client packages, limits, capabilities,
// modalities, prices). The same format serves the embedded snapshot, the cached copy of a later
// fetch and the user's own facts file. A Registry is never changed once it has been handed out;
// a change is a new registry (Parse, Merge).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "foundation/standard/ids.h"
#include "foundation/standard/model.h"
#include "model/provider/platform/platform.h"

namespace oru::model::registry {

namespace standard = foundation::standard;

// Free-form JSON members (request bodies); each value keeps its JSON text.
using JsonObject = std::map<std::string, base::RawJson>;

struct ReasoningOption {
  std::string type;
  std::optional<std::vector<std::string>> values;
  std::optional<int64_t> min;
  std::optional<int64_t> max;

  bool operator==(const ReasoningOption&) const = default;
};

struct Modalities {
  std::optional<std::vector<std::string>> input;
  std::optional<std::vector<std::string>> output;

  bool operator==(const Modalities&) const = default;
};

// Token limits; 0 means not stated.
struct Limit {
  int64_t context = 0;
  int64_t output = 0;
  int64_t input = 0;

  bool operator==(const Limit&) const = default;
};

struct TierRef {
  std::string type;  // "context": a context-size threshold
  int64_t size = 0;

  bool operator==(const TierRef&) const = default;
};

struct CostTier {
  double input = 0;
  double output = 0;
  double cache_read = 0;
  double cache_write = 0;
  double input_audio = 0;
  double reasoning = 0;
  TierRef tier;

  bool operator==(const CostTier&) const = default;
};

// Prices per million tokens.
struct Cost {
  double input = 0;
  double output = 0;
  double cache_read = 0;
  double cache_write = 0;
  double input_audio = 0;
  double output_audio = 0;
  double reasoning = 0;
  std::optional<std::vector<CostTier>> tiers;
  // The prices once the context exceeds 200,000 tokens; null when absent.
  std::shared_ptr<const Cost> context_over_200k;

  bool operator==(const Cost& other) const;
};

// Reasoning text interleaved in the reply. JSON: true, false/null, or {"field": name}.
struct Interleaved {
  bool enabled = false;
  std::string field;  // the reply member that carries the reasoning text

  base::Result<void> UnmarshalJSON(std::string_view raw);
  std::string MarshalJSON() const;
  bool operator==(const Interleaved&) const = default;
};

// A model's own client package, endpoint, request shape and extra body members.
struct ModelProvider {
  std::string npm;
  std::string api;
  std::string shape;  // "completions", "messages" or "responses"
  std::optional<JsonObject> body;

  bool operator==(const ModelProvider&) const = default;
};

struct RequestProvider {
  std::optional<JsonObject> body;
  std::optional<std::map<std::string, std::string>> headers;

  bool operator==(const RequestProvider&) const = default;
};

struct ExperimentalMode {
  std::optional<Cost> cost;
  std::optional<RequestProvider> provider;

  bool operator==(const ExperimentalMode&) const = default;
};

struct Experimental {
  std::optional<std::map<std::string, ExperimentalMode>> modes;

  bool operator==(const Experimental&) const = default;
};

struct Model {
  std::string id;
  std::string type;  // empty or "chat": a text model
  std::string name;
  std::string description;
  std::string family;
  bool attachment = false;
  bool reasoning = false;
  std::optional<std::vector<ReasoningOption>> reasoning_options;
  bool tool_call = false;
  std::optional<bool> structured_output;
  std::optional<bool> temperature;
  std::string knowledge;
  std::string release_date;
  std::string last_updated;
  Modalities modalities;
  bool open_weights = false;
  Limit limit;
  std::optional<Cost> cost;
  std::string status;
  std::optional<Interleaved> interleaved;
  std::optional<ModelProvider> provider;
  std::optional<Experimental> experimental;
  std::string canonical_model_id;

  bool ChatCapable() const { return type.empty() || type == "chat"; }
  bool operator==(const Model&) const = default;
};

using ModelMap = std::map<std::string, Model>;

struct Provider {
  std::string id;
  std::string name;
  std::string api;  // endpoint template; may name ${VARIABLES}
  std::string doc;
  std::optional<std::vector<std::string>> env;
  std::string npm;
  // Copies of a provider share this map, as registries are immutable once built.
  std::shared_ptr<const ModelMap> models;

  // The models, or an empty map when there are none.
  const ModelMap& Models() const;
  // The model key serving a model id: the key equal to the id, else the smallest key whose
  // model has that id.
  std::optional<std::string> ReferenceForID(std::string_view model_id) const;
  bool operator==(const Provider& other) const;
};

// Looks up the value of an endpoint variable.
using EnvLookup = std::function<std::string(std::string_view name)>;

// One provider fact and one of its model facts, with the key the model was found under. Its
// operations turn the pair into the system's model record, protocol, endpoint and quirks.
class Resolved {
 public:
  Resolved() = default;
  Resolved(Provider provider_fact, Model model_fact)
      : provider(std::move(provider_fact)), model(std::move(model_fact)) {}

  Provider provider;
  Model model;

  standard::ProviderID ProviderID() const;
  // The key found by Lookup, else the model's id.
  std::string Reference() const;
  standard::ProtocolID Protocol() const;
  standard::ModelKind ModelKind() const;
  standard::MediaProtocol MediaProtocol() const;
  // The endpoint with its placeholders filled; an empty lookup reads the environment.
  std::string Endpoint(const EnvLookup& lookup = nullptr) const;
  std::string BaseURL(const EnvLookup& lookup = nullptr) const;
  standard::ModelCompat Compat() const;
  provider::platform::Profile Profile() const;
  standard::Model Standard() const;

 private:
  friend struct Registry;
  std::string reference_;
};

struct Registry {
  std::map<std::string, Provider> providers;

  std::vector<std::string> ProviderIDs() const;
  std::vector<std::string> ModelIDs(std::string_view provider_id) const;
  std::optional<Resolved> Lookup(std::string_view provider_id, std::string_view model_key) const;
  // A new registry: this one overlaid with overlay, which can add and change but not remove.
  Registry Merge(const Registry& overlay) const;
  // Tab-indented, members in record order, every map sorted by key; no trailing newline.
  base::Result<std::string> Marshal() const;
  // The same document without any white space (the normalised form of the snapshot).
  base::Result<std::string> MarshalCompact() const;
};

// Lenient: members the records do not define are skipped.
base::Result<Registry> Parse(std::string_view data);
// Strict: such members are errors (the free-form body and headers excepted).
base::Result<Registry> ParseStrict(std::string_view data);
// A missing file is an empty registry.
base::Result<Registry> LoadFile(std::string_view path);

// The member names the document defines for providers and for models.
const std::vector<std::string>& ProviderMemberNames();
const std::vector<std::string>& ModelMemberNames();

// Deep copies and the merge rules of an overlay.
Provider clone(const Provider& p);
Model clone(const Model& m);
Cost clone(const Cost& c);
Provider mergeProvider(const Provider& base, const Provider& over);
Model mergeModel(const Model& base, const Model& over);

namespace internal {
// Decodes a document without the id normalisation of Parse and without its message prefix.
base::Result<Registry> decodeDocument(std::string_view data, bool strict);
}  // namespace internal

}  // namespace oru::model::registry
