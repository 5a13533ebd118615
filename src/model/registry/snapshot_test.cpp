/*
 * Checks the current facts snapshot from its embedded default through direct installs, cache files
 * on disk and raw asset decoding. That snapshot is shared by the whole process, so the fixture
 * resets it around each test and the cache validation loop resets it again for each case.
 * Documents come from Asset, which goes through the real parser and encoder, or from Gzip, which
 * compresses any text so that broken content can reach the decoder. Results are mostly read back
 * through Builtin and BuiltinInfo, as other readers would see them.
 */
#include "model/registry/snapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/crypto.h"
#include "base/gofmt.h"
#include "model/registry/gen/gen.h"
#include "testkit/temp_dir.h"

namespace oru::model::registry {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Dereferences the parse result unchecked, so pass only valid RFC 3339 text.
base::TimePoint At(std::string_view rfc3339) { return *base::ParseRFC3339(rfc3339); }

// Needs a document that both Parse and gen::Encode accept, since their results are dereferenced
// after the checks.
std::string Asset(std::string_view doc) {
  auto reg = Parse(doc);
  EXPECT_TRUE(reg);
  auto enc = gen::Encode(*reg, "https://catalog.test/api.json", "2030-01-01");
  EXPECT_TRUE(enc) << (enc ? "" : enc.error().Message());
  return enc->asset;
}

// Any text as a gzip stream, valid JSON or not.
std::string Gzip(std::string_view text) {
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // zlib wrapper.
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // Sized for the worst case, so that one deflate call with Z_FINISH can take the whole input.
  std::string out(deflateBound(&zs, text.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // avail_out now counts the unused tail: a 60-byte buffer with 35 left holds a 25-byte stream.
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return out;
}

// Binary mode keeps compressed bytes intact for comparison. A file that cannot be opened reads as
// an empty string.
std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override { internal::resetSnapshotForTest(); }
  void TearDown() override { internal::resetSnapshotForTest(); }

  std::string Dir() const { return dir_.Path().string(); }

  testkit::TempDir dir_;
  // The provider id "cached" is what tells facts installed from a cache apart from the embedded
  // ones.
  const std::string doc_ = R"({"cached": {"name": "Cached", "models": {"m": {}}}})";
};

TEST_F(SnapshotTest, EmbeddedFactsServeUntilSomethingIsInstalled) {
  // A failed install must leave the embedded facts in use, which the rest of the test confirms.
  auto missing = TryInstallCachedFacts((dir_.Path() / "nothing").string());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("models.meta.json"));

  auto facts = Builtin();
  ASSERT_TRUE(facts);
  EXPECT_TRUE(facts->providers.contains("openai"));
  FactsInfo info = BuiltinInfo();
  EXPECT_EQ(info.origin, "embedded");
  EXPECT_TRUE(base::IsZeroTime(info.fetched_at));
  EXPECT_EQ(info.generated_at, BuiltinGeneratedAt);
  EXPECT_EQ(info.sha256, BuiltinSHA256);
  EXPECT_EQ(info.providers, static_cast<int64_t>(facts->providers.size()));
  EXPECT_GT(info.models, info.providers);
}

TEST_F(SnapshotTest, InstallFacts) {
  auto before = Builtin();
  InstallFacts(nullptr, "fetched", "x", base::Now(), "a", "b");
  // Compares pointers, so this proves that the very same registry object is still served, not just
  // an equal one.
  EXPECT_EQ(Builtin(), before);

  auto first = std::make_shared<const Registry>(*Parse(R"({"one": {}})"));
  auto second =
      std::make_shared<const Registry>(*Parse(R"({"two": {"models": {"a": {}, "b": {}}}})"));
  InstallFacts(first, "fetched", "https://one", At("2031-02-03T04:05:06Z"), "h1", "a1");
  InstallFacts(second, "fetched", "https://two", At("2031-02-04T23:59:00Z"), "h2", "a2");
  EXPECT_EQ(Builtin(), second);
  EXPECT_EQ(before->providers.count("openai"), 1u);  // an earlier reader keeps its registry
  FactsInfo info = BuiltinInfo();
  EXPECT_EQ(info.origin, "fetched");
  EXPECT_EQ(info.source, "https://two");
  EXPECT_EQ(info.fetched_at, At("2031-02-04T23:59:00Z"));
  // 23:59 UTC is already the next day in zones east of Greenwich, so a date formatted in such a
  // local zone would read 2031-02-05.
  EXPECT_EQ(info.generated_at, "2031-02-04");
  // InstallFacts is given no counts; these follow from the second registry, which holds provider
  // "two" with models "a" and "b".
  EXPECT_EQ(info.providers, 1);
  EXPECT_EQ(info.models, 2);
}

// Skipping an old cache counts as success, so the result alone cannot show whether it was
// installed; the origin does.
TEST_F(SnapshotTest, CacheOlderThanTheEmbeddedDateIsSkipped) {
  const std::string date = BuiltinGeneratedAt;
  // One second before midnight UTC of the generation date.
  auto midnight = At(date + "T00:00:00Z");
  CacheMeta meta;
  meta.source = "s";
  meta.fetched_at = midnight - std::chrono::seconds(1);
  ASSERT_TRUE(WriteCache(Dir(), Asset(doc_), meta));
  EXPECT_TRUE(TryInstallCachedFacts(Dir()));
  EXPECT_EQ(BuiltinInfo().origin, "embedded");

  // The embedded snapshot is dated by day only, so a fetch at 13:00 UTC on that same day counts as
  // newer than its midnight, and generated_at still shows the same date.
  meta.fetched_at = midnight + std::chrono::hours(13);
  ASSERT_TRUE(WriteCache(Dir(), Asset(doc_), meta));
  ASSERT_TRUE(TryInstallCachedFacts(Dir()));
  FactsInfo info = BuiltinInfo();
  EXPECT_EQ(info.origin, "cache");
  EXPECT_EQ(info.fetched_at, meta.fetched_at);
  EXPECT_EQ(info.generated_at, date);
  EXPECT_TRUE(Builtin()->providers.contains("cached"));
}

// Writes both files directly, because WriteCache would not produce most of these states. Fetch
// times in 2099 keep a case from passing unnoticed as an old cache that is skipped. The last two
// rows carry the correct hash of their data, so they get past the hash check and fail in decoding.
TEST_F(SnapshotTest, CacheValidation) {
  const std::string asset = Asset(doc_);
  struct Case {
    const char* name;
    std::string meta;     // models.meta.json
    std::string data;     // models.json.gz
    const char* error;    // the error; null when the cache installs
    bool prefix = false;  // error is a prefix only
  } cases[] = {
      {"schema 2", R"({"schema":2,"fetchedAt":"2099-01-01T00:00:00Z"})", asset,
       "cache schema 2 is not supported"},
      {"no fetch time", R"({"schema":1})", asset, "cache has no fetch time"},
      {"bad metadata", R"({"schema":"one"})", asset, "read cache metadata: ", true},
      {"hash mismatch", R"({"schema":1,"fetchedAt":"2099-01-01T00:00:00Z","assetSHA256":"00"})",
       asset, "cache asset hash does not match its metadata"},
      {"upper-case hash",
       R"({"schema":1,"fetchedAt":"2099-01-01T00:00:00Z","extra":1,"assetSHA256":")" +
           [&] {
             // The hash must match whatever its letter case, and the unknown "extra" key in the
             // same row must be tolerated.
             std::string h = base::Sha256Hex(asset);
             for (char& c : h) c = static_cast<char>(std::toupper(c));
             return h;
           }() +
           "\"}",
       asset, nullptr},
      {"not gzip",
       R"({"schema":1,"fetchedAt":"2099-01-01T00:00:00Z","assetSHA256":")" +
           base::Sha256Hex("plain text, no gzip") + "\"}",
       "plain text, no gzip", "decode cached facts: open gzip asset: ", true},
      {"empty document",
       R"({"schema":1,"fetchedAt":"2099-01-01T00:00:00Z","assetSHA256":")" +
           base::Sha256Hex(Gzip("{}")) + "\"}",
       Gzip("{}"), "decode cached facts: decoded an empty document"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the row that installs would leave the origin at "cache" and fail the
    // "embedded" check of the rows after it.
    internal::resetSnapshotForTest();
    const auto [data_path, meta_path] = CachePaths(Dir());
    // Each temporary stream is closed at the end of its statement, so both files are complete on
    // disk before the install reads them.
    std::ofstream(meta_path, std::ios::binary) << c.meta;
    std::ofstream(data_path, std::ios::binary) << c.data;
    auto r = TryInstallCachedFacts(Dir());
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(BuiltinInfo().origin, "cache");
      continue;
    }
    ASSERT_FALSE(r);
    // Prefix rows end in detail from the JSON or gzip layer, whose wording is not pinned here.
    if (c.prefix) {
      EXPECT_THAT(r.error().Message(), StartsWith(c.error));
    } else {
      EXPECT_EQ(r.error().Message(), c.error);
    }
    EXPECT_EQ(BuiltinInfo().origin, "embedded");
  }
}

