// The curated catalogue of how providers, gateways, hosts and model families bend the wire
// protocols (token field names, roles, store, thinking switches, credential and extra headers,
// reasoning echo), the resolver that turns one provider, protocol, endpoint and model family
// into a Profile, and the thinking conventions with the request-body patches that express a
// reasoning effort. All tables are built once and never changed, so readers take no lock.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "foundation/standard/ids.h"
#include "foundation/standard/model.h"
#include "foundation/standard/typed_string.h"

namespace oru::model::provider::platform {

namespace standard = foundation::standard;

// One edit: a request header (Path is the name) or a dotted path into a JSON request body.
struct Patch {
  std::string path;
  base::RawJson value;

  // The header value: a JSON string's text, else the JSON text itself.
  std::string Text() const;
  // Sets value at the dotted path of body, creating (or replacing non-object) intermediate
  // members. Does nothing when body is null or not an object.
  void Apply(nlohmann::json* body) const;
  bool operator==(const Patch&) const = default;
};

// A thinking convention: how a vendor switches reasoning on or off and where the effort goes.
struct Thinking {
  std::vector<Patch> on;
  std::vector<Patch> off;
  std::string effort;  // dotted body path for the effort level
  std::string doc;

  // The patches for an effort whose level is already mapped.
  std::vector<Patch> PatchesFor(std::string_view effort, std::string_view level) const;
  bool operator==(const Thinking&) const = default;
};

// The named convention; "openai" for an empty or unknown name.
const Thinking& Convention(std::string_view thinking_format);
// The body edits that express a requested reasoning effort ("off", "minimal" … "max", empty)
// for a model under its compat settings.
std::vector<Patch> ThinkingPatches(std::string_view effort, const standard::Model& model,
                                   const standard::ModelCompat& compat);
// Whether replayed thinking blocks must carry their signature (false only when set false).
bool ThinkingSignatureRequired(const standard::ModelCompat& compat);

using AuthScheme = standard::TypedString<struct AuthSchemeTag>;
inline constexpr AuthScheme::Literal kAuthBearer{"bearer"};

// The header that carries the API key.
struct Credential {
  std::string header;
  bool bearer = false;  // sent as "Bearer " + key
  bool operator==(const Credential&) const = default;
};

// Where streamed reasoning arrives and whether it must be sent back on replayed turns.
struct ReasoningEcho {
  std::string delta_field;
  bool replay = false;
  bool operator==(const ReasoningEcho&) const = default;
};

// ModelCompat settings a row has an opinion on; unset inherits, a set false overrides a true.
struct CompatOverrides {
  std::string max_tokens_field;
  std::string thinking_format;
  std::map<std::string, std::optional<std::string>> thinking_level_map;
  std::optional<bool> developer_role;
  std::optional<bool> store;
  std::optional<bool> reasoning_effort;
  std::optional<bool> usage_in_streaming;
  std::optional<bool> strict_mode;
  std::optional<bool> reasoning_content_on_assistant;
  std::optional<bool> thinking_signature;
  std::string cache_control_format;
  std::optional<bool> long_cache_retention;

  bool operator==(const CompatOverrides&) const = default;
};

// One catalogue row; empty fields have no opinion.
struct Entry {
  std::vector<std::string> provider_ids;  // exact, case-sensitive
  std::vector<standard::ProtocolID> protocols;
  std::vector<std::string> host_suffixes;
  std::vector<std::string> model_families;  // by prefix
  AuthScheme auth;
  Credential credential;
  std::vector<Patch> headers;
  bool replace_headers = false;
  ReasoningEcho reasoning;
  std::string session_header;
  CompatOverrides compat;
  std::string uniqueness;

  bool operator==(const Entry&) const = default;
};

// The resolution query and the identity block of a profile.
struct Facts {
  standard::ProviderID provider_id;
  std::string name;
  std::string npm;
  standard::ProtocolID protocol;
  std::string endpoint;
  std::string doc;
  std::vector<std::string> env;
  int64_t models = 0;
  std::string family;

  bool operator==(const Facts&) const = default;
};

using Source = standard::TypedString<struct SourceTag>;
inline constexpr Source::Literal kSourceDefault{"default"};
inline constexpr Source::Literal kSourceFamily{"family"};
inline constexpr Source::Literal kSourceCurated{"curated"};

struct Profile : Facts {
  AuthScheme auth;
  Credential credential;
  standard::ModelCompat compat;
  Thinking thinking;
  ReasoningEcho reasoning;
  std::vector<Patch> headers;
  std::string uniqueness;
  Source source;

  bool operator==(const Profile&) const = default;
};

class Resolver {
 public:
  // Platform rows win over model-family rows, which win over the protocol's default row.
  Profile Resolve(const Facts& facts) const;

  // The row found by provider id, else by the longest catalogued suffix of the endpoint's host
  // (matched at a label boundary); null when none.
  const Entry* platformEntry(const Facts& facts) const;
  // The row of the model family, exactly or by the longest catalogued prefix; null when none.
  const Entry* familyEntry(const Facts& facts) const;

 private:
  friend Resolver NewResolver(const std::vector<Entry>& rows);
  std::unordered_map<std::string, Entry> byProvider;
  std::unordered_map<std::string, Entry> byProtocol;
  std::unordered_map<std::string, Entry> byHost;
  std::unordered_map<std::string, Entry> byFamily;
};

Resolver NewResolver(const std::vector<Entry>& rows);

// Resolution against the built-in catalogue.
Profile Resolve(const Facts& facts);
// The header that carries the key for a provider at an endpoint, and whether it is a bearer
// value: ("Authorization", true) unless a platform row names another.
std::pair<std::string, bool> CredentialHeader(std::string_view provider_id,
                                              std::string_view endpoint);
// The platform row's extra request headers, or none.
std::vector<Patch> HeadersFor(std::string_view provider_id, std::string_view endpoint);
// The platform row's per-conversation header name, or empty.
std::string SessionHeaderFor(std::string_view provider_id, std::string_view endpoint);
// Profiles whose id, name, doc, endpoint, sdk or note contains the query (ignoring case and
// surrounding blanks); all of them for an empty query.
std::vector<Profile> Query(const std::vector<Profile>& profiles, std::string_view query);

// The catalogue rows in resolution order.
std::vector<Entry> CatalogRows();
const Resolver& defaultResolver();

// Inner steps, exposed for tests.
std::string endpointHost(std::string_view endpoint);
Entry merge(const Entry& base, const Entry& over);
CompatOverrides merge(const CompatOverrides& base, const CompatOverrides& over);
standard::ModelCompat apply(const CompatOverrides& overrides);
standard::ModelCompat defaultCompat();
Profile profile(const Entry& entry, const Facts& facts);

// The eight tables, in resolution order.
std::vector<Entry> protocolCatalog();
std::vector<Entry> modelCatalog();
std::vector<Entry> platformCatalog();
std::vector<Entry> dialectCatalog();
std::vector<Entry> hostCatalog();
std::vector<Entry> chinaCatalog();
std::vector<Entry> gatewayCatalog();
std::vector<Entry> docCatalog();

void to_json(nlohmann::json& j, const Patch& v);
void to_json(nlohmann::json& j, const Thinking& v);
void to_json(nlohmann::json& j, const Credential& v);
void to_json(nlohmann::json& j, const ReasoningEcho& v);
void to_json(nlohmann::json& j, const Facts& v);
void to_json(nlohmann::json& j, const Profile& v);

}  // namespace oru::model::provider::platform
