#include "foundation/config/trust.h"

#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "foundation/config/internal/helpers.h"
#include "foundation/fsstore/fsstore.h"
#include "foundation/orupath/orupath.h"
#include "foundation/orupath/path.h"

namespace oru::foundation::config {
namespace {

using TrustMap = std::map<std::string, bool>;

base::Result<TrustMap> ParseTrust(const std::string& text) {
  try {
    auto j = ORU_TRY(base::ParseJsonStrict(text));
    if (!j.is_object()) return base::Error::New("the trust file must hold an object");
    TrustMap out;
    auto it = j.find("projects");
    if (it == j.end() || it->is_null()) return out;
    if (!it->is_object()) return base::Error::New("projects must be an object");
    for (const auto& [k, v] : it->items()) out[k] = v.get<bool>();
    return out;
  } catch (const std::exception& e) {
    return base::Error::New(e.what());
  }
}

base::Result<TrustMap> ReadTrust(const std::string& file) {
  auto data = internal::ReadFileIfExists(file);
  if (!data) return base::Errorf("read project trust file: {}", data.error());
  if (!data->has_value()) return TrustMap{};
  auto parsed = ParseTrust(**data);
  if (!parsed) return base::Errorf("parse project trust file: {}", parsed.error());
  return parsed;
}

}  // namespace

namespace internal {

base::Result<std::string> projectTrustFile() {
  auto dir = orupath::UserConfigDir();
  if (!dir) return base::Errorf("resolve user config directory: {}", dir.error());
  return orupath::Join(*dir, "oru", "trust.json");
}

base::Result<std::string> projectTrustKey(std::string_view path) {
  auto abs = orupath::Abs(path);
  if (!abs) return base::Errorf("resolve project path: {}", abs.error());
  // The project is found as the loader finds it; its entry is its real location, so that every
  // spelling of the folder shares one entry and a re-pointed link does not carry trust over.
  return fsstore::ResolveExisting(orupath::FindProjectDir(*abs));
}

}  // namespace internal

base::Result<void> SetProjectTrust(std::string_view path, bool trusted) {
  std::string key = ORU_TRY(internal::projectTrustKey(path));
  std::string file = ORU_TRY(internal::projectTrustFile());
  TrustMap projects = ORU_TRY(ReadTrust(file));
  projects[key] = trusted;
  std::string text;
  try {
    nlohmann::json j;
    j["projects"] = projects;
    text = j.dump(2) + "\n";
  } catch (const std::exception& e) {
    return base::Errorf("encode project trust file: {}", base::Error::New(e.what()));
  }
  if (auto made = fsstore::MkdirAll(orupath::Dir(file), 0700); !made) {
    return base::Errorf("create project trust directory: {}", made.error());
  }
  if (auto written = fsstore::WriteFileAtomic(file, text, 0600); !written) {
    return base::Errorf("replace project trust file: {}", written.error());
  }
  return base::Ok();
}

ProjectTrust ProjectTrustDecision(std::string_view path) {
  auto key = internal::projectTrustKey(path);
  if (!key) return {};
  auto file = internal::projectTrustFile();
  if (!file) return {};
  auto projects = ReadTrust(*file);
  if (!projects) return {};
  auto it = projects->find(*key);
  if (it == projects->end()) return {};
  return {it->second, true};
}

}  // namespace oru::foundation::config
