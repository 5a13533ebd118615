// The current facts snapshot: the facts carried inside the executable, replaced by a newer
// cached copy of a later fetch or by facts that model administration installs. Readers take the
// registry through Builtin; it is replaced whole and never changed in place.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/gofmt.h"
#include "base/time.h"
#include "model/registry/facts.h"

namespace oru::model::registry {

// Written by the generator beside the embedded asset.
extern const char BuiltinSource[];
extern const char BuiltinGeneratedAt[];
extern const char BuiltinSHA256[];
extern const char BuiltinAssetSHA256[];

inline constexpr std::string_view kOriginEmbedded = "embedded";
inline constexpr std::string_view kOriginCache = "cache";
inline constexpr std::string_view kOriginFetched = "fetched";

class Snapshot {
 public:
  std::string origin;
  std::string source;
  base::TimePoint generated_at = base::ZeroTime();
  std::string sha256;        // of the normalised, uncompressed document
  std::string asset_sha256;  // of the compressed asset

  // The facts, decoding the embedded asset on first use.
  std::shared_ptr<const Registry> facts() const;

 private:
  friend std::shared_ptr<const Snapshot> embeddedSnapshot();
  friend void installSnapshot(std::shared_ptr<const Registry>, std::string, std::string,
                              base::TimePoint, std::string, std::string);
  mutable std::once_flag once_;
  mutable std::shared_ptr<const Registry> registry_;
  std::string_view asset_;
};

// The registry of the current snapshot.
std::shared_ptr<const Registry> Builtin();

// Makes the registry the current facts. A missing registry is ignored.
void InstallFacts(std::shared_ptr<const Registry> registry, std::string_view origin,
                  std::string_view source, base::TimePoint generated_at, std::string_view sha256,
                  std::string_view asset_sha256);

struct FactsInfo {
  std::string origin;
  std::string source;
  base::TimePoint fetched_at = base::ZeroTime();  // zero for the embedded snapshot
  std::string generated_at;                       // YYYY-MM-DD, UTC
  int64_t providers = 0;
  int64_t models = 0;
  std::string sha256;
  std::string asset_sha256;
};

FactsInfo BuiltinInfo();

// models.meta.json
struct CacheMeta {
  int64_t schema = 0;
  std::string source;
  base::TimePoint fetched_at = base::ZeroTime();
  std::string content_sha256;
  std::string asset_sha256;
  int64_t providers = 0;
  int64_t models = 0;
};

// The paths of models.json.gz and models.meta.json in a folder.
std::pair<std::string, std::string> CachePaths(std::string_view dir);

// Installs the cache in dir unless it is older than the facts in use (no error then).
base::Result<void> TryInstallCachedFacts(std::string_view dir);

// Writes the asset, then its metadata (schema 1; the asset hash computed when empty).
base::Result<void> WriteCache(std::string_view dir, std::string_view asset, CacheMeta meta);

// The current snapshot; the embedded one until something is installed.
std::shared_ptr<const Snapshot> current();
std::shared_ptr<const Snapshot> embeddedSnapshot();
void installSnapshot(std::shared_ptr<const Registry> registry, std::string origin,
                     std::string source, base::TimePoint generated_at, std::string sha256,
                     std::string asset_sha256);
// Gunzips and decodes an asset (leniently, without id normalisation).
base::Result<Registry> decodeBuiltin(std::string_view bytes);
// The gzip stream that the build embeds.
std::string_view embeddedAsset();

namespace internal {
// Forgets every installed snapshot, so the next read starts from the embedded one. Tests only.
void resetSnapshotForTest();
}  // namespace internal

}  // namespace oru::model::registry
