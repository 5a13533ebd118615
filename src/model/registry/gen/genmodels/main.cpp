// genmodels: writes the embedded facts snapshot (api.json.gz) and its source stub from a facts
// document, read from a file or fetched from the catalogue.
//
//   genmodels (--in FILE | --url URL) [--source URL] [--date YYYY-MM-DD|build] --asset PATH --stub
//   PATH
//
// "--date build" leaves the date to the build (for a document written by hand).
#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/gofmt.h"
#include "base/time.h"
#include "foundation/fsstore/fsstore.h"
#include "model/registry/facts.h"
#include "model/registry/gen/gen.h"

namespace {

using namespace oru;

int Fail(std::string_view message) {
  fmt::print(stderr, "genmodels: {}\n", message);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string in, url, source, date, asset_path, stub_path;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string& dst) {
      if (i + 1 >= argc) return false;
      dst = argv[++i];
      return true;
    };
    bool ok = true;
    if (arg == "--in") {
      ok = value(in);
    } else if (arg == "--url") {
      ok = value(url);
    } else if (arg == "--source") {
      ok = value(source);
    } else if (arg == "--date") {
      ok = value(date);
    } else if (arg == "--asset") {
      ok = value(asset_path);
    } else if (arg == "--stub") {
      ok = value(stub_path);
    } else {
      ok = false;
    }
    if (!ok) return Fail(fmt::format("bad argument {}", arg));
  }
  if (in.empty() == url.empty()) return Fail("give exactly one of --in and --url");
  if (asset_path.empty() || stub_path.empty()) return Fail("--asset and --stub are required");
  if (source.empty())
    source = url.empty() ? std::string(model::registry::gen::kDefaultCatalogURL) : url;
  if (date.empty()) date = base::FormatRFC3339(base::Now()).substr(0, 10);

  std::string raw;
  if (!in.empty()) {
    std::ifstream f(in, std::ios::binary);
    if (!f) return Fail(fmt::format("cannot read {}", in));
    std::ostringstream ss;
    ss << f.rdbuf();
    raw = ss.str();
  } else {
    auto body = model::registry::gen::Fetch(base::Context::Background(), url, 0);
    if (!body) return Fail(body.error().Message());
    raw = std::move(*body);
  }
  if (auto r = model::registry::gen::VerifyMirrorShape(raw); !r) return Fail(r.error().Message());
  auto reg = model::registry::Parse(raw);
  if (!reg) return Fail(reg.error().Message());
  auto enc = model::registry::gen::Encode(*reg, source, date);
  if (!enc) return Fail(enc.error().Message());
  if (auto r = foundation::fsstore::WriteFileAtomic(asset_path, enc->asset, 0644); !r) {
    return Fail(r.error().Message());
  }
  if (auto r = foundation::fsstore::WriteFileAtomic(stub_path, enc->stub, 0644); !r) {
    return Fail(r.error().Message());
  }
  fmt::print("{} providers, content {}, asset {}\n", reg->providers.size(), enc->content_sha256,
             enc->asset_sha256);
  return 0;
}
