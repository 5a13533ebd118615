// Turning model facts into what the rest of the system needs: the protocol that serves a
// model, its endpoint and client base URL, its media protocol, the platform's request quirks
// and the shared Model record. The operations on one fact pair are members of Resolved
// (facts.h); these are the package-level pieces.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/standard/model.h"
#include "model/provider/platform/platform.h"
#include "model/registry/facts.h"

namespace oru::model::registry {

// The client base URL of an endpoint for a protocol: the trailing operation path removed.
std::string BaseURLFor(std::string_view endpoint, std::string_view protocol);

// The platform quirks for a provider reached at an endpoint, or none when no catalogue row
// (protocol, family or platform) has an opinion.
std::optional<standard::ModelCompat> CompatForEndpoint(std::string_view provider_id,
                                                       std::string_view protocol,
                                                       std::string_view endpoint,
                                                       std::string_view family);

// The platform profile of every provider of the current facts, by ascending provider id.
std::vector<provider::platform::Profile> PlatformProfiles();

// The only variables an endpoint template may name. Anything else reads as unset, so a facts
// document cannot pull arbitrary environment values (credentials included) into a URL.
const std::set<std::string, std::less<>>& EndpointVariables();

// Request shape, and client package, to protocol; client package to default endpoint.
const std::map<std::string, std::string, std::less<>>& shapeProtocols();
const std::map<std::string, std::string, std::less<>>& sdkProtocols();
const std::map<std::string, std::string, std::less<>>& sdkBaseURLs();

// Fills ${NAME} placeholders; a name that is not an endpoint variable, or whose value is
// empty, empties the whole result. An empty lookup reads the process environment.
std::string substituteEnv(std::string_view tmpl, const EnvLookup& lookup);
standard::ModelCompat compatFor(const Resolved& r);
standard::ModelCapabilities capabilities(const Resolved& r);
std::optional<standard::ModelCostRates> costRates(const Cost* cost);
std::vector<standard::ModelMode> modeFacts(const Experimental* experimental);

}  // namespace oru::model::registry