TEST_F(SnapshotTest, DecodeBuiltin) {
  const std::string good = Asset(doc_);
  auto decoded = decodeBuiltin(good);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_TRUE(decoded->providers.contains("cached"));
  // Two gzip members read as one stream.
  const std::string doc = R"({"a": {"id": "a", "name": "", "models": {}}})";
  // The cut after 10 characters falls inside the key "id", so neither half is valid JSON and the
  // members must be joined before parsing.
  EXPECT_TRUE(decodeBuiltin(Gzip(doc.substr(0, 10)) + Gzip(doc.substr(10))));

  // A bad first header fails while opening; later damage fails while decoding. The truncated row
  // loses the 8-byte gzip trailer and 4 bytes of compressed data, and the junk row fails because
  // bytes after the stream are read as another member's header.
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"empty", "", "open gzip asset: EOF"},
      {"not gzip", "{\"a\": {\"models\": {}}}", "open gzip asset: gzip: invalid header"},
      {"truncated", good.substr(0, good.size() - 12), "decode api.json: unexpected EOF"},
      {"garbage after the stream", good + "junk-junk-junk",
       "decode api.json: gzip: invalid header"},
      {"not json", Gzip("{\"a\": "), "decode api.json: json"},
      {"json after json", Gzip("{\"a\": {}} {}"), "decode api.json: json"},
      {"no provider", Gzip("{}"), "decoded an empty document"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decodeBuiltin(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), StartsWith(c.error));
  }
}

