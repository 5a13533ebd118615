#include "cmd/manage/manage.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "model/registry/resolve.h"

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
      out << fmt::format("A newer Oru release is available: {} (running {})\n", r.LatestVersion,
                         r.CurrentVersion);
      if (!base::IsZeroTime(r.PublishedAt))
        out << fmt::format("Published: {}\n", formatPublishedAt(r.PublishedAt));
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

int runUpdateCheck(const base::Context& ctx, bool json, bool verbose, std::ostream& out,
                   std::ostream& err) {
  up::CheckOptions opts;
  opts.CurrentVersion = up::BuildVersion();
  const std::string endpoint = up::Endpoint(opts);
  if (verbose)
    err << fmt::format("checking {} for releases newer than {}\n", endpoint, opts.CurrentVersion);
  auto [limited, cancel] = base::WithTimeout(ctx, std::chrono::seconds(10));
  const auto start = std::chrono::steady_clock::now();
  auto [result, failed] = up::Check(limited, opts);
  cancel();
  if (failed) {
    err << fmt::format("update check failed: {}\n", *failed);
    return 1;
  }
  if (verbose) {
    auto elapsed =
        std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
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
    if (auto printed = cli::FprintJSON(out, j); !printed) {
      err << fmt::format("update check: {}\n", printed.error().Message());
      return 1;
    }
  } else {
    renderUpdateCheck(out, err, result);
  }
  return result.Status == up::CheckStatus::kUnavailable ? 1 : 0;
}

std::string patchPaths(const std::vector<model::provider::platform::Patch>& patches) {
  if (patches.empty()) return "-";
  std::string out;
  for (const auto& p : patches) out += (out.empty() ? "" : " ") + p.path + "=" + p.Text();
  return out;
}

base::Result<void> runPlatforms(const cli::CLI& c, std::ostream& out) {
  namespace pf = model::provider::platform;
  const std::vector<pf::Profile> all = model::registry::PlatformProfiles();
  std::vector<pf::Profile> adapted;
  for (const auto& p : all) {
    if (p.source != pf::kSourceDefault) adapted.push_back(p);
  }
  const std::string query = c.providers.query.value_or("");
  const std::vector<pf::Profile> listed = pf::Query(c.providers.adapted ? adapted : all, query);
  if (c.providers.format == "json" || c.providers.format_json) {
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& p : listed) arr.push_back(p);
    return cli::FprintJSON(out, arr);
  }
  if (!query.empty()) {
    out << fmt::format("匹配 {} 的平台：{} 个\n\n", base::Quote(query), listed.size());
  } else if (c.providers.adapted) {
    out << fmt::format("有专用适配的平台：{} / {}\n\n", adapted.size(), all.size());
  } else {
    out << fmt::format("所有平台适配信息：{} 个，其中 {} 个有专用适配\n\n", all.size(),
                       adapted.size());
  }
  auto b = [](bool v) { return v ? "true" : "false"; };
  for (const auto& p : listed) {
    out << fmt::format("{}  {}  [{}]\n", p.provider_id.String(), p.name, p.source.String());
    out << fmt::format("  文档   {}\n", p.doc);
    out << fmt::format("  端点   {}\n", p.endpoint.empty() ? "(由 SDK 推导)" : p.endpoint);
    out << fmt::format("  协议   {}  ·  SDK {}\n", p.protocol.String(),
                       p.npm.empty() ? "-" : p.npm);
    if (c.providers.detail) {
      out << fmt::format("  鉴权   {}\n", p.auth.String());
      out << fmt::format("  令牌   {}\n", p.compat.max_tokens_field == "max_tokens"
                                              ? "max_tokens"
                                              : "max_completion_tokens");
      out << fmt::format("  思考   {}", p.compat.thinking_format);
      if (!p.thinking.on.empty() || !p.thinking.off.empty() || !p.thinking.effort.empty()) {
        out << fmt::format("  (开 {} / 关 {} / 级别 {})", patchPaths(p.thinking.on),
                           patchPaths(p.thinking.off),
                           p.thinking.effort.empty() ? "-" : p.thinking.effort);
      }
      out << "\n";
      out << fmt::format("  推理   {}（回传历史 {}）\n",
                         p.reasoning.delta_field.empty() ? "-" : p.reasoning.delta_field,
                         b(p.reasoning.replay));
      out << fmt::format(
          "  兼容   developer={} store={} reasoning_effort={} usage={} 严格工具={} 回传推理={}\n",
          b(p.compat.DeveloperRole()), b(p.compat.Store()), b(p.compat.ReasoningEffort()),
          b(p.compat.UsageInStreaming()), b(p.compat.StrictMode()),
          b(p.compat.ReasoningContentRequired()));
      if (!p.headers.empty()) out << fmt::format("  请求头 {}\n", patchPaths(p.headers));
      if (!p.env.empty()) {
        std::string names;
        for (const auto& e : p.env) names += (names.empty() ? "" : ", ") + e;
        out << fmt::format("  凭据   {}\n", names);
      }
      if (!p.uniqueness.empty()) out << fmt::format("  独特性 {}\n", p.uniqueness);
    }
    out << "\n";
  }
  return base::Ok();
}

namespace {

// A non-zero code becomes an error that carries it, so that the runner prints nothing more.
base::Result<void> exitWith(int code) {
  if (code != 0) return cli::NewExitCodeError(code);
  return base::Ok();
}

}  // namespace

void Register(cli::Handlers& handlers, Services services) {
  RegisterAuth(handlers, std::move(services.Accounts));
  RegisterA2A(handlers, std::move(services.A2A));
  using IO = cli::IOStreams;
  auto& m = handlers.management;
  m["providers list"] = [](const base::Context& ctx, const cli::CLI& c, IO io) {
    return exitWith(
        runProviders(ctx, c.agent.config, c.providers.format == "json", *io.out, *io.err));
  };
  m["model list"] = [](const base::Context& ctx, const cli::CLI& c, IO io) {
    return exitWith(runModel(ctx, c.agent.config, *io.out, *io.err));
  };
  m["config show"] = [](const base::Context& ctx, const cli::CLI& c, IO io) {
    return exitWith(runConfig(ctx, c.agent.config, c.config.show_secrets, *io.out, *io.err));
  };
  m["skill list"] = [](const base::Context& ctx, const cli::CLI& c, IO io) {
    return exitWith(runSkill(ctx, c.agent.config, c.skill.format == "json", *io.out, *io.err));
  };
  m["mcp list"] = [](const base::Context& ctx, const cli::CLI& c, IO io) {
    return exitWith(runMCP(ctx, c.agent.config, c.mcp.format == "json", *io.out, *io.err));
  };
  m["probe"] = [](const base::Context& ctx, const cli::CLI& c, IO io) {
    return exitWith(runProbeTo(ctx, c.probe.target, c.probe.timeout, c.agent.verbose,
                               c.agent.config, *io.out, *io.err));
  };
  handlers.management["providers platforms"] = [](const base::Context&, const cli::CLI& c,
                                                  cli::IOStreams io) -> base::Result<void> {
    return runPlatforms(c, *io.out);
  };
  handlers.management["update-check"] = [](const base::Context& ctx, const cli::CLI& c,
                                           cli::IOStreams io) -> base::Result<void> {
    return exitWith(
        runUpdateCheck(ctx, c.update_check.format == "json", c.agent.verbose, *io.out, *io.err));
  };
}

}  // namespace oru::cmd::manage
