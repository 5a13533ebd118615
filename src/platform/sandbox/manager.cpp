/*
 * Decides whether a command may run, prepares it for the sandbox or for unconfined execution, and
 * collects its result. A command goes from Run to Spawn, which evaluates policy, sets up the
 * egress proxy and credentials, lets the backend wrap the argv and hands everything to a Process.
 * The backend is detected lazily on first use, and the first recorded unavailability reason stays
 * for the manager's lifetime; a managed policy then either fails or runs degraded, depending on
 * require_managed_sandbox. Live processes are tracked in a mutex-guarded set so that Close can end
 * them. The host integration helpers at the end run through the same path under a full-access
 * policy.
 */
#include "platform/sandbox/manager.h"

#include "platform/sandbox/linux_backend.h"

#include "base/gofmt.h"
#include "foundation/orupath/path.h"
#include "foundation/standard/structured_error.h"

namespace oru::platform::sandbox {

namespace standard = foundation::standard;
namespace log = foundation::log;

namespace {

// What the result keeps of each stream; the request's sinks see everything.
constexpr size_t kResultOutputCap = size_t{1} << 20;
// A process still holding the output pipes this long after the program ended is cut off.
constexpr auto kDrainAfterExit = std::chrono::seconds(2);

base::Error Structured(const standard::ErrorClass& cls, std::string code, std::string message,
                       const standard::RecoveryAction& recovery) {
  return standard::NewStructuredError(cls, std::move(code), std::move(message), recovery).ToError();
}

// The recovery action pauses for the user, unlike the policy, timeout and cancellation errors,
// which go back to the model: retrying with another command cannot make a backend appear.
base::Error Unavailable(const std::string& reason) {
  return Structured(standard::kErrorClassPermanent, "sandbox.unavailable",
                    "managed sandbox is unavailable: " + reason, standard::kRecoveryPauseUser);
}

// The result for commands that get no kernel confinement: argv is the command followed by its
// arguments, and the type is none. Spawn also uses it as the starting value that a successful
// backend Prepare replaces.
PreparedCommand Unconfined(const ExecRequest& req) {
  PreparedCommand p;
  p.type = standard::kSandboxNone;
  p.argv.push_back(req.Command);
  p.argv.insert(p.argv.end(), req.Args.begin(), req.Args.end());
  return p;
}

}  // namespace

std::map<std::string, std::string> ProxyEnvironmentVariables(int port,
                                                             const std::string& trust_bundle,
                                                             const std::string& token) {
  // A token travels as the password of the fixed user "oru", so clients send it as ordinary proxy
  // credentials; an empty token leaves the user part out entirely.
  std::string url = token.empty() ? fmt::format("http://127.0.0.1:{}", port)
                                  : fmt::format("http://oru:{}@127.0.0.1:{}", token, port);
  // Node ignores the proxy variables in its built-in HTTP clients unless this is set to 1.
  std::map<std::string, std::string> env = {{"NODE_USE_ENV_PROXY", "1"}};
  // Both spellings are set because programs differ in which case they read.
  for (const char* name :
       {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
    env[name] = url;
  }
  // Loopback traffic bypasses the proxy, so a command can still reach servers on its own loopback
  // interface directly.
  env["no_proxy"] = env["NO_PROXY"] = "localhost,127.0.0.1,::1";
  if (!trust_bundle.empty()) {
    // There is no common variable for extra CAs: these cover OpenSSL, Node, git and Python
    // requests in that order, so that each accepts certificates signed by the bundle's CA.
    for (const char* name :
         {"SSL_CERT_FILE", "NODE_EXTRA_CA_CERTS", "GIT_SSL_CAINFO", "REQUESTS_CA_BUNDLE"}) {
      env[name] = trust_bundle;
    }
  }
  return env;
}

namespace internal {

// Finds the private temp directory by the name of its last path component. For the write root
// "/work/oru-sandbox-7/" the trailing slash is trimmed, the last component is "oru-sandbox-7", and
// the root is returned as written, slash included. The first match wins; an empty string means
// that the policy has none. Both slash kinds count as separators, and a root of "/" trims to
// nothing and does not match.
std::string policyPrivateTemp(const ExecutionPolicySnapshot& policy) {
  for (const auto& root : policy.permission_profile.filesystem.write_roots) {
    std::string r = root;
    while (!r.empty() && (r.back() == '/' || r.back() == '\\')) r.pop_back();
    size_t slash = r.find_last_of("/\\");
    std::string last = slash == std::string::npos ? r : r.substr(slash + 1);
    if (last.starts_with("oru-sandbox-")) return root;
  }
  return "";
}

}  // namespace internal

SandboxManagerImpl::SandboxManagerImpl(ManagerOptions options)
    : options_(std::move(options)), policy_(options_.logger) {}

// The two flags are read before options is moved into the manager. Only a manager with neither a
// backend nor a detector is marked unavailable here; one with a detector finds out at the first
// backend() call. The shared_ptr is required, because Spawn calls weak_from_this().
std::shared_ptr<SandboxManagerImpl> NewSandboxManager(ManagerOptions options) {
  std::string reason = options.unavailable_reason;
  bool none = options.backend == nullptr && !options.detect;
  auto m = std::shared_ptr<SandboxManagerImpl>(new SandboxManagerImpl(std::move(options)));
  if (none) m->MarkUnavailable(reason.empty() ? "no sandbox backend on this machine" : reason);
  return m;
}

// Runs detection at most once, with concurrent first callers waiting for it. A detector's answer
// replaces any backend given in the options; without a detector the given one is kept. The pointer
// is null after a failed detection, so callers check UnavailableReason() before dereferencing it.
const std::shared_ptr<Backend>& SandboxManagerImpl::backend() const {
  std::call_once(detected_, [this] {
    if (!options_.detect) return;
    auto [found, reason] = options_.detect();
    // Written once, before any reader passes the call_once.
    const_cast<ManagerOptions&>(options_).backend = std::move(found);
    if (!options_.backend) {
      const_cast<SandboxManagerImpl*>(this)->MarkUnavailable(
          reason.empty() ? "no sandbox backend on this machine" : reason);
    }
  });
  return options_.backend;
}

// The exchange succeeds only while no reason is stored, so the first reason is kept and the
// warning is logged once. This runs inside the call_once of backend(), so it must not call
// backend() or UnavailableReason() itself: re-entering the same once_flag would deadlock.
void SandboxManagerImpl::MarkUnavailable(const std::string& reason) {
  std::shared_ptr<const std::string> expected;
  auto next = std::make_shared<const std::string>(reason);
  if (unavailable_.compare_exchange_strong(expected, next)) {
    options_.logger.Warn("managed sandbox unavailable; commands run with policy-only enforcement",
                         log::String("reason", reason));
  }
}

// Calls backend() first because detection may be what sets the reason; reading unavailable_ alone
// could report a usable sandbox before anyone has looked.
std::optional<std::string> SandboxManagerImpl::UnavailableReason() const {
  (void)backend();
  auto r = unavailable_.load();
  if (!r) return std::nullopt;
  return *r;
}

std::string SandboxManagerImpl::ViolationFragmentSince(base::TimePoint t) const {
  return RenderForModel(violations_.Since(t));
}

// Writes one structured log record that sets what the command asked for beside what the temporary
// grant gave it. Denials and timeouts are warnings; an "ask" decision stays at info level. The
// background context keeps the record independent of the command's own cancellation.
void SandboxManagerImpl::audit(const ExecutionPolicySnapshot& policy, const SandboxType& type,
                               const std::string& cwd, const Decision& decision,
                               const RequestedPermissions& requested, int exit_code,
                               base::Duration duration, bool timeout) const {
  const auto& grant = policy.temporary_grant;
  std::vector<log::Attr> attrs = {
      log::String("permission_profile", policy.permission_profile.id.String()),
      log::String("approval_policy", policy.approval_policy.String()),
      log::Uint64("policy_revision", policy.policy_revision),
      log::String("sandbox_type", type.String()),
      log::String("cwd", cwd),
      log::String("decision", decision.String()),
      log::Attr{"requested_read_paths", log::Value::Strings(requested.ReadPaths)},
      log::Attr{"requested_write_paths", log::Value::Strings(requested.WritePaths)},
      log::Bool("requested_network", requested.Network),
      log::Attr{"granted_read_roots", log::Value::Strings(grant.read_roots)},
      log::Attr{"granted_write_roots", log::Value::Strings(grant.write_roots)},
      log::Bool("granted_network", grant.network),
      log::Int("exit_code", exit_code),
      log::Duration("duration", duration),
      log::Bool("timeout", timeout),
  };
  auto level = decision == kDecisionDeny || timeout ? log::Level::kWarn : log::Level::kInfo;
  options_.logger.LogAttrs(base::Context::Background(), level, "process execution audit",
                           std::move(attrs));
}

// The order matters: policy comes before any side effect, the proxy before Prepare because the
// backend receives its endpoint, and the environment is finished before the spec is built. The
// returned Process is also held in processes_ until forget() removes it.
base::Result<std::shared_ptr<Process>> SandboxManagerImpl::Spawn(
    const base::Context& ctx, ExecRequest req, const ExecutionPolicySnapshot& policy) {
  const auto& profile = policy.permission_profile;
  PolicyDecision d = policy_.Evaluate(req, policy);
  if (d.decision != kDecisionAllow) {
    options_.logger.Warn("policy denied", log::String("decision", d.decision.String()),
                         log::String("reason", d.reason), log::String("cwd", req.Dir));
    // Nothing ran, so the sandbox type is empty and the exit code and duration are zero.
    audit(policy, SandboxType(), req.Dir, d.decision, d.requested, 0, base::Duration(0), false);
    // An "ask" outcome is a pending approval, not a violation, so only a real denial enters the
    // violation log that is later rendered for the model.
    if (d.decision == kDecisionDeny) {
      violations_.Add(kViolationSpawn, req.Command, d.reason, req.Dir);
    }
    return Structured(
        standard::kErrorClassPermanent,
        d.decision == kDecisionAsk ? "security.approval_required" : "security.permission_denied",
        d.reason, standard::kRecoveryReturnToModel);
  }
  if (req.Command.empty()) return base::Error::New("sandbox command is required");

  const bool managed = profile.enforcement == standard::kSandboxEnforcementManaged;
  ProxyEndpoint proxy;
  std::optional<base::Error> proxy_error;
  std::vector<std::string> withheld;
  if (managed) {
    if (options_.egress) {
      auto e = options_.egress->Ensure(policy);
      if (!e) {
        // A proxy failure does not end the spawn. It is held until the backend has prepared the
        // command, since only then is it known whether the network is cut off or open.
        proxy_error = e.error();
      } else {
        proxy = *e;
      }
    }
    if (proxy.port > 0) {
      for (auto& [k, v] : ProxyEnvironmentVariables(proxy.port, proxy.trust_bundle, proxy.token)) {
        req.Env.emplace(k, v);  // the request's own values win
      }
    }
    if (options_.egress) {
      // Runs even when no proxy came up; the flag tells the credential step which case it is in.
      // The returned names go on to SandboxChildEnvironment below.
      auto [env, names] =
          options_.egress->ApplyCredentialEnvironment(std::move(req.Env), proxy.port > 0);
      req.Env = std::move(env);
      withheld = std::move(names);
    }
  }

  std::optional<std::string> degraded;
  if (managed) {
    if (auto reason = UnavailableReason()) {
      // A policy that requires the sandbox fails here; otherwise the reason is remembered and the
      // command runs unconfined with policy checks only.
      if (profile.require_managed_sandbox) {
        audit(policy, SandboxType(), req.Dir, kDecisionDeny, req.Requested, 0, base::Duration(0),
              false);
        return Unavailable(*reason);
      }
      degraded = *reason;
    }
  }

  PreparedCommand prepared = Unconfined(req);
  if (managed && !degraded) {
    // A failed preparation fails this command only; the backend stays in use for the next.
    prepared = ORU_TRY(backend()->Prepare(req, policy, proxy, false));
  }
  if (proxy_error) {
    if (prepared.network_namespace) {
      options_.logger.Warn("egress proxy unavailable; the sandbox stays fully network-denied",
                           log::String("error", proxy_error->Message()));
    } else {
      options_.logger.Warn("egress proxy unavailable; the command's network is not confined",
                           log::String("error", proxy_error->Message()));
    }
  }

  // Set after the proxy and credential steps by plain assignment, so the private directory
  // replaces any temp variables the request brought along.
  if (std::string temp = internal::policyPrivateTemp(policy); !temp.empty()) {
    req.Env["TMPDIR"] = req.Env["TMP"] = req.Env["TEMP"] = temp;
  }
  base::ProcessSpec spec;
  spec.argv = prepared.argv;
  spec.keep_fds = prepared.keep_fds;
  spec.cgroup_fd = prepared.cgroup_fd;
  spec.dir = req.Dir;
  spec.env = standard::SandboxChildEnvironment(req.Env, withheld, options_.host_integration);
  spec.stdin_data = req.Stdin;
  spec.stdout_cap = kResultOutputCap;
  spec.stderr_cap = kResultOutputCap;
  spec.on_stdout = req.Stdout;
  spec.on_stderr = req.Stderr;
  // A zero or negative timeout leaves the spec's timeout at its default.
  if (req.Timeout > base::Duration::zero()) spec.timeout = req.Timeout;
  spec.drain_after_exit = kDrainAfterExit;

  // Copied because req is moved into the Process below, while the degraded notice still needs the
  // directory.
  const std::string dir = req.Dir;
  // The Process gets only a weak reference to the manager; with a strong one, the manager and its
  // processes_ set would keep each other alive.
  auto p = std::shared_ptr<Process>(new Process(ctx, std::move(prepared), std::move(spec),
                                                std::move(req), policy.Clone(), weak_from_this()));
  // The exchange records the notice for the first degraded command only. The left operand is
  // tested first, so commands that are not degraded leave the flag untouched.
  if (degraded && !degraded_notice_.exchange(true)) {
    violations_.Add(kViolationDegraded, "kernel sandbox", *degraded, dir);
  }
  std::lock_guard lock(mu_);
  processes_.insert(p);
  return p;
}

// Compares raw pointers because the caller passes a plain Process pointer rather than the
// shared_ptr stored in the set. An unknown pointer changes nothing.
void SandboxManagerImpl::forget(const Process* p) {
  std::lock_guard lock(mu_);
  for (auto it = processes_.begin(); it != processes_.end(); ++it) {
    if (it->get() == p) {
      processes_.erase(it);
      return;
    }
  }
}

// Spawns, waits and fills result. Once the process has spawned, the exit code, output and
// violations are stored even if an error is returned, so callers can show partial output after a
// timeout. If Spawn fails, result stays empty.
base::Result<void> SandboxManagerImpl::Run(const base::Context& ctx, ExecRequest req,
                                           const ExecutionPolicySnapshot& policy,
                                           ExecResult& result) {
  result = ExecResult{};
  // Saved for the timeout message, since req is moved into Spawn.
  const base::Duration timeout = req.Timeout;
  auto spawned = Spawn(ctx, std::move(req), policy);
  if (!spawned) return spawned.error();
  std::shared_ptr<Process> p = *spawned;
  // The runner thread joins both output readers (bounded by the drain limit) before Wait
  // returns, so the result holds all of the output.
  auto run = p->Run();
  result.ExitCode = p->ExitCode();
  result.Duration = std::chrono::duration_cast<base::Duration>(base::Now() - p->Started());
  result.Sandbox = p->Type();
  if (p->result_ && *p->result_) {
    result.Stdout = (*p->result_)->out;
    result.Stderr = (*p->result_)->err;
  }
  // Violations recorded since the start are appended to stderr, where the model reads them along
  // with the command's own errors. This comes before the error returns so that timed-out and
  // cancelled commands carry them too.
  std::string fragment = ViolationFragmentSince(p->Started());
  if (!fragment.empty()) result.Stderr += "\n" + fragment + "\n";
  if (p->TimedOut()) {
    return Structured(standard::kErrorClassTransient, "process.timeout",
                      "process timed out after " + base::FormatDuration(timeout),
                      standard::kRecoveryReturnToModel);
  }
  // Checked after the timeout, so a command that hit its limit reports that even if the context is
  // also done. A successful run stays a success when the context ends just afterwards, because the
  // context counts only if run failed.
  if (p->Cancelled() || (!run && ctx.Done())) {
    auto se = standard::NewStructuredError(standard::kErrorClassTransient, "process.cancelled",
                                           "process was cancelled before completion",
                                           standard::kRecoveryReturnToModel);
    if (auto cause = ctx.Cause()) se.cause = *cause;
    return se.ToError();
  }
  return run;
}

// Ends the remaining processes and keeps going after a failed Terminate, so one stubborn process
// does not leave the others running. The messages are joined with newlines into a single error.
base::Result<void> SandboxManagerImpl::Close() {
  if (options_.egress) options_.egress->Close();
  std::vector<std::shared_ptr<Process>> live;
  {
    std::lock_guard lock(mu_);
    // Works on a copy so that mu_ is free during the blocking waits and for forget(), which takes
    // the same mutex and changes the set.
    live.assign(processes_.begin(), processes_.end());
  }
  std::vector<std::string> errors;
  for (auto& p : live) {
    if (p->PID() != 0 && !p->Done()) {
      if (auto r = p->Terminate(); !r) errors.push_back(r.error().Message());
      (void)p->Wait();  // only reaps; the terminate error above is the one kept
    }
    p->finish();
  }
  RemoveIdleDenyPlaceholders();
  if (errors.empty()) return {};
  std::string joined;
  for (const auto& e : errors) joined += (joined.empty() ? "" : "\n") + e;
  return base::Error::New(joined);
}

// Reports which sandbox a command under this policy would get, without starting one: the backend
// prepares a dry run of "true" and its type is cached per policy. A failed preparation is returned
// and not cached, so the next call tries again.
base::Result<SandboxType> SandboxManagerImpl::Type(const ExecutionPolicySnapshot& policy) {
  const auto& profile = policy.permission_profile;
  if (profile.enforcement != standard::kSandboxEnforcementManaged) return standard::kSandboxNone;
  if (auto reason = UnavailableReason()) {
    if (profile.require_managed_sandbox) return Unavailable(*reason);
    return standard::kSandboxNone;
  }
  {
    std::lock_guard lock(type_mu_);
    for (const auto& [known, type] : types_) {
      if (known == policy) return type;
    }
  }
  ExecRequest dry;
  dry.Command = "true";
  if (!profile.filesystem.write_roots.empty()) dry.Dir = profile.filesystem.write_roots.front();
  PreparedCommand p = ORU_TRY(backend()->Prepare(dry, policy, ProxyEndpoint{}, true));
  // No process will own this preparation, so its resources are released at once.
  if (p.cleanup) p.cleanup();
  std::lock_guard lock(type_mu_);
  // Holds at most four policies: when a fifth arrives, the entry at the front, the oldest, is
  // dropped.
  if (types_.size() >= 4) types_.erase(types_.begin());
  types_.emplace_back(policy, p.type);
  return p.type;
}

namespace {

// Disabled enforcement is what makes Spawn skip the proxy, the credential step and the backend, so
// the command runs with its plain argv.
ExecutionPolicySnapshot FullAccess() {
  ExecutionPolicySnapshot s;
  s.permission_profile.id = standard::kPermissionProfileDangerFullAccess;
  s.permission_profile.enforcement = standard::kSandboxEnforcementDisabled;
  s.permission_profile.filesystem.unrestricted = true;
  s.permission_profile.network.access = standard::kNetworkAccessUnrestricted;
  s.approval_policy = standard::kApprovalPolicyNever;
  return s;
}

// Creates a manager for this one call, with neither backend nor detector, and limits the program
// to 10 seconds. On an error, including a timeout, ORU_TRY returns it and the captured output is
// dropped.
base::Result<ExecResult> RunHost(const base::Context& ctx, const std::string& program,
                                 std::vector<std::string> args, std::string stdin_data) {
  ManagerOptions o;
  o.host_integration = true;
  o.unavailable_reason = "host integrations run unconfined";
  auto m = NewSandboxManager(std::move(o));
  ExecRequest req;
  req.Command = program;
  req.Args = std::move(args);
  req.Stdin = std::move(stdin_data);
  req.Timeout = std::chrono::seconds(10);
  req.Risk = standard::RiskLevel("low");
  req.Effect = standard::ToolEffectClass("read_only");
  ExecResult res;
  ORU_TRY(m->Run(ctx, std::move(req), FullAccess(), res));
  return res;
}

}  // namespace

base::Result<void> RunHostIntegration(const base::Context& ctx, const std::string& program,
                                      std::vector<std::string> args, std::string stdin_data) {
  ORU_TRY(RunHost(ctx, program, std::move(args), std::move(stdin_data)));
  return {};
}

// Returns stdout alone, which holds at most the 1 MiB that Spawn sets as the cap; stderr is
// discarded.
base::Result<std::string> RunHostIntegrationOutput(const base::Context& ctx,
                                                   const std::string& program,
                                                   std::vector<std::string> args) {
  ExecResult r = ORU_TRY(RunHost(ctx, program, std::move(args), ""));
  return r.Stdout;
}

}  // namespace oru::platform::sandbox
