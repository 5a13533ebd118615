// A fresh download of the public model catalogue replaces the built-in facts snapshot.
#include <cstdlib>
#include <filesystem>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "model/registry/gen/gen.h"
#include "modeladmin/service.h"

namespace oru::modeladmin {

namespace gen = registry::gen;

const base::Error& ErrModelCatalogRefreshRunning() {
  static const base::Error e = base::Error::Sentinel("a model catalog fetch is already running");
  return e;
}
const base::Error& ErrModelCatalogFetchFailed() {
  static const base::Error e = base::Error::Sentinel("model catalog fetch failed");
  return e;
}
const base::Error& ErrInvalidModelCatalog() {
  static const base::Error e = base::Error::Sentinel("invalid model catalog");
  return e;
}

// An unset variable and one holding only blanks both give the default address. The result is a
// string of its own, as the view points into the environment.
std::string PublicCatalogURL() {
  const char* v = std::getenv("ORU_MODEL_CATALOG_URL");
  const std::string_view set = v ? base::ascii::TrimSpace(v) : std::string_view();
  return std::string(set.empty() ? gen::kDefaultCatalogURL : set);
}

registry::FactsInfo Service::BuiltinFactsInfo() const { return registry::BuiltinInfo(); }

// Downloads, checks, encodes, stores and only then installs the catalogue, so a failure at any
// step before InstallFacts leaves the facts in use as they were.
base::Result<FactsRefreshResult> Service::RefreshBuiltinFacts(const base::Context& ctx) {
  // A second caller gets an error at once instead of waiting and downloading again. The lock is
  // held until this method returns.
  std::unique_lock refreshing(facts_refresh_mu_, std::try_to_lock);
  if (!refreshing.owns_lock()) return ErrModelCatalogRefreshRunning();
  const base::TimePoint start = base::Now();
  const std::string url = deps_.facts_url.empty() ? PublicCatalogURL() : deps_.facts_url;
  auto invalid = [](const base::Error& cause) {
    return base::Errorf("{}: {}", ErrInvalidModelCatalog(), cause);
  };

  auto body = gen::Fetch(ctx, url, gen::kDefaultFetchLimit);
  if (!body) return base::Errorf("{}: {}", ErrModelCatalogFetchFailed(), body.error());
  if (auto shape = gen::VerifyMirrorShape(*body); !shape) return invalid(shape.error());
  auto parsed = registry::Parse(*body);
  if (!parsed) return invalid(parsed.error());
  const base::TimePoint fetched = base::Now();
  // The first ten characters of an RFC 3339 time are its date, in the form YYYY-MM-DD.
  auto encoded = gen::Encode(*parsed, url, base::FormatRFC3339(fetched).substr(0, 10));
  if (!encoded) return invalid(encoded.error());

  // Identical content ends the work here: no cache is written and no provider is touched.
  if (encoded->content_sha256 == registry::current()->sha256) {
    return FactsRefreshResult{.info = BuiltinFactsInfo(), .duration = base::Now() - start};
  }
  registry::CacheMeta meta{.source = url,
                           .fetched_at = fetched,
                           .content_sha256 = encoded->content_sha256,
                           .asset_sha256 = encoded->asset_sha256,
                           .providers = static_cast<int64_t>(parsed->providers.size())};
  // The models are counted now because parsed is moved into the installed registry further down.
  for (const auto& [_, p] : parsed->providers) {
    meta.models += static_cast<int64_t>(p.Models().size());
  }
  // Without a home folder the cache would land in whatever folder the process runs in.
  if (deps_.oru_home.empty()) {
    return base::Error::New("write model catalog cache: the home folder is unknown");
  }
  const std::string dir = (std::filesystem::path(deps_.oru_home) / "cache").string();
  // The cache is written before the facts are installed, so when writing fails the process goes on
  // with the old ones.
  if (auto written = registry::WriteCache(dir, encoded->asset, meta); !written) {
    return base::Errorf("write model catalog cache: {}", written.error());
  }
  // This replaces the snapshot whose hash is part of the facts revision, which is how ApplyFacts
  // below recognises a change. The info returned at the end is read afterwards and so describes
  // the new snapshot.
  registry::InstallFacts(std::make_shared<const registry::Registry>(std::move(*parsed)),
                         registry::kOriginFetched, url, fetched, encoded->content_sha256,
                         encoded->asset_sha256);
  // A caller who gives up must not stop the facts half applied.
  ApplyFacts(base::Context::Background());
  return FactsRefreshResult{
      .info = BuiltinFactsInfo(), .changed = true, .duration = base::Now() - start};
}

}  // namespace oru::modeladmin
