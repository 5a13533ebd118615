#include "model/registry/snapshot.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "foundation/fsstore/fsstore.h"

namespace oru::model::registry {

// The gzip asset, turned into an array by the build.
extern const unsigned char kEmbeddedApiJsonGz[];
extern const size_t kEmbeddedApiJsonGzSize;

namespace {

std::atomic<std::shared_ptr<const Snapshot>>& Active() {
  static std::atomic<std::shared_ptr<const Snapshot>> active;
  return active;
}

std::string UTCDate(base::TimePoint t) { return base::FormatRFC3339(t).substr(0, 10); }

// Midnight UTC of a YYYY-MM-DD date, or the zero time.
base::TimePoint ParseDate(std::string_view date) {
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return base::ZeroTime();
  auto t = base::ParseRFC3339(std::string(date) + "T00:00:00Z");
  return t ? *t : base::ZeroTime();
}

base::Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Errorf("open {}: {}", path, std::strerror(errno));
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return base::Errorf("read {}: {}", path, std::strerror(e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// Decompresses every gzip member of the input.
base::Result<std::string> Gunzip(std::string_view in, bool* bad_header) {
  *bad_header = false;
  auto header_ok = [](std::string_view s) {
    return s.size() >= 10 && static_cast<unsigned char>(s[0]) == 0x1f &&
           static_cast<unsigned char>(s[1]) == 0x8b && s[2] == 8;
  };
  if (in.empty()) {
    *bad_header = true;
    return base::Error::New("EOF");
  }
  if (!header_ok(in)) {
    *bad_header = true;
    return base::Error::New(in.size() < 10 ? "unexpected EOF" : "gzip: invalid header");
  }
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return base::Error::New("gzip: init failed");
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[64 * 1024];
  base::Result<std::string> result = base::Error::New("unexpected EOF");
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) {
        result = std::move(out);
        break;
      }
      const std::string_view rest(reinterpret_cast<const char*>(zs.next_in), zs.avail_in);
      if (!header_ok(rest)) {
        result = base::Error::New("gzip: invalid header");
        break;
      }
      inflateReset(&zs);
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      result = base::Error::New("unexpected EOF");
      break;
    }
    result = base::Errorf("gzip: {}", zs.msg ? zs.msg : "invalid data");
    break;
  }
  inflateEnd(&zs);
  return result;
}

}  // namespace

std::string_view embeddedAsset() {
  return std::string_view(reinterpret_cast<const char*>(kEmbeddedApiJsonGz),
                          kEmbeddedApiJsonGzSize);
}

base::Result<Registry> decodeBuiltin(std::string_view bytes) {
  bool bad_header = false;
  auto text = Gunzip(bytes, &bad_header);
  if (!text) {
    return text.error().Wrap(bad_header ? "open gzip asset" : "decode api.json");
  }
  auto reg = internal::decodeDocument(*text, false);
  if (!reg) return reg.error().Wrap("decode api.json");
  if (reg->providers.empty()) return base::Error::New("decoded an empty document");
  return reg;
}

std::shared_ptr<const Registry> Snapshot::facts() const {
  std::call_once(once_, [this] {
    if (registry_) return;
    auto reg = decodeBuiltin(asset_);
    if (!reg) {
      // The asset is part of the build: only a broken build gets here.
      std::fprintf(stderr, "registry: built-in facts (%s, generated %s, asset %s): %s\n",
                   source.c_str(), UTCDate(generated_at).c_str(), asset_sha256.c_str(),
                   reg.error().Message().c_str());
      std::fflush(stderr);
      std::_Exit(1);
    }
    registry_ = std::make_shared<const Registry>(std::move(*reg));
  });
  return registry_;
}

std::shared_ptr<const Snapshot> embeddedSnapshot() {
  auto s = std::make_shared<Snapshot>();
  s->asset_ = embeddedAsset();
  s->origin = std::string(kOriginEmbedded);
  s->source = BuiltinSource;
  s->generated_at = ParseDate(BuiltinGeneratedAt);
  s->sha256 = BuiltinSHA256;
  s->asset_sha256 = BuiltinAssetSHA256;
  return s;
}

std::shared_ptr<const Snapshot> current() {
  auto& active = Active();
  if (auto s = active.load()) return s;
  std::shared_ptr<const Snapshot> expected;
  // A snapshot installed meanwhile wins over the embedded one.
  active.compare_exchange_strong(expected, embeddedSnapshot());
  return active.load();
}

void installSnapshot(std::shared_ptr<const Registry> registry, std::string origin,
                     std::string source, base::TimePoint generated_at, std::string sha256,
                     std::string asset_sha256) {
  auto s = std::make_shared<Snapshot>();
  s->registry_ = std::move(registry);
  s->origin = std::move(origin);
  s->source = std::move(source);
  s->generated_at = generated_at;
  s->sha256 = std::move(sha256);
  s->asset_sha256 = std::move(asset_sha256);
  Active().store(std::move(s));
}

std::shared_ptr<const Registry> Builtin() { return current()->facts(); }

