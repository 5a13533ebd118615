#include "cmd/manage/manage.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/gofmt.h"

namespace oru::cmd::manage {
namespace {

namespace up = foundation::update;

}  // namespace

std::string formatPublishedAt(base::TimePoint t) {
  return base::IsZeroTime(t) ? "" : base::FormatRFC3339(t, base::LocalOffsetSeconds(t));
}

void renderUpdateCheck(std::ostream& out, std::ostream& err, const up::CheckResult& r) {
  switch (r.Status) {
    case up::CheckStatus::kUpToDate:
      out << fmt::format("Oru {} is the latest release.\n", r.CurrentVersion);
      break;
    case up::CheckStatus::kOutdated:
      out << fmt::format("A newer Oru release is available: {} (running {})\n", r.LatestVersion, r.CurrentVersion);
      if (!base::IsZeroTime(r.PublishedAt)) out << fmt::format("Published: {}\n", formatPublishedAt(r.PublishedAt));
      if (!r.ReleaseURL.empty()) out << fmt::format("Release page: {}\n", r.ReleaseURL);
      break;
    case up::CheckStatus::kUnavailable:
      err << fmt::format("Update check unavailable: {}\n", r.Reason);
      break;
    case up::CheckStatus::kDisabled:
      out << "Update check disabled by ORU_NO_UPDATE_CHECK.\n";
      break;
    default:
      out << fmt::format("Update check inconclusive for {}: {}\n", r.CurrentVersion, r.Reason);
  }
}

int runUpdateCheck(const base::Context& ctx, bool json, bool verbose, std::ostream& out, std::ostream& err) {
  up::CheckOptions opts;
  opts.CurrentVersion = up::BuildVersion();
  const std::string endpoint = up::Endpoint(opts);
  if (verbose) err << fmt::format("checking {} for releases newer than {}\n", endpoint, opts.CurrentVersion);
  auto [limited, cancel] = base::WithTimeout(ctx, std::chrono::seconds(10));
  const auto start = std::chrono::steady_clock::now();
  auto [result, failed] = up::Check(limited, opts);
  cancel();
  if (failed) {
    err << fmt::format("update check failed: {}\n", *failed);
    return 1;
  }
  if (verbose) {
    auto elapsed = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    err << fmt::format("checked {} in {}\n", endpoint, base::FormatDuration(elapsed));
  }
  if (json) {
    nlohmann::ordered_json j;
    j["status"] = std::string(up::ToString(result.Status));
    j["current_version"] = result.CurrentVersion;
    auto optional = [&j](const char* key, const std::string& v) {
      if (!v.empty()) j[key] = v;
    };
    optional("latest_version", result.LatestVersion);
    optional("release_url", result.ReleaseURL);
    optional("release_notes", result.ReleaseNotes);
    optional("published_at", formatPublishedAt(result.PublishedAt));
    optional("reason", result.Reason);
    (void)cli::FprintJSON(out, j);
  } else {
    renderUpdateCheck(out, err, result);
  }
  return result.Status == up::CheckStatus::kUnavailable ? 1 : 0;
}

void Register(cli::Handlers& handlers) {
  handlers.management["update-check"] = [](const base::Context& ctx, const cli::CLI& c,
                                           cli::IOStreams io) -> base::Result<void> {
    int code = runUpdateCheck(ctx, c.update_check.format == "json", c.agent.verbose, *io.out, *io.err);
    if (code != 0) return cli::NewExitCodeError(code);
    return base::Ok();
  };
}

}  // namespace oru::cmd::manage
