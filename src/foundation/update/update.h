// Asks the product's release feed for the latest published release and compares it with the
// running version. Never downloads or installs anything.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/gofmt.h"
#include "base/http_client.h"
#include "base/time.h"

namespace oru::foundation::update {

// The REST API the built-in releases address and the fallback base use.
inline constexpr std::string_view kGitHubAPIBase = "https://api.github.com";
inline constexpr std::string_view kDefaultOwner = "halvorn";
inline constexpr std::string_view kDefaultRepo = "oru";
// kGitHubAPIBase + "/repos/halvorn/oru/releases/latest"
inline constexpr std::string_view kDefaultReleasesURL =
    "https://api.github.com/repos/halvorn/oru/releases/latest";

enum class CheckStatus : uint8_t {
  kUnknown = 0,      // "unknown"
  kUpToDate = 1,     // "up-to-date"
  kOutdated = 2,     // "outdated"
  kUnavailable = 3,  // "unavailable"
  kDisabled = 4,     // "disabled"
};
std::string_view ToString(CheckStatus s);

using LookupEnvFunc = std::function<std::optional<std::string>(const std::string& name)>;

struct CheckOptions {
  std::string CurrentVersion;              // empty: the build's version
  std::string Endpoint;                    // empty: ORU_UPDATE_RELEASES_URL, else the built-in one
  base::HttpClient* HTTPClient = nullptr;  // null: the process-wide client
  base::Duration Timeout{0};               // 0 or less: 5 s, reading the answer included
  LookupEnvFunc LookupEnv;                 // null: the process environment
};

struct CheckResult {
  CheckStatus Status = CheckStatus::kUnknown;
  std::string CurrentVersion;
  std::string LatestVersion;
  std::string ReleaseURL;
  std::string ReleaseNotes;
  base::TimePoint PublishedAt = base::ZeroTime();  // the zero time when absent
  std::string Reason;
};

// The build's version.
std::string BuildVersion();
// The releases address Check asks.
std::string Endpoint(const CheckOptions& options);
// The error is set only when ctx ended before or while asking; every other outcome, failures
// included, is told by the result.
std::pair<CheckResult, std::optional<base::Error>> Check(const base::Context& ctx,
                                                         const CheckOptions& options);

namespace internal {
// -1, 0 or 1 for a older than, equal to or newer than b; nullopt when not comparable.
std::optional<int> compareVersions(std::string_view a, std::string_view b);
std::string truncateNotes(std::string_view notes);
std::string hostOf(std::string_view address);
struct ReleaseTarget {
  std::string base;
  std::string owner;
  std::string repo;
};
ReleaseTarget releaseTarget(std::string_view address);
}  // namespace internal

}  // namespace oru::foundation::update
