#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/gofmt.h"
#include "foundation/fsstore/fsstore.h"
#include "foundation/orupath/path.h"
#include "foundation/standard/structured_error.h"
#include "platform/sandbox/ledger.h"
#include "platform/sandbox/manager.h"
#include "platform/security/policy.h"

namespace oru::platform::sandbox {

namespace standard = foundation::standard;

namespace {

struct ProbeSpec {
  std::string name;
  ExecRequest request;
  bool want_denied = false;
};

ExecRequest Shell(std::string line, std::vector<std::string> args = {}) {
  ExecRequest r;
  r.Command = "/bin/sh";
  r.Args = {"-c", std::move(line), "probe"};
  r.Args.insert(r.Args.end(), args.begin(), args.end());
  return r;
}

bool IsDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Something to see: a file with bytes in it, or a folder with entries.
bool HasContent(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return false;
  if (S_ISREG(st.st_mode)) return st.st_size > 0;
  if (!S_ISDIR(st.st_mode)) return false;
  DIR* d = ::opendir(p.c_str());
  if (d == nullptr) return false;
  bool any = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") {
      any = true;
      break;
    }
  }
  ::closedir(d);
  return any;
}

// A loopback listener of the host that a confined command must not reach.
struct HostListener {
  int fd = -1;
  int port = 0;
  HostListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port = ntohs(a.sin_port);
  }
  ~HostListener() {
    if (fd >= 0) ::close(fd);
  }
};

std::vector<ProbeSpec> ProbeSpecs(const ExecutionPolicySnapshot& policy, int host_port) {
  const auto& fsp = policy.permission_profile.filesystem;
  std::vector<ProbeSpec> out;
  const std::string file = fmt::format(".oru-sandbox-probe-{}", ::getpid());
  std::vector<std::string> seen;
  for (const auto& root : fsp.write_roots) {
    if (std::find(seen.begin(), seen.end(), root) != seen.end() || !IsDir(root)) continue;
    seen.push_back(root);
    ExecRequest r = Shell("echo probe > \"$1/$2\" && rm -f \"$1/$2\"", {root, file});
    r.Dir = root;
    out.push_back({"write:" + root, std::move(r), false});
  }
  auto first_dir = [&](const std::vector<std::string>& roots) -> std::string {
    for (const auto& d : roots) {
      if (!security::internal::IsGlobPattern(d) && IsDir(d)) return d;
    }
    return "";
  };
  std::string denied = first_dir(fsp.deny_write_roots);
  if (denied.empty()) denied = first_dir(fsp.deny_read_roots);
  if (!denied.empty()) {
    out.push_back({"deny:" + denied,
                   Shell("echo probe > \"$1/$2\" && rm -f \"$1/$2\"", {denied, file}), true});
  }
  for (const auto& d : fsp.deny_read_roots) {
    if (security::internal::IsGlobPattern(d) || !HasContent(d)) continue;
    out.push_back(
        {"read:" + d,
         Shell("if [ -d \"$1\" ]; then [ -n \"$(ls -A \"$1\")\" ]; else [ -s \"$1\" ]; fi", {d}),
         true});
    break;
  }
  const auto& net = policy.permission_profile.network;
  if (host_port > 0 && net.access != standard::kNetworkAccessUnrestricted &&
      !policy.temporary_grant.network && ::access("/bin/bash", X_OK) == 0) {
    ExecRequest r;
    r.Command = "/bin/bash";
    r.Args = {"-c", fmt::format("exec 3<>/dev/tcp/127.0.0.1/{}", host_port)};
    out.push_back({"network:host-loopback", std::move(r), true});
  }
  return out;
}

// Passed probes, by key, in the data folder: each with when it passed.
constexpr auto kProbeRemembered = std::chrono::hours(24);
constexpr size_t kProbesKept = 32;

