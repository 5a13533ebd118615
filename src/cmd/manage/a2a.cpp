#include "cmd/manage/a2a.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/gofmt.h"
#include "cmd/manage/internal/line.h"
#include "foundation/config/load.h"
#include "foundation/orupath/orupath.h"
#include "store/credentials/resolver.h"

namespace oru::cmd::manage {

namespace config = foundation::config;
namespace orupath = foundation::orupath;

namespace {

std::string jsonTime(base::TimePoint t) {
  return base::FormatRFC3339Nano(t, base::LocalOffsetSeconds(t));
}

// A text that is blank after trimming shows as "-".
std::string dash(std::string_view text) {
  std::string_view t = base::ascii::TrimSpace(text);
  return t.empty() ? "-" : std::string(t);
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : std::string(sep)) + item;
  return out;
}

const char* boolText(bool v) { return v ? "true" : "false"; }

base::Result<void> printJSON(std::ostream& out, const nlohmann::json& value) {
  return cli::FprintJSON(out, value);
}

bool wantsJSON(const cli::CLI& c) { return c.a2a.format == "json"; }

std::string a2aDir() { return orupath::Join(orupath::getPaths().OruHome, "a2a"); }

}  // namespace

void to_json(nlohmann::json& j, const A2ARegistryResult& r) {
  j = nlohmann::json::object();
  j["urls"] = r.URLs;
  j["reachable"] = r.Reachable;
  if (!r.URL.empty()) j["url"] = r.URL;
  j["agents"] = r.Agents.is_null() ? nlohmann::json::array() : r.Agents;
  j["generation"] = r.Generation;
  j["durationMs"] = r.DurationMs;
  if (!r.Error.empty()) j["error"] = r.Error;
  j["checkedAt"] = jsonTime(r.CheckedAt);
}