void InstallFacts(std::shared_ptr<const Registry> registry, std::string_view origin,
                  std::string_view source, base::TimePoint generated_at, std::string_view sha256,
                  std::string_view asset_sha256) {
  if (!registry) return;
  installSnapshot(std::move(registry), std::string(origin), std::string(source), generated_at,
                  std::string(sha256), std::string(asset_sha256));
}

FactsInfo BuiltinInfo() {
  auto s = current();
  auto facts = s->facts();
  FactsInfo info;
  info.origin = s->origin;
  info.source = s->source;
  info.fetched_at = s->origin == kOriginEmbedded ? base::ZeroTime() : s->generated_at;
  info.generated_at = UTCDate(s->generated_at);
  info.providers = static_cast<int64_t>(facts->providers.size());
  for (const auto& [id, p] : facts->providers) {
    info.models += static_cast<int64_t>(p.Models().size());
  }
  info.sha256 = s->sha256;
  info.asset_sha256 = s->asset_sha256;
  return info;
}

std::pair<std::string, std::string> CachePaths(std::string_view dir) {
  const std::filesystem::path d(dir);
  return {(d / "models.json.gz").string(), (d / "models.meta.json").string()};
}

namespace {

base::Result<CacheMeta> DecodeMeta(std::string_view text) {
  auto parsed = base::ParseJsonStrict(text);
  if (!parsed) return parsed.error();
  const nlohmann::json& j = *parsed;
  if (!j.is_object()) return base::Error::New("json: cannot unmarshal non-object into CacheMeta");
  CacheMeta m;
  for (const auto& [k, v] : j.items()) {
    if (v.is_null()) continue;
    auto mismatch = [&](std::string_view type) {
      return base::Errorf("json: cannot unmarshal {} into field CacheMeta.{} of type {}",
                          v.type_name(), k, type);
    };
    if (k == "schema" || k == "providers" || k == "models") {
      if (!v.is_number_integer()) return mismatch("int");
      const int64_t n = v.get<int64_t>();
      (k == "schema" ? m.schema : k == "providers" ? m.providers : m.models) = n;
    } else if (k == "source" || k == "contentSHA256" || k == "assetSHA256") {
      if (!v.is_string()) return mismatch("string");
      (k == "source"          ? m.source
       : k == "contentSHA256" ? m.content_sha256
                              : m.asset_sha256) = v.get<std::string>();
    } else if (k == "fetchedAt") {
      if (!v.is_string()) return mismatch("time.Time");
      auto t = base::ParseRFC3339(v.get<std::string>());
      if (!t) return t.error();
      m.fetched_at = *t;
    }
  }
  return m;
}

}  // namespace

base::Result<void> TryInstallCachedFacts(std::string_view dir) {
  const auto [data_path, meta_path] = CachePaths(dir);
  auto meta_text = ReadFile(meta_path);
  if (!meta_text) return meta_text.error();
  auto meta = DecodeMeta(*meta_text);
  if (!meta) return meta.error().Wrap("read cache metadata");
  if (meta->schema != 1) return base::Errorf("cache schema {} is not supported", meta->schema);
  if (base::IsZeroTime(meta->fetched_at)) return base::Error::New("cache has no fetch time");
  if (meta->fetched_at < current()->generated_at) return base::Ok();  // older than what we have
  auto asset = ReadFile(data_path);
  if (!asset) return asset.error();
  if (!base::ascii::EqualFold(base::Sha256Hex(*asset), meta->asset_sha256)) {
    return base::Error::New("cache asset hash does not match its metadata");
  }
  auto reg = decodeBuiltin(*asset);
  if (!reg) return reg.error().Wrap("decode cached facts");
  installSnapshot(std::make_shared<const Registry>(std::move(*reg)), std::string(kOriginCache),
                  meta->source, meta->fetched_at, meta->content_sha256, meta->asset_sha256);
  return base::Ok();
}

base::Result<void> WriteCache(std::string_view dir, std::string_view asset, CacheMeta meta) {
  meta.schema = 1;
  if (meta.asset_sha256.empty()) meta.asset_sha256 = base::Sha256Hex(asset);
  nlohmann::ordered_json j;
  j["schema"] = meta.schema;
  j["source"] = meta.source;
  j["fetchedAt"] = base::FormatRFC3339Nano(meta.fetched_at);
  j["contentSHA256"] = meta.content_sha256;
  j["assetSHA256"] = meta.asset_sha256;
  j["providers"] = meta.providers;
  j["models"] = meta.models;
  auto encoded = base::DumpJson(j);
  if (!encoded) return base::Errorf("encode cache metadata: {}", encoded.error());
  const auto [data_path, meta_path] = CachePaths(dir);
  // The data file goes first: a metadata file left from before then no longer matches it.
  ORU_TRY(foundation::fsstore::WriteFileAtomic(data_path, asset, 0644));
  ORU_TRY(foundation::fsstore::WriteFileAtomic(meta_path, *encoded + "\n", 0644));
  return base::Ok();
}

namespace internal {

void resetSnapshotForTest() { Active().store(nullptr); }

}  // namespace internal

}  // namespace oru::model::registry