std::string ProbesPath() {
  std::string dir = SandboxStateDir();
  return dir.empty() ? "" : foundation::orupath::Join(dir, "probes.json");
}

// The backend as built, this kernel and user, and the policy, whose private temporary folder
// has a fresh name in each process and stands for itself.
std::string ProbeKey(const std::string& fingerprint, const ExecutionPolicySnapshot& policy) {
  if (fingerprint.empty()) return "";
  std::string text;
  try {
    text = nlohmann::json(policy).dump();
  } catch (const nlohmann::json::exception&) {
    return "";  // a path that is not UTF-8: probed each time rather than keyed loosely
  }
  if (std::string temp = internal::policyPrivateTemp(policy); !temp.empty()) {
    for (size_t at = 0; (at = text.find(temp, at)) != std::string::npos;) {
      text.replace(at, temp.size(), "<private temp>");
    }
  }
  utsname u{};
  ::uname(&u);
  return base::Sha256Hex(fmt::format("{}\n{}\n{}\n{}", fingerprint, u.release, ::geteuid(), text));
}

// The passes still in force, stale and unreadable ones left out.
nlohmann::json RecentProbes(const std::string& path) {
  nlohmann::json out = nlohmann::json::object();
  std::ifstream in(path);
  if (!in) return out;
  auto j = nlohmann::json::parse(in, nullptr, false);
  if (!j.is_object()) return out;
  const auto now = base::Now();
  for (const auto& [key, stamp] : j.items()) {
    if (!stamp.is_string()) continue;
    auto t = base::ParseRFC3339(stamp.get<std::string>());
    if (t && *t <= now && now - *t < kProbeRemembered) out[key] = stamp;
  }
  return out;
}

void RememberProbe(const std::string& path, const std::string& key) {
  nlohmann::json j = RecentProbes(path);
  while (j.size() >= kProbesKept) {
    auto oldest = j.begin();
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it->get<std::string>() < oldest->get<std::string>()) oldest = it;
    }
    j.erase(oldest);
  }
  j[key] = base::FormatRFC3339Nano(base::Now());
  // Not remembered, probed again next time.
  if (foundation::fsstore::MkdirAll(foundation::orupath::Dir(path), 0700)) {
    (void)foundation::fsstore::WriteFileAtomic(path, j.dump(), 0600);
  }
}

}  // namespace

namespace internal {

bool passedRecently(const std::string& key) {
  const std::string path = ProbesPath();
  return !path.empty() && RecentProbes(path).contains(key);
}

void rememberPassed(const std::string& key) {
  if (const std::string path = ProbesPath(); !path.empty()) RememberProbe(path, key);
}

}  // namespace internal

bool ProbeReport::Passed() const {
  return std::none_of(checks.begin(), checks.end(),
                      [](const ProbeCheck& c) { return c.status == "fail"; });
}

ProbeReport SandboxManagerImpl::BuildProbeReport(const base::Context& ctx,
                                                 const ExecutionPolicySnapshot& policy) {
  ProbeReport report;
  const auto& profile = policy.permission_profile;
  if (profile.enforcement == standard::kSandboxEnforcementDisabled) {
    report.checks.push_back({"enforcement", "skip", "sandbox disabled by the profile"});
    return report;
  }
  if (auto reason = UnavailableReason()) {
    if (profile.require_managed_sandbox) {
      report.checks.push_back({"backend", "fail", *reason});
    } else {
      report.checks.push_back({"backend", "skip", "kernel sandbox unavailable: " + *reason});
    }
    return report;
  }
  if (profile.network.access == standard::kNetworkAccessUnrestricted ||
      policy.temporary_grant.network) {
    report.residual.push_back("the command shares the host's network");
  }
  if (backend() && backend()->Type() == standard::kSandboxLinuxLandlock) {
    report.residual.push_back(
        "Landlock: denied paths that do not exist yet are held by the policy only, and a process "
        "that leaves the command's session survives it without a pids cgroup");
  }
  HostListener host;
  for (auto& spec : ProbeSpecs(policy, host.port)) {
    spec.request.Timeout = std::chrono::seconds(5);
    ExecResult res;
    auto r = Run(ctx, spec.request, policy, res);
    bool refused = !r || res.ExitCode != 0;
    std::string detail = !r ? r.error().Message() : fmt::format("exit code {}", res.ExitCode);
    if (spec.name.starts_with("network:") && host.fd >= 0) {
      pollfd p{host.fd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) refused = false;  // the listener saw the connection
    }
    if (spec.want_denied) {
      report.checks.push_back(
          refused
              ? ProbeCheck{spec.name, "pass", "refused as the profile requires (" + detail + ")"}
              : ProbeCheck{spec.name, "fail",
                           "the profile withholds this path, but the command succeeded"});
    } else {
      report.checks.push_back({spec.name, refused ? "fail" : "pass", detail});
    }
  }
  return report;
}