void to_json(nlohmann::json& j, const A2ACardResult& r) {
  j = nlohmann::json::object();
  j["url"] = r.URL;
  j["reachable"] = r.Reachable;
  j["statusCode"] = r.StatusCode;
  j["durationMs"] = r.DurationMs;
  auto text = [&j](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  auto list = [&j](const char* key, const std::vector<std::string>& v) {
    if (!v.empty()) j[key] = v;
  };
  text("name", r.Name);
  text("description", r.Description);
  text("version", r.Version);
  list("interfaces", r.Interfaces);
  list("skills", r.Skills);
  list("problems", r.Problems);
  text("error", r.Error);
  j["fetchedAt"] = jsonTime(r.FetchedAt);
}

base::Result<std::pair<std::string, config::AppConfig>> loadA2AConfig(
    const std::string& config_path) {
  const std::string cwd = ORU_TRY(orupath::ResolveWorkspace(""));
  if (!base::ascii::TrimSpace(config_path).empty()) {
    config::AppConfig file = ORU_TRY(config::LoadConfigFile(orupath::ExpandHome(config_path)));
    return std::pair{cwd,
                     config::ApplyEnvOverrides(config::Merge(config::DefaultAppConfig(), file))};
  }
  auto split = ORU_TRY(config::LoadEffectiveConfigSplit(cwd));
  return std::pair{cwd, std::move(split.effective)};
}

base::Result<std::string> resolveRegistryTokenCLI(const base::Context& ctx,
                                                  const std::optional<config::SecretRef>& ref) {
  if (!ref) return std::string();
  auto resolver = store::credentials::NewDefaultResolver();
  config::SecretValue value = ORU_TRY(resolver.Resolve(ctx, *ref));
  std::string bytes = value.Bytes();
  value.Destroy();
  std::string token(base::ascii::TrimSpace(bytes));
  std::fill(bytes.begin(), bytes.end(), '\0');
  return token;
}

base::Result<void> runA2AServe(const base::Context& ctx, A2AServices& a2a, const cli::CLI& c,
                               cli::IOStreams io) {
  app::BootstrapOptions options;
  options.ConfigPath = c.agent.config;
  options.Mode = "a2a";
  auto built = app::Bootstrap(ctx, std::move(options));
  if (!built) return base::Errorf("启动会话运行时失败: {}", built.error());
  std::shared_ptr<app::App> application = std::move(*built);
  auto host = a2a.StartA2AHost(ctx, *application,
                               start::A2AHostOptions{.Listen = c.a2a.listen,
                                                     .TokenFile = c.a2a.token_file,
                                                     .Force = c.a2a.force,
                                                     .Out = io.out,
                                                     .Err = io.err});
  if (!host) {
    (void)application->Close();
    return host.error();
  }
  {
    // The gateway stopping by itself is its own report; only the interrupt ends the command.
    std::mutex mu;
    std::condition_variable cv;
    auto woken = ctx.OnCancel([&] {
      std::lock_guard lk(mu);
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return ctx.Done(); });
  }
  start::shutdownA2AHost(**host);
  (void)application->Close();
  return base::Ok();
}

base::Result<void> runA2AIdentity(const base::Context& ctx, A2AServices& a2a, const cli::CLI& c,
                                  std::ostream& out) {
  auto [cwd, cfg] = ORU_TRY(loadA2AConfig(c.agent.config));
  const auto& identity = cfg.a2a.identity;
  auto resolver = store::credentials::NewDefaultResolver();
  const A2ANodeIdentity node = ORU_TRY(a2a.Identity(
      ctx, identity.key_ref, identity.revoked_keys.value_or(std::vector<std::string>{}), resolver));
  const config::SecretRef source = identity.KeyRefOrDefault();
  const std::string kind = source.Source.String();
  std::string target;
  if (source.Source == config::kSourceEnv) {
    target = source.Key;
  } else if (source.Source == config::kSourceFile) {
    target = source.Path;
  } else if (source.Source == config::kSourceCommand) {
    target = source.Command;
  } else if (source.Source == config::kSourceKeyring) {
    target = source.Service + "/" + source.Account;
  }
  const std::string fingerprint = base::Sha256Hex(node.PublicKey).substr(0, 16);
  if (wantsJSON(c)) {
    return printJSON(out, nlohmann::json{{"node_id", node.NodeID},
                                         {"fingerprint", fingerprint},
                                         {"public_key", base::Base64Encode(node.PublicKey)},
                                         {"key_source", kind},
                                         {"key_target", target}});
  }
  line(out, "node_id     {}", node.NodeID);
  line(out, "fingerprint {}", fingerprint);
  line(out, "key source  {} ({})", kind, target);
  return base::Ok();
}

namespace {

base::Result<std::pair<config::AppConfig, A2AStatus>> statusFor(A2AServices& a2a,
                                                                const cli::CLI& c) {
  auto [cwd, cfg] = ORU_TRY(loadA2AConfig(c.agent.config));
  A2AStatus status = a2a.StatusFrom(orupath::getPaths().OruHome, cwd, cfg.a2a);
  return std::pair{std::move(cfg), std::move(status)};
}

}  // namespace

base::Result<void> runA2AStatus(A2AServices& a2a, const cli::CLI& c, std::ostream& out) {
  auto [cfg, s] = ORU_TRY(statusFor(a2a, c));
  if (wantsJSON(c)) return printJSON(out, s.JSON);
  line(out, "node_id       {}", dash(s.NodeID));
  line(out, "client        enabled={} tool_registered={}", boolText(s.ClientEnabled),
       boolText(s.ToolRegistered));
  line(out, "server        enabled={} running={} stale={} listen={}", boolText(s.ServerEnabled),
       boolText(s.ServerRunning), boolText(s.ServerStale), dash(s.ServerListening));
  line(out, "registry      publish={} discover={} revision={}", boolText(s.Publish),
       boolText(s.Discover), s.RegistryRevision);
  line(out, "  discover    {}", dash(join(s.DiscoverURLs, ",")));
  line(out, "  publish     {}", dash(join(s.PublishURLs, ",")));
  line(out, "identity      {} ({}) exists={}", dash(s.IdentitySource), dash(s.IdentityTarget),
       boolText(s.IdentityExists));
  line(out, "peers         {}", s.Peers.size());
  if (s.Tasks) {
    line(out, "tasks         open={} completed={} failed={} canceled={}", s.Tasks->Open,
         s.Tasks->Completed, s.Tasks->Failed, s.Tasks->Canceled);
  }
  for (const auto& note : s.Downgrades) line(out, "downgrade     {}", dash(note));
  if (!s.PendingRestart.empty()) line(out, "pending       {}", dash(join(s.PendingRestart, ",")));
  return base::Ok();
}

base::Result<void> runA2APeers(const base::Context& ctx, A2AServices& a2a, const cli::CLI& c,
                               std::ostream& out) {
  auto [cfg, s] = ORU_TRY(statusFor(a2a, c));
  const auto& registry = cfg.a2a.registry;
  A2ARegistryResult result;
  result.URLs = registry.DiscoverEndpoints();
  result.Error = "no registry url is configured";
  result.CheckedAt = base::Now();
  if (!result.URLs.empty()) {
    const std::string token = ORU_TRY(resolveRegistryTokenCLI(ctx, registry.DiscoverCredential()));
    auto [limited, cancel] = base::WithTimeout(ctx, std::chrono::seconds(10));
    result = a2a.Registry(limited, result.URLs, token);
    cancel();
  }
  if (wantsJSON(c)) {
    nlohmann::json peers = nlohmann::json::array();
    for (const auto& p : s.Peers) peers.push_back(p.JSON);
    return printJSON(out, nlohmann::json{{"peers", std::move(peers)}, {"registry", result}});
  }
  if (s.Peers.empty()) line(out, "ACL 为空：默认拒绝所有入站 peer");
  for (const auto& p : s.Peers) {
    line(out, "{:<28} trust={:<9} skills={}", p.ID, dash(p.Trust), dash(join(p.Skills, ",")));
  }
  if (result.Reachable) {
    line(out, "registry      reachable agents={} generation={}",
         result.Agents.is_array() ? result.Agents.size() : 0, result.Generation);
  } else {
    line(out, "registry      unreachable: {}", result.Error);
  }
  return base::Ok();
}

base::Result<void> runA2AProbe(const base::Context& ctx, A2AServices& a2a, const cli::CLI& c,
                               std::ostream& out) {
  auto [cwd, cfg] = ORU_TRY(loadA2AConfig(c.agent.config));
  auto [limited, cancel] = base::WithTimeout(ctx, std::chrono::seconds(15));
  struct canceler {
    base::Canceler& fn;
    ~canceler() { fn(); }
  } cancel_at_end{cancel};
  const A2AStatus s = a2a.StatusFrom(orupath::getPaths().OruHome, cwd, cfg.a2a);

  const std::string target(base::ascii::TrimSpace(c.a2a.target.value_or("")));
  const std::string lower = base::ascii::Lower(target);
  const bool own = lower == "self" || lower == "local" || lower == "本机" || lower == "localhost" ||
                   (!s.NodeID.empty() && target == s.NodeID);
  std::string endpoint;
  if (own) {
    if (!s.Gateway.Running) {
      return base::Errorf("本机网关未运行：先执行 oru a2a serve（配置的监听地址 {}）",
                          dash(s.Gateway.Listen));
    }
    endpoint = base::ascii::TrimSpace(s.Gateway.AdvertiseURL);
    if (endpoint.empty() && !base::ascii::TrimSpace(s.Gateway.Listen).empty()) {
      endpoint = "http://" + std::string(base::ascii::TrimSpace(s.Gateway.Listen));
    }
    if (endpoint.empty()) {
      return base::Error::New(
          "本机网关在运行，但状态文件没有记录监听地址；检查 ~/.oru/a2a/serve.json");
    }
  } else {
    const auto& registry = cfg.a2a.registry;
    const std::string token =
        ORU_TRY(resolveRegistryTokenCLI(limited, registry.DiscoverCredential()));
    endpoint = ORU_TRY(a2a.ResolveEndpoint(limited, registry.DiscoverEndpoints(), token, target));
  }
  const A2ACardResult card = a2a.Fetch(limited, endpoint);
  if (wantsJSON(c)) {
    ORU_TRY(printJSON(out, card));
  } else {
    line(out, "endpoint      {}", card.URL);
    line(out, "reachable     {} (status={}, {}ms)", boolText(card.Reachable), card.StatusCode,
         card.DurationMs);
    line(out, "card          {} {}", dash(card.Name), dash(card.Version));
    if (!card.Interfaces.empty()) line(out, "interfaces    {}", join(card.Interfaces, ", "));
    if (!card.Skills.empty()) line(out, "skills        {}", join(card.Skills, ", "));
    for (const auto& problem : card.Problems) line(out, "problem       {}", problem);
    if (!card.Error.empty()) line(out, "error         {}", card.Error);
  }
  if (card.Reachable && card.Problems.empty()) return base::Ok();
  return cli::NewExitCodeError(1);
}

base::Result<void> runA2ATasks(A2AServices& a2a, const cli::CLI& c, std::ostream& out) {
  std::vector<A2ATask> tasks = ORU_TRY(a2a.ReadTasks(orupath::Join(a2aDir(), "tasks.db")));
  const int64_t limit = c.a2a.limit;
  if (limit > 0 && static_cast<size_t>(limit) < tasks.size()) tasks.resize(limit);
  A2ATaskCounts stats;
  for (const auto& t : tasks) {
    if (t.State == "completed") {
      ++stats.Completed;
    } else if (t.State == "failed") {
      ++stats.Failed;
    } else if (t.State == "canceled") {
      ++stats.Canceled;
    } else {
      ++stats.Open;
    }
  }
  if (wantsJSON(c)) {
    nlohmann::json records = nlohmann::json::array();
    for (const auto& t : tasks) records.push_back(t.JSON);
    return printJSON(out, nlohmann::json{{"tasks", std::move(records)},
                                         {"stats",
                                          {{"open", stats.Open},
                                           {"completed", stats.Completed},
                                           {"failed", stats.Failed},
                                           {"canceled", stats.Canceled}}}});
  }
  if (tasks.empty()) {
    line(out, "暂无任务记录（serve 尚未写入 ~/.oru/a2a/tasks.db）");
    return base::Ok();
  }
  for (const auto& t : tasks) {
    line(out, "{:<36} {:<16} {:<18} {}", t.TaskID, dash(t.State), dash(t.Profile), dash(t.PeerID));
    if (!t.Error.empty()) line(out, "  error: {}", t.Error);
    if (!t.TraceURL.empty()) line(out, "  trace: {}", t.TraceURL);
  }
  line(out, "open={} completed={} failed={} canceled={}", stats.Open, stats.Completed, stats.Failed,
       stats.Canceled);
  return base::Ok();
}

void RegisterA2A(cli::Handlers& handlers, std::shared_ptr<A2AServices> services) {
  using IO = cli::IOStreams;
  auto& m = handlers.management;
  if (!services) {
    for (const char* key :
         {"a2a serve", "a2a identity", "a2a status", "a2a peers", "a2a probe", "a2a tasks"}) {
      m[key] = [key](const base::Context&, const cli::CLI&, IO) -> base::Result<void> {
        return base::Errorf("{}: the A2A networking service is not available in this build", key);
      };
    }
    return;
  }
  m["a2a serve"] = [services](const base::Context& ctx, const cli::CLI& c, IO io) {
    return runA2AServe(ctx, *services, c, io);
  };
  m["a2a identity"] = [services](const base::Context& ctx, const cli::CLI& c, IO io) {
    return runA2AIdentity(ctx, *services, c, *io.out);
  };
  m["a2a status"] = [services](const base::Context&, const cli::CLI& c, IO io) {
    return runA2AStatus(*services, c, *io.out);
  };
  m["a2a peers"] = [services](const base::Context& ctx, const cli::CLI& c, IO io) {
    return runA2APeers(ctx, *services, c, *io.out);
  };
  m["a2a probe"] = [services](const base::Context& ctx, const cli::CLI& c, IO io) {
    return runA2AProbe(ctx, *services, c, *io.out);
  };
  m["a2a tasks"] = [services](const base::Context&, const cli::CLI& c, IO io) {
    return runA2ATasks(*services, c, *io.out);
  };
}

}  // namespace oru::cmd::manage
