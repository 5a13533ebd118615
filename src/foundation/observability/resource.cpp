#include "foundation/observability/resource.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/url.h"
#include "foundation/observability/internal/env.h"

namespace oru::foundation::observability {

namespace {

using base::ascii::TrimSpace;

using internal::EnvValue;

base::Result<std::string> PercentDecode(std::string_view s) {
  auto out = base::PathUnescape(s);
  if (!out) return base::Errorf("invalid escape in {}", base::Quote(s));
  return std::move(*out);
}

// OTEL_RESOURCE_ATTRIBUTES: "key=value,key=value" with percent-encoded values.
base::Result<void> FromEnv(std::vector<KeyValue>& attrs) {
  std::string raw = EnvValue("OTEL_RESOURCE_ATTRIBUTES");
  if (!raw.empty()) {
    size_t start = 0;
    while (start <= raw.size()) {
      size_t comma = raw.find(',', start);
      std::string_view pair = std::string_view(raw).substr(
          start, comma == std::string::npos ? std::string::npos : comma - start);
      start = comma == std::string::npos ? raw.size() + 1 : comma + 1;
      if (TrimSpace(pair).empty()) continue;
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos) {
        return base::Errorf("missing value: {}", base::Quote(pair));
      }
      std::string key(TrimSpace(pair.substr(0, eq)));
      if (key.empty()) return base::Errorf("missing key: {}", base::Quote(pair));
      auto value = PercentDecode(TrimSpace(pair.substr(eq + 1)));
      if (!value) return value.error();
      SetAttr(attrs, StringAttr(key, *value));
    }
  }
  std::string service = EnvValue("OTEL_SERVICE_NAME");
  if (!service.empty()) SetAttr(attrs, StringAttr("service.name", service));
  return base::Ok();
}

}  // namespace

std::string Resource::Get(std::string_view key) const {
  for (const auto& a : attrs) {
    if (a.key == key) {
      if (const auto* s = std::get_if<std::string>(&a.value)) return *s;
      if (const auto* i = std::get_if<int64_t>(&a.value)) return std::to_string(*i);
    }
  }
  return "";
}

bool Resource::Has(std::string_view key) const {
  for (const auto& a : attrs) {
    if (a.key == key) return true;
  }
  return false;
}

base::Result<Resource> DetectResource() {
  Resource r;
  r.attrs.push_back(StringAttr("telemetry.sdk.name", "oru"));
  r.attrs.push_back(StringAttr("telemetry.sdk.language", "cpp"));
  r.attrs.push_back(StringAttr("telemetry.sdk.version", "1.0.0"));

  r.attrs.push_back(Int64Attr("process.pid", ::getpid()));
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    r.attrs.push_back(StringAttr("process.executable.name", exe.filename().string()));
    r.attrs.push_back(StringAttr("process.executable.path", exe.string()));
  }
  if (struct passwd* pw = ::getpwuid(::geteuid())) {
    r.attrs.push_back(StringAttr("process.owner", pw->pw_name));
  }
  r.attrs.push_back(StringAttr("process.runtime.name", "libstdc++"));
  r.attrs.push_back(StringAttr("process.runtime.version", __VERSION__));
  r.attrs.push_back(
      StringAttr("process.runtime.description", fmt::format("g++ {} linux/amd64", __VERSION__)));

  r.attrs.push_back(StringAttr("os.type", "linux"));
  struct utsname u {};
  if (::uname(&u) == 0) {
    r.attrs.push_back(
        StringAttr("os.description", fmt::format("{} {} {}", u.sysname, u.release, u.version)));
  }
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) r.attrs.push_back(StringAttr("host.name", host));

  if (auto env = FromEnv(r.attrs); !env) return env.error();
  return r;
}

Resource MergeResources(const Resource& base, const Resource& over) {
  Resource out = base;
  for (const auto& kv : over.attrs) SetAttr(out.attrs, kv);
  return out;
}

base::Result<Resource> buildResource(std::string_view name, std::string_view version) {
  std::string service(TrimSpace(name));
  if (service.empty()) service = EnvValue("OTEL_SERVICE_NAME");
  if (service.empty()) service = "oru";
  auto detected = DetectResource();
  if (!detected) return base::Errorf("detect OTel resource: {}", detected.error());
  Resource program;
  program.attrs.push_back(StringAttr("service.name", service));
  if (!version.empty())
    program.attrs.push_back(StringAttr("service.version", std::string(version)));
  return MergeResources(*detected, program);
}

}  // namespace oru::foundation::observability