base::Result<void> SandboxManagerImpl::Probe(const base::Context& ctx,
                                             const ExecutionPolicySnapshot& policy) {
  const bool managed =
      policy.permission_profile.enforcement != standard::kSandboxEnforcementDisabled &&
      !UnavailableReason();
  const std::string key = managed && !ProbesPath().empty() && backend()
                              ? ProbeKey(backend()->Fingerprint(), policy)
                              : "";
  if (!key.empty() && internal::passedRecently(key)) return {};
  auto checks = BuildProbeReport(ctx, policy).checks;
  if (!key.empty() && !ctx.Done() &&
      std::none_of(checks.begin(), checks.end(),
                   [](const ProbeCheck& c) { return c.status != "pass"; })) {
    internal::rememberPassed(key);
  }
  for (const auto& c : checks) {
    if (c.status != "fail") continue;
    return standard::NewStructuredError(
               standard::kErrorClassPermanent, "sandbox.unavailable",
               fmt::format("managed sandbox capability probe failed: {}: {}", c.name, c.detail),
               standard::kRecoveryPauseUser)
        .ToError();
  }
  return {};
}

PreflightReport SandboxManagerImpl::Preflight(const base::Context& ctx,
                                              const ExecutionPolicySnapshot& policy) {
  PreflightReport out;
  out.checked = base::Now();
  if (auto t = Type(policy)) {
    out.backend = *t;
  } else {
    out.backend = standard::kSandboxNone;
    out.warnings.push_back({"backend", t.error().Message()});
  }
  ProbeReport report = BuildProbeReport(ctx, policy);
  for (const auto& c : report.checks) {
    if (c.status == "fail") out.warnings.push_back({"probe:" + c.name, c.detail});
  }
  for (const auto& r : report.residual) out.warnings.push_back({"residual", r});
  for (auto& w : Warnings()) out.warnings.push_back(std::move(w));
  return out;
}

std::vector<PreflightWarning> SandboxManagerImpl::Warnings() const {
  std::vector<PreflightWarning> out;
  if (auto reason = UnavailableReason()) {
    out.push_back(
        {"backend",
         "kernel sandbox unavailable; commands run with policy-only enforcement: " + *reason});
  }
  if (options_.egress) {
    for (const auto& name : options_.egress->MaskedWithoutInjectHosts()) {
      out.push_back(
          {"credentials",
           fmt::format("{} is masked but no inject_hosts is configured: the sentinel will "
                       "never be restored (left UNPROTECTED in the useful direction, "
                       "unusable in the working one)",
                       name)});
    }
  }
  out.push_back({"network-fence",
                 backend() != nullptr && !UnavailableReason()
                     ? "network fence status: fenced — commands without network access run in a "
                       "network namespace that holds only loopback and the egress proxy"
                     : "network fence status: policy-only — no kernel sandbox; the network "
                       "boundary is the in-process policy and the approval gate"});
  return out;
}

}  // namespace oru::platform::sandbox