TEST_F(SnapshotTest, WriteCache) {
  const std::string asset = Asset(doc_);
  CacheMeta meta;
  // Deliberately not 1: the file written below must carry schema 1 whatever the caller passes.
  meta.schema = 7;
  meta.source = "https://catalog.test/api.json";
  // The half second must survive the round trip, and the far date keeps the later install from
  // being skipped.
  meta.fetched_at = At("2099-05-06T07:08:09.5Z");
  meta.content_sha256 = "c0ffee";
  meta.providers = 1;
  meta.models = 1;
  ASSERT_TRUE(WriteCache(Dir(), asset, meta));
  const auto [data_path, meta_path] = CachePaths(Dir());
  EXPECT_EQ(ReadAll(data_path), asset);
  const std::string written = ReadAll(meta_path);
  // Pins the exact bytes: key order, no spaces, and a closing newline.
  EXPECT_EQ(written, R"({"schema":1,"source":"https://catalog.test/api.json",)"
                     R"("fetchedAt":"2099-05-06T07:08:09.5Z","contentSHA256":"c0ffee",)"
                     R"("assetSHA256":")" +
                         base::Sha256Hex(asset) + R"(","providers":1,"models":1})" + "\n");
  ASSERT_TRUE(TryInstallCachedFacts(Dir()));
  EXPECT_EQ(BuiltinInfo().sha256, "c0ffee");  // taken as recorded

  // A write cut off after the data file: the old metadata no longer matches it.
  internal::resetSnapshotForTest();
  // The new asset is valid by itself, so only the hash recorded in the metadata reveals that the
  // two files do not belong together.
  std::ofstream(data_path, std::ios::binary | std::ios::trunc)
      << Asset(R"({"new": {"models": {"n": {}}}})");
  auto r = TryInstallCachedFacts(Dir());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "cache asset hash does not match its metadata");
}

}  // namespace
}  // namespace oru::model::registry
