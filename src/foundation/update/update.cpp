#include "foundation/update/update.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/json.h"
#include "base/url.h"
#include "base/version.h"

namespace oru::foundation::update {
namespace {

constexpr size_t kNotesLimit = 8192;
constexpr size_t kAnswerLimit = 32768;
constexpr base::Duration kDefaultTimeout = std::chrono::seconds(5);

using base::ascii::TrimSpace;

std::string_view StripV(std::string_view s) {
  if (s.starts_with('v')) s.remove_prefix(1);
  if (s.starts_with('V')) s.remove_prefix(1);
  return s;
}

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> Lookup(const CheckOptions& o, const std::string& name) {
  return o.LookupEnv ? o.LookupEnv(name) : ProcessEnv(name);
}

bool SwitchOn(std::string_view value) {
  std::string v = base::ascii::Lower(TrimSpace(value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

struct SplitVersion {
  std::vector<uint64_t> numbers;
  std::string suffix;
};

std::optional<SplitVersion> splitVersion(std::string_view v) {
  v = StripV(TrimSpace(v));
  if (v.empty()) return std::nullopt;
  SplitVersion out;
  size_t cut = v.find_first_of("-+");
  std::string_view core = v;
  if (cut != std::string_view::npos) {
    out.suffix = std::string(v.substr(cut + 1));
    core = v.substr(0, cut);
  }
  while (true) {
    size_t dot = core.find('.');
    std::string_view piece = core.substr(0, dot);
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    if (piece.empty() || ec != std::errc() || p != piece.data() + piece.size()) return std::nullopt;
    out.numbers.push_back(n);
    if (dot == std::string_view::npos) break;
    core.remove_prefix(dot + 1);
  }
  return out;
}

// Cuts every answer body after limit bytes, so an oversized answer fails to decode.
struct cappedTransport {
  base::HttpClient* base;
  size_t limit;

  base::Result<base::HttpResponse> Do(const base::Context& ctx, const base::HttpRequest& req) {
    std::string body;
    base::HttpStreamCallbacks cbs;
    cbs.on_chunk = [&](std::string_view chunk) -> base::Result<void> {
      body.append(chunk.substr(0, std::min(chunk.size(), limit - body.size())));
      if (body.size() >= limit) return base::ErrHttpStopped();
      return base::Ok();
    };
    auto resp = base->Stream(ctx, req, cbs);
    if (!resp) return resp;
    resp->body = std::move(body);
    return resp;
  }
};

struct Release {
  std::string tag_name;
  std::string html_url;
  std::string body;
  base::TimePoint published_at = base::ZeroTime();
  bool draft = false;
};

base::Result<std::string> StringField(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Errorf("json: {} is not a string", key);
  return it->get<std::string>();
}

base::Result<Release> DecodeRelease(std::string_view text) {
  base::Json doc = ORU_TRY(base::ParseJson(text));
  if (!doc.is_object()) return base::Error::New("json: release is not an object");
  Release r;
  r.tag_name = ORU_TRY(StringField(doc, "tag_name"));
  r.html_url = ORU_TRY(StringField(doc, "html_url"));
  r.body = ORU_TRY(StringField(doc, "body"));
  std::string published = ORU_TRY(StringField(doc, "published_at"));
  if (!published.empty()) r.published_at = ORU_TRY(base::ParseRFC3339(published));
  if (auto it = doc.find("draft"); it != doc.end() && !it->is_null()) {
    if (!it->is_boolean()) return base::Error::New("json: draft is not a boolean");
    r.draft = it->get<bool>();
  }
  return r;
}

base::Result<Release> fetchLatestRelease(const base::Context& ctx, const CheckOptions& o,
                                         const std::string& address) {
  const internal::ReleaseTarget target = internal::releaseTarget(address);
  cappedTransport transport{o.HTTPClient ? o.HTTPClient : &base::DefaultHttpClient(), kAnswerLimit};
  base::HttpRequest req;
  req.url = fmt::format("{}/repos/{}/{}/releases/latest", target.base, target.owner, target.repo);
  req.headers.Set("Accept", "application/vnd.github+json");
  req.headers.Set("User-Agent", "oru-" + BuildVersion());
  req.timeout = o.Timeout > base::Duration::zero() ? o.Timeout : kDefaultTimeout;
  req.redirect = [](const base::HttpRedirect&) { return base::Ok(); };

  const std::string host = internal::hostOf(address);
  auto resp = transport.Do(ctx, req);
  if (!resp) return base::Errorf("request {}: {}", host, resp.error());
  if (resp->status < 200 || resp->status > 299) {
    return base::Error::New(
        fmt::format("request {}: GET {}: HTTP {}", host, base::RedactUrl(req.url), resp->status));
  }
  auto release = DecodeRelease(resp->body);
  if (!release) return base::Errorf("request {}: {}", host, release.error());
  if (release->draft) return base::Error::New("release host returned a draft release");
  return release;
}

}  // namespace

std::string_view ToString(CheckStatus s) {
  switch (s) {
    case CheckStatus::kUnknown: return "unknown";
    case CheckStatus::kUpToDate: return "up-to-date";
    case CheckStatus::kOutdated: return "outdated";
    case CheckStatus::kUnavailable: return "unavailable";
    case CheckStatus::kDisabled: return "disabled";
  }
  return "unknown";
}

std::string BuildVersion() { return base::kVersion; }

std::string Endpoint(const CheckOptions& options) {
  if (!options.Endpoint.empty()) return options.Endpoint;
  if (auto v = Lookup(options, "ORU_UPDATE_RELEASES_URL")) {
    std::string_view trimmed = TrimSpace(*v);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(kDefaultReleasesURL);
}

std::pair<CheckResult, std::optional<base::Error>> Check(const base::Context& ctx,
                                                         const CheckOptions& options) {
  CheckResult result;
  result.CurrentVersion = std::string(TrimSpace(options.CurrentVersion));
  if (result.CurrentVersion.empty()) result.CurrentVersion = BuildVersion();

  if (auto v = Lookup(options, "ORU_NO_UPDATE_CHECK"); v && SwitchOn(*v)) {
    result.Status = CheckStatus::kDisabled;
    result.Reason = "ORU_NO_UPDATE_CHECK is set";
    return {result, std::nullopt};
  }

  const std::string address = Endpoint(options);
  if (ctx.Done()) return {result, ctx.Err()};

  auto release = fetchLatestRelease(ctx, options, address);
  if (!release) {
    result.Status = CheckStatus::kUnavailable;
    if (ctx.Done()) {
      result.Reason = "check cancelled";
      return {result, ctx.Err()};
    }
    result.Reason = release.error().Message();
    return {result, std::nullopt};
  }
  if (release->tag_name.empty()) {
    result.Status = CheckStatus::kUnavailable;
    result.Reason = "release host returned no tag name";
    return {result, std::nullopt};
  }

  result.LatestVersion = std::string(StripV(TrimSpace(release->tag_name)));
  result.ReleaseURL = release->html_url;
  result.ReleaseNotes = internal::truncateNotes(release->body);
  result.PublishedAt = release->published_at;

  auto cmp = internal::compareVersions(result.CurrentVersion, release->tag_name);
  if (!cmp) {
    result.Status = CheckStatus::kUnknown;
    result.Reason = fmt::format("cannot compare {} with {}", base::Quote(result.CurrentVersion),
                                base::Quote(release->tag_name));
  } else if (*cmp < 0) {
    result.Status = CheckStatus::kOutdated;
  } else if (*cmp == 0) {
    result.Status = CheckStatus::kUpToDate;
  } else {
    result.Status = CheckStatus::kUpToDate;
    result.Reason = "running version is ahead of the latest published release";
  }
  return {result, std::nullopt};
}

namespace internal {

std::optional<int> compareVersions(std::string_view a, std::string_view b) {
  auto va = splitVersion(a);
  auto vb = splitVersion(b);
  if (!va || !vb) return std::nullopt;
  const size_t n = std::max(va->numbers.size(), vb->numbers.size());
  for (size_t i = 0; i < n; ++i) {
    uint64_t x = i < va->numbers.size() ? va->numbers[i] : 0;
    uint64_t y = i < vb->numbers.size() ? vb->numbers[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  if (va->suffix == vb->suffix) return 0;
  if (va->suffix.empty()) return 1;
  if (vb->suffix.empty()) return -1;
  return va->suffix < vb->suffix ? -1 : 1;
}

std::string truncateNotes(std::string_view notes) {
  notes = TrimSpace(notes);
  if (notes.size() <= kNotesLimit) return std::string(notes);
  size_t cut = kNotesLimit;
  while (cut > 0 && (static_cast<unsigned char>(notes[cut]) & 0xC0) == 0x80) --cut;
  return std::string(notes.substr(0, cut)) + "\n\u2026";
}

std::string hostOf(std::string_view address) {
  if (auto u = base::Url::Parse(address); u && !u->Host().empty()) return u->HostPort();
  address = address.substr(0, address.find_first_of("?#"));
  if (address.find("://") != std::string_view::npos) return "release host";
  address = address.substr(0, address.find('/'));
  // Whatever precedes an "@" may be a password.
  if (size_t at = address.rfind('@'); at != std::string_view::npos) address.remove_prefix(at + 1);
  if (address.empty()) return "release host";
  return std::string(address);
}

ReleaseTarget releaseTarget(std::string_view address) {
  const ReleaseTarget fallback{std::string(kGitHubAPIBase), std::string(kDefaultOwner),
                               std::string(kDefaultRepo)};
  auto u = base::Url::Parse(address);
  if (!u || u->Host().empty()) return fallback;
  ReleaseTarget t{fmt::format("{}://{}", u->Scheme(), u->HostPort()), fallback.owner,
                  fallback.repo};
  std::string_view path = u->Path();
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  std::vector<std::string_view> segs;
  while (!path.empty()) {
    size_t s = path.find('/');
    segs.push_back(path.substr(0, s));
    if (s == std::string_view::npos) break;
    path.remove_prefix(s + 1);
  }
  for (size_t i = 0; i + 3 < segs.size(); ++i) {
    if (segs[i] != "repos" || segs[i + 3] != "releases") continue;
    t.owner = std::string(segs[i + 1]);
    t.repo = std::string(segs[i + 2]);
    for (size_t k = 0; k < i; ++k) {
      t.base += '/';
      t.base += segs[k];
    }
    break;
  }
  return t;
}

}  // namespace internal
}  // namespace oru::foundation::update
