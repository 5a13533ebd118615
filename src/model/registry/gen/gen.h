// Makes the facts snapshot: fetches the catalogue's document, checks that the facts records
// model every member of every provider and model, checks the identifiers, normalises and
// compresses the document and renders the source stub that the build compiles beside the
// asset. Used by the genmodels command and by model administration's refresh.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "model/registry/facts.h"

namespace oru::model::registry::gen {

// A limit of 0 or less means this many bytes.
inline constexpr int64_t kDefaultFetchLimit = 33554432;
inline constexpr std::string_view kUserAgent = "Oru-Model-Generator/2.0";
// The public catalogue's document; a setting of whoever deploys the program.
inline constexpr std::string_view kDefaultCatalogURL =
    "https://catalog.oru.invalid/api.json?type=all";

// The body of a 200 answer, at most limit bytes.
base::Result<std::string> Fetch(const base::Context& ctx, std::string_view url, int64_t limit);

// Fails when a provider or a model carries a member the records do not model.
base::Result<void> VerifyMirrorShape(std::string_view raw);

// Fails on an empty registry and on an empty provider or model id.
base::Result<void> VerifyIdentifiers(const Registry& registry);

struct Encoded {
  std::string asset;           // gzip of the normalised document
  std::string stub;            // the source file with the four constants
  std::string content_sha256;  // of the normalised document
  std::string asset_sha256;    // of the asset
};

// The generation date that leaves the date to the build: the stub then names
// ORU_FACTS_BUILD_DATE, which the build defines as the day it was configured (UTC).
inline constexpr std::string_view kBuildDate = "build";

// Same registry, same bytes: key order, gzip header and level are fixed.
base::Result<Encoded> Encode(const Registry& registry, std::string_view source,
                             std::string_view generated_at);

enum class Record { kProvider, kModel };
// The JSON member names a record declares.
std::set<std::string> jsonFieldNames(Record record);

}  // namespace oru::model::registry::gen
